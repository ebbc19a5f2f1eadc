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

// c a / 255 rounded to nearest.
inline int Premultiplied(int c, int a) { return (c * a + 127) / 255; }

// The one place where a pixel meets the palette: the nearest entry of the
// target t, ties to the lowest index. RGB targets go to the library's
// search; premultiplied RGBA ones (four elements, which it does not take)
// walk the entries in ascending green outward from the target's green and
// stop each way once the green difference alone reaches beyond the best
// distance found.
int NearestEntry(const Ditherer& d, const int* t) {
  if (d.channels == 3) {
    int distance = 0;
    return FindNearestColour(d.nearest, ColourVector{t[0], t[1], t[2]}, -1, distance);
  }
  const auto& e = d.entries;
  const int n = static_cast<int>(e.size());
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (e[static_cast<size_t>(mid)].v[1] < t[1])
      lo = mid + 1;
    else
      hi = mid;
  }
  int best = INT_MAX, index = INT_MAX;
  auto consider = [&](const Ditherer::Entry& c) {
    int dist = 0;
    for (int k = 0; k < d.channels; k++) dist += (c.v[k] - t[k]) * (c.v[k] - t[k]);
    if (dist < best || (dist == best && c.index < index)) {
      best = dist;
      index = c.index;
    }
  };
  for (int p = lo; p < n; p++) {
    const int dg = e[static_cast<size_t>(p)].v[1] - t[1];
    if (dg * dg > best) break;
    consider(e[static_cast<size_t>(p)]);
  }
  for (int p = lo; p-- > 0;) {
    const int dg = t[1] - e[static_cast<size_t>(p)].v[1];
    if (dg * dg > best) break;
    consider(e[static_cast<size_t>(p)]);
  }
  return index;
}

// NearestEntry through a direct-mapped cache of exact targets: dithered
// targets repeat often, and a hit gives the same entry as the search.
inline int CachedNearest(Ditherer& d, const int* t) {
  const uint32_t c = static_cast<uint32_t>(t[0]) << 24 | static_cast<uint32_t>(t[1]) << 16 |
                     static_cast<uint32_t>(t[2]) << 8 | static_cast<uint32_t>(t[3]);
  const uint32_t slot = (c * 2654435761u) >> 20;  // top 12 bits
  if (d.cacheKey[slot] == c + 1ull) return d.cacheIndex[slot];
  const int index = NearestEntry(d, t);
  d.cacheKey[slot] = c + 1ull;
  d.cacheIndex[slot] = static_cast<uint8_t>(index);
  return index;
}

void Open(int width, const std::vector<uint32_t>& palette, const std::vector<uint8_t>* alpha,
          const DitherSettings& settings, Ditherer& ditherer) {
  if (palette.empty() || palette.size() > 256 ||
      (alpha != nullptr && alpha->size() != palette.size())) {
    ErrorMessage("ERROR: dither onto %zu colours: 1 to 256 expected, each with one alpha.\n",
                 palette.size());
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
  ditherer.channels = alpha != nullptr ? 4 : 3;
  ditherer.row = 0;
  ditherer.settings = settings;
  if (alpha != nullptr) ditherer.settings.alphaCut = std::max(settings.alphaCut, 1);
  try {
    ditherer.entries.resize(palette.size());
    ditherer.error.assign(8 * (static_cast<size_t>(width) + 2), 0);
    ditherer.cacheKey.assign(kCacheSlots, 0);
    ditherer.cacheIndex.assign(kCacheSlots, 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  for (size_t i = 0; i < palette.size(); i++) {
    const int a = alpha != nullptr ? (*alpha)[i] : 255;
    Ditherer::Entry& e = ditherer.entries[i];
    const int c[3] = {static_cast<int>(palette[i] >> 16 & 0xFF),
                      static_cast<int>(palette[i] >> 8 & 0xFF),
                      static_cast<int>(palette[i] & 0xFF)};
    for (int k = 0; k < 3; k++) e.v[k] = alpha != nullptr ? Premultiplied(c[k], a) : c[k];
    e.v[3] = alpha != nullptr ? a : 0;
    e.index = static_cast<int>(i);
  }
  if (alpha == nullptr) {
    std::vector<ColourVector> codes;
    try {
      for (const Ditherer::Entry& e : ditherer.entries) codes.push_back({e.v[0], e.v[1], e.v[2]});
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory("\nERROR: Out of memory.\n");
    }
    PrepareNearestColours(codes.data(), codes.size(), ditherer.nearest);
  }
  std::sort(ditherer.entries.begin(), ditherer.entries.end(),
            [](const Ditherer::Entry& a, const Ditherer::Entry& b) {
              return a.v[1] != b.v[1] ? a.v[1] < b.v[1] : a.index < b.index;
            });
}

}  // namespace

void OpenDitherer(int width, const std::vector<uint32_t>& palette, const DitherSettings& settings,
                  Ditherer& ditherer) {
  Open(width, palette, nullptr, settings, ditherer);
}

void OpenRgbaDitherer(int width, const std::vector<uint32_t>& colours,
                      const std::vector<uint8_t>& alpha, const DitherSettings& settings,
                      Ditherer& ditherer) {
  Open(width, colours, &alpha, settings, ditherer);
}

void DitherRow(Ditherer& d, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
               const uint8_t* alpha, uint8_t* indices) {
  const int width = d.width;
  const int channels = d.channels;
  const size_t stride = 4 * (static_cast<size_t>(width) + 2);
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
  int value[256][4];
  for (const auto& e : d.entries)
    for (int k = 0; k < 4; k++) value[e.index][k] = e.v[k];
  for (int i = 0; i < width; i++) {
    const int x = forward ? i : width - 1 - i;
    const size_t at = 4 * (static_cast<size_t>(x) + 1);
    if (cut > 0 && alpha[x] < cut) {
      indices[x] = static_cast<uint8_t>(d.settings.transparentIndex);
      continue;
    }
    int own[4] = {red[x], green[x], blue[x], 0};
    if (channels == 4) {
      for (int k = 0; k < 3; k++) own[k] = Premultiplied(own[k], alpha[x]);
      own[3] = alpha[x];
    }
    int t[4] = {0, 0, 0, 0};
    for (int k = 0; k < channels; k++) t[k] = Clamp(own[k] + RoundSixteenths(here[at + k]), 0, 255);
    const int chosen = CachedNearest(d, t);
    indices[x] = static_cast<uint8_t>(chosen);
    int32_t* next = here + at;
    int32_t* under = below + at;
    const ptrdiff_t ahead = 4 * step;
    for (int k = 0; k < channels; k++) {
      int e = Clamp(t[k] - value[chosen][k], -limit, limit);
      if (scaled) e = static_cast<int>(std::lround(e * level));
      next[ahead + k] += 7 * e;
      under[k - ahead] += 3 * e;
      under[k] += 5 * e;
      under[ahead + k] += e;
    }
  }
  d.row++;
}

}  // namespace vq
