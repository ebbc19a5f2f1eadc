// Ink maps: allocation and the count of each ink.
#include <vq/inks.h>

#include <new>

#include <vq/interfc.h>

namespace vq {

// Sizes an ink map, tallies its pixels per palette entry and prints the tally; palette position is
// the shared key, so counts[k] from CountInks lines up with palette[k] in WriteInkList.
void InitInkMap(InkMap& map, int width, int height, const std::vector<uint32_t>& palette) {
  // Negative sizes must stop here: the casts to size_t below would turn them into huge ones.
  if (width < 0 || height < 0 || palette.size() > 256) {
    ErrorMessage("ERROR: InitInkMap: %ix%i pixels with %zu inks (at most 256)\n", width, height,
                 palette.size());
    ExitProcessing(-1);
  }
  try {
    map.width = width;
    map.height = height;
    map.palette = palette;
    map.ink.assign(static_cast<size_t>(width) * static_cast<size_t>(height), NO_PLANE);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: allocate ink map\n");
  }
}

std::vector<uint64_t> CountInks(const InkMap& map) {
  std::vector<uint64_t> counts(map.palette.size(), 0);
  // The bound test keeps NO_PLANE pixels out of the tally and writes inside counts.
  for (uint16_t k : map.ink)
    if (k < counts.size()) counts[k]++;
  return counts;
}

void WriteInkList(const std::vector<uint32_t>& palette, const std::vector<uint64_t>& counts,
                  FILE* file) {
  uint64_t total = 0;
  for (size_t k = 0; k < palette.size() && k < counts.size(); k++) total += counts[k];
  for (size_t k = 0; k < palette.size(); k++) {
    const uint32_t c = palette[k];
    const unsigned r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
    const uint64_t n = k < counts.size() ? counts[k] : 0;
    // Counts 1500 and 2500 total 4000, so the first share is 37.5; the test avoids 0 / 0 when
    // nothing was counted.
    const double share = total > 0 ? 100.0 * static_cast<double>(n) / static_cast<double>(total) : 0.0;
    std::fprintf(file, "%zu #%02x%02x%02x %u %u %u %llu %.2f%%\n", k + 1, r, g, b, r, g, b,
                 static_cast<unsigned long long>(n), share);
  }
}

}  // namespace vq
