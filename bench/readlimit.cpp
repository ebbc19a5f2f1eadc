// How fast a file can be scanned twice (vormak's two passes) by reads or by a mapping:
//
//   readlimit [-r RUNS] [-t THREADS] [-b BAND_KIB] FILE
//
// Each way opens FILE, scans all of its bytes twice on THREADS threads in bands of BAND_KIB
// (each thread folds its bands' 64-bit words into a sum, so nothing is optimised away) and
// closes it again; the ways run in alternation, RUNS rounds, and print median, min and max
// milliseconds. The file should be in the page cache (run it twice):
//   pread      each thread reads its bands into a buffer of its own (allocated once)
//   mmap       one read-only private mapping, scanned in place, faulted in page by page
//   populate   the same with MAP_POPULATE (every page mapped by the mmap call)
//   willneed   mmap, then madvise(MADV_WILLNEED | MADV_SEQUENTIAL)
//   hugepage   mmap, then madvise(MADV_HUGEPAGE) (only where file pages may be huge)
// The sums must agree. Standalone: it measures the machine, not the code it bounds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

uint64_t Fold(const unsigned char* p, size_t n) {
  uint64_t s = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    s += v;
  }
  for (; i < n; i++) s += p[i];
  return s;
}

// Runs scan(band index) for every band of the file, twice, spread over the threads in turn.
template <class Scan>
uint64_t TwoPasses(size_t bands, int threads, Scan&& scan) {
  std::atomic<uint64_t> total{0};
  for (int pass = 0; pass < 2; pass++) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    auto work = [&](int t) {
      uint64_t s = 0;
      for (size_t b = next++; b < bands; b = next++) s += scan(t, b);
      total += s;
    };
    for (int t = 1; t < threads; t++) pool.emplace_back(work, t);
    work(0);
    for (std::thread& t : pool) t.join();
  }
  return total;
}

uint64_t ByPread(const char* name, int threads, size_t band) {
  const int fd = open(name, O_RDONLY);
  if (fd < 0) std::exit(1);
  struct stat st {};
  fstat(fd, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  std::vector<std::vector<unsigned char>> buffers(static_cast<size_t>(threads), std::vector<unsigned char>(band));
  const uint64_t sum = TwoPasses((size + band - 1) / band, threads, [&](int t, size_t b) {
    unsigned char* buf = buffers[static_cast<size_t>(t)].data();
    const size_t want = std::min(band, size - b * band);
    size_t got = 0;
    while (got < want) {
      const ssize_t n = pread(fd, buf + got, want - got, static_cast<off_t>(b * band + got));
      if (n <= 0) std::exit(1);
      got += static_cast<size_t>(n);
    }
    return Fold(buf, want);
  });
  close(fd);
  return sum;
}

uint64_t ByMap(const char* name, int threads, size_t band, int flags, int advice) {
  const int fd = open(name, O_RDONLY);
  if (fd < 0) std::exit(1);
  struct stat st {};
  fstat(fd, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | flags, fd, 0);
  if (map == MAP_FAILED) std::exit(1);
  if (advice >= 0) madvise(map, size, advice);
  const auto* p = static_cast<const unsigned char*>(map);
  const uint64_t sum = TwoPasses((size + band - 1) / band, threads, [&](int, size_t b) {
    return Fold(p + b * band, std::min(band, size - b * band));
  });
  munmap(map, size);
  close(fd);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20, threads = static_cast<int>(std::thread::hardware_concurrency());
  size_t band = 1024 * 1024;
  const char* name = nullptr;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-t") && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-b") && i + 1 < argc) band = static_cast<size_t>(std::atol(argv[++i])) * 1024;
    else name = argv[i];
  }
  if (!name || runs < 1 || threads < 1 || band == 0) {
    std::fprintf(stderr, "usage: readlimit [-r RUNS] [-t THREADS] [-b BAND_KIB] FILE\n");
    return 2;
  }
  struct Way {
    const char* label;
    int flags, advice;
  };
  const Way ways[] = {{"pread", -1, -1},
                      {"mmap", 0, -1},
                      {"populate", MAP_POPULATE, -1},
                      {"willneed", 0, MADV_WILLNEED},
                      {"hugepage", 0, MADV_HUGEPAGE}};
  const size_t n = sizeof ways / sizeof ways[0];
  std::vector<std::vector<double>> ms(n);
  std::vector<uint64_t> sums(n);
  for (int r = 0; r < runs; r++)
    for (size_t k = 0; k < n; k++) {
      const auto start = std::chrono::steady_clock::now();
      sums[k] = ways[k].flags < 0 ? ByPread(name, threads, band) : ByMap(name, threads, band, ways[k].flags, ways[k].advice);
      ms[k].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  std::printf("%s: two passes on %d threads, bands of %zu KiB, %d alternating runs (ms)\n", name, threads, band / 1024, runs);
  for (size_t k = 0; k < n; k++) {
    std::sort(ms[k].begin(), ms[k].end());
    std::printf("%-10s median %8.2f  [%.2f .. %.2f]%s\n", ways[k].label, ms[k][ms[k].size() / 2], ms[k].front(), ms[k].back(),
                sums[k] == sums[0] ? "" : "  SUM DIFFERS");
  }
  return std::all_of(sums.begin(), sums.end(), [&](uint64_t s) { return s == sums[0]; }) ? 0 : 1;
}
