// Separation outputs: the planes in bands through the plane writer, then the
// list, the vector layers and the preview through the set's streams.
#include <vq/separate.h>

#include <algorithm>
#include <cstdint>

#include <vq/planes.h>
#include <vq/preview.h>

namespace vq {

namespace {

// Lines of a band of planes: enough to keep the writes large, few enough
// that the bands of 256 planes stay within a few MiB.
constexpr int kBandLines = 64;

}  // namespace

size_t AddSeparationNames(const SeparationRequest& request, size_t inks,
                          std::vector<std::string>& names) {
  const size_t before = names.size();
  if (!request.base.empty()) {
    for (size_t k = 1; k <= inks; k++) names.push_back(request.base + "-" + std::to_string(k) + ".pbm");
    names.push_back(request.base + ".txt");
  }
  if (!request.svg.empty()) names.push_back(request.svg);
  if (!request.preview.empty()) names.push_back(request.preview);
  return names.size() - before;
}

void WriteSeparation(OutputSet& outputs, size_t first, const SeparationRequest& request,
                     const InkMap& map) {
  size_t slot = first;
  if (!request.base.empty()) {
    const size_t inks = map.palette.size();
    PlaneFiles planes;
    StartPlaneFiles(outputs, slot, inks, map.width, map.height, planes);
    if (inks > 0 && map.height > 0) {
      PlaneBand band;
      const int lines = std::min(kBandLines, map.height);
      InitPlaneBand(planes, lines, band);
      const size_t width = static_cast<size_t>(map.width);
      for (int y = 0; y < map.height; y += lines) {
        const int n = std::min(lines, map.height - y);
        MarkPlaneIndices(planes, band, map.ink.data() + static_cast<size_t>(y) * width, y, n);
      }
    }
    slot += inks;
    WriteInkList(map.palette, CountInks(map), OutputStream(outputs, slot++));
  }
  if (!request.svg.empty()) TraceInks(map, request.trace, OutputStream(outputs, slot++));
  if (!request.preview.empty()) {
    PreviewSheet sheet;
    DrawPreview(map, request.previewSide, sheet);
    WritePreviewPng(OutputStream(outputs, slot), outputs.names[slot], sheet);
  }
}

}  // namespace vq
