// Entry point of the bit plane separation program.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <vq/file.h>
#include <vq/image.h>
#include <vq/interfc.h>
#include <vq/output.h>
#include "parameter.h"
#include <vq/pgm.h>
#include <vq/program.h>
#include <vq/threads.h>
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

// Descriptors a run may hold at once: a plane each for the largest
// codebook, the -X copy, the input and the folders.
constexpr int kMostDescriptors = 300;

// Grows the descriptor table to room for kMostDescriptors (or as many as
// the limit allows) while the process has one thread: in a process with
// several, every growth of the table waits for the other threads to pass a
// quiescent point, some milliseconds each, and the pass's worker threads
// stay for the run. Nothing is left open.
void ReserveDescriptors() {
  struct rlimit limit {};
  int want = kMostDescriptors;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= static_cast<rlim_t>(want))
    want = static_cast<int>(limit.rlim_cur) - 1;
  if (want <= STDERR_FILENO) return;
  const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, want);
  if (fd >= 0) close(fd);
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

// The worker count VORMAK_THREADS asks for when it is a number from 1 up (1
// runs every band on the calling thread), else 0: the library's default.
int ThreadsOfEnvironment() {
  if (const char* text = std::getenv("VORMAK_THREADS")) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    // A thread per band at most; more than this many is never useful.
    if (end != text && *end == '\0' && errno == 0 && n >= 1) return static_cast<int>(std::min(n, 1024L));
  }
  return 0;
}

int Run(int argc, char** argv) {
  OpenStandardDescriptors();
  ReserveDescriptors();
  vq::SetThreadCount(ThreadsOfEnvironment());
  std::string input;
  std::string base;
  auto slots = ProgramFileSlots(input, base);
  ParseParameters(argc, argv, slots);
  const int quiet = Value_(PARAM_QUIET);

  FILE* file = vq::OpenFile(input, vq::FILE_READ, 0);
  const InputState opened = StateOfInput(file);
  vq::CheckRasterSize(file, input);
  vq::Image image;
  vq::InitializeImage(file, input, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
  if (base.empty()) vq::PickFileName(input, base);
  // "./pic.ppm" cuts to nothing: planes named "-1.pbm" would land in the
  // current folder under names nobody asked for.
  if (base.empty()) {
    vq::ErrorMessage("ERROR: No output base name in %s; give one after the input name.\n",
                     input.c_str());
    vq::ExitProcessing(-1);
  }

  if (quiet > 0) {
    printf("\n%s %s %s\n", PROGRAM_NAME, PROGRAM_VERSION, PROGRAM_DATE);
    printf("Input file:       %s  (%ix%i)\n", input.c_str(), image.width, image.height);
    // The planes are BASE-1.pbm and on; the summary keeps its old
    // BASE1.PBM form, which logs of earlier runs and scripts match.
    printf("Output files:     %s1.PBM .. %sN.PBM \n", base.c_str(), base.c_str());
    printf("\n");
    PrintSelectedOptions();
    printf("\n");
  }

  time_t start = time(nullptr);
  vq::OutputSet outputs;
  // Planes are written in bands at their offsets, which only a file of its
  // own takes: a FIFO or a device at a plane name is refused.
  outputs.inPlace = 0;
  ProcessImage(image, input, base, outputs);
  if (quiet > 1) printf("Back in main program.\n");
  long long elapsed = static_cast<long long>(time(nullptr) - start);
  int hours = static_cast<int>(elapsed / 3600);
  int minutes = static_cast<int>((elapsed % 3600) / 60);
  int seconds = static_cast<int>((elapsed % 3600) % 60);
  // At quiet level 1 the time ends the output without a line end, so that a
  // caller can append to the same line.
  if (quiet == 1) printf(" %i:%02i:%02i", hours, minutes, seconds);
  if (quiet > 1) printf("Time: %i:%02i:%02i\n", hours, minutes, seconds);

  vq::FreeImage(image);
  CheckInputUnchanged(opened, file, input);
  fclose(file);
  // No check runs between these two lines; they stay as the closing lines
  // of the run's output, which scripts reading it wait for.
  if (quiet > 1) {
    printf("Before memory check.\n");
    printf("After memory check.\n");
  }
  CheckStandardOutput();
  vq::CommitOutputs(outputs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vq::RunProgram(argc, argv, Run); }
