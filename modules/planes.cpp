// Bit planes as raw PBM files, written in bands.
#include <vq/planes.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <vq/interfc.h>

namespace vq {

namespace {

// The bytes WritePbmHeader writes for a plane of width x height.
std::string PbmHeader(int width, int height) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  if (stream == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  WritePbmHeader(stream, width, height);
  const bool failed = fclose(stream) != 0;
  std::unique_ptr<char, decltype(&std::free)> owned(data, &std::free);
  if (failed || data == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  return std::string(data, size);
}

}  // namespace

void StartPlaneFiles(OutputSet& outputs, size_t first, size_t count, int width, int height,
                     PlaneFiles& planes) {
  planes.outputs = &outputs;
  planes.first = first;
  planes.count = count;
  planes.width = width;
  planes.height = height;
  planes.linebytes = (static_cast<size_t>(std::max(width, 0)) + 7) / 8;
  // Every plane has the same header: formatted once, written at the start
  // of each file; the raster goes in at offsets past it.
  const std::string header = PbmHeader(width, height);
  for (size_t i = 0; i < count; i++) WriteOutputAt(outputs, first + i, header.data(), header.size(), 0);
  planes.rasterstart = static_cast<int64_t>(header.size());
}

void InitPlaneBand(const PlaneFiles& planes, int lines, PlaneBand& band) {
  band.planes.resize(planes.count);
  for (auto& p : band.planes) InitPbmBand(p, planes.width, lines);
  band.lines = lines;
  band.width = planes.width;
}

void MarkPlaneLine(PlaneBand& band, int line, const uint16_t* index) {
  const size_t count = band.planes.size();
  // Runs of one index are marked at once: a map-like image comes in long runs.
  const int pixels = band.width;
  for (int x = 0; x < pixels;) {
    const int start = x;
    const uint16_t i = index[x];
    while (++x < pixels && index[x] == i) {
    }
    if (i < count) SetPbmRun(band.planes[i], line, start, x);
  }
}

void WritePlaneBand(PlaneFiles& planes, PlaneBand& band, int first, int lines, bool last,
                    size_t rotate) {
  const size_t linebytes = planes.linebytes;
  const size_t count = band.planes.size();
  for (size_t k = 0; k < count; k++) {
    const size_t i = (rotate + k) % count;
    PbmBand& plane = band.planes[i];
    // A plane is white but where its colour is, and its file starts empty:
    // only the span of the band that holds black pixels is written, the
    // rest of the file reads back as zeros.
    size_t low = SIZE_MAX, high = 0;
    for (size_t l = 0; l < static_cast<size_t>(lines); l++) {
      if (plane.low[l] >= plane.high[l]) continue;
      low = std::min(low, l * linebytes + plane.low[l]);
      high = l * linebytes + plane.high[l];
    }
    if (last && lines > 0) {
      high = static_cast<size_t>(lines) * linebytes;
      low = std::min(low, high - std::min(high, linebytes));
    }
    if (low < high)
      WriteOutputAt(*planes.outputs, planes.first + i, plane.bits.get() + low, high - low,
                    planes.rasterstart + static_cast<int64_t>(first) * static_cast<int64_t>(linebytes) +
                        static_cast<int64_t>(low));
    ClearPbmBand(plane);
  }
}

void MarkPlaneIndices(PlaneFiles& planes, PlaneBand& band, const uint16_t* index, int first,
                      int lines) {
  for (int l = 0; l < lines; l++)
    MarkPlaneLine(band, l, index + static_cast<size_t>(l) * static_cast<size_t>(planes.width));
  WritePlaneBand(planes, band, first, lines, first + lines == planes.height);
}

}  // namespace vq
