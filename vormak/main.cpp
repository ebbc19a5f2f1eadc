// Entry point of the bit plane separation program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <vq/file.h>
#include <vq/image.h>
#include <vq/interfc.h>
#include <vq/output.h>
#include "parameter.h"
#include <vq/pgm.h>
#include "separation.h"
#include "usage.h"

namespace {

// Set when the program started without a standard output: what it prints
// there is lost, which counts as a failed write.
bool stdoutWasClosed = false;

// Opens the standard descriptors that the caller left closed on /dev/null,
// so that no output file can take their numbers and receive console text.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdoutWasClosed = true;
    // The lower descriptors are open by now, so this takes number fd.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got < 0 || dup2(got, fd) < 0) {
        vq::ErrorMessage("ERROR: Couldn't open /dev/null for descriptor %i\n%s\n", fd,
                         strerror(errno));
        vq::ExitProcessing(-1);
      }
      close(got);
    }
  }
}

// What identifies the input's content for the run: a write to the file or a
// truncation changes one of them, whatever colours it leaves, since the
// kernel sets the change time on every write. (A file renamed over the name
// does not matter: the run reads the file it opened.)
struct InputState {
  bool regular = false;
  struct stat st {};
};

InputState StateOfInput(FILE* file) {
  InputState state;
  state.regular = fstat(fileno(file), &state.st) == 0 && S_ISREG(state.st.st_mode);
  return state;
}

// The planes must come from one version of the input: refused when it was
// rewritten or truncated since it was opened.
void CheckInputUnchanged(const InputState& opened, FILE* file, const std::string& name) {
  if (!opened.regular) return;
  InputState now = StateOfInput(file);
  const struct stat& a = opened.st;
  const struct stat& b = now.st;
  if (!now.regular || a.st_size != b.st_size ||
      a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec ||
      a.st_ctim.tv_sec != b.st_ctim.tv_sec || a.st_ctim.tv_nsec != b.st_ctim.tv_nsec) {
    vq::ErrorMessage("ERROR: %s: the input changed during the run.\n", name.c_str());
    vq::ExitProcessing(-1);
  }
}

// Everything printed must have reached standard output before the outputs
// are moved into place; a lost colour list fails the run like a lost plane.
void CheckStandardOutput() {
  int err = 0;
  bool failed = ferror(stdout) != 0;
  if (fflush(stdout) != 0) {
    failed = true;
    err = errno;
  }
  if (stdoutWasClosed) {
    failed = true;
    err = EBADF;
  } else if (close(STDOUT_FILENO) != 0) {
    failed = true;
    if (err == 0) err = errno;
  } else {
    // Nothing is printed after this; the number stays taken all the same.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0 && null != STDOUT_FILENO) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  if (failed) {
    if (err != 0)
      vq::ErrorMessage("ERROR: Couldn't write the standard output.\n%s\n", strerror(err));
    else
      vq::ErrorMessage("ERROR: Couldn't write the standard output.\n");
    vq::ExitProcessing(-1);
  }
}

// Refuses an input without pixels or whose file is shorter than its header
// promises, before anything is allocated for it or any output exists.
// Streams that are not regular files (a pipe) are checked while they are
// read instead.
void CheckInputSize(FILE* file, const std::string& name) {
  long start = ftell(file);
  vq::Image probe;
  if (!vq::ReadPnmHeader(file, probe.width, probe.height, probe.maxvalue, probe.type))
    vq::ExitProcessing(-1);
  // An image without pixels has no colour to separate, and one of zero width
  // but up to 2^31 - 1 lines would keep a tiny file busy for minutes.
  if (probe.width == 0 || probe.height == 0) {
    vq::ErrorMessage("ERROR: Input file %s has no pixels (%ix%i).\n", name.c_str(), probe.width,
                     probe.height);
    vq::ExitProcessing(-1);
  }
  long raster = ftell(file);
  int64_t need = vq::RasterBytes(probe);
  // A plain raster holds a token of at least one character per pixel and
  // white space between them; a shorter file would otherwise be found out
  // only after reading a line of up to 2^31 - 1 pixels.
  if (probe.type == vq::TYPE_ASCIIPGM)
    need = 2 * static_cast<int64_t>(probe.width) * probe.height - 1;
  struct stat st {};
  if (need >= 0 && raster >= 0 && fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
    int64_t have = static_cast<int64_t>(st.st_size) - raster;
    if (have < need) {
      vq::ErrorMessage(
          "ERROR: Input file %s is truncated: its raster needs %lld bytes, the file has %lld.\n",
          name.c_str(), static_cast<long long>(need), static_cast<long long>(have < 0 ? 0 : have));
      vq::ExitProcessing(-1);
    }
  }
  if (start < 0 || fseek(file, start, SEEK_SET) != 0) {
    vq::ErrorMessage("ERROR: Cannot rewind the file: %s\n", name.c_str());
    vq::ExitProcessing(-1);
  }
}

int Run(int argc, char** argv) {
  OpenStandardDescriptors();
  std::string input;
  std::string base;
  auto slots = ProgramFileSlots(input, base);
  ParseParameters(argc, argv, slots);
  const int quiet = Value_(PARAM_QUIET);

  FILE* file = vq::OpenFile(input, vq::FILE_READ, 0);
  const InputState opened = StateOfInput(file);
  CheckInputSize(file, input);
  vq::Image image;
  vq::InitializeImage(file, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
  if (base.empty()) vq::PickFileName(input, base);

  if (quiet > 0) {
    printf("\n%s %s %s\n", PROGRAM_NAME, PROGRAM_VERSION, PROGRAM_DATE);
    printf("Input file:       %s  (%ix%i)\n", input.c_str(), image.width, image.height);
    printf("Output files:     %s1.PBM .. %sN.PBM \n", base.c_str(), base.c_str());
    printf("\n");
    PrintSelectedOptions();
    printf("\n");
  }

  time_t start = time(nullptr);
  vq::OutputSet outputs;
  ProcessImage(image, input, base, outputs);
  if (quiet > 1) printf("Back in main program.\n");
  long long elapsed = static_cast<long long>(time(nullptr) - start);
  int hours = static_cast<int>(elapsed / 3600);
  int minutes = static_cast<int>((elapsed % 3600) / 60);
  int seconds = static_cast<int>((elapsed % 3600) % 60);
  if (quiet == 1) printf(" %i:%02i:%02i", hours, minutes, seconds);
  if (quiet > 1) printf("Time: %i:%02i:%02i\n", hours, minutes, seconds);

  vq::FreeImage(image);
  CheckInputUnchanged(opened, file, input);
  fclose(file);
  if (quiet > 1) {
    printf("Before memory check.\n");
    printf("After memory check.\n");
  }
  CheckStandardOutput();
  vq::CommitOutputs(outputs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The modules report their own allocations; this catches the program's.
    vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}
