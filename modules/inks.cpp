// Ink maps: allocation and the count of each ink.
#include <vq/inks.h>

#include <new>

#include <vq/interfc.h>

namespace vq {

void InitInkMap(InkMap& map, int width, int height, const std::vector<uint32_t>& palette) {
  if (width < 0 || height < 0 || palette.size() > 256) {
    ErrorMessage("ERROR: InitInkMap: %ix%i pixels with %zu inks (at most 256)\n", width, height,
                 palette.size());
    ExitProcessing(-1);
  }
  try {
    map.width = width;
    map.height = height;
    map.palette = palette;
    map.ink.assign(static_cast<size_t>(width) * static_cast<size_t>(height), NO_INK);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: allocate ink map\n");
  }
}

std::vector<uint64_t> CountInks(const InkMap& map) {
  std::vector<uint64_t> counts(map.palette.size(), 0);
  for (uint16_t k : map.ink)
    if (k < counts.size()) counts[k]++;
  return counts;
}

}  // namespace vq
