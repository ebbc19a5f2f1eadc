// Bands of image lines over threads.
#include "bands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <latch>
#include <string>
#include <system_error>
#include <thread>
#include <memory>
#include <vector>

#include <vq/interfc.h>

int BandThreads() {
  if (const char* text = std::getenv("VORMAK_THREADS")) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    // A thread per band at most; more than this many is never useful.
    if (end != text && *end == '\0' && errno == 0 && n >= 1) return static_cast<int>(std::min(n, 1024L));
  }
  unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;
  return static_cast<int>(std::min<unsigned>(cores, kMaxDefaultThreads));
}

void RunBands(int bands, int threads, const std::function<void(int, int)>& work) {
  std::atomic<int> next{0};
  // The workers start once all of them exist: making a thread maps its
  // stack, which waits for every page fault the running workers take.
  std::latch start(1);
  auto worker = [&](int id) {
    start.wait();
    for (int band; (band = next.fetch_add(1, std::memory_order_relaxed)) < bands;) work(id, band);
  };
  threads = std::clamp(threads, 1, std::max(bands, 1));
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(threads - 1));
  for (int id = 1; id < threads; id++) {
    try {
      pool.emplace_back(worker, id);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running take every band
    }
  }
  start.count_down();
  worker(0);
}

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
    if (p == nullptr) vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
    in.space.emplace_back(p);
  }
}

unsigned char* WorkerInput(int worker) { return WorkerInputs().space[static_cast<size_t>(worker)].get(); }

bool DirectRaster(const vq::Image& image) {
  if (image.type != vq::TYPE_PPM || image.file == nullptr || image.rasterstart < 0) return false;
  struct stat st {};
  return fstat(fileno(image.file), &st) == 0 && S_ISREG(st.st_mode);
}

int ReadRasterLines(const vq::Image& image, int first, int count, unsigned char* dest) {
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
