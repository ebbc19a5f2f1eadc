// The raster of an input image in bands of lines.
#include <vq/raster.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <vq/interfc.h>

namespace vq {

namespace {

struct FreeBytes {
  void operator()(unsigned char* p) const { std::free(p); }
};

struct Inputs {
  std::vector<std::unique_ptr<unsigned char, FreeBytes>> space;
  size_t bytes = 0;
};

// Never destroyed: a worker whose write fails ends the program from its own
// thread, and the others may still be reading into their space meanwhile.
Inputs& WorkerInputs() {
  union Kept {
    Inputs inputs;
    Kept() : inputs() {}
    ~Kept() {}
  };
  static Kept kept;
  return kept.inputs;
}

}  // namespace

void ReserveWorkerInputs(int workers, size_t bytes) {
  Inputs& in = WorkerInputs();
  if (bytes > in.bytes) {
    in.space.clear();
    in.bytes = bytes;
  }
  while (in.space.size() < static_cast<size_t>(workers)) {
    // calloc: the pages are mapped as each worker first touches them.
    auto* p = static_cast<unsigned char*>(std::calloc(std::max<size_t>(in.bytes, 1), 1));
    if (p == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
    in.space.emplace_back(p);
  }
}

unsigned char* WorkerInput(int worker) { return WorkerInputs().space[static_cast<size_t>(worker)].get(); }

bool DirectRaster(const Image& image) {
  if (image.type != TYPE_PPM || image.file == nullptr || image.rasterstart < 0) return false;
  struct stat st {};
  return fstat(fileno(image.file), &st) == 0 && S_ISREG(st.st_mode);
}

int ReadRasterLines(const Image& image, int first, int count, unsigned char* dest) {
  const size_t line = RasterLineBytes(image.width);
  const size_t want = line * static_cast<size_t>(count);
  off_t at = static_cast<off_t>(image.rasterstart) + static_cast<off_t>(line) * first;
  const int fd = fileno(image.file);
  size_t have = 0;
  while (have < want) {
    ssize_t n = pread(fd, dest + have, want - have, at + static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return line == 0 ? count : static_cast<int>(have / line);
}

int BandLines(int height, int threads, size_t bytesPerLine, size_t budget) {
  size_t lines = budget / std::max<size_t>(bytesPerLine, 1);
  // Four bands per worker at least, so that one slow band does not leave
  // the others idle at the end.
  const size_t share = (static_cast<size_t>(height) + 4 * static_cast<size_t>(threads) - 1) /
                       (4 * static_cast<size_t>(threads));
  lines = std::min(lines, share);
  return static_cast<int>(std::clamp<size_t>(lines, 1, static_cast<size_t>(std::max(height, 1))));
}

void ScrollInputLine(Image& image) {
  ScrollBuffer(image);
  if (image.truncated) {
    ErrorMessage("ERROR: Input image ends before its raster is complete.\n");
    ExitProcessing(-1);
  }
}

void PrintLineProgress(int quiet, int y, int height) {
  if (quiet > 1) {
    printf("%5.1f %% done.\r", 100.0 * y / height);
    fflush(stdout);
  }
}

void InitBandProgress(BandProgress& progress, int quiet, int height, int bandlines) {
  progress.quiet = quiet;
  progress.height = height;
  progress.bandlines = bandlines;
  progress.done.assign(static_cast<size_t>((height + bandlines - 1) / bandlines), -1);
  progress.next = 0;
  progress.stopped = false;
}

namespace {

// The progress lines of lines first .. first + count - 1 (counted from 0),
// the same bytes as a line-by-line report, in one write.
void PrintBandLines(const BandProgress& progress, int first, int count) {
  if (progress.quiet <= 1 || count <= 0) return;
  char text[4096];
  size_t used = 0;
  for (int y = first + 1; y <= first + count; y++) {
    if (used + 64 > sizeof text) {
      fwrite(text, 1, used, stdout);
      used = 0;
    }
    int n = snprintf(text + used, 64, "%5.1f %% done.\r", 100.0 * y / progress.height);
    if (n > 0) used += static_cast<size_t>(std::min(n, 63));
  }
  fwrite(text, 1, used, stdout);
  fflush(stdout);
}

}  // namespace

void FinishBand(BandProgress& progress, int band, int lines) {
  std::lock_guard<std::mutex> hold(progress.lock);
  progress.done[static_cast<size_t>(band)] = lines;
  bool moved = false;
  while (!progress.stopped && progress.next < static_cast<int>(progress.done.size())) {
    const int n = progress.done[static_cast<size_t>(progress.next)];
    if (n < 0) break;
    const int first = progress.next * progress.bandlines;
    const int size = std::min(progress.bandlines, progress.height - first);
    PrintBandLines(progress, first, n);
    if (n < size) progress.stopped = true;
    progress.next++;
    moved = true;
  }
  if (moved) progress.turn.notify_all();
}

bool WaitForBand(BandProgress& progress, int band) {
  std::unique_lock<std::mutex> hold(progress.lock);
  progress.turn.wait(hold, [&] { return progress.stopped || progress.next >= band; });
  return !progress.stopped;
}

}  // namespace vq
