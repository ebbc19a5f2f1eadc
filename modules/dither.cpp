// Floyd-Steinberg error diffusion on a serpentine scan.
#include <vq/dither.h>
#include <vq/interfc.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <new>

namespace vq {

namespace {

constexpr int kCacheSlots = 1 << 12;

// Halves away from zero, so that an error and its negative round alike.
inline int RoundSixteenths(int32_t e) { return e >= 0 ? (e + 8) >> 4 : -((-e + 8) >> 4); }

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The one place where a pixel meets the palette: the nearest entry of
// (r, g, b), ties to the lowest index. The entries are in ascending green; the
// search walks outward from the target's green and stops each way once the
// green difference alone reaches beyond the best distance found.
int NearestEntry(const Ditherer& d, int r, int g, int b) {
  const auto& e = d.entries;
  const int n = static_cast<int>(e.size());
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (e[static_cast<size_t>(mid)].g < g)
      lo = mid + 1;
    else
      hi = mid;
  }
  int best = INT_MAX, index = INT_MAX;
  auto consider = [&](const Ditherer::Entry& c) {
    const int dr = c.r - r, dg = c.g - g, db = c.b - b;
    const int dist = dr * dr + dg * dg + db * db;
    if (dist < best || (dist == best && c.index < index)) {
      best = dist;
      index = c.index;
    }
  };
  for (int p = lo; p < n; p++) {
    const int dg = e[static_cast<size_t>(p)].g - g;
    if (dg * dg > best) break;
    consider(e[static_cast<size_t>(p)]);
  }
  for (int p = lo; p-- > 0;) {
    const int dg = g - e[static_cast<size_t>(p)].g;
    if (dg * dg > best) break;
    consider(e[static_cast<size_t>(p)]);
  }
  return index;
}

// NearestEntry through a direct-mapped cache of exact colours: dithered
// targets repeat often, and a hit gives the same entry as the search.
inline int CachedNearest(Ditherer& d, int r, int g, int b) {
  const uint32_t c =
      static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b);
  const uint32_t slot = (c * 2654435761u) >> 20;  // top 12 bits
  if (d.cacheKey[slot] == c + 1) return d.cacheIndex[slot];
  const int index = NearestEntry(d, r, g, b);
  d.cacheKey[slot] = c + 1;
  d.cacheIndex[slot] = static_cast<uint8_t>(index);
  return index;
}

}  // namespace

void OpenDitherer(int width, const std::vector<uint32_t>& palette, const DitherSettings& settings,
                  Ditherer& ditherer) {
  if (palette.empty() || palette.size() > 256) {
    ErrorMessage("ERROR: dither onto %zu colours: 1 to 256 expected.\n", palette.size());
    ExitProcessing(-1);
  }
  if (width < 1 || !(settings.level >= 0.0 && settings.level <= 1.0) || settings.errorLimit < 1 ||
      settings.errorLimit > 255 || settings.alphaCut < 0 || settings.alphaCut > 255 ||
      settings.transparentIndex < 0 ||
      static_cast<size_t>(settings.transparentIndex) >= palette.size()) {
    ErrorMessage(
        "ERROR: dither: width %d, level %g, error limit %d, alpha cut %d or transparent "
        "entry %d out of range.\n",
        width, settings.level, settings.errorLimit, settings.alphaCut, settings.transparentIndex);
    ExitProcessing(-1);
  }
  ditherer.width = width;
  ditherer.row = 0;
  ditherer.settings = settings;
  try {
    ditherer.entries.resize(palette.size());
    ditherer.error.assign(6 * (static_cast<size_t>(width) + 2), 0);
    ditherer.cacheKey.assign(kCacheSlots, 0);
    ditherer.cacheIndex.assign(kCacheSlots, 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  for (size_t i = 0; i < palette.size(); i++)
    ditherer.entries[i] = {static_cast<int>(palette[i] >> 16 & 0xFF),
                           static_cast<int>(palette[i] >> 8 & 0xFF),
                           static_cast<int>(palette[i] & 0xFF), static_cast<int>(i)};
  std::sort(ditherer.entries.begin(), ditherer.entries.end(),
            [](const Ditherer::Entry& a, const Ditherer::Entry& b) {
              return a.g != b.g ? a.g < b.g : a.index < b.index;
            });
}

void DitherRow(Ditherer& d, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
               const uint8_t* alpha, uint8_t* indices) {
  const int width = d.width;
  const size_t stride = 3 * (static_cast<size_t>(width) + 2);
  // Slot x + 1 holds pixel x; slots 0 and width + 1 catch error aimed past
  // the edges and are cleared before each row.
  int32_t* here = d.error.data() + (d.row % 2 == 0 ? 0 : stride);
  int32_t* below = d.error.data() + (d.row % 2 == 0 ? stride : 0);
  std::fill(below, below + stride, 0);
  const bool forward = d.row % 2 == 0;
  const int step = forward ? 1 : -1;
  const int limit = d.settings.errorLimit;
  const double level = d.settings.level;
  const bool scaled = level != 1.0;
  const int cut = alpha != nullptr ? d.settings.alphaCut : 0;
  // Entries in palette order, for the error of the chosen one.
  int colour[256][3];
  for (const auto& e : d.entries) {
    colour[e.index][0] = e.r;
    colour[e.index][1] = e.g;
    colour[e.index][2] = e.b;
  }
  for (int i = 0; i < width; i++) {
    const int x = forward ? i : width - 1 - i;
    const size_t at = 3 * (static_cast<size_t>(x) + 1);
    if (cut > 0 && alpha[x] < cut) {
      indices[x] = static_cast<uint8_t>(d.settings.transparentIndex);
      continue;
    }
    const int t[3] = {Clamp(red[x] + RoundSixteenths(here[at]), 0, 255),
                      Clamp(green[x] + RoundSixteenths(here[at + 1]), 0, 255),
                      Clamp(blue[x] + RoundSixteenths(here[at + 2]), 0, 255)};
    const int k = CachedNearest(d, t[0], t[1], t[2]);
    indices[x] = static_cast<uint8_t>(k);
    int32_t* next = here + at;
    int32_t* under = below + at;
    const ptrdiff_t ahead = 3 * step;
    for (int c = 0; c < 3; c++) {
      int e = Clamp(t[c] - colour[k][c], -limit, limit);
      if (scaled) e = static_cast<int>(std::lround(e * level));
      next[ahead + c] += 7 * e;
      under[c - ahead] += 3 * e;
      under[c] += 5 * e;
      under[ahead + c] += e;
    }
  }
  d.row++;
}

}  // namespace vq
