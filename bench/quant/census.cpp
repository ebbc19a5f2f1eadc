// What the pixel pipeline could cost: the census and the mapping of a raw PPM done four ways,
// timed in-process (the file already in memory), so that a plan can weigh them.
//
//   census [-r RUNS] [-t THREADS] IN.ppm
//
//   hash       one thread, an open-addressing table with multiplicative hashing and linear
//              probing (as a colour table of that kind does), then a probe per pixel to map
//   direct     one thread, a 2^24-entry count array indexed by the packed colour, then a
//              2^24-byte index array (16 MiB) for the mapping
//   direct-mt  the same on THREADS threads: per-thread bands counted into one shared array
//              with relaxed atomic adds, the mapping split by rows
//   hash-mt    per-thread hash tables over bands, merged
// Each prints the median seconds and ns per pixel; the distinct colour counts must agree.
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

std::vector<unsigned char> pixels;
size_t count = 0;

bool Load(const char* name) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  int w = 0, h = 0, m = 0;
  if (std::fscanf(f, "P6 %d %d %d", &w, &h, &m) != 3 || m != 255 || std::fgetc(f) == EOF) return false;
  count = static_cast<size_t>(w) * static_cast<size_t>(h);
  pixels.resize(count * 3);
  const bool ok = std::fread(pixels.data(), 1, pixels.size(), f) == pixels.size();
  std::fclose(f);
  return ok;
}

inline uint32_t At(size_t i) {
  const unsigned char* p = &pixels[i * 3];
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

struct Hash {
  std::vector<uint32_t> keys;
  std::vector<uint64_t> counts;
  size_t mask = 0, used = 0;
  Hash() { Resize(1 << 10); }
  void Resize(size_t n) {
    std::vector<uint32_t> oldKeys(n, 0xFFFFFFFFu);
    std::vector<uint64_t> oldCounts(n, 0);
    oldKeys.swap(keys);
    oldCounts.swap(counts);
    mask = n - 1;
    used = 0;
    for (size_t i = 0; i < oldKeys.size(); i++)
      if (oldKeys[i] != 0xFFFFFFFFu) Add(oldKeys[i], oldCounts[i]);
  }
  static size_t Slot(uint32_t c, size_t mask) { return (static_cast<uint64_t>(c) * 0x9E3779B97F4A7C15ull >> 40) & mask; }
  void Add(uint32_t c, uint64_t n) {
    for (;;) {
      size_t i = Slot(c, mask);
      while (keys[i] != c && keys[i] != 0xFFFFFFFFu) i = (i + 1) & mask;
      if (keys[i] == c) {
        counts[i] += n;
        return;
      }
      if (2 * (used + 1) <= keys.size()) {
        keys[i] = c;
        counts[i] = n;
        used++;
        return;
      }
      Resize(keys.size() * 2);
    }
  }
  size_t Find(uint32_t c) const {
    for (size_t i = Slot(c, mask);; i = (i + 1) & mask)
      if (keys[i] == c || keys[i] == 0xFFFFFFFFu) return i;
  }
};

template <class F>
void Parallel(int threads, size_t n, F&& f) {
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; t++)
    pool.emplace_back([&, t] { f(n * static_cast<size_t>(t) / static_cast<size_t>(threads), n * static_cast<size_t>(t + 1) / static_cast<size_t>(threads)); });
  f(0, n / static_cast<size_t>(threads));
  for (std::thread& t : pool) t.join();
}

std::vector<unsigned char> output;  // one palette index per pixel

size_t RunHash(int) {
  Hash h;
  for (size_t i = 0; i < count; i++) h.Add(At(i), 1);
  std::vector<unsigned char> index(h.keys.size());
  for (size_t s = 0; s < index.size(); s++) index[s] = static_cast<unsigned char>(h.keys[s] * 7 >> 3);
  for (size_t i = 0; i < count; i++) output[i] = index[h.Find(At(i))];
  return h.used;
}

size_t RunHashMt(int threads) {
  std::vector<Hash> parts(static_cast<size_t>(threads));
  std::atomic<int> next{0};
  Parallel(threads, count, [&](size_t b, size_t e) {
    Hash& h = parts[static_cast<size_t>(next++)];
    for (size_t i = b; i < e; i++) h.Add(At(i), 1);
  });
  Hash& all = parts[0];
  for (size_t p = 1; p < parts.size(); p++)
    for (size_t s = 0; s < parts[p].keys.size(); s++)
      if (parts[p].keys[s] != 0xFFFFFFFFu) all.Add(parts[p].keys[s], parts[p].counts[s]);
  std::vector<unsigned char> index(all.keys.size());
  for (size_t s = 0; s < index.size(); s++) index[s] = static_cast<unsigned char>(all.keys[s] * 7 >> 3);
  Parallel(threads, count, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; i++) output[i] = index[all.Find(At(i))];
  });
  return all.used;
}

size_t RunDirect(int threads) {
  std::vector<std::atomic<uint32_t>> counts(size_t{1} << 24);
  Parallel(threads, counts.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; i++) counts[i].store(0, std::memory_order_relaxed);
  });
  Parallel(threads, count, [&](size_t b, size_t e) {
    if (threads == 1)
      for (size_t i = b; i < e; i++) counts[At(i)].store(counts[At(i)].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    else
      for (size_t i = b; i < e; i++) counts[At(i)].fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<unsigned char> index(size_t{1} << 24);
  std::atomic<size_t> distinct{0};
  Parallel(threads, index.size(), [&](size_t b, size_t e) {
    size_t d = 0;
    for (size_t c = b; c < e; c++) {
      const bool present = counts[c].load(std::memory_order_relaxed) != 0;
      d += present;
      index[c] = present ? static_cast<unsigned char>(c * 7 >> 3) : 0;
    }
    distinct += d;
  });
  Parallel(threads, count, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; i++) output[i] = index[At(i)];
  });
  return distinct;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, threads = static_cast<int>(std::thread::hardware_concurrency());
  const char* name = nullptr;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-t") && i + 1 < argc) threads = std::atoi(argv[++i]);
    else name = argv[i];
  }
  if (!name || runs < 1 || threads < 1 || !Load(name)) {
    std::fprintf(stderr, "usage: census [-r RUNS] [-t THREADS] IN.ppm (raw, maximum 255)\n");
    return 2;
  }
  output.resize(count);
  struct Way {
    const char* label;
    size_t (*run)(int);
    int threads;
  };
  const Way ways[] = {{"hash", RunHash, 1}, {"direct", RunDirect, 1}, {"direct-mt", RunDirect, threads}, {"hash-mt", RunHashMt, threads}};
  std::vector<std::vector<double>> times(4);
  size_t distinct[4] = {};
  for (int r = 0; r < runs; r++)
    for (int k = 0; k < 4; k++) {
      const auto start = std::chrono::steady_clock::now();
      distinct[k] = ways[k].run(ways[k].threads);
      times[static_cast<size_t>(k)].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  std::printf("%zu pixels; census then mapping, medians of %d alternating runs\n", count, runs);
  for (int k = 0; k < 4; k++) {
    std::vector<double>& t = times[static_cast<size_t>(k)];
    std::sort(t.begin(), t.end());
    const double m = t[t.size() / 2];
    std::printf("%-10s %2d threads %8.3f s [%.3f..%.3f] %6.1f ns/pixel  %zu colours\n", ways[k].label, ways[k].threads, m,
                t.front(), t.back(), m * 1e9 / static_cast<double>(count), distinct[k]);
  }
  return distinct[0] == distinct[1] && distinct[1] == distinct[2] && distinct[2] == distinct[3] ? 0 : 1;
}
