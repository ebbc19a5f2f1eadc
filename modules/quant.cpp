// Colour quantization: palette training, nearest-colour mapping, palettes as
// codebooks.
#include <vq/quant.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <vq/interfc.h>
#include <vq/nearest.h>
#include <vq/random.h>
#include <vq/threads.h>

namespace vq {

namespace {

// The packed colour of a code vector whose elements are 0..255.
uint32_t VectorColour(const Vector& v) {
  return PackColour(static_cast<unsigned>(v[0]), static_cast<unsigned>(v[1]),
                    static_cast<unsigned>(v[2]));
}

// Ascending packed order without repeats: the order every palette is kept in.
void SortDistinct(std::vector<uint32_t>& palette) {
  std::sort(palette.begin(), palette.end());
  palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
}

constexpr const char* kNoMemory = "ERROR: allocate quantizer tables\n";
constexpr int kMostColours = 256;

// Training on more vectors than this costs more than it gains: larger tables
// are reduced to colour cells.
constexpr size_t kMostTrainingVectors = 65536;

// The exact colours of a table up to this size refine the palette trained
// on its cells (about 100 bytes a colour), in at most this many iterations.
constexpr size_t kMostPolishColours = size_t{1} << 19;
constexpr int kPolishIterations = 20;

[[noreturn]] void Refuse(const char* format, const std::string& name, long long value) {
  ErrorMessage(format, name.c_str(), value);
  ExitProcessing(-1);
}

using Rgb = ColourVector;

inline Rgb Unpack(uint32_t c) {
  return {static_cast<int>(c >> 16 & 0xFF), static_cast<int>(c >> 8 & 0xFF),
          static_cast<int>(c & 0xFF)};
}

inline int Distance(const Rgb& a, const Rgb& b) { return ColourDistance(a, b); }

// ---- training set ----

// The vectors and frequencies of a training set, flat for the searches.
struct Flat {
  std::vector<Rgb> x;
  std::vector<int> freq;
};

// A training set: its vectors flat, and the library's record of them, which
// only filling an empty partition reads: it is made at its first need (on
// any lane), or is the caller's.
struct Training : Flat {
  int64_t totalFreq = 0;  // the record's TotalFreq
  Codebook shape;         // one zero vector: the template of codebooks and partitionings
  const Codebook* given = nullptr;

  const Codebook& Set() const {
    if (given != nullptr) return *given;
    std::call_once(once, [&] {
      const int n = static_cast<int>(x.size());
      CreateNewTrainingSet(made, n, 3, 1, 1, 0, 255, 0, "vqquant");
      for (int v = 0; v < n; v++) {
        BookNode& node = made.Book[static_cast<size_t>(v)];
        const Rgb& c = x[static_cast<size_t>(v)];
        node.Vector[0] = c.r;
        node.Vector[1] = c.g;
        node.Vector[2] = c.b;
        node.Freq = freq[static_cast<size_t>(v)];
      }
      made.TotalFreq = static_cast<int>(totalFreq);
    });
    return made;
  }

 private:
  mutable std::once_flag once;
  mutable Codebook made;
};

// Pixel counts as Freq values whose sum stays well inside an int.
std::vector<int> ScaledFrequencies(const std::vector<uint64_t>& counts) {
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  std::vector<int> freq;
  try {
    freq.resize(counts.size());
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  constexpr uint64_t kRoom = INT_MAX / 4;  // leaves room for the rounding up below
  const double scale = total > kRoom ? static_cast<double>(kRoom) / static_cast<double>(total) : 1.0;
  for (size_t i = 0; i < counts.size(); i++) {
    if (scale == 1.0) {
      freq[i] = static_cast<int>(counts[i]);
    } else {
      const double f = std::floor(static_cast<double>(counts[i]) * scale + 0.5);
      freq[i] = counts[i] == 0 ? 0 : std::max(1, static_cast<int>(f));
    }
  }
  return freq;
}

// The colours of table, or the mean colours of the non-empty cells of a grid
// of the colour cube where there are too many of them, with their counts.
void TrainingColours(const ColourTable& table, std::vector<Rgb>& colours,
                     std::vector<uint64_t>& counts, int threads) {
  try {
    if (table.used <= kMostTrainingVectors) {
      for (const auto& [c, n] : SortedColours(table)) {
        colours.push_back(Unpack(c));
        counts.push_back(n);
      }
      return;
    }
    // The finest grid (dropping 2 or more low bits per channel) whose cells
    // holding pixels fit the limit; the means keep the cells' mass where it
    // is. A first pass marks the cells of the finest grid in a bitmap, the
    // coarser ones are counted from it, and a second pass sums the colours
    // into the cells of the chosen grid that hold pixels. Both passes split
    // the table's slots over threads: the marks are ORed and the sums are
    // whole numbers, so the grid is the same for any split.
    constexpr int kFinest = 2;
    constexpr size_t kLeastSlotsAPart = size_t{1} << 18;
    const size_t slots = table.keys.size();
    const int cores = threads > 0 ? std::min(threads, 64) : ThreadCount(64);
    auto split = [&](size_t most) {
      return std::clamp<size_t>(slots / kLeastSlotsAPart, 1, std::min<size_t>(most, cores));
    };
    auto cellOf = [](uint32_t c, int drop) {
      const int bits = 8 - drop;
      return static_cast<size_t>((c >> 16 & 0xFF) >> drop) << (2 * bits) |
             static_cast<size_t>((c >> 8 & 0xFF) >> drop) << bits |
             static_cast<size_t>((c & 0xFF) >> drop);
    };
    constexpr size_t kFinestWords = (size_t{1} << (3 * (8 - kFinest))) / 64;
    const size_t markers = split(64);
    std::vector<uint64_t> marks(markers * kFinestWords, 0);
    RunParallel(markers, static_cast<int>(markers), [&](int, size_t part) {
      uint64_t* own = marks.data() + part * kFinestWords;
      const size_t end = slots * (part + 1) / markers;
      for (size_t i = slots * part / markers; i < end; i++) {
        const uint32_t c = table.keys[i];
        if (c == NO_COLOUR || table.counts[i] == 0) continue;
        const size_t at = cellOf(c, kFinest);
        own[at / 64] |= uint64_t{1} << (at % 64);
      }
    });
    for (size_t part = 1; part < markers; part++)
      for (size_t i = 0; i < kFinestWords; i++) marks[i] |= marks[part * kFinestWords + i];
    marks.resize(kFinestWords);
    int drop = kFinest;
    for (;; drop++) {
      size_t used = 0;
      for (uint64_t word : marks) used += static_cast<size_t>(std::popcount(word));
      if (used <= kMostTrainingVectors || drop == 7) break;
      // The cells of the next grid: each is eight of these.
      const int bits = 8 - drop;
      std::vector<uint64_t> coarser((size_t{1} << (3 * (bits - 1))) / 64 + 1, 0);
      for (size_t at = 0; at < (size_t{1} << (3 * bits)); at++) {
        if (!(marks[at / 64] >> (at % 64) & 1)) continue;
        const size_t r = at >> (2 * bits), g = at >> bits & ((size_t{1} << bits) - 1),
                     b = at & ((size_t{1} << bits) - 1);
        const size_t into = (r >> 1) << (2 * (bits - 1)) | (g >> 1) << (bits - 1) | (b >> 1);
        coarser[into / 64] |= uint64_t{1} << (into % 64);
      }
      marks.swap(coarser);
    }
    // The cells holding pixels, numbered in ascending order: a cell's number
    // is the count of marks before its own.
    std::vector<uint32_t> before(marks.size());
    size_t used = 0;
    for (size_t i = 0; i < marks.size(); i++) {
      before[i] = static_cast<uint32_t>(used);
      used += static_cast<size_t>(std::popcount(marks[i]));
    }
    auto number = [&](size_t at) {
      const uint64_t below = (uint64_t{1} << (at % 64)) - 1;
      return before[at / 64] + static_cast<size_t>(std::popcount(marks[at / 64] & below));
    };
    struct Cell {
      uint64_t n, r, g, b;
    };
    // Sums of their own for each part, within some 16 MiB in all; colours
    // counted 0 times add nothing and have no cell.
    const size_t cellBytes = std::max<size_t>(used, 1) * sizeof(Cell);
    const size_t summers = split(std::max<size_t>(1, (size_t{16} << 20) / cellBytes));
    std::vector<Cell> sums(summers * used, Cell{0, 0, 0, 0});
    RunParallel(summers, static_cast<int>(summers), [&](int, size_t part) {
      Cell* own = sums.data() + part * used;
      const size_t end = slots * (part + 1) / summers;
      for (size_t i = slots * part / summers; i < end; i++) {
        const uint32_t c = table.keys[i];
        const uint64_t n = table.counts[i];
        if (c == NO_COLOUR || n == 0) continue;
        Cell& cell = own[number(cellOf(c, drop))];
        cell.n += n;
        cell.r += n * (c >> 16 & 0xFF);
        cell.g += n * (c >> 8 & 0xFF);
        cell.b += n * (c & 0xFF);
      }
    });
    colours.reserve(used);
    counts.reserve(used);
    for (size_t at = 0; at < used; at++) {
      Cell& cell = sums[at];
      for (size_t part = 1; part < summers; part++) {
        const Cell& more = sums[part * used + at];
        cell.n += more.n;
        cell.r += more.r;
        cell.g += more.g;
        cell.b += more.b;
      }
      const double n = static_cast<double>(cell.n);
      colours.push_back({RoundedQuotient(static_cast<int64_t>(cell.r), n),
                         RoundedQuotient(static_cast<int64_t>(cell.g), n),
                         RoundedQuotient(static_cast<int64_t>(cell.b), n)});
      counts.push_back(cell.n);
    }
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
}

void BuildTraining(const ColourTable& table, Training& t, bool exact, int threads) {
  std::vector<uint64_t> counts;
  if (exact) {
    try {
      t.x.reserve(table.used);
      counts.reserve(table.used);
      for (size_t i = 0; i < table.keys.size(); i++)
        if (table.keys[i] != NO_COLOUR) {
          t.x.push_back(Unpack(table.keys[i]));
          counts.push_back(table.counts[i]);
        }
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
  } else {
    TrainingColours(table, t.x, counts, threads);
  }
  t.freq = ScaledFrequencies(counts);
  t.totalFreq = 0;
  for (int f : t.freq) t.totalFreq += f;
  CreateNewTrainingSet(t.shape, 1, 3, 1, 1, 0, 255, 0, "vqquant");
}

// ---- initial codebook: greedy splitting ----

struct Box {
  size_t lo, hi;  // range of the order array
  double sse;     // weighted squared error about the box's mean
};

struct Moments {
  double n = 0, s[3] = {0, 0, 0}, q = 0;
  void Add(const Rgb& x, double f) {
    n += f;
    s[0] += f * x.r;
    s[1] += f * x.g;
    s[2] += f * x.b;
    q += f * (static_cast<double>(x.r) * x.r + static_cast<double>(x.g) * x.g +
              static_cast<double>(x.b) * x.b);
  }
  double Sse() const {
    if (n <= 0) return 0;
    return std::max(0.0, q - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) / n);
  }
};

int Component(const Rgb& x, int axis) { return axis == 0 ? x.r : axis == 1 ? x.g : x.b; }

// Splits the training set into k boxes, always cutting the box of largest
// error across the axis of largest variance at the cut that leaves the least
// error in the two halves. Entry i of the result is box i's vector range.
std::vector<Box> SplitBoxes(const Training& t, int k, std::vector<int>& order) {
  const size_t n = t.x.size();
  std::vector<Box> boxes;
  std::vector<Moments> prefix;
  std::vector<uint64_t> keys;
  try {
    order.resize(n);
    keys.resize(n);
    boxes.reserve(static_cast<size_t>(k));
    prefix.resize(n + 1);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  for (size_t i = 0; i < n; i++) order[i] = static_cast<int>(i);
  auto sse = [&](size_t lo, size_t hi) {
    Moments m;
    for (size_t i = lo; i < hi; i++)
      m.Add(t.x[static_cast<size_t>(order[i])], t.freq[static_cast<size_t>(order[i])]);
    return m.Sse();
  };
  boxes.push_back({0, n, sse(0, n)});
  while (static_cast<int>(boxes.size()) < k) {
    size_t pick = boxes.size();
    for (size_t b = 0; b < boxes.size(); b++)
      if (boxes[b].hi - boxes[b].lo > 1 && (pick == boxes.size() || boxes[b].sse > boxes[pick].sse))
        pick = b;
    if (pick == boxes.size()) break;  // every box holds one vector
    Box& box = boxes[pick];
    // Axis of largest weighted variance.
    Moments m;
    double sq[3] = {0, 0, 0};
    for (size_t i = box.lo; i < box.hi; i++) {
      const Rgb& x = t.x[static_cast<size_t>(order[i])];
      const double f = t.freq[static_cast<size_t>(order[i])];
      m.Add(x, f);
      for (int a = 0; a < 3; a++) sq[a] += f * Component(x, a) * static_cast<double>(Component(x, a));
    }
    int axis = 0;
    double widest = -1;
    for (int a = 0; a < 3; a++) {
      const double var = m.n > 0 ? sq[a] - m.s[a] * m.s[a] / m.n : 0;
      if (var > widest) {
        widest = var;
        axis = a;
      }
    }
    // By the axis, then by vector index: one integer key each.
    for (size_t i = box.lo; i < box.hi; i++) {
      const int v = order[i];
      keys[i] = static_cast<uint64_t>(Component(t.x[static_cast<size_t>(v)], axis)) << 32 |
                static_cast<uint32_t>(v);
    }
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(box.lo),
              keys.begin() + static_cast<std::ptrdiff_t>(box.hi));
    for (size_t i = box.lo; i < box.hi; i++) order[i] = static_cast<int>(keys[i] & 0xFFFFFFFFu);
    prefix[0] = Moments();
    const size_t len = box.hi - box.lo;
    for (size_t i = 0; i < len; i++) {
      prefix[i + 1] = prefix[i];
      prefix[i + 1].Add(t.x[static_cast<size_t>(order[box.lo + i])],
                        t.freq[static_cast<size_t>(order[box.lo + i])]);
    }
    const Moments& all = prefix[len];
    size_t cut = 0;
    double least = std::numeric_limits<double>::infinity();
    double leftSse = 0, rightSse = 0;
    for (size_t i = 1; i < len; i++) {
      // Only between different values of the axis, so equal values stay together.
      if (Component(t.x[static_cast<size_t>(order[box.lo + i])], axis) ==
          Component(t.x[static_cast<size_t>(order[box.lo + i - 1])], axis))
        continue;
      Moments right;
      right.n = all.n - prefix[i].n;
      for (int a = 0; a < 3; a++) right.s[a] = all.s[a] - prefix[i].s[a];
      right.q = all.q - prefix[i].q;
      const double l = prefix[i].Sse(), r = right.Sse();
      if (l + r < least) {
        least = l + r;
        cut = i;
        leftSse = l;
        rightSse = r;
      }
    }
    if (cut == 0) {  // one value along the widest axis: the box cannot split
      box.sse = -1;
      continue;
    }
    const Box right{box.lo + cut, box.hi, rightSse};
    box.hi = box.lo + cut;
    box.sse = leftSse;
    boxes.push_back(right);
  }
  return boxes;
}

// ---- Lloyd iterations ----

// partitioning = the assignment map, lists in ascending vector order, with
// its exact sums.
void LoadPartitioning(const Flat& t, const std::vector<int>& map, Partitioning& p) {
  for (int q = 0; q < p.AllocatedPartitions; q++) {
    p.First[static_cast<size_t>(q)] = -1;
    p.PartitionSize[static_cast<size_t>(q)] = 0;
    CentroidCalc& cc = p.CC[static_cast<size_t>(q)];
    std::fill(cc.Sum.begin(), cc.Sum.end(), 0);
    cc.Freq = 0;
  }
  for (size_t v = t.x.size(); v-- > 0;) {
    const int q = map[v];
    p.Map[v] = q;
    p.Next[v] = p.First[static_cast<size_t>(q)];
    p.First[static_cast<size_t>(q)] = static_cast<int>(v);
    p.PartitionSize[static_cast<size_t>(q)]++;
    CentroidCalc& cc = p.CC[static_cast<size_t>(q)];
    const int64_t f = t.freq[v];
    cc.Sum[0] += f * t.x[v].r;
    cc.Sum[1] += f * t.x[v].g;
    cc.Sum[2] += f * t.x[v].b;
    cc.Freq += t.freq[v];
  }
}

// The exact running sums of each partition of an assignment: what the
// codebook step needs of a partitioning, kept up to date vector by vector
// as vectors change partition.
struct Sums {
  std::vector<int64_t> sum;  // 3 per partition
  std::vector<int64_t> freq;
  std::vector<int> size;
  bool valid = false;  // they belong to the current map

  void Resize(size_t k) {
    try {
      sum.assign(3 * k, 0);
      freq.assign(k, 0);
      size.assign(k, 0);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
  }
  void Add(const Flat& t, size_t v, int q, int sign) {
    const int64_t f = sign * static_cast<int64_t>(t.freq[v]);
    const size_t at = static_cast<size_t>(q);
    sum[3 * at] += f * t.x[v].r;
    sum[3 * at + 1] += f * t.x[v].g;
    sum[3 * at + 2] += f * t.x[v].b;
    freq[at] += f;
    size[at] += sign;
  }
  void Load(const Flat& t, const std::vector<int>& map) {
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(freq.begin(), freq.end(), 0);
    std::fill(size.begin(), size.end(), 0);
    for (size_t v = 0; v < t.x.size(); v++) Add(t, v, map[v], 1);
    valid = true;
  }
  void Store(Partitioning& p) const {
    for (size_t q = 0; q < freq.size(); q++) {
      CentroidCalc& cc = p.CC[q];
      for (size_t e = 0; e < 3; e++) cc.Sum[e] = sum[3 * q + e];
      cc.Freq = static_cast<int>(freq[q]);
      p.PartitionSize[q] = size[q];
    }
  }
  void Take(const Partitioning& p) {
    for (size_t q = 0; q < freq.size(); q++) {
      const CentroidCalc& cc = p.CC[q];
      for (size_t e = 0; e < 3; e++) sum[3 * q + e] = cc.Sum[e];
      freq[q] = cc.Freq;
      size[q] = p.PartitionSize[q];
    }
    valid = true;
  }
};

struct Clusters {
  std::vector<int64_t> sum;
  std::vector<int> far;
  std::vector<double> lower;
  std::vector<int> covered;  // not char: its stores would alias everything

  void Resize(size_t k) {
    sum.assign(k, 0);
    far.assign(k, 0);
    lower.assign(k, 0.0);
    covered.assign(k, 1);
  }
  void Clear(size_t q) {
    sum[q] = 0;
    far[q] = 0;
    lower[q] = 0.0;
    covered[q] = 1;
  }
  // A member at distance d (Freq-weighted: e) with bound b.
  void Account(size_t q, int64_t e, int d, double b);
};

// What one chunk of a partition step's vectors adds up: the per-partition
// accumulators (sizes of the codebook), the sums of the vectors that changed
// partition, the distance sum where partitions are not tracked, and how many
// searches it left (at the start of its range of pending).
struct StepChunk {
  Clusters clusters;
  Sums moves;
  int64_t visited = 0;
  size_t pending = 0;
};

// The least vectors a chunk of a partition step takes on a thread of its
// own: below it, waking a worker costs more than the visits.
constexpr size_t kLeastChunkVectors = 8192;

// The same where every distance is measured, a few per vector.
constexpr size_t kLeastMeasuredVectors = 32768;

// The most code vectors measured directly for each vector in a step.
constexpr size_t kMostMovers = 48;
// The most moved code vectors for which partitions are tested as a whole,
// and the least code vectors.
constexpr size_t kMostSkipMovers = 64;
constexpr size_t kLeastSkipCodes = 64;
// The most code vectors the AVX-512 searches measure all of (the most
// colours of a palette).
constexpr size_t kWideSearchCodes = 256;

// Code vectors that pad a codebook to a loop's length: too far away to be
// the nearest of any colour, and near enough that distances fit an int.
constexpr Rgb kFarCode{20000, 20000, 20000};

// Up to kWideSearchCodes code vectors or colours, channel by channel, padded
// with kFarCode.
struct NearestCodes {
  alignas(64) int red[kWideSearchCodes];
  alignas(64) int green[kWideSearchCodes];
  alignas(64) int blue[kWideSearchCodes];

  void Load(const Rgb* codes, size_t k) {
    for (size_t j = 0; j < kWideSearchCodes; j++) {
      const Rgb& c = j < k ? codes[j] : kFarCode;
      red[j] = c.r;
      green[j] = c.g;
      blue[j] = c.b;
    }
  }
};

// The state of a run of Lloyd iterations on one training set.
//
// The partition step keeps, for every vector, a lower bound of its distance
// (not squared) to every code vector but its own, valid for the code vectors
// of that step (codes). When the code vectors move, by at most delta[j]
// each, a bound less the largest move of another code vector still holds;
// where it stays at or above the distance to the vector's own code vector,
// that one is still a nearest, so the search (whose ties keep the vector's
// code vector) would keep it: no search is needed. The few code vectors that
// moved most (after a swap, one jumps far) are measured directly instead of
// lowering every bound by their move. Bounds are rounded down throughout, so
// a vector is only ever kept where the search would keep it.
struct Work {
  std::vector<int> map;   // partition of each vector (partitioning.Map)
  std::vector<int> dist;  // its distance to its code vector in the last step
  std::vector<double> lower;
  std::vector<Rgb> codes;  // the code vectors of the last partition step
  bool bounded = false;    // lower and codes hold for map
  Sums sums;
  // Scratch of the step, sized once.
  std::vector<Rgb> current;
  std::vector<double> delta, rootApart;
  std::vector<int> order;
  int moverIndex[kMostMovers] = {};
  double moverDelta[kMostMovers] = {};
  // The movers' code vectors, channel by channel, for the wide loops too.
  int moverRed[kMostMovers] = {}, moverGreen[kMostMovers] = {}, moverBlue[kMostMovers] = {};
  NearestCodes searched;  // the code vectors of the step, for the wide searches
  std::vector<int> pending, found, foundDist, foundSecond;
  NearestColours sorted;
  // Per partition, for the step's test of whether its members can be left
  // alone: the sum of their Freq-weighted distances, the largest distance,
  // the largest bound, and whether every bound covers its distance; valid
  // with bounded when clustered.
  Clusters clusters;
  bool clustered = false;
  std::vector<int> visits;
  std::vector<int> skip;
  // Per chunk of a step visited on threads (chunk 0 uses the fields above):
  // the accumulators of its vectors, merged in chunk order.
  std::vector<StepChunk> chunks;

  void Resize(size_t n, size_t k) {
    try {
      map.assign(n, 0);
      dist.assign(n, 0);
      lower.assign(n, 0.0);
      codes.assign(k, Rgb{0, 0, 0});
      current.assign(k, Rgb{0, 0, 0});
      delta.assign(k, 0.0);
      rootApart.assign(k, 0.0);
      order.assign(k, 0);
      pending.assign(n, 0);
      found.assign(n, 0);
      foundDist.assign(n, 0);
      foundSecond.assign(n, 0);
      clusters.Resize(k);
      visits.assign(n, 0);
      skip.assign(k, 0);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
    sums.Resize(k);
    Forget();
  }
  // After map was set by other means than a partition step.
  void Forget() {
    bounded = false;
    sums.valid = false;
    clustered = false;
  }
};

// Well above the rounding of the few operations behind each bound (values
// below 450, double precision), far below what a distance can change by.
constexpr double kSlack = 1e-9;

// A bound computed as x, lowered past its rounding; at least 0.
inline double Down(double x) { return std::max(0.0, x - kSlack); }

// Whether lower bound b of a distance shows that no squared distance is
// below da, given need = da - 0.5. Squared distances are whole numbers: one
// at least b^2 > da - 1 is at least da, so a tie with da (whose search keeps
// the vector where it is) needs no search either.
inline bool Covers(double b, double need) { return (b > 0 ? b * b : 0.0) > need; }

inline void Clusters::Account(size_t q, int64_t e, int d, double b) {
  sum[q] += e;
  far[q] = std::max(far[q], d);
  lower[q] = std::max(lower[q], b);
  covered[q] = covered[q] && Covers(b, d - 0.5);
}

// With this few code vectors measuring every one, in loops of a fixed
// length, costs less than keeping bounds (ladybird at 8 colours: 0.19 s
// with bounds, 0.17 measuring; at 16 the bounds are faster, gradient 0.14
// against 0.21 s).
constexpr size_t kMeasureAll = 8;
// Where 16 distances are measured in one instruction each way (AVX-512),
// every distance is measured up to 128 code vectors (ladybird 128: 0.26 s
// with the bounds, 0.19 s measuring; at 256 the bounds stay faster on most
// images).
constexpr size_t kWideMeasureAll = 128;

// Chunks of a step over count vectors on up to threads workers (0: the
// library's count), each at least kLeastChunkVectors; the scratch of every
// chunk but the first is sized for k code vectors.
size_t StepChunks(Work& w, size_t count, size_t k, int threads, size_t least = kLeastChunkVectors) {
  const size_t most = count / least;
  const int workers = threads > 0 ? threads : ThreadCount();
  size_t chunks = std::min<size_t>(most, static_cast<size_t>(workers));
  chunks = std::clamp<size_t>(chunks, 1, 64);
  try {
    if (w.chunks.size() < chunks) w.chunks.resize(chunks);
    for (size_t c = 1; c < chunks; c++) {
      StepChunk& part = w.chunks[c];
      if (part.clusters.sum.size() != k) part.clusters.Resize(k);
      if (part.moves.freq.size() != k) part.moves.Resize(k);
    }
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  return chunks;
}

// Adds the moves of chunks 1 .. chunks - 1 to into, clearing them.
void MergeMoves(Work& w, size_t chunks, Sums& into) {
  for (size_t c = 1; c < chunks; c++) {
    Sums& m = w.chunks[c].moves;
    for (size_t i = 0; i < m.sum.size(); i++) into.sum[i] += m.sum[i];
    for (size_t i = 0; i < m.freq.size(); i++) {
      into.freq[i] += m.freq[i];
      into.size[i] += m.size[i];
    }
    std::fill(m.sum.begin(), m.sum.end(), 0);
    std::fill(m.freq.begin(), m.freq.end(), 0);
    std::fill(m.size.begin(), m.size.end(), 0);
  }
}

// Vector v, in partition a, goes to partition best at distance least (its
// sums moved where that is another partition); returns its Freq-weighted
// distance.
inline int64_t Place(const Flat& t, Work& w, Sums& moves, size_t v, int a, int best, int least) {
  if (best != a) {
    moves.Add(t, v, a, -1);
    moves.Add(t, v, best, 1);
    w.map[v] = best;
  }
  w.dist[v] = least;
  return static_cast<int64_t>(least) * t.freq[v];
}

// The nearest of K code vectors (codes) for the vectors begin .. end - 1,
// ties keeping the vector's partition, then the lowest index; the sums of
// those that change partition go to moves. Returns the Freq-weighted sum of
// their distances.
template <size_t K>
int64_t MeasureRange(const Flat& t, Work& w, const Rgb* codes, size_t begin, size_t end,
                     Sums& moves) {
  int64_t sum = 0;
  for (size_t v = begin; v < end; v++) {
    const Rgb& x = t.x[v];
    int e[K];
    for (size_t j = 0; j < K; j++) e[j] = Distance(x, codes[j]);
    const int a = w.map[v];
    int best = a, least = e[a];
    for (size_t j = 0; j < K; j++)
      if (e[j] < least) {  // the lowest index of the nearest, unless a is one
        least = e[j];
        best = static_cast<int>(j);
      }
    sum += Place(t, w, moves, v, a, best, least);
  }
  return sum;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VQ_WIDE_MEASURE 1

// Around the AVX-512 code: GCC 12's intrinsics take an undefined source that
// its own analysis then reports as uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#define VQ_WIDE_BEGIN                                                 \
  _Pragma("GCC diagnostic push")                                      \
      _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")     \
          _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define VQ_WIDE_END _Pragma("GCC diagnostic pop")
#else
#define VQ_WIDE_BEGIN
#define VQ_WIDE_END
#endif

// Whether the steps take the AVX-512 loops below: where this processor and
// its system run them, unless VQ_NO_AVX512 is set (the portable loops give
// the same results, which the tests check).
bool WideLoops() {
  static const bool wide =
      __builtin_cpu_supports("avx512f") && std::getenv("VQ_NO_AVX512") == nullptr;
  return wide;
}

VQ_WIDE_BEGIN
// The squared distances of 16 colours (channels r, g, b) to one (xr, xg, xb
// in every lane).
__attribute__((target("avx512f"))) inline __m512i Distances16(__m512i r, __m512i g, __m512i b,
                                                               __m512i xr, __m512i xg,
                                                               __m512i xb) {
  const __m512i dr = _mm512_sub_epi32(r, xr), dg = _mm512_sub_epi32(g, xg),
                db = _mm512_sub_epi32(b, xb);
  return _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(dr, dr), _mm512_mullo_epi32(dg, dg)),
                          _mm512_mullo_epi32(db, db));
}

// The least of 16 distances in every lane: halves, quarters, pairs, then
// neighbours exchanged.
__attribute__((target("avx512f"))) inline __m512i LeastInLanes(__m512i m) {
  m = _mm512_min_epi32(m, _mm512_shuffle_i32x4(m, m, 0x4E));
  m = _mm512_min_epi32(m, _mm512_shuffle_i32x4(m, m, 0xB1));
  m = _mm512_min_epi32(m, _mm512_shuffle_epi32(m, _MM_PERM_BADC));
  return _mm512_min_epi32(m, _mm512_shuffle_epi32(m, _MM_PERM_CDAB));
}

// The first index, over R registers of 16 distances, of the distance held
// in every lane of least.
template <size_t R>
__attribute__((target("avx512f"))) inline int FirstLeast(const __m512i* e, __m512i least) {
  for (size_t i = 0; i < R; i++) {
    const unsigned hit = _mm512_cmpeq_epi32_mask(e[i], least);
    if (hit != 0) return static_cast<int>(16 * i) + std::countr_zero(hit);
  }
  return 0;  // least is one of the distances
}

// The first 16 R of codes in registers, channel by channel.
template <size_t R>
__attribute__((target("avx512f"))) inline void LoadCodes(const NearestCodes& codes, __m512i* r,
                                                          __m512i* g, __m512i* b) {
  for (size_t i = 0; i < R; i++) {
    r[i] = _mm512_load_si512(codes.red + 16 * i);
    g[i] = _mm512_load_si512(codes.green + 16 * i);
    b[i] = _mm512_load_si512(codes.blue + 16 * i);
  }
}
VQ_WIDE_END

// MeasureRange for 16 R code vectors, their distances to a vector 16 to a
// register: at 8 a third of the instructions of the loop above, and no
// branch but on a change of partition.
VQ_WIDE_BEGIN
template <size_t R>
__attribute__((target("avx512f"))) int64_t MeasureRangeWide(const Flat& t, Work& w,
                                                             const Rgb* codes, size_t begin,
                                                             size_t end, Sums& moves) {
  NearestCodes padded;
  padded.Load(codes, 16 * R);
  __m512i r[R], g[R], b[R];
  LoadCodes<R>(padded, r, g, b);
  int64_t sum = 0;
  for (size_t v = begin; v < end; v++) {
    const Rgb& x = t.x[v];
    const __m512i xr = _mm512_set1_epi32(x.r), xg = _mm512_set1_epi32(x.g),
                  xb = _mm512_set1_epi32(x.b);
    __m512i e[R];
    for (size_t i = 0; i < R; i++) e[i] = Distances16(r[i], g[i], b[i], xr, xg, xb);
    // The least distance in every lane.
    __m512i m = e[0];
    for (size_t i = 1; i < R; i++) m = _mm512_min_epi32(m, e[i]);
    m = LeastInLanes(m);
    const int least = _mm_cvtsi128_si32(_mm512_castsi512_si128(m));
    const int a = w.map[v];
    const int own = Distance(x, codes[static_cast<size_t>(a)]);
    // The lowest index of the nearest, unless a is one.
    sum += Place(t, w, moves, v, a, own == least ? a : FirstLeast<R>(e, m), least);
  }
  return sum;
}
VQ_WIDE_END
#else
bool WideLoops() { return false; }
#endif

// The partition step for a codebook of k <= K code vectors (w.current),
// every distance measured; the bounds are left unset. K is k rounded up to
// a size the loops are written for; the code vectors from k up are
// kFarCode.
template <size_t K>
int64_t MeasureAll(const Flat& t, Work& w, size_t k, int threads) {
  if (!w.sums.valid) w.sums.Load(t, w.map);
  Rgb codes[K];
  for (size_t j = 0; j < K; j++) codes[j] = j < k ? w.current[j] : kFarCode;
  const size_t n = t.x.size();
  const size_t chunks = StepChunks(w, n, k, threads, kLeastMeasuredVectors);
  // Each chunk moves its vectors' sums into sums of its own (the first into
  // the running ones); sums of whole numbers add up alike in any order.
  RunParallel(chunks, static_cast<int>(chunks), [&](int, size_t c) {
    Sums& moves = c == 0 ? w.sums : w.chunks[c].moves;
    const size_t begin = n * c / chunks, end = n * (c + 1) / chunks;
#ifdef VQ_WIDE_MEASURE
    if constexpr (K % 16 == 0) {
      if (WideLoops()) {
        w.chunks[c].visited = MeasureRangeWide<K / 16>(t, w, codes, begin, end, moves);
        return;
      }
    }
#endif
    w.chunks[c].visited = MeasureRange<K>(t, w, codes, begin, end, moves);
  });
  MergeMoves(w, chunks, w.sums);
  int64_t sum = 0;
  for (size_t c = 0; c < chunks; c++) sum += w.chunks[c].visited;
  w.bounded = false;
  w.clustered = false;
  return sum;
}

int64_t MeasureAll(const Flat& t, Work& w, size_t k, int threads) {
  if (k >= 3 && WideLoops()) {
    if (k <= 16) return MeasureAll<16>(t, w, k, threads);
    if (k <= 32) return MeasureAll<32>(t, w, k, threads);
    if (k <= 64) return MeasureAll<64>(t, w, k, threads);
    if (k <= 128) return MeasureAll<128>(t, w, k, threads);
    return MeasureAll<256>(t, w, k, threads);
  }
  switch (k) {
    case 1: return MeasureAll<1>(t, w, k, threads);
    case 2: return MeasureAll<2>(t, w, k, threads);
    case 3: return MeasureAll<3>(t, w, k, threads);
    case 4: return MeasureAll<4>(t, w, k, threads);
    default: return k <= 8 ? MeasureAll<8>(t, w, k, threads) : MeasureAll<16>(t, w, k, threads);
  }
}

// The movers' part of the step's test for vector x (partition a, at
// distance da from its code vector, bound l from the last step), where the
// moves of the others leave bound covering da: whether no mover came
// nearer, so that it keeps its partition; bound then holds for every code
// vector but a. Movers are measured in order of their moves, largest
// first, until one whose move leaves l covering da (and every smaller one).
inline bool KeptByMovers(const Work& w, size_t movers, const Rgb& x, int a, int da, double l,
                         double& bound) {
  const double need = da - 0.5;
  int least = INT_MAX;  // the least distance measured
  for (size_t m = 0; m < movers; m++) {
    if (w.moverIndex[m] == a) continue;
    const double bj = l - w.moverDelta[m];
    if (Covers(bj, need)) {  // this one and every smaller move
      bound = std::min(bound, bj);
      break;
    }
    const int e = Distance(x, {w.moverRed[m], w.moverGreen[m], w.moverBlue[m]});
    if (e < da) return false;
    least = std::min(least, e);
  }
  if (bound > 0 && least < bound * bound) bound = std::sqrt(static_cast<double>(least));
  return true;
}

// From this many movers up they are tested 8 and measured 16 at a time,
// where the processor can; fewer are measured one by one.
constexpr size_t kLeastWideMovers = 8;

#ifdef VQ_WIDE_MEASURE
VQ_WIDE_BEGIN
// KeptByMovers with the bounds of all movers tested at once (the same
// operations, so the same roundings), and the distances of those before the
// first that covers measured at once.
__attribute__((target("avx512f"))) bool KeptByMoversWide(const Work& w, size_t movers,
                                                         const Rgb& x, int a, int da, double l,
                                                         double& bound) {
  static_assert(kMostMovers % 16 == 0 && kMostMovers <= 64);
  const __m512d lv = _mm512_set1_pd(l), need = _mm512_set1_pd(da - 0.5), zero = _mm512_setzero_pd();
  const __m512i av = _mm512_set1_epi32(a);
  uint64_t covers = 0, own = 0;
  for (size_t i = 0; 8 * i < movers; i++) {
    const __m512d b = _mm512_sub_pd(lv, _mm512_loadu_pd(w.moverDelta + 8 * i));
    const __m512d square = _mm512_maskz_mul_pd(_mm512_cmp_pd_mask(b, zero, _CMP_GT_OQ), b, b);
    covers |= static_cast<uint64_t>(_mm512_cmp_pd_mask(square, need, _CMP_GT_OQ)) << (8 * i);
  }
  for (size_t i = 0; 16 * i < movers; i++)
    own |= static_cast<uint64_t>(
               _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(w.moverIndex + 16 * i), av))
           << (16 * i);
  const uint64_t valid = movers >= 64 ? ~uint64_t{0} : (uint64_t{1} << movers) - 1;
  const uint64_t stops = covers & ~own & valid;
  const size_t cut = stops != 0 ? static_cast<size_t>(std::countr_zero(stops)) : movers;
  if (cut < movers) bound = std::min(bound, l - w.moverDelta[cut]);
  const uint64_t measured = (cut >= 64 ? ~uint64_t{0} : (uint64_t{1} << cut) - 1) & ~own & valid;
  const __m512i xr = _mm512_set1_epi32(x.r), xg = _mm512_set1_epi32(x.g),
                xb = _mm512_set1_epi32(x.b), dav = _mm512_set1_epi32(da);
  int least = INT_MAX;
  for (size_t i = 0; 16 * i < cut; i++) {
    const __mmask16 lanes = static_cast<__mmask16>(measured >> (16 * i));
    const __m512i e = Distances16(_mm512_loadu_si512(w.moverRed + 16 * i),
                                  _mm512_loadu_si512(w.moverGreen + 16 * i),
                                  _mm512_loadu_si512(w.moverBlue + 16 * i), xr, xg, xb);
    if (_mm512_mask_cmplt_epi32_mask(lanes, e, dav) != 0) return false;
    least = std::min(least, _mm512_mask_reduce_min_epi32(lanes, e));
  }
  if (bound > 0 && least < bound * bound) bound = std::sqrt(static_cast<double>(least));
  return true;
}
VQ_WIDE_END
#else
inline bool KeptByMoversWide(const Work& w, size_t movers, const Rgb& x, int a, int da, double l,
                             double& bound) {
  return KeptByMovers(w, movers, x, a, da, l, bound);
}
#endif

#ifdef VQ_WIDE_MEASURE
VQ_WIDE_BEGIN
// The searches of a partition step's pending vectors begin .. end - 1 as
// FindNearestTwoColours makes them (the nearest, ties keeping the vector's
// partition, then the lowest index; its distance; the least distance to any
// other code vector), every distance to the step's kWideSearchCodes code
// vectors (w.searched) measured, 16 at a time.
__attribute__((target("avx512f"))) void NearestTwoWide(const Flat& t, Work& w, size_t begin,
                                                       size_t end) {
  constexpr size_t R = kWideSearchCodes / 16;
  for (size_t i = begin; i < end; i++) {
    const size_t v = static_cast<size_t>(w.pending[i]);
    const Rgb& x = t.x[v];
    const __m512i xr = _mm512_set1_epi32(x.r), xg = _mm512_set1_epi32(x.g),
                  xb = _mm512_set1_epi32(x.b);
    __m512i e[R];
    __m512i m = _mm512_set1_epi32(INT_MAX);
    for (size_t j = 0; j < R; j++) {
      e[j] = Distances16(_mm512_load_si512(w.searched.red + 16 * j),
                         _mm512_load_si512(w.searched.green + 16 * j),
                         _mm512_load_si512(w.searched.blue + 16 * j), xr, xg, xb);
      m = _mm512_min_epi32(m, e[j]);
    }
    m = LeastInLanes(m);
    const int least = _mm_cvtsi128_si32(_mm512_castsi512_si128(m));
    const int a = w.map[v];
    const size_t at = static_cast<size_t>(a);
    const Rgb own{w.searched.red[at], w.searched.green[at], w.searched.blue[at]};
    const int best = Distance(x, own) == least ? a : FirstLeast<R>(e, m);
    // The second: every distance but the nearest's.
    const size_t b = static_cast<size_t>(best);
    e[b / 16] = _mm512_mask_mov_epi32(e[b / 16], static_cast<__mmask16>(1u << (b % 16)),
                                      _mm512_set1_epi32(INT_MAX));
    __m512i s = e[0];
    for (size_t j = 1; j < R; j++) s = _mm512_min_epi32(s, e[j]);
    w.found[i] = best;
    w.foundDist[i] = least;
    w.foundSecond[i] = _mm_cvtsi128_si32(_mm512_castsi512_si128(LeastInLanes(s)));
  }
}
VQ_WIDE_END
#else
void NearestTwoWide(const Flat&, Work&, size_t, size_t) {}
#endif

// The partition step, with the bounds above: map[v] = the nearest code
// vector of vector v by the library's rule (ties keep map[v], then the
// lowest index), dist[v] its distance; the sums follow. Returns the sum of
// Freq-weighted distances.
int64_t PartitionStep(const Flat& t, const Codebook& book, Work& w, int threads) {
  const size_t k = static_cast<size_t>(book.BookSize);
  const size_t n = t.x.size();
  for (size_t i = 0; i < k; i++) {
    const auto& v = book.Book[i].Vector;
    w.current[i] = {v[0], v[1], v[2]};
  }
  if (k <= kMeasureAll || (k <= kWideMeasureAll && WideLoops()))
    return MeasureAll(t, w, k, threads);
  PrepareNearestSearch(w.current.data(), k, w.sorted);
  if (!w.sums.valid) w.sums.Load(t, w.map);
  if (!w.bounded) std::fill(w.lower.begin(), w.lower.end(), 0.0);

  // Moves since the bounds were measured. The code vectors that moved come
  // first in order (moving of them), the largest few sorted (largest first,
  // then lowest index); the rest have moved 0.
  for (size_t i = 0; i < k; i++) {
    const int d = w.bounded ? Distance(w.current[i], w.codes[i]) : 0;
    w.delta[i] = d == 0 ? 0.0 : std::sqrt(static_cast<double>(d)) + kSlack;
    w.order[i] = static_cast<int>(i);
  }
  const auto stay = std::partition(w.order.begin(), w.order.end(),
                                   [&](int a) { return w.delta[static_cast<size_t>(a)] > 0; });
  const size_t moving = static_cast<size_t>(stay - w.order.begin());
  // The movers measured directly: the largest moves, up to kMostMovers.
  // Up to half the code vectors: measuring all of them is a search.
  const size_t most = std::min(kMostMovers, std::max<size_t>(1, k / 2));
  std::partial_sort(w.order.begin(),
                    w.order.begin() + static_cast<std::ptrdiff_t>(std::min(moving, most + 2)), stay,
                    [&](int a, int b) {
                      return w.delta[static_cast<size_t>(a)] != w.delta[static_cast<size_t>(b)]
                                 ? w.delta[static_cast<size_t>(a)] > w.delta[static_cast<size_t>(b)]
                                 : a < b;
                    });
  auto moved = [&](size_t at) { return at < k ? w.delta[static_cast<size_t>(w.order[at])] : 0.0; };
  size_t movers = 0;
  while (movers < most && moved(movers) > 0) {
    const int j = w.order[movers];
    w.moverIndex[movers] = j;
    w.moverDelta[movers] = w.delta[static_cast<size_t>(j)];
    const Rgb& code = w.current[static_cast<size_t>(j)];
    w.moverRed[movers] = code.r;
    w.moverGreen[movers] = code.g;
    w.moverBlue[movers] = code.b;
    movers++;
  }
  const bool wideMovers = movers >= kLeastWideMovers && WideLoops();
  const int top = w.order[0];
  const double largest = moved(0), largestBut = moved(1);  // and the largest but the top one's
  const int restTop = movers < k ? w.order[movers] : -1;
  const double rest = moved(movers), restBut = moved(movers + 1);

  NearestColours& sorted = w.sorted;

  // Partitions whose members need no visit: their code vector did not move,
  // every member's bound covers its distance, and every code vector that
  // moved is still beyond each member's bound (at least the distance between
  // the code vectors less the partition's radius away).
  bool skipping = w.clustered && w.bounded && moving <= kMostSkipMovers;
  Clusters& cl = w.clusters;
  if (skipping) {
    size_t skipped = 0;
    for (size_t a = 0; a < k; a++) {
      bool leave = w.delta[a] == 0 && cl.covered[a];
      if (leave) {
        const double reach = cl.lower[a] + std::sqrt(static_cast<double>(cl.far[a])) + kSlack;
        const double reach2 = reach * reach;
        for (size_t i = 0; leave && i < moving; i++) {
          const size_t j = static_cast<size_t>(w.order[i]);
          leave = static_cast<double>(Distance(w.current[a], w.current[j])) >= reach2;
        }
      }
      w.skip[a] = leave;
      if (leave) skipped += static_cast<size_t>(w.sums.size[a]);
    }
    // Listing the vectors to visit is a pass of its own: worth it only
    // where it leaves many alone.
    skipping = skipped >= n / 3;
  }
  // How far each visited partition's code vector is from its nearest other.
  for (size_t q = 0; q < k; q++)
    if (!skipping || !w.skip[q]) {
      cl.Clear(q);
      sorted.apart[q] = NearestApart(sorted, static_cast<int>(q));
      w.rootApart[q] = std::sqrt(static_cast<double>(sorted.apart[q]));
    }
  // With few code vectors a partition is rarely left alone as a whole.
  const bool track = k >= kLeastSkipCodes;

  // The vectors to visit: all, or the members of the partitions not left
  // alone, ascending. Each visit's result is its vector's own, and what the
  // visits add up is whole numbers and maxima: the order makes no difference.
  size_t count = n;
  if (skipping) {
    count = 0;
    for (size_t v = 0; v < n; v++) {
      w.visits[count] = static_cast<int>(v);
      count += !w.skip[static_cast<size_t>(w.map[v])];
    }
  }
  // The visits in chunks on threads: each chunk keeps its own accumulators
  // and leaves its searches at the start of its range of pending, so that
  // merging them in chunk order gives what one pass in order gives.
  const size_t chunks = StepChunks(w, count, k, threads);
  RunParallel(chunks, static_cast<int>(chunks), [&](int, size_t c) {
    StepChunk& part = w.chunks[c];
    Clusters& acc = c == 0 ? cl : part.clusters;
    const size_t begin = count * c / chunks, end = count * (c + 1) / chunks;
    int* pendingAt = w.pending.data() + begin;
    size_t pending = 0;
    int64_t visited = 0;  // the sum over the vectors visited, where not tracked
    for (size_t i = begin; i < end; i++) {
      const size_t v = skipping ? static_cast<size_t>(w.visits[i]) : i;
      const Rgb& x = t.x[v];
      const int a = w.map[v];
      const int da = Distance(x, w.current[static_cast<size_t>(a)]);
      w.dist[v] = da;
      const double l = w.lower[v];
      const double need = da - 0.5;
      const double all = l - (a == top ? largestBut : largest);
      bool keep = true;
      do {
        if (Covers(all, need)) {
          w.lower[v] = Down(all);
          break;
        }
        const int apart = sorted.apart[static_cast<size_t>(a)];
        if (4LL * da <= apart) {  // every other one is at least twice as far from a
          w.lower[v] = Down(std::max(all, w.rootApart[static_cast<size_t>(a)] -
                                              std::sqrt(static_cast<double>(da))));
          break;
        }
        if (movers > 0) {
          double bound = l - (a == restTop ? restBut : rest);
          if (Covers(bound, need) && (wideMovers ? KeptByMoversWide(w, movers, x, a, da, l, bound)
                                                 : KeptByMovers(w, movers, x, a, da, l, bound))) {
            w.lower[v] = Down(bound);
            break;
          }
        }
        keep = false;
      } while (false);
      if (!keep) {
        pendingAt[pending++] = static_cast<int>(v);
        continue;
      }
      const int64_t e = static_cast<int64_t>(da) * t.freq[v];
      if (track)
        acc.Account(static_cast<size_t>(a), e, da, w.lower[v]);
      else
        visited += e;
    }
    part.pending = pending;
    part.visited = visited;
  });
  size_t pending = w.chunks[0].pending;
  int64_t visited = w.chunks[0].visited;
  for (size_t c = 1; c < chunks; c++) {
    StepChunk& part = w.chunks[c];
    const size_t begin = count * c / chunks;
    std::copy_n(w.pending.begin() + static_cast<std::ptrdiff_t>(begin), part.pending,
                w.pending.begin() + static_cast<std::ptrdiff_t>(pending));
    pending += part.pending;
    visited += part.visited;
    if (!track) continue;
    Clusters& from = part.clusters;
    for (size_t q = 0; q < k; q++) {  // a cleared entry changes nothing
      cl.sum[q] += from.sum[q];
      cl.far[q] = std::max(cl.far[q], from.far[q]);
      cl.lower[q] = std::max(cl.lower[q], from.lower[q]);
      cl.covered[q] = cl.covered[q] && from.covered[q];
      from.Clear(q);
    }
  }

  // The searches left, on threads where they are many.
  const int parts = NearestSearchThreads(threads, pending, k);
  const size_t searchChunks = static_cast<size_t>(parts);
  const bool wideSearch = k <= kWideSearchCodes && pending > 0 && WideLoops();
  if (wideSearch) w.searched.Load(w.current.data(), k);
  RunParallel(searchChunks, parts, [&](int, size_t c) {
    const size_t begin = pending * c / searchChunks, end = pending * (c + 1) / searchChunks;
    if (wideSearch) {
      NearestTwoWide(t, w, begin, end);
      return;
    }
    for (size_t i = begin; i < end; i++) {
      const size_t v = static_cast<size_t>(w.pending[i]);
      w.found[i] = FindNearestTwoColours(sorted, t.x[v], w.map[v], w.foundDist[i], w.foundSecond[i]);
    }
  });
  for (size_t i = 0; i < pending; i++) {
    const size_t v = static_cast<size_t>(w.pending[i]);
    const int b = w.found[i];
    if (b != w.map[v]) {
      w.sums.Add(t, v, w.map[v], -1);
      w.sums.Add(t, v, b, 1);
      w.map[v] = b;
      w.dist[v] = w.foundDist[i];
    }
    w.lower[v] = Down(std::sqrt(static_cast<double>(w.foundSecond[i])));
    const int64_t e = static_cast<int64_t>(w.dist[v]) * t.freq[v];
    if (track)
      cl.Account(static_cast<size_t>(b), e, w.dist[v], w.lower[v]);
    else
      visited += e;
  }
  int64_t sum = visited;
  if (track)
    for (size_t q = 0; q < k; q++) sum += cl.sum[q];
  std::copy(w.current.begin(), w.current.begin() + static_cast<std::ptrdiff_t>(k), w.codes.begin());
  w.bounded = true;
  w.clustered = track;
  return sum;
}

// One Lloyd iteration on the library's records: the partition step (fast,
// placing every vector as GenerateOptimalPartitioningGeneral does), then
// FillEmptyPartitions where a partition has no frequency, then
// GenerateOptimalCodebookGeneral. map holds the assignment; partitioning
// gets the sums (its lists and Map only where partitions were filled).
// Returns the partition step's MSE per element against the codebook given.
double Iterate(const Training& t, Codebook& book, Partitioning& p, Work& w, int threads) {
  const int64_t sum = PartitionStep(t, book, w, threads);
  bool empty = false;
  for (int q = 0; q < p.PartitionCount; q++) empty = empty || w.sums.freq[static_cast<size_t>(q)] == 0;
  if (empty) {
    const Codebook& set = t.Set();
    if (p.TrainingSetSize != set.BookSize) CreateNewPartitioning(p, set, p.PartitionCount);
    LoadPartitioning(t, w.map, p);
    FillEmptyPartitions(set, book, p);
    for (size_t v = 0; v < w.map.size(); v++)
      if (p.Map[v] != w.map[v]) {
        w.map[v] = p.Map[v];
        w.lower[v] = 0.0;  // measured for another code vector
      }
    w.clustered = false;
    w.sums.Take(p);
  } else {
    w.sums.Store(p);
  }
  GenerateOptimalCodebookGeneral(t.shape, book, p, EF_MSE);
  const double divisor = 3.0 * static_cast<double>(t.totalFreq);
  return divisor > 0 ? static_cast<double>(sum) / divisor : 0.0;
}

void CheckPalette(const std::vector<uint32_t>& palette) {
  if (palette.empty() || palette.size() > kMostColours) {
    ErrorMessage("ERROR: A palette needs 1 to 256 colours (%zu given).\n", palette.size());
    ExitProcessing(-1);
  }
}

// The weight a draw of u out of total falls on: the vector drawn is the first
// whose running sum of weights exceeds it.
inline int64_t DrawTarget(double u, int64_t total) {
  return static_cast<int64_t>(u * static_cast<double>(total));
}

// The vector at fraction u (0 <= u < 1) of the running sum of weight(v)
// (all >= 0, sum > 0): drawn with probability proportional to its weight
// where u is uniform.
template <class Weight>
size_t DrawAt(double u, size_t n, const Weight& weight) {
  int64_t total = 0;
  for (size_t v = 0; v < n; v++) total += weight(v);
  const int64_t target = DrawTarget(u, total);
  int64_t run = 0;
  for (size_t v = 0; v < n; v++) {
    run += weight(v);
    if (run > target) return v;
  }
  return n - 1;
}

// The same draw from the running sums of the weights (runs[v]: the sum of
// weights 0 .. v), for several draws from the same weights.
size_t DrawFromRuns(double u, const std::vector<int64_t>& runs) {
  const int64_t target = DrawTarget(u, runs.back());
  const auto at = std::upper_bound(runs.begin(), runs.end(), target);
  return at == runs.end() ? runs.size() - 1 : static_cast<size_t>(at - runs.begin());
}

// A vector drawn with probability proportional to weight(v), by the
// training's own generator.
template <class Weight>
size_t Draw(RandomState& random, size_t n, const Weight& weight) {
  return DrawAt(drand(random), n, weight);
}

// Code vector c of book becomes the colour x.
void PlaceCode(Codebook& book, int c, const Rgb& x) {
  std::vector<int>& v = book.Book[static_cast<size_t>(c)].Vector;
  v[0] = x.r;
  v[1] = x.g;
  v[2] = x.b;
}

// k-means++ seeding: each code vector a training vector drawn with
// probability proportional to Freq x its distance to the nearest one chosen.
// It takes SeedingDraws(K) steps of the generator, fewer only where every
// vector with a Freq is taken before the last code vector.
int SeedingDraws(int k) { return k + 1; }

void SeedCodebook(RandomState& random, const Flat& t, Codebook& book, Work& w) {
  const size_t n = t.x.size();
  std::fill(w.dist.begin(), w.dist.end(), INT_MAX);
  size_t chosen = Draw(random, n, [&](size_t v) { return static_cast<int64_t>(t.freq[v]); });
  for (int c = 0; c < book.BookSize; c++) {
    PlaceCode(book, c, t.x[chosen]);
    int64_t total = 0;
    for (size_t v = 0; v < n; v++) {
      const int d = Distance(t.x[v], t.x[chosen]);
      if (d < w.dist[v]) {
        w.dist[v] = d;
        w.map[v] = c;
      }
      total += static_cast<int64_t>(w.dist[v]) * t.freq[v];
    }
    if (total == 0) {  // every vector is a code vector: the rest copy the first
      for (int rest = c + 1; rest < book.BookSize; rest++)
        book.Book[static_cast<size_t>(rest)].Vector = book.Book[0].Vector;
      break;
    }
    chosen = Draw(random, n, [&](size_t v) { return static_cast<int64_t>(w.dist[v]) * t.freq[v]; });
  }
  w.Forget();
}

// Starts (initial codebooks, each run to convergence) and swap trials by
// palette size, chosen by measurement on the benchmark images: more starts
// pay where few colours leave deep local minima; trials pay from three code
// vectors up. With two a trial is one more start, which the eight starts
// already cover: on none of the benchmark's 14 images was one kept.
int Starts(int k) { return k <= 8 ? 8 : k <= 16 ? 6 : k <= 64 ? 3 : 1; }
int SwapTrials(int k) { return k <= 2 ? 0 : k <= 16 ? 60 : 150; }
// Further k-means++ starts where a few colours leave many local minima: the
// best of them is refined too where it beats every other start, and the
// palette of lower exact error is kept. At 16 colours they took the median
// error over the benchmark's images from 0.56 % above that of a ten-start
// k-means on the exact colours to 0.15 %.
int ExtraStarts(int k) { return k > 2 && k <= 16 ? 4 : 0; }

// The codebook vectors, assignment and error of one solution, with the
// state of its iterations (bounds and sums) so that going back to it costs
// no search.
struct Solution {
  std::vector<int> vectors;  // 3 per code vector
  std::vector<int> map, dist;
  std::vector<double> lower;
  std::vector<Rgb> codes;
  bool bounded = false;
  Sums sums;
  Clusters clusters;
  bool clustered = false;
  std::vector<double> history;  // the MSE of each iteration that led to it
  double error = std::numeric_limits<double>::infinity();
};

void Save(const Codebook& book, const Work& w, Solution& s) {
  try {
    s.vectors.resize(static_cast<size_t>(book.BookSize) * 3);
    s.map = w.map;
    s.dist = w.dist;
    s.lower = w.lower;
    s.codes = w.codes;
    s.sums = w.sums;
    s.clusters = w.clusters;
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  s.bounded = w.bounded;
  s.clustered = w.clustered;
  for (int i = 0; i < book.BookSize; i++)
    for (int e = 0; e < 3; e++)
      s.vectors[static_cast<size_t>(i) * 3 + static_cast<size_t>(e)] =
          book.Book[static_cast<size_t>(i)].Vector[static_cast<size_t>(e)];
}

// The least vectors x code vectors for which starts and swap trials run
// side by side, and for which the extra starts run (measured on the
// benchmark's small images: from 2^13 the threads pay; below 2^17 the extra
// starts made a run up to 1.6 times as long).
constexpr size_t kLeastParallelStartWork = size_t{1} << 13;
constexpr size_t kLeastExtraStartWork = size_t{1} << 17;
// The memory the records of the side-by-side runs may take: what the colour
// table leaves of kMostTrainingBytes, and at least kLeastLaneBytes; a lane
// takes kLaneBytesPerVector per training vector (its step's records, its
// partitioning and the two solutions it keeps). So a table of millions of
// colours keeps the run within its bound, and a small one lets every start
// have a thread.
constexpr size_t kMostTrainingBytes = size_t{80} << 20;
constexpr size_t kLeastLaneBytes = size_t{16} << 20;
constexpr size_t kLaneBytesPerVector = 96;
constexpr size_t kMostTrialLanes = 8;
// How much lower than the other starts' best an extra start must end to be
// refined too (relative).
constexpr double kExtraMargin = 1e-3;

// One thread's share of the starts: its records, the errors of its current
// start, and the best of its starts.
struct Lane {
  Work w;
  Codebook book;
  Partitioning p;
  std::vector<double> history;
  Solution best, extra;  // of the starts that draw from the training's generator, and of the others
  size_t bestStart = 0, extraStart = 0;
};

// Back to a saved solution: its vectors are the centroids of its assignment,
// which the codebook step gives again (with their Freq).
void Restore(const Solution& s, const Training& t, Codebook& book, Partitioning& p, Work& w) {
  for (int i = 0; i < book.BookSize; i++)
    for (int e = 0; e < 3; e++)
      book.Book[static_cast<size_t>(i)].Vector[static_cast<size_t>(e)] =
          s.vectors[static_cast<size_t>(i) * 3 + static_cast<size_t>(e)];
  std::copy(s.map.begin(), s.map.end(), w.map.begin());
  std::copy(s.dist.begin(), s.dist.end(), w.dist.begin());
  std::copy(s.lower.begin(), s.lower.end(), w.lower.begin());
  std::copy(s.codes.begin(), s.codes.end(), w.codes.begin());
  w.bounded = s.bounded;
  w.clustered = s.clustered;
  if (s.clustered) {  // same sizes: no allocation
    w.clusters.sum = s.clusters.sum;
    w.clusters.far = s.clusters.far;
    w.clusters.lower = s.clusters.lower;
    w.clusters.covered = s.clusters.covered;
  }
  if (s.sums.valid) {
    w.sums.sum = s.sums.sum;  // same sizes: no allocation
    w.sums.freq = s.sums.freq;
    w.sums.size = s.sums.size;
    w.sums.valid = true;
  } else {
    w.sums.Load(t, w.map);
  }
  w.sums.Store(p);
  GenerateOptimalCodebookGeneral(t.shape, book, p, EF_MSE);
}

// Lloyd iterations until the relative drop of the error falls below epsilon
// or `most` iterations; each error goes to history. Returns the last.
double Converge(const Training& t, Codebook& book, Partitioning& p, Work& w,
                const QuantSettings& settings, std::vector<double>& history) {
  double previous = std::numeric_limits<double>::infinity(), mse = previous;
  for (int it = 0; it < settings.iterations; it++) {
    mse = Iterate(t, book, p, w, settings.threads);
    try {
      history.push_back(mse);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
    if (mse == 0 || (previous - mse) < settings.epsilon * previous) break;
    previous = mse;
  }
  return mse;
}

// Ward cost of merging code vectors i and j: the least the error can grow
// when one goes into the other. Symmetric to the last bit: IEEE sums and
// products commute.
inline double MergeCost(const BookNode& a, const BookNode& b) {
  const double na = a.Freq, nb = b.Freq;
  const double d =
      Distance({a.Vector[0], a.Vector[1], a.Vector[2]}, {b.Vector[0], b.Vector[1], b.Vector[2]});
  return na + nb > 0 ? na * nb / (na + nb) * d : 0.0;
}

// The code vectors of a codebook as the wide MergeCosts reads them: their
// channels, Freq and whether each one's row is measured whole, in arrays of
// their own padded to a multiple of 16 entries. Sized once per run.
struct MergeScratch {
  std::vector<int> r, g, b, whole;  // whole: the row is measured whole
  std::vector<double> f;

  void Resize(size_t k) {
    const size_t padded = (k + 15) / 16 * 16;
    try {
      r.assign(padded, 0);
      g.assign(padded, 0);
      b.assign(padded, 0);
      whole.assign(padded, 0);
      f.assign(padded, 0.0);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
  }
};

#ifdef VQ_WIDE_MEASURE
VQ_WIDE_BEGIN
// MergeCost of code vector i with code vectors j .. j + 7, where they exist.
__attribute__((target("avx512f"))) inline __m512d MergeCosts8(const MergeScratch& m, size_t i,
                                                               size_t j) {
  const __m512d na = _mm512_set1_pd(m.f[i]);
  const __m256i dr = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&m.r[j])),
                                      _mm256_set1_epi32(m.r[i]));
  const __m256i dg = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&m.g[j])),
                                      _mm256_set1_epi32(m.g[i]));
  const __m256i db = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&m.b[j])),
                                      _mm256_set1_epi32(m.b[i]));
  const __m256i d = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(dr, dr), _mm256_mullo_epi32(dg, dg)),
      _mm256_mullo_epi32(db, db));
  const __m512d nb = _mm512_loadu_pd(&m.f[j]);
  const __m512d sum = _mm512_add_pd(na, nb);
  return _mm512_maskz_mul_pd(_mm512_cmp_pd_mask(sum, _mm512_setzero_pd(), _CMP_GT_OQ),
                             _mm512_div_pd(_mm512_mul_pd(na, nb), sum), _mm512_cvtepi32_pd(d));
}

// The lanes of j .. j + 7 below k.
inline __mmask8 LanesBelow(size_t k, size_t j) {
  return static_cast<__mmask8>(k - j >= 8 ? 0xFF : (1u << (k - j)) - 1);
}

// The least MergeCost of code vector i with every other one below k, and
// the first j giving it (infinity and -1 where there is none), 8 at a time.
__attribute__((target("avx512f"))) void MergeRowWide(const MergeScratch& m, size_t k, size_t i,
                                                     double& least, int& at) {
  __m512d best = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  __m512i bestAt = _mm512_set1_epi64(-1);
  const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  for (size_t j = 0; j < k; j += 8) {
    __mmask8 take = LanesBelow(k, j);
    if (i >= j && i < j + 8) take = static_cast<__mmask8>(take & ~(1u << (i - j)));
    const __m512d c = MergeCosts8(m, i, j);
    const __mmask8 lower = _mm512_mask_cmp_pd_mask(take, c, best, _CMP_LT_OQ);
    best = _mm512_mask_mov_pd(best, lower, c);
    const __m512i index = _mm512_add_epi64(lanes, _mm512_set1_epi64(static_cast<long long>(j)));
    bestAt = _mm512_mask_mov_epi64(bestAt, lower, index);
  }
  least = _mm512_reduce_min_pd(best);
  at = -1;
  if (least < std::numeric_limits<double>::infinity())
    at = static_cast<int>(_mm512_mask_reduce_min_epi64(
        _mm512_cmp_pd_mask(best, _mm512_set1_pd(least), _CMP_EQ_OQ), bestAt));
}

// Code vector j, moved, against every row not measured whole, 8 rows at a
// time: a cost below a row's least becomes it, with j as partner.
__attribute__((target("avx512f"))) void MergeColumnWide(const MergeScratch& m, size_t k, size_t j,
                                                        std::vector<double>& cost,
                                                        std::vector<int>& partner) {
  for (size_t i = 0; i < k; i += 8) {
    const __m256i whole = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&m.whole[i]));
    const __mmask8 rows = static_cast<__mmask8>(
        LanesBelow(k, i) &
        _mm512_cmpeq_epi64_mask(_mm512_cvtepi32_epi64(whole), _mm512_setzero_si512()));
    if (rows == 0) continue;
    // MergeCost is symmetric to the last bit: j against i is i against j.
    const __m512d c = MergeCosts8(m, j, i);
    unsigned lower = _mm512_mask_cmp_pd_mask(rows, c, _mm512_loadu_pd(&cost[i]), _CMP_LT_OQ);
    if (lower == 0) continue;
    alignas(64) double values[8];
    _mm512_store_pd(values, c);
    for (; lower != 0; lower &= lower - 1) {
      const unsigned lane = static_cast<unsigned>(std::countr_zero(lower));
      cost[i + lane] = values[lane];
      partner[i + lane] = static_cast<int>(j);
    }
  }
}
VQ_WIDE_END

// MergeCosts 8 at a time: each row to measure whole by MergeRowWide (a
// row's least, the first of equals, is what the pairs in order give), then
// each moved code vector in order against the other rows at once, which
// meets every such row's moved code vectors in the order the rows would.
// The same costs and partners.
void MergeCostsWide(const Codebook& book, const std::vector<int>* changed,
                    std::vector<double>& cost, std::vector<int>& partner, MergeScratch& m) {
  const size_t k = static_cast<size_t>(book.BookSize);
  for (size_t i = 0; i < k; i++) {
    const BookNode& node = book.Book[i];
    m.r[i] = node.Vector[0];
    m.g[i] = node.Vector[1];
    m.b[i] = node.Vector[2];
    m.f[i] = node.Freq;
  }
  for (size_t i = 0; i < k; i++) {
    m.whole[i] = changed == nullptr || (*changed)[i] ||
                 (partner[i] >= 0 && (*changed)[static_cast<size_t>(partner[i])]);
    if (m.whole[i]) MergeRowWide(m, k, i, cost[i], partner[i]);
  }
  if (changed == nullptr) return;
  for (size_t j = 0; j < k; j++)
    if ((*changed)[j]) MergeColumnWide(m, k, j, cost, partner);
}
#endif

// cost[i] = the Ward cost of merging code vector i into its nearest other
// one, partner[i] that one. With changed null every pair is measured, once;
// else only the code vectors marked in changed differ from the last call,
// and a cost is measured again only where they can reach it: a row whose
// partner did not change keeps its least over the unchanged ones.
void MergeCosts(const Codebook& book, const std::vector<int>* changed, std::vector<double>& cost,
                std::vector<int>& partner, MergeScratch& scratch) {
  const size_t k = static_cast<size_t>(book.BookSize);
#ifdef VQ_WIDE_MEASURE
  if (WideLoops()) {
    MergeCostsWide(book, changed, cost, partner, scratch);
    return;
  }
#endif
  (void)scratch;
  auto row = [&](size_t i) {
    double least = std::numeric_limits<double>::infinity();
    int at = -1;
    for (size_t j = 0; j < k; j++) {
      if (j == i) continue;
      const double c = MergeCost(book.Book[i], book.Book[j]);
      if (c < least) {
        least = c;
        at = static_cast<int>(j);
      }
    }
    cost[i] = least;
    partner[i] = at;
  };
  if (changed == nullptr) {
    std::fill(cost.begin(), cost.end(), std::numeric_limits<double>::infinity());
    std::fill(partner.begin(), partner.end(), -1);
    for (size_t i = 0; i < k; i++)
      for (size_t j = i + 1; j < k; j++) {
        const double c = MergeCost(book.Book[i], book.Book[j]);
        if (c < cost[i]) {
          cost[i] = c;
          partner[i] = static_cast<int>(j);
        }
        if (c < cost[j]) {
          cost[j] = c;
          partner[j] = static_cast<int>(i);
        }
      }
    return;
  }
  const std::vector<int>& moved = *changed;
  for (size_t i = 0; i < k; i++) {
    if (moved[i] || (partner[i] >= 0 && moved[static_cast<size_t>(partner[i])])) {
      row(i);
      continue;
    }
    for (size_t j = 0; j < k; j++) {
      if (!moved[j] || j == i) continue;
      const double c = MergeCost(book.Book[i], book.Book[j]);
      if (c < cost[i]) {
        cost[i] = c;
        partner[i] = static_cast<int>(j);
      }
    }
  }
}

#ifdef VQ_WIDE_MEASURE
VQ_WIDE_BEGIN
// MapColours for the slots begin .. end - 1: the nearest entry of every
// colour (ties: the lowest index), every distance measured, 16 at a time.
template <size_t R>
__attribute__((target("avx512f"))) void MapColoursWide(const ColourTable& table,
                                                       const NearestCodes& codes, size_t begin,
                                                       size_t end, std::vector<uint8_t>& map) {
  __m512i r[R], g[R], b[R];
  LoadCodes<R>(codes, r, g, b);
  for (size_t s = begin; s < end; s++) {
    const uint32_t c = table.keys[s];
    if (c == NO_COLOUR) continue;
    const __m512i xr = _mm512_set1_epi32(static_cast<int>(c >> 16 & 0xFF)),
                  xg = _mm512_set1_epi32(static_cast<int>(c >> 8 & 0xFF)),
                  xb = _mm512_set1_epi32(static_cast<int>(c & 0xFF));
    __m512i e[R];
    __m512i m = _mm512_set1_epi32(INT_MAX);
    for (size_t j = 0; j < R; j++) {
      e[j] = Distances16(r[j], g[j], b[j], xr, xg, xb);
      m = _mm512_min_epi32(m, e[j]);
    }
    map[s] = static_cast<uint8_t>(FirstLeast<R>(e, LeastInLanes(m)));
  }
}
VQ_WIDE_END
#else
template <size_t R>
void MapColoursWide(const ColourTable&, const NearestCodes&, size_t, size_t,
                    std::vector<uint8_t>&) {}
#endif

}  // namespace

std::vector<uint32_t> TrainPalette(const ColourTable& table, const QuantSettings& wanted,
                                   QuantReport* report) {
  // Every convergence run makes at least one iteration, so that each start
  // has an error to compare.
  QuantSettings settings;
  try {
    settings = wanted;
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  settings.iterations = std::max(1, wanted.iterations);
  if (settings.colours < 1 || settings.colours > kMostColours) {
    ErrorMessage("ERROR: A palette needs 1 to 256 colours (%d wanted).\n", settings.colours);
    ExitProcessing(-1);
  }
  QuantReport local{table.used, table.used, 0, 0.0};
  QuantReport& r = report != nullptr ? *report : local;
  r = local;
  const size_t k = static_cast<size_t>(settings.colours);
  if (table.used <= k) return SortedColourKeys(table);

  Training t;
  BuildTraining(table, t, false, settings.threads);
  r.trainingSize = t.x.size();
  const int kk = static_cast<int>(k);
  const size_t n = t.x.size();

  Work w;
  Codebook book;
  Partitioning p;
  Solution best, extraBest;
  std::vector<double> cost;
  std::vector<int> cheapest, partner, changed;
  MergeScratch merging;
  // The records a run of iterations needs: the main ones here, a lane's on
  // the lane's own thread, so that their pages are first touched side by side.
  auto make = [&](Work& lw, Codebook& lb, Partitioning& lp) {
    lw.Resize(n, k);
    CreateNewCodebook(lb, kk, t.shape);
    CreateNewPartitioning(lp, t.shape, kk);
  };
  make(w, book, p);
  try {
    cost.resize((k + 7) / 8 * 8);  // whole registers of 8 for the wide merge costs
    merging.Resize(k);
    cheapest.resize(k);
    partner.resize(k);
    changed.resize(k);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  // A generator of its own: the same palette for a seed whatever else the
  // process draws, and the process-wide generator left as it was.
  RandomState random;
  SeedRandomState(settings.seed, random);

  // Starts: the greedy split, then k-means++ seedings, each run to
  // convergence; the best (the least error, the first of equals) goes on.
  // Each seeding draws from the state SeedingDraws(K) steps after the one
  // before (where the seedings are drawn one after another, the state each
  // leaves), so every start knows its state before any runs, and the starts
  // run side by side, one thread each, with the results they give one after
  // another.
  const int mainStarts = Starts(kk);
  // A start on a small set takes less than waking a thread, and the extra
  // starts would add to the time where even their threads are short.
  const bool side = n * k >= kLeastParallelStartWork;
  const int starts = mainStarts + (n * k >= kLeastExtraStartWork ? ExtraStarts(kk) : 0);
  // The extra starts draw from a generator of their own, so that the other
  // starts and the swap trials draw what they would without them.
  RandomState extra;
  SeedRandomState(settings.seed * 2654435761u + 0x9e3779b9u, extra);
  const int cores = settings.threads > 0 ? settings.threads : ThreadCount();
  const size_t tableBytes = table.keys.size() * (sizeof(uint32_t) + sizeof(uint64_t));
  const size_t laneBytes =
      std::max(kLeastLaneBytes, kMostTrainingBytes - std::min(kMostTrainingBytes, tableBytes));
  const size_t roomy = 1 + laneBytes / (n * kLaneBytesPerVector);
  const size_t lanes =
      side ? std::min({roomy, static_cast<size_t>(starts), static_cast<size_t>(std::max(cores, 1))})
           : 1;
  // The state each start's seeding draws from, and the training's
  // generator as the seedings leave it.
  std::vector<RandomState> seeding(static_cast<size_t>(starts));
  std::vector<Lane> others;
  try {
    for (int start = 1; start < starts; start++) {
      RandomState& from = start < mainStarts ? random : extra;
      seeding[static_cast<size_t>(start)] = from;
      for (int i = 0; i < SeedingDraws(kk); i++) drand(from);
    }
    others.resize(lanes - 1);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  Lane first;  // lane 0 runs on the records above
  QuantSettings inner;
  try {
    inner = settings;
    first.history.reserve(static_cast<size_t>(settings.iterations));
    for (Lane& lane : others) lane.history.reserve(static_cast<size_t>(settings.iterations));
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  if (lanes > 1) inner.threads = 1;
  RunParallel(lanes, static_cast<int>(lanes), [&](int, size_t at) {
    Lane& lane = at == 0 ? first : others[at - 1];
    Work& lw = at == 0 ? w : lane.w;
    Codebook& lb = at == 0 ? book : lane.book;
    Partitioning& lp = at == 0 ? p : lane.p;
    if (at > 0) make(lw, lb, lp);
    for (size_t start = at; start < static_cast<size_t>(starts); start += lanes) {
      if (start == 0) {
        std::vector<int> order;
        const std::vector<Box> boxes = SplitBoxes(t, kk, order);
        for (size_t b = 0; b < boxes.size(); b++)
          for (size_t i = boxes[b].lo; i < boxes[b].hi; i++)
            lw.map[static_cast<size_t>(order[i])] = static_cast<int>(b);
        lw.Forget();
        lw.sums.Load(t, lw.map);
        lw.sums.Store(lp);
        GenerateOptimalCodebookGeneral(t.shape, lb, lp, EF_MSE);
      } else {
        SeedCodebook(seeding[start], t, lb, lw);
      }
      lane.history.clear();
      const double error = Converge(t, lb, lp, lw, inner, lane.history);
      const bool own = start < static_cast<size_t>(mainStarts);
      Solution& slot = own ? lane.best : lane.extra;
      if (error < slot.error) {
        Save(lb, lw, slot);
        slot.error = error;
        (own ? lane.bestStart : lane.extraStart) = start;
        std::swap(slot.history, lane.history);
      }
    }
  });
  // The least error over the lanes, the earliest start of equals, taken
  // out of its lane.
  auto take = [&](Solution Lane::*slot, size_t Lane::*at, Solution& into) {
    Lane* kept = &first;
    for (Lane& lane : others)
      if ((lane.*slot).error < (kept->*slot).error ||
          ((lane.*slot).error == (kept->*slot).error && lane.*at < kept->*at))
        kept = &lane;
    std::swap(into, kept->*slot);
  };
  take(&Lane::best, &Lane::bestStart, best);
  take(&Lane::extra, &Lane::extraStart, extraBest);

  // Cells hide the spread of the colours within them: where the exact table
  // is not too large, the last iterations run on the exact colours.
  Training exact;
  Partitioning px;
  bool exactBuilt = false;
  const bool polish = t.x.size() < table.used && table.used <= kMostPolishColours;
  Solution trial;

  // From a solution of the starts: the swap trials, drawing from random, the
  // last convergence and the exact colours' pass. Returns the palette, its
  // error over the exact colours in mse, and appends the errors of the
  // iterations that led to it to reported.
  auto refine = [&](const Solution& from, RandomState random, std::vector<double>& reported,
                    double& mse) -> std::vector<uint32_t> {
    if (w.map.size() != n) w.Resize(n, k);
    Restore(from, t, book, p, w);
    try {
      reported.insert(reported.end(), from.history.begin(), from.history.end());
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
    double error = from.error;

    // Swap trials: Lloyd iterations stop in a local minimum where some code
    // vectors serve little (the cheapest to merge with a neighbour) while some
    // regions are served badly. A trial moves one of the four cheapest onto a
    // vector drawn with probability proportional to its weighted error, runs
    // two iterations and keeps the result only if the error fell.
    // A trial that fails leaves the codebook as it was, and so the costs.
    std::vector<int> costed;  // the vectors and Freq the costs were measured for
    auto snapshot = [&](std::vector<int>& into) {
      into.clear();
      for (int i = 0; i < kk; i++) {
        const BookNode& node = book.Book[static_cast<size_t>(i)];
        into.insert(into.end(), node.Vector.begin(), node.Vector.begin() + 3);
        into.push_back(node.Freq);
      }
    };
    std::vector<int> now;
    try {
      costed.reserve(k * 4);
      now.reserve(k * 4);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
    // Trials side by side: from one state the next few run at once, each on
    // records of its own, with the draws they would make one after another;
    // the first that lowers the error is kept, and the trials after it are
    // made again from its result. So every trial sees what it would see one
    // after another, and the result is the same.
    const int trials = SwapTrials(kk);
    const size_t batch =
        side && trials > 0 ? std::min({roomy, kMostTrialLanes, static_cast<size_t>(cores)}) : 1;
    std::vector<RandomState> before;
    std::vector<int> movedAt;
    std::vector<size_t> pickAt;
    std::vector<double> triedAt;
    std::vector<int64_t> runs;  // of the weights the batch's draws are made from
    try {
      // Their records are made on their own threads, at their first trial.
      while (batch > 1 && others.size() < batch) others.emplace_back();
      before.resize(batch + 1);
      movedAt.resize(batch);
      pickAt.resize(batch);
      triedAt.resize(batch);
      if (batch > 1) runs.resize(n);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
    for (int s = 0; s < trials && error > 0;) {
      snapshot(now);
      if (s == 0) {
        MergeCosts(book, nullptr, cost, partner, merging);
        std::swap(costed, now);
      } else if (now != costed) {
        for (size_t i = 0; i < k; i++)
          changed[i] = !std::equal(now.begin() + static_cast<std::ptrdiff_t>(4 * i),
                                   now.begin() + static_cast<std::ptrdiff_t>(4 * i + 4),
                                   costed.begin() + static_cast<std::ptrdiff_t>(4 * i));
        MergeCosts(book, &changed, cost, partner, merging);
        std::swap(costed, now);
      }
      for (int i = 0; i < kk; i++) cheapest[static_cast<size_t>(i)] = i;
      const int among = std::min(kk, 4);
      std::partial_sort(cheapest.begin(), cheapest.begin() + among, cheapest.end(),
                        [&](int a, int b) {
                          return cost[static_cast<size_t>(a)] != cost[static_cast<size_t>(b)]
                                     ? cost[static_cast<size_t>(a)] < cost[static_cast<size_t>(b)]
                                     : a < b;
                        });
      auto weight = [&](size_t v) { return static_cast<int64_t>(w.dist[v]) * t.freq[v]; };
      if (batch == 1) {
        const int moved = cheapest[static_cast<size_t>(irand(random, 0, among - 1))];
        const size_t pick = Draw(random, n, weight);
        Save(book, w, trial);
        PlaceCode(book, moved, t.x[pick]);
        Iterate(t, book, p, w, settings.threads);
        const double tried = Iterate(t, book, p, w, settings.threads);
        if (tried < error)
          error = tried;
        else
          Restore(trial, t, book, p, w);
        s++;
        continue;
      }
      const size_t count = std::min(batch, static_cast<size_t>(trials - s));
      // The trials of a batch draw from the same weights: one pass for all.
      int64_t total = 0;
      for (size_t v = 0; v < n; v++) runs[v] = total += weight(v);
      for (size_t j = 0; j < count; j++) {
        before[j] = random;
        movedAt[j] = cheapest[static_cast<size_t>(irand(random, 0, among - 1))];
        pickAt[j] = DrawFromRuns(drand(random), runs);
      }
      before[count] = random;
      Save(book, w, trial);
      RunParallel(count, static_cast<int>(count), [&](int, size_t j) {
        Lane& lane = others[j];
        if (lane.w.map.size() != n) make(lane.w, lane.book, lane.p);
        Restore(trial, t, lane.book, lane.p, lane.w);
        PlaceCode(lane.book, movedAt[j], t.x[pickAt[j]]);
        Iterate(t, lane.book, lane.p, lane.w, 1);
        triedAt[j] = Iterate(t, lane.book, lane.p, lane.w, 1);
      });
      size_t first = 0;
      while (first < count && !(triedAt[first] < error)) first++;
      if (first == count) {
        s += static_cast<int>(count);
        continue;
      }
      error = triedAt[first];
      // The kept trial's records become the main ones: they hold its state.
      std::swap(book, others[first].book);
      std::swap(p, others[first].p);
      std::swap(w, others[first].w);
      random = before[first + 1];
      s += static_cast<int>(first) + 1;
    }
    if (kk > 1 && error > 0) {
      Converge(t, book, p, w, settings, reported);
    }
    if (polish) {
      if (!exactBuilt) {
        BuildTraining(table, exact, true, settings.threads);
        CreateNewPartitioning(px, exact.shape, kk);
        exactBuilt = true;
      }
      w.Resize(exact.x.size(), k);
      QuantSettings polishing;
      polishing.epsilon = settings.epsilon;
      polishing.threads = settings.threads;
      polishing.iterations = std::min(settings.iterations, kPolishIterations);
      Converge(exact, book, px, w, polishing, reported);
    }

    // The code vectors as distinct colours; where centroids coincide, the
    // colours of largest weighted error take the free places.
    std::vector<uint32_t> palette;
    try {
      palette.reserve(k);
      for (int i = 0; i < kk; i++) {
        const auto& v = book.Book[static_cast<size_t>(i)].Vector;
        palette.push_back(VectorColour(v));
      }
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
    SortDistinct(palette);
    while (palette.size() < k) {
      const std::vector<uint8_t> m = MapColours(table, palette, settings.threads);
      size_t worst = SIZE_MAX;
      uint64_t worstError = 0;
      for (size_t s = 0; s < table.keys.size(); s++) {
        if (table.keys[s] == NO_COLOUR) continue;
        const uint64_t e =
            table.counts[s] *
            static_cast<uint64_t>(Distance(Unpack(table.keys[s]), Unpack(palette[m[s]])));
        if (e > worstError || (e == worstError && e > 0 && table.keys[s] < table.keys[worst])) {
          worstError = e;
          worst = s;
        }
      }
      if (worst == SIZE_MAX) break;  // cannot happen: more colours than entries
      palette.push_back(table.keys[worst]);
      std::sort(palette.begin(), palette.end());
    }
    mse = MappedError(table, palette, MapColours(table, palette, settings.threads));
    return palette;
  };

  std::vector<double> reported;
  double mse = 0;
  std::vector<uint32_t> palette = refine(best, random, reported, mse);
  // A start from a generator of its own that ends clearly lower than every
  // other start is refined too, with the same draws; the palette of the
  // lower exact error is kept (the first of equals), so these starts never
  // make a palette worse. Ending less than kExtraMargin lower is no sign of
  // another basin: on the benchmark such a start, refined, gained 0.01 % at
  // most, for a second round of trials.
  if (extraBest.error < best.error * (1 - kExtraMargin)) {
    std::vector<double> otherReported;
    double otherMse = 0;
    std::vector<uint32_t> other = refine(extraBest, random, otherReported, otherMse);
    if (otherMse < mse) {
      palette.swap(other);
      reported.swap(otherReported);
      mse = otherMse;
    }
  }
  for (double e : reported) {
    r.iterations++;
    if (settings.onIteration) settings.onIteration(r.iterations, e);
  }
  for (Lane& lane : others) {
    FreePartitioning(lane.p);
    FreeCodebook(lane.book);
  }
  if (exactBuilt) FreePartitioning(px);
  FreePartitioning(p);
  FreeCodebook(book);
  r.mse = mse;
  return palette;
}

double PerformLloydIteration(const Codebook& set, Codebook& codebook, Partitioning& partitioning,
                             int threads, LloydBounds* bounds) {
  if (set.BlockSizeX * set.BlockSizeY != 3 || codebook.BookSize < 1 ||
      codebook.BookSize != partitioning.PartitionCount ||
      partitioning.TrainingSetSize != set.BookSize) {
    ErrorMessage("ERROR: A Lloyd iteration needs colour vectors and one partition per code vector.\n");
    ExitProcessing(-1);
  }
  Training t;
  t.given = &set;
  t.totalFreq = set.TotalFreq;
  CreateNewTrainingSet(t.shape, 1, 3, 1, 1, 0, 255, 0, "vqquant");
  Work w;
  try {
    t.x.reserve(static_cast<size_t>(set.BookSize));
    t.freq.reserve(static_cast<size_t>(set.BookSize));
    for (int v = 0; v < set.BookSize; v++) {
      const BookNode& node = set.Book[static_cast<size_t>(v)];
      t.x.push_back({node.Vector[0], node.Vector[1], node.Vector[2]});
      t.freq.push_back(node.Freq);
    }
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  w.Resize(t.x.size(), static_cast<size_t>(codebook.BookSize));
  std::copy(partitioning.Map.begin(), partitioning.Map.end(), w.map.begin());
  const size_t n = t.x.size(), k = static_cast<size_t>(codebook.BookSize);
  if (bounds != nullptr && bounds->map.size() == n && bounds->lower.size() == n &&
      bounds->codes.size() == k) {
    for (size_t v = 0; v < n; v++) w.lower[v] = w.map[v] == bounds->map[v] ? bounds->lower[v] : 0.0;
    std::copy(bounds->codes.begin(), bounds->codes.end(), w.codes.begin());
    w.bounded = true;
    // The partitions' figures for those code vectors, as the last step left them.
    Clusters& cl = w.clusters;
    for (size_t q = 0; q < k; q++) cl.Clear(q);
    for (size_t v = 0; v < n; v++) {
      const size_t q = static_cast<size_t>(w.map[v]);
      const int d = Distance(t.x[v], w.codes[q]);
      w.dist[v] = d;
      cl.Account(q, static_cast<int64_t>(d) * t.freq[v], d, w.lower[v]);
    }
    w.clustered = true;
  }
  const double mse = Iterate(t, codebook, partitioning, w, threads);
  LoadPartitioning(t, w.map, partitioning);
  if (bounds != nullptr) {
    try {
      bounds->map = w.map;
      bounds->lower = w.lower;
      bounds->codes = w.codes;
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
  }
  return mse;
}

std::vector<uint8_t> MapColours(const ColourTable& table, const std::vector<uint32_t>& palette,
                                int threads) {
  CheckPalette(palette);
  std::vector<Rgb> codes;
  NearestColours sorted;
  std::vector<uint8_t> map;
  try {
    codes.reserve(palette.size());
    for (uint32_t c : palette) codes.push_back(Unpack(c));
    map.assign(table.keys.size(), 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  const size_t parts = static_cast<size_t>(NearestSearchThreads(threads, table.used, palette.size()));
  const size_t slots = table.keys.size();
  if (WideLoops()) {
    NearestCodes wide;
    wide.Load(codes.data(), codes.size());
    // As many registers of 16 as the palette needs.
    const size_t used = (codes.size() + 15) / 16;
    RunParallel(parts, static_cast<int>(parts), [&](int, size_t k) {
      const size_t begin = slots * k / parts, end = slots * (k + 1) / parts;
      if (used <= 1)
        MapColoursWide<1>(table, wide, begin, end, map);
      else if (used <= 2)
        MapColoursWide<2>(table, wide, begin, end, map);
      else if (used <= 4)
        MapColoursWide<4>(table, wide, begin, end, map);
      else if (used <= 8)
        MapColoursWide<8>(table, wide, begin, end, map);
      else
        MapColoursWide<16>(table, wide, begin, end, map);
    });
    return map;
  }
  PrepareNearestColours(codes.data(), codes.size(), sorted);
  RunParallel(parts, static_cast<int>(parts), [&](int, size_t k) {
    const size_t end = slots * (k + 1) / parts;
    for (size_t s = slots * k / parts; s < end; s++) {
      const uint32_t c = table.keys[s];
      if (c == NO_COLOUR) continue;
      int d = 0;
      map[s] = static_cast<uint8_t>(FindNearestColour(sorted, Unpack(c), -1, d));
    }
  });
  return map;
}

double MappedError(const ColourTable& table, const std::vector<uint32_t>& palette,
                   const std::vector<uint8_t>& map) {
  // Exact in 64 bits up to some 10^13 pixels, so the chunks' sums add up
  // alike in any order; a table of millions of slots takes the threads.
  constexpr size_t kLeastChunkSlots = size_t{1} << 16;
  const size_t slots = table.keys.size();
  const size_t parts = std::clamp<size_t>(slots / kLeastChunkSlots, 1,
                                          static_cast<size_t>(ThreadCount(64)));
  uint64_t sums[64], counted[64];
  RunParallel(parts, static_cast<int>(parts), [&](int, size_t c) {
    uint64_t sum = 0, pixels = 0;
    const size_t end = slots * (c + 1) / parts;
    for (size_t s = slots * c / parts; s < end; s++) {
      if (table.keys[s] == NO_COLOUR) continue;
      const Rgb x = Unpack(table.keys[s]);
      const Rgb q = Unpack(palette[map[s]]);
      sum += table.counts[s] * static_cast<uint64_t>(Distance(x, q));
      pixels += table.counts[s];
    }
    sums[c] = sum;
    counted[c] = pixels;
  });
  uint64_t sum = 0, pixels = 0;
  for (size_t c = 0; c < parts; c++) {
    sum += sums[c];
    pixels += counted[c];
  }
  if (pixels == 0) return 0.0;
  return static_cast<double>(sum) / (3.0 * static_cast<double>(pixels));
}

void PaletteToCodebook(const std::vector<uint32_t>& palette, const std::vector<uint64_t>& freq,
                       Codebook& codebook) {
  std::vector<uint64_t> counts;
  try {
    counts.assign(palette.size(), 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  for (size_t i = 0; i < palette.size() && i < freq.size(); i++) counts[i] = freq[i];
  const std::vector<int> scaled = ScaledFrequencies(counts);
  const int n = static_cast<int>(palette.size());
  CreateNewTrainingSet(codebook, n, 3, 1, 1, 0, 255, 0, "vqquant");
  SetVerString(codebook.VersionString, CBFILE);
  int total = 0;
  for (int i = 0; i < n; i++) {
    BookNode& node = codebook.Book[static_cast<size_t>(i)];
    const Rgb x = Unpack(palette[static_cast<size_t>(i)]);
    node.Vector[0] = x.r;
    node.Vector[1] = x.g;
    node.Vector[2] = x.b;
    node.Freq = scaled[static_cast<size_t>(i)];
    total += node.Freq;
  }
  codebook.TotalFreq = total;
  CalculateVectorMeans(codebook);
}

std::vector<uint32_t> CodebookToPalette(const Codebook& codebook, const std::string& name) {
  const int dimension = codebook.BlockSizeX * codebook.BlockSizeY;
  // A vector of more elements is no colour either: dropping the rest would
  // map onto colours the codebook does not hold.
  if (dimension != 3)
    Refuse("ERROR: %s: a colour needs 3 elements, the codebook's vectors have %lld.\n", name,
           dimension);
  if (codebook.BookSize < 1) Refuse("ERROR: %s: the codebook holds no colours (%lld).\n", name, 0);
  std::vector<uint32_t> palette;
  try {
    palette.reserve(static_cast<size_t>(codebook.BookSize));
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  for (int i = 0; i < codebook.BookSize; i++) {
    const auto& v = codebook.Book[static_cast<size_t>(i)].Vector;
    for (int k = 0; k < 3; k++)
      if (v[static_cast<size_t>(k)] < 0 || v[static_cast<size_t>(k)] > 255)
        Refuse("ERROR: %s: a colour element is outside 0..255 (%lld).\n", name,
               v[static_cast<size_t>(k)]);
    try {
      palette.push_back(VectorColour(v));
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
  }
  // Entries keep the codebook's order, which numbers the planes of every
  // sheet mapped onto it. A colour listed again keeps only its first place:
  // ties go to the lowest index, so no pixel could ever take a later copy,
  // and a training set lists most colours many times.
  std::vector<uint32_t> sorted;
  try {
    sorted = palette;
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  SortDistinct(sorted);
  if (sorted.size() > kMostColours)
    Refuse("ERROR: %s: a palette holds at most 256 colours, the codebook %lld.\n", name,
           static_cast<long long>(sorted.size()));
  if (sorted.size() < palette.size()) {
    bool seen[kMostColours] = {};
    size_t kept = 0;
    for (uint32_t c : palette) {
      const size_t at = static_cast<size_t>(
          std::lower_bound(sorted.begin(), sorted.end(), c) - sorted.begin());
      if (seen[at]) continue;
      seen[at] = true;
      palette[kept++] = c;
    }
    palette.resize(kept);
  }
  return palette;
}

}  // namespace vq
