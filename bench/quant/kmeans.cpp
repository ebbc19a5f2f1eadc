// A reference for the quantizer's quality: weighted k-means on the exact colours of an
// image, best of several k-means++ starts, each run by Lloyd iterations until no colour
// changes its centre. Independent of the library, so that it measures rather than repeats it.
//
//   kmeans N IN.ppm [--starts S] [--seed X] [--threads T] [--max-iter I] [--brute] [-v]
//
// Prints the mean squared error per channel over all pixels of the palette it finds, with
// the centres rounded to integers (what a palette image holds) and every pixel mapped to the
// nearest rounded centre. -v prints each start's figures on stderr; --brute searches every
// centre for every colour in every iteration, to check the bounds give the same assignments.
// Input: raw PPM (P6), maximum 255, '#' comments allowed.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "kmeans: %s\n", what.c_str());
  std::exit(1);
}

int Number(FILE* f) {
  int c = std::fgetc(f);
  for (;;) {
    while (c != EOF && std::isspace(c)) c = std::fgetc(f);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::fgetc(f);
  }
  if (c == EOF || !std::isdigit(c)) return -1;
  long n = 0;
  while (c != EOF && std::isdigit(c) && n < 1000000) {
    n = n * 10 + (c - '0');
    c = std::fgetc(f);
  }
  return n < 1000000 ? static_cast<int>(n) : -1;  // one whitespace byte after it is consumed
}

// The colours of the image and their pixel counts, in key order (r << 16 | g << 8 | b).
struct Colours {
  std::vector<double> r, g, b;
  std::vector<uint64_t> w;
  uint64_t pixels = 0;
};

Colours ReadColours(const char* name) {
  FILE* f = std::fopen(name, "rb");
  if (!f) Fail(std::string("cannot open ") + name);
  const bool magic = std::fgetc(f) == 'P' && std::fgetc(f) == '6';
  const int w = magic ? Number(f) : -1, h = magic ? Number(f) : -1, max = magic ? Number(f) : -1;
  if (w <= 0 || h <= 0 || max != 255) Fail(std::string(name) + " is not a raw PPM of maximum 255");
  std::vector<uint32_t> count(1u << 24, 0);
  std::vector<unsigned char> line(static_cast<size_t>(w) * 3);
  for (int y = 0; y < h; y++) {
    if (std::fread(line.data(), 1, line.size(), f) != line.size())
      Fail(std::string(name) + ": raster ends at line " + std::to_string(y));
    for (size_t i = 0; i < line.size(); i += 3)
      count[static_cast<uint32_t>(line[i]) << 16 | static_cast<uint32_t>(line[i + 1]) << 8 |
            line[i + 2]]++;
  }
  std::fclose(f);
  Colours c;
  c.pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  for (uint32_t k = 0; k < (1u << 24); k++) {
    if (count[k] == 0) continue;
    c.r.push_back(k >> 16);
    c.g.push_back((k >> 8) & 255);
    c.b.push_back(k & 255);
    c.w.push_back(count[k]);
  }
  return c;
}

// Workers started once; Run(job) calls job(t) on every worker t = 0..threads-1 (0 is the
// caller) and returns when all are done.
class Pool {
 public:
  explicit Pool(int threads) : threads_(threads) {
    for (int t = 1; t < threads; t++) workers_.emplace_back([this, t] { Work(t); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
  }
  int Threads() const { return threads_; }
  void Run(const std::function<void(int)>& job) {
    {
      std::lock_guard<std::mutex> lock(m_);
      job_ = &job;
      pending_ = threads_ - 1;
      generation_++;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Work(int t) {
    unsigned seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const std::function<void(int)>* job = job_;
      lock.unlock();
      (*job)(t);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }
  int threads_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* job_ = nullptr;
  unsigned generation_ = 0;
  int pending_ = 0;
  bool stop_ = false;
};

struct Rng {  // splitmix64
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }  // [0, 1)
};

// One expression for the squared distance, used by every search, so that the bounded and the
// full search compare the very same numbers.
inline double Dist2(double r, double g, double b, const double* c) {
  const double dr = r - c[0], dg = g - c[1], db = b - c[2];
  return dr * dr + dg * dg + db * db;
}

struct Result {
  std::vector<double> centres;  // 3 per centre
  double error = 0;             // weighted squared error of the unrounded centres
  uint64_t rounded = 0;         // weighted squared error of the rounded palette, exact
  int iterations = 0;
  int reseeds = 0;
  bool capped = false;
};

class KMeans {
 public:
  KMeans(const Colours& c, int k, Pool& pool, bool brute, int max_iter)
      : c_(c), n_(c.w.size()), k_(k), pool_(pool), brute_(brute), max_iter_(max_iter) {
    a_.resize(n_);
    u_.resize(n_);
    l_.resize(n_);
    sums_.resize(static_cast<size_t>(pool.Threads()) * static_cast<size_t>(k) * 4);
    changed_.resize(static_cast<size_t>(pool.Threads()));
  }

  Result Start(uint64_t seed) {
    Result res;
    centres_ = Seed(seed);
    Assign(true);
    int iter = 0;
    for (;;) {
      const std::vector<double> old = centres_;
      const bool reseeded = Update(res);
      uint64_t changed = 0;
      for (uint64_t ch : changed_) changed += ch;
      if (changed == 0 && !reseeded) break;
      if (++iter > max_iter_) {
        res.capped = true;
        break;
      }
      MoveBounds(old);
      Assign(brute_);
    }
    res.iterations = iter;
    res.centres = centres_;
    res.error = Error();
    res.rounded = RoundedError(centres_);
    return res;
  }

  // The exact weighted squared error of the rounded palette, every colour to its nearest
  // rounded centre.
  uint64_t RoundedError(const std::vector<double>& centres) {
    std::vector<int> p(static_cast<size_t>(k_) * 3);
    for (size_t i = 0; i < p.size(); i++)
      p[i] = static_cast<int>(std::lround(std::clamp(centres[i], 0.0, 255.0)));
    std::vector<uint64_t> part(static_cast<size_t>(pool_.Threads()), 0);
    pool_.Run([&](int t) {
      const auto [lo, hi] = Range(t);
      uint64_t sum = 0;
      for (size_t x = lo; x < hi; x++) {
        const int r = static_cast<int>(c_.r[x]), g = static_cast<int>(c_.g[x]),
                  b = static_cast<int>(c_.b[x]);
        int best = 1 << 30;
        for (size_t j = 0; j < p.size(); j += 3) {
          const int dr = r - p[j], dg = g - p[j + 1], db = b - p[j + 2];
          best = std::min(best, dr * dr + dg * dg + db * db);
        }
        sum += c_.w[x] * static_cast<uint64_t>(best);
      }
      part[static_cast<size_t>(t)] = sum;
    });
    uint64_t sum = 0;
    for (uint64_t s : part) sum += s;
    return sum;
  }

 private:
  std::pair<size_t, size_t> Range(int t) const {
    const size_t T = static_cast<size_t>(pool_.Threads()), i = static_cast<size_t>(t);
    return {n_ * i / T, n_ * (i + 1) / T};
  }

  // Weighted k-means++: the first centre drawn by pixel count, each next one by pixel count
  // times the squared distance to the nearest centre so far.
  std::vector<double> Seed(uint64_t seed) {
    Rng rng{seed};
    std::vector<double> centres;
    std::vector<double> near(n_, INFINITY);
    uint64_t total = 0;
    for (uint64_t w : c_.w) total += w;
    uint64_t pick = static_cast<uint64_t>(rng.Unit() * static_cast<double>(total));
    size_t x = 0;
    while (pick >= c_.w[x]) pick -= c_.w[x++];
    for (;;) {
      centres.insert(centres.end(), {c_.r[x], c_.g[x], c_.b[x]});
      if (centres.size() == static_cast<size_t>(k_) * 3) break;
      const double* c = &centres[centres.size() - 3];
      pool_.Run([&](int t) {
        const auto [lo, hi] = Range(t);
        for (size_t y = lo; y < hi; y++)
          near[y] = std::min(near[y], Dist2(c_.r[y], c_.g[y], c_.b[y], c));
      });
      double sum = 0;
      for (size_t y = 0; y < n_; y++) sum += static_cast<double>(c_.w[y]) * near[y];
      double target = rng.Unit() * sum;
      // Rounding can leave the walk past the end: then the last colour not yet a centre.
      size_t last = n_;
      for (x = 0; x < n_; x++) {
        const double e = static_cast<double>(c_.w[x]) * near[x];
        if (e <= 0) continue;
        last = x;
        if (target < e) break;
        target -= e;
      }
      if (x == n_) x = last;
      if (x == n_) Fail("seeding found no colour away from the centres");
    }
    return centres;
  }

  // Nearest centre (the lowest index among equals) and the second distance, every centre.
  void Full(size_t x) {
    double d1 = INFINITY, d2 = INFINITY;
    int best = 0;
    for (int j = 0; j < k_; j++) {
      const double d = Dist2(c_.r[x], c_.g[x], c_.b[x], &centres_[3 * static_cast<size_t>(j)]);
      if (d < d1) {
        d2 = d1;
        d1 = d;
        best = j;
      } else if (d < d2) {
        d2 = d;
      }
    }
    a_[x] = best;
    u_[x] = std::sqrt(d1);
    l_[x] = std::sqrt(d2);
  }

  // The assignment step, with Hamerly's bounds unless full: u is an upper bound of the
  // distance to the assigned centre, l a lower bound of the distance to every other one, s
  // half the distance from each centre to its nearest other centre. A colour keeps its
  // centre only when the bounds prove it strictly nearest (with a margin far above the
  // rounding of the bounds), so the assignments are those of the full search. Also sums the
  // colours per centre, in integers, so the means do not depend on the thread count.
  void Assign(bool full) {
    std::vector<double> s(static_cast<size_t>(k_), INFINITY);
    if (!full) {
      for (int i = 0; i < k_; i++)
        for (int j = i + 1; j < k_; j++) {
          const double* ci = &centres_[3 * static_cast<size_t>(i)];
          const double d = 0.5 * std::sqrt(Dist2(ci[0], ci[1], ci[2],
                                                 &centres_[3 * static_cast<size_t>(j)]));
          s[static_cast<size_t>(i)] = std::min(s[static_cast<size_t>(i)], d);
          s[static_cast<size_t>(j)] = std::min(s[static_cast<size_t>(j)], d);
        }
    }
    constexpr double kMargin = 1e-7;
    pool_.Run([&](int t) {
      const auto [lo, hi] = Range(t);
      uint64_t* sum = &sums_[static_cast<size_t>(t) * static_cast<size_t>(k_) * 4];
      std::fill(sum, sum + static_cast<size_t>(k_) * 4, 0);
      uint64_t changed = 0;
      for (size_t x = lo; x < hi; x++) {
        const int was = a_[x];
        if (full) {
          Full(x);
        } else {
          const double m = std::max(s[static_cast<size_t>(was)], l_[x]);
          if (!(u_[x] + kMargin < m)) {
            u_[x] = std::sqrt(Dist2(c_.r[x], c_.g[x], c_.b[x], &centres_[3 * static_cast<size_t>(was)]));
            if (!(u_[x] + kMargin < m)) Full(x);
          }
        }
        changed += a_[x] != was;
        uint64_t* e = &sum[4 * static_cast<size_t>(a_[x])];
        const uint64_t w = c_.w[x];
        e[0] += w * static_cast<uint64_t>(c_.r[x]);
        e[1] += w * static_cast<uint64_t>(c_.g[x]);
        e[2] += w * static_cast<uint64_t>(c_.b[x]);
        e[3] += w;
      }
      changed_[static_cast<size_t>(t)] = changed;
    });
  }

  // Centres become the means of their colours; a centre left without colours moves to the
  // colour of largest weighted error. Returns whether one moved so.
  bool Update(Result& res) {
    std::vector<int> empty;
    for (int j = 0; j < k_; j++) {
      uint64_t acc[4] = {0, 0, 0, 0};
      for (int t = 0; t < pool_.Threads(); t++)
        for (int i = 0; i < 4; i++)
          acc[i] += sums_[(static_cast<size_t>(t) * static_cast<size_t>(k_) + static_cast<size_t>(j)) * 4 +
                          static_cast<size_t>(i)];
      if (acc[3] == 0) {
        empty.push_back(j);
        continue;
      }
      for (int i = 0; i < 3; i++)
        centres_[3 * static_cast<size_t>(j) + static_cast<size_t>(i)] =
            static_cast<double>(acc[i]) / static_cast<double>(acc[3]);
    }
    if (empty.empty()) return false;
    std::vector<double> err(n_);
    for (size_t x = 0; x < n_; x++)
      err[x] = static_cast<double>(c_.w[x]) *
               Dist2(c_.r[x], c_.g[x], c_.b[x], &centres_[3 * static_cast<size_t>(a_[x])]);
    for (int j : empty) {
      const size_t x = static_cast<size_t>(std::max_element(err.begin(), err.end()) - err.begin());
      centres_[3 * static_cast<size_t>(j)] = c_.r[x];
      centres_[3 * static_cast<size_t>(j) + 1] = c_.g[x];
      centres_[3 * static_cast<size_t>(j) + 2] = c_.b[x];
      err[x] = 0;
      res.reseeds++;
    }
    return true;
  }

  // After the centres moved: u grows by its centre's move, l shrinks by the largest move of
  // another centre.
  void MoveBounds(const std::vector<double>& old) {
    std::vector<double> p(static_cast<size_t>(k_));
    int top = 0;
    for (int j = 0; j < k_; j++) {
      const double* o = &old[3 * static_cast<size_t>(j)];
      p[static_cast<size_t>(j)] = std::sqrt(Dist2(o[0], o[1], o[2], &centres_[3 * static_cast<size_t>(j)]));
      if (p[static_cast<size_t>(j)] > p[static_cast<size_t>(top)]) top = j;
    }
    double second = 0;
    for (int j = 0; j < k_; j++)
      if (j != top) second = std::max(second, p[static_cast<size_t>(j)]);
    const double first = p[static_cast<size_t>(top)];
    pool_.Run([&](int t) {
      const auto [lo, hi] = Range(t);
      for (size_t x = lo; x < hi; x++) {
        u_[x] += p[static_cast<size_t>(a_[x])];
        l_[x] -= a_[x] == top ? second : first;
      }
    });
  }

  double Error() const {
    double e = 0;
    for (size_t x = 0; x < n_; x++)
      e += static_cast<double>(c_.w[x]) *
           Dist2(c_.r[x], c_.g[x], c_.b[x], &centres_[3 * static_cast<size_t>(a_[x])]);
    return e;
  }

  const Colours& c_;
  size_t n_;
  int k_;
  Pool& pool_;
  bool brute_;
  int max_iter_;
  std::vector<double> centres_;
  std::vector<int> a_;
  std::vector<double> u_, l_;
  std::vector<uint64_t> sums_;  // per thread, per centre: sum of r, g, b and of the counts
  std::vector<uint64_t> changed_;
};

long Arg(const char* text, const char* what, long lo, long hi) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi)
    Fail(std::string("bad ") + what + " '" + text + "' (" + std::to_string(lo) + ".." +
         std::to_string(hi) + ")");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 0, starts = 10, max_iter = 500;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  uint64_t seed = 1;
  bool brute = false, verbose = false;
  const char* in = nullptr;
  int positional = 0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--starts" && more) {
      starts = static_cast<int>(Arg(argv[++i], "--starts", 1, 1000));
    } else if (a == "--seed" && more) {
      seed = static_cast<uint64_t>(Arg(argv[++i], "--seed", 0, 1L << 62));
    } else if (a == "--threads" && more) {
      threads = static_cast<int>(Arg(argv[++i], "--threads", 1, 256));
    } else if (a == "--max-iter" && more) {
      max_iter = static_cast<int>(Arg(argv[++i], "--max-iter", 1, 1000000));
    } else if (a == "--brute") {
      brute = true;
    } else if (a == "-v") {
      verbose = true;
    } else if (a[0] != '-' && positional == 0) {
      n = static_cast<int>(Arg(argv[i], "N", 1, 65536));
      positional++;
    } else if (a[0] != '-' && positional == 1) {
      in = argv[i];
      positional++;
    } else {
      Fail("usage: kmeans N IN.ppm [--starts S] [--seed X] [--threads T] [--max-iter I] "
           "[--brute] [-v]");
    }
  }
  if (!in) Fail("usage: kmeans N IN.ppm [--starts S] [--seed X] [--threads T] [--max-iter I] "
                "[--brute] [-v]");
  const Colours c = ReadColours(in);
  const double scale = 3.0 * static_cast<double>(c.pixels);
  if (verbose) std::fprintf(stderr, "%s: %llu pixels, %zu colours\n", in,
                            static_cast<unsigned long long>(c.pixels), c.w.size());
  if (c.w.size() <= static_cast<size_t>(n)) {  // every colour its own entry
    std::printf("%.6f\n", 0.0);
    return 0;
  }
  Pool pool(threads);
  KMeans km(c, n, pool, brute, max_iter);
  uint64_t best = UINT64_MAX;
  int best_start = 0;
  for (int s = 0; s < starts; s++) {
    const Result r = km.Start(seed * 1000003ull + static_cast<uint64_t>(s));
    if (verbose)
      std::fprintf(stderr,
                   "start %d: MSE %.6f (unrounded %.6f), %d iterations%s, %d re-seeded\n", s,
                   static_cast<double>(r.rounded) / scale, r.error / scale, r.iterations,
                   r.capped ? " (cap reached)" : "", r.reseeds);
    if (r.rounded < best) {
      best = r.rounded;
      best_start = s;
    }
  }
  if (verbose) std::fprintf(stderr, "best: start %d\n", best_start);
  std::printf("%.6f\n", static_cast<double>(best) / scale);
  return 0;
}
