// Palettes with alpha: premultiplied RGBA clustering by weighted k-means.
#include <vq/interfc.h>
#include <vq/quant_rgba.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace vq {

namespace {

constexpr const char* kNoMemory = "\nERROR: Out of memory.\n";

inline size_t Slot(uint32_t colour, size_t mask) {
  uint32_t h = colour * 2654435761u;
  h ^= h >> 15;
  return h & mask;
}

void Grow(RgbaTable& table) {
  RgbaTable bigger;
  try {
    bigger.keys.assign(table.keys.size() * 2, kFreeRgba);
    bigger.counts.assign(table.keys.size() * 2, 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  bigger.mask = bigger.keys.size() - 1;
  for (size_t i = 0; i < table.keys.size(); i++) {
    if (table.keys[i] == kFreeRgba) continue;
    size_t s = Slot(table.keys[i], bigger.mask);
    while (bigger.keys[s] != kFreeRgba) s = (s + 1) & bigger.mask;
    bigger.keys[s] = table.keys[i];
    bigger.counts[s] = table.counts[i];
  }
  bigger.used = table.used;
  table = std::move(bigger);
}

void Add(RgbaTable& table, uint32_t colour, uint64_t count) {
  for (;;) {
    size_t s = Slot(colour, table.mask);
    while (table.keys[s] != kFreeRgba && table.keys[s] != colour) s = (s + 1) & table.mask;
    if (table.keys[s] == colour) {
      table.counts[s] += count;
      return;
    }
    if (2 * (table.used + 1) <= table.keys.size()) {
      table.keys[s] = colour;
      table.counts[s] = count;
      table.used++;
      return;
    }
    Grow(table);
  }
}

// A training point: a premultiplied colour (or the mean of a cell of them)
// and its pixel count.
struct Point {
  double v[4];
  double w;
};

inline double Distance(const double* a, const double* b) {
  const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2], d3 = a[3] - b[3];
  return d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
}

struct Centre {
  double v[4];
};

// The nearest centre of p (ties: the lowest index).
int Nearest(const double* p, const std::vector<Centre>& centres, double& best) {
  best = std::numeric_limits<double>::infinity();
  int index = 0;
  for (size_t k = 0; k < centres.size(); k++) {
    const double d = Distance(p, centres[k].v);
    if (d < best) {
      best = d;
      index = static_cast<int>(k);
    }
  }
  return index;
}

// Lloyd iterations until the relative drop of the error is below 1e-4 (at
// most limit); an emptied centre moves to the point of largest error. The
// first pinned centres stay where they are. Returns the weighted squared
// error.
double Lloyd(const std::vector<Point>& points, std::vector<Centre>& centres,
             std::vector<int>& owner, size_t pinned, int limit = 100) {
  const size_t k = centres.size();
  std::vector<double> sum(4 * k), weight(k), far(points.size());
  double last = std::numeric_limits<double>::infinity(), error = 0;
  for (int it = 0; it < limit; it++) {
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(weight.begin(), weight.end(), 0.0);
    error = 0;
    for (size_t i = 0; i < points.size(); i++) {
      double d;
      const int c = Nearest(points[i].v, centres, d);
      owner[i] = c;
      far[i] = d * points[i].w;
      error += far[i];
      for (int j = 0; j < 4; j++)
        sum[4 * static_cast<size_t>(c) + j] += points[i].v[j] * points[i].w;
      weight[static_cast<size_t>(c)] += points[i].w;
    }
    for (size_t c = pinned; c < k; c++) {
      if (weight[c] > 0) {
        for (int j = 0; j < 4; j++) centres[c].v[j] = sum[4 * c + j] / weight[c];
      } else {
        // The point that costs most takes the empty centre.
        const size_t worst =
            static_cast<size_t>(std::max_element(far.begin(), far.end()) - far.begin());
        for (int j = 0; j < 4; j++) centres[c].v[j] = points[worst].v[j];
        far[worst] = 0;
      }
    }
    if (last - error <= 1e-4 * error) break;
    last = error;
  }
  return error;
}

// Greedy split: the box of largest squared error is cut at its weighted
// mean across the axis of largest variance, until there are k boxes; their
// means are the centres.
std::vector<Centre> SplitStart(const std::vector<Point>& points, size_t k) {
  struct Box {
    std::vector<size_t> members;
    double mean[4];
    double error;
    int axis;
  };
  auto measure = [&](Box& b) {
    double w = 0, s[4] = {}, q[4] = {};
    for (size_t i : b.members) {
      w += points[i].w;
      for (int j = 0; j < 4; j++) {
        s[j] += points[i].w * points[i].v[j];
        q[j] += points[i].w * points[i].v[j] * points[i].v[j];
      }
    }
    b.error = 0;
    b.axis = 0;
    double most = -1;
    for (int j = 0; j < 4; j++) {
      b.mean[j] = w > 0 ? s[j] / w : 0;
      const double var = q[j] - (w > 0 ? s[j] * s[j] / w : 0);
      b.error += var;
      if (var > most) {
        most = var;
        b.axis = j;
      }
    }
    if (b.members.size() < 2) b.error = 0;
  };
  std::vector<Box> boxes(1);
  for (size_t i = 0; i < points.size(); i++) boxes[0].members.push_back(i);
  measure(boxes[0]);
  while (boxes.size() < k) {
    size_t pick = 0;
    for (size_t b = 1; b < boxes.size(); b++)
      if (boxes[b].error > boxes[pick].error) pick = b;
    if (boxes[pick].error <= 0) break;
    Box left, right;
    const int axis = boxes[pick].axis;
    const double cut = boxes[pick].mean[axis];
    for (size_t i : boxes[pick].members)
      (points[i].v[axis] < cut ? left : right).members.push_back(i);
    if (left.members.empty() || right.members.empty()) {
      boxes[pick].error = 0;
      continue;
    }
    measure(left);
    measure(right);
    boxes[pick] = std::move(left);
    boxes.push_back(std::move(right));
  }
  std::vector<Centre> centres;
  for (const Box& b : boxes) centres.push_back({{b.mean[0], b.mean[1], b.mean[2], b.mean[3]}});
  return centres;
}

// splitmix64: the trainer's own generator, so that a seed gives the same
// palette whatever else in the process draws random numbers.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
};

// k-means++ seeding: each next centre drawn with probability proportional
// to weight times squared distance to the nearest centre so far.
std::vector<Centre> PlusPlusStart(const std::vector<Point>& points, size_t k, Random& rng) {
  std::vector<Centre> centres;
  std::vector<double> d(points.size(), std::numeric_limits<double>::infinity());
  double total = 0;
  for (const Point& p : points) total += p.w;
  double x = rng.Unit() * total;
  size_t first = 0;
  for (; first + 1 < points.size() && x >= points[first].w; first++) x -= points[first].w;
  centres.push_back(
      {{points[first].v[0], points[first].v[1], points[first].v[2], points[first].v[3]}});
  while (centres.size() < k) {
    double sum = 0;
    for (size_t i = 0; i < points.size(); i++) {
      d[i] = std::min(d[i], Distance(points[i].v, centres.back().v));
      sum += d[i] * points[i].w;
    }
    if (sum <= 0) break;
    double y = rng.Unit() * sum;
    size_t pick = 0;
    for (; pick + 1 < points.size(); pick++) {
      y -= d[pick] * points[pick].w;
      if (y < 0) break;
    }
    centres.push_back(
        {{points[pick].v[0], points[pick].v[1], points[pick].v[2], points[pick].v[3]}});
  }
  return centres;
}

// The straight 8-bit entry whose premultiplied value is nearest to the
// centre: alpha rounded (at least 1, alpha 0 being the transparent entry's),
// each colour sample the lowest whose premultiplied value is nearest.
void EntryOf(const Centre& c, uint32_t& colour, uint8_t& alpha) {
  const int a = std::clamp(static_cast<int>(std::lround(c.v[3])), 1, 255);
  colour = 0;
  for (int j = 0; j < 3; j++) {
    unsigned best = 0;
    double bestd = std::numeric_limits<double>::infinity();
    for (unsigned s = 0; s < 256; s++) {
      const double d = std::fabs(Premultiply(s, static_cast<unsigned>(a)) - c.v[j]);
      if (d < bestd) {
        bestd = d;
        best = s;
      }
    }
    colour = colour << 8 | best;
  }
  alpha = static_cast<uint8_t>(a);
}

void PremultipliedOf(uint32_t rgba, double v[4]) {
  const unsigned a = rgba & 0xFF;
  v[0] = Premultiply(rgba >> 24, a);
  v[1] = Premultiply(rgba >> 16 & 0xFF, a);
  v[2] = Premultiply(rgba >> 8 & 0xFF, a);
  v[3] = a;
}

void EntryPremultiplied(const RgbaPalette& palette, size_t i, double v[4]) {
  const uint32_t c = palette.colours[i];
  PremultipliedOf(PackRgba(c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF, palette.alpha[i]), v);
}

}  // namespace

void InitRgbaTable(RgbaTable& table) {
  try {
    table.keys.assign(1024, kFreeRgba);
    table.counts.assign(1024, 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  table.mask = 1023;
  table.used = 0;
}

void AddRgbaRow(RgbaTable& table, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                const uint8_t* alpha, int width) {
  int x = 0;
  while (x < width) {
    const uint32_t c = alpha[x] == 0 ? 0 : PackRgba(red[x], green[x], blue[x], alpha[x]);
    int end = x + 1;
    while (end < width &&
           (alpha[end] == 0 ? 0 : PackRgba(red[end], green[end], blue[end], alpha[end])) == c)
      end++;
    Add(table, c, static_cast<uint64_t>(end - x));
    x = end;
  }
}

long FindRgba(const RgbaTable& table, uint32_t colour) {
  if (table.keys.empty()) return -1;
  size_t s = Slot(colour, table.mask);
  while (table.keys[s] != kFreeRgba) {
    if (table.keys[s] == colour) return static_cast<long>(s);
    s = (s + 1) & table.mask;
  }
  return -1;
}

namespace {

RgbaPalette Train(const RgbaTable& table, int colours, uint32_t seed) {
  RgbaPalette palette;
  // Distinct premultiplied colours with their counts; alpha 0 apart.
  // (premultiplied, count, straight colour of most pixels, its count)
  struct Pm {
    uint32_t key;
    uint64_t count;
    uint32_t straight;
    uint64_t straightCount;
  };
  std::vector<Pm> pm;
  uint64_t transparent = 0;
  {
    pm.reserve(table.used);
    for (size_t i = 0; i < table.keys.size(); i++) {
      if (table.keys[i] == kFreeRgba) continue;
      const uint32_t c = table.keys[i];
      const unsigned a = c & 0xFF;
      if (a == 0) {
        transparent += table.counts[i];
        continue;
      }
      pm.push_back({PackRgba(Premultiply(c >> 24, a), Premultiply(c >> 16 & 0xFF, a),
                             Premultiply(c >> 8 & 0xFF, a), a),
                    table.counts[i], c, table.counts[i]});
    }
  }
  std::sort(pm.begin(), pm.end(), [](const Pm& x, const Pm& y) {
    return x.key != y.key ? x.key < y.key : x.straight < y.straight;
  });
  size_t distinct = 0;
  for (size_t i = 0; i < pm.size(); i++) {
    if (distinct > 0 && pm[distinct - 1].key == pm[i].key) {
      Pm& into = pm[distinct - 1];
      into.count += pm[i].count;
      if (pm[i].straightCount > into.straightCount) {
        into.straight = pm[i].straight;
        into.straightCount = pm[i].straightCount;
      }
    } else {
      pm[distinct++] = pm[i];
    }
  }
  pm.resize(distinct);
  if (transparent > 0) {
    palette.colours.push_back(0);
    palette.alpha.push_back(0);
  }
  const size_t k = static_cast<size_t>(colours) - palette.colours.size();
  if (pm.empty() || k == 0) return palette;
  if (pm.size() <= k) {
    // Few enough: every colour kept as it is (of straight colours that
    // premultiply alike, the one of most pixels).
    for (const Pm& q : pm) {
      palette.colours.push_back(q.straight >> 8);
      palette.alpha.push_back(static_cast<uint8_t>(q.straight & 0xFF));
    }
    return palette;
  }

  // Points: the colours themselves, or beyond 65536 of them the means of
  // the cells of the finest grid (dropping low bits of every channel) that
  // has at most 65536 non-empty cells.
  std::vector<Point> points;
  int drop = 0;
  auto keepMask = [](int bits) {
    return bits == 0 ? 0xFFFFFFFFu : 0x01010101u * ((0xFFu << bits) & 0xFFu);
  };
  if (pm.size() > 65536) {
    std::vector<uint32_t> cells(pm.size());
    for (drop = 1; drop < 8; drop++) {
      for (size_t i = 0; i < pm.size(); i++) cells[i] = pm[i].key & keepMask(drop);
      std::sort(cells.begin(), cells.end());
      if (std::unique(cells.begin(), cells.end()) - cells.begin() <= 65536) break;
    }
  }
  {
    const uint32_t keep = keepMask(drop);
    // Cells are not contiguous in the sorted order (only the first channel
    // sorts together), so they gather through a sort of their own.
    std::vector<std::pair<uint32_t, size_t>> order(pm.size());
    for (size_t i = 0; i < pm.size(); i++) order[i] = {pm[i].key & keep, i};
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); i++) {
      const auto& [cell, at] = order[i];
      const uint32_t c = pm[at].key;
      const double w = static_cast<double>(pm[at].count);
      const double v[4] = {static_cast<double>(c >> 24), static_cast<double>(c >> 16 & 0xFF),
                           static_cast<double>(c >> 8 & 0xFF), static_cast<double>(c & 0xFF)};
      if (i == 0 || cell != order[i - 1].first) points.push_back({{0, 0, 0, 0}, 0});
      Point& p = points.back();
      for (int j = 0; j < 4; j++) p.v[j] += v[j] * w;
      p.w += w;
    }
    for (Point& p : points)
      for (int j = 0; j < 4; j++) p.v[j] /= p.w;
  }

  std::vector<Centre> best;
  if (points.size() <= k) {
    for (const Point& p : points) best.push_back({{p.v[0], p.v[1], p.v[2], p.v[3]}});
  } else {
    // The greedy split first, then k-means++ starts where they paid on the
    // benchmark's icons (small palettes stick in local minima). The
    // transparent entry takes part as a centre pinned at 0, so that nearly
    // transparent pixels may join it and leave the trained entries free.
    const size_t pinned = transparent > 0 ? 1 : 0;
    auto withPinned = [&](std::vector<Centre> c) {
      if (pinned) c.insert(c.begin(), Centre{{0, 0, 0, 0}});
      return c;
    };
    std::vector<int> owner(points.size());
    best = withPinned(SplitStart(points, k));
    double bestError = Lloyd(points, best, owner, pinned);
    const int starts = k <= 16 ? 6 : k <= 64 ? 3 : 1;
    Random rng{seed};
    for (int s = 0; s < starts; s++) {
      std::vector<Centre> c = PlusPlusStart(points, k, rng);
      if (c.size() < k) continue;
      c = withPinned(std::move(c));
      const double e = Lloyd(points, c, owner, pinned);
      if (e < bestError) {
        bestError = e;
        best = std::move(c);
      }
    }
    // Swap trials: a centre drawn at random moves onto a point drawn by its
    // weighted error and all converge again; the move stays when the error
    // fell. Small palettes gain most (their local minima are deep).
    const int trials = k <= 16 ? 60 : k <= 64 ? 20 : 0;
    std::vector<double> far(points.size());
    for (int t = 0; t < trials; t++) {
      double total = 0;
      for (size_t i = 0; i < points.size(); i++) {
        double d;
        Nearest(points[i].v, best, d);
        far[i] = d * points[i].w;
        total += far[i];
      }
      if (total <= 0) break;
      double y = rng.Unit() * total;
      size_t pick = 0;
      for (; pick + 1 < points.size(); pick++) {
        y -= far[pick];
        if (y < 0) break;
      }
      std::vector<Centre> c = best;
      const size_t moved = pinned + static_cast<size_t>(rng.Next() % k);
      for (int j = 0; j < 4; j++) c[moved].v[j] = points[pick].v[j];
      const double e = Lloyd(points, c, owner, pinned, 30);
      if (e < bestError) {
        bestError = e;
        best = std::move(c);
      }
    }
    Lloyd(points, best, owner, pinned);
    best.erase(best.begin(), best.begin() + static_cast<long>(pinned));
  }
  for (const Centre& c : best) {
    uint32_t colour;
    uint8_t alpha;
    EntryOf(c, colour, alpha);
    palette.colours.push_back(colour);
    palette.alpha.push_back(alpha);
  }
  return palette;
}

}  // namespace

RgbaPalette TrainRgbaPalette(const RgbaTable& table, int colours, uint32_t seed) {
  if (colours < 1 || colours > 256) {
    ErrorMessage("ERROR: %d palette entries asked for: 1 to 256 expected.\n", colours);
    ExitProcessing(-1);
  }
  try {
    return Train(table, colours, seed);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
}

std::vector<uint8_t> MapRgbaColours(const RgbaTable& table, const RgbaPalette& palette) {
  std::vector<uint8_t> map;
  std::vector<Centre> entries(palette.colours.size());
  try {
    map.assign(table.keys.size(), 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  for (size_t i = 0; i < entries.size(); i++) EntryPremultiplied(palette, i, entries[i].v);
  for (size_t s = 0; s < table.keys.size(); s++) {
    if (table.keys[s] == kFreeRgba) continue;
    double v[4], d;
    PremultipliedOf(table.keys[s], v);
    map[s] = static_cast<uint8_t>(Nearest(v, entries, d));
  }
  return map;
}

double RgbaMappedError(const RgbaTable& table, const RgbaPalette& palette,
                       const std::vector<uint8_t>& map) {
  double sum = 0, pixels = 0;
  for (size_t s = 0; s < table.keys.size(); s++) {
    if (table.keys[s] == kFreeRgba) continue;
    double v[4], e[4];
    PremultipliedOf(table.keys[s], v);
    EntryPremultiplied(palette, map[s], e);
    sum += Distance(v, e) * static_cast<double>(table.counts[s]);
    pixels += static_cast<double>(table.counts[s]);
  }
  return pixels > 0 ? sum / (4 * pixels) : 0;
}

}  // namespace vq
