// The raster of an input image in bands of lines.
#include <vq/raster.h>

#include <signal.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

namespace {

// Rasters below this are read: mapping, its page tables and unmapping cost
// as much as copying a few bands.
constexpr size_t kLeastMapped = 4 << 20;

// The one mapping of the input. Never unmapped but for another: a worker
// ending the program may meet others still scanning it.
struct Mapping {
  void* base = nullptr;
  size_t bytes = 0;
  dev_t device = 0;
  ino_t inode = 0;
};
Mapping g_mapping;
// The mapped range, for the bus error handler.
std::atomic<uintptr_t> g_mappedLow{0}, g_mappedHigh{0};

// The guard of the read running on this thread, if any.
thread_local sigjmp_buf* t_guard = nullptr;

void OnBusError(int, siginfo_t* info, void* context) {
  sigjmp_buf* guard = t_guard;
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (guard != nullptr && at >= g_mappedLow.load() && at < g_mappedHigh.load()) {
    // The guard saved no mask (that would cost a call per band): the one
    // from before the signal is put back here, in case whoever delivered it
    // blocked more.
    pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(context)->uc_sigmask, nullptr);
    siglongjmp(*guard, 1);
  }
  // Not a read of the input: the default action, as the faulting access is
  // made again.
  signal(SIGBUS, SIG_DFL);
}

void CatchBusErrors() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    // No mask change on entry: the guard jumps out without restoring one.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

bool GuardMappedRead(void (*read)(void*), void* context) {
  sigjmp_buf here;
  if (sigsetjmp(here, 0) != 0) {
    t_guard = nullptr;
    return false;
  }
  t_guard = &here;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  read(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard = nullptr;
  return true;
}

bool MapRaster(const Image& image, RasterMap& map) {
  map = RasterMap{};
  const size_t line = RasterLineBytes(image.width);
  const size_t raster = line * static_cast<size_t>(std::max(image.height, 0));
  if (raster < kLeastMapped || line == 0) return false;
  const int fd = fileno(image.file);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= image.rasterstart) return false;
  const auto bytes = static_cast<size_t>(st.st_size);
  Mapping& m = g_mapping;
  if (m.base == nullptr || m.bytes != bytes || m.device != st.st_dev || m.inode != st.st_ino) {
    // Pages are mapped as the workers first touch their bands, on every
    // worker at once: prefaulting them all here (MAP_POPULATE) is slower.
    void* base = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return false;
    CatchBusErrors();
    // Passes do not overlap: no thread reads the old mapping any more.
    if (m.base != nullptr) munmap(m.base, m.bytes);
    m = Mapping{base, bytes, st.st_dev, st.st_ino};
    g_mappedLow.store(0);
    g_mappedHigh.store(reinterpret_cast<uintptr_t>(base) + bytes);
    g_mappedLow.store(reinterpret_cast<uintptr_t>(base));
  }
  const size_t start = static_cast<size_t>(image.rasterstart);
  map.lines = static_cast<const unsigned char*>(m.base) + start;
  map.count = static_cast<int>(std::min<size_t>((bytes - start) / line, static_cast<size_t>(image.height)));
  return true;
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
