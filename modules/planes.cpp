// Bit planes as raw PBM files, written in bands.
#include <vq/planes.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <vq/interfc.h>
#include <vq/threads.h>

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
  // Each first write of a new file costs a page and the file's first
  // growth: hundreds of them go faster on a few threads (one per 64 files,
  // measured at 256 planes).
  const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(ThreadCount(8)), count / 64));
  RunParallel(count, threads, [&](int, size_t i) {
    WriteOutputAt(outputs, first + i, header.data(), header.size(), 0);
  });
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

namespace {

// Writes lines 0 .. lines - 1 of plane i's band at image line first: the
// span that holds black pixels, or with last through the file's last byte.
void WritePlaneLines(PlaneFiles& planes, size_t i, const PbmBand& plane, int first, int lines,
                     bool last) {
  const size_t linebytes = planes.linebytes;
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
}

}  // namespace

void WritePlaneBand(PlaneFiles& planes, PlaneBand& band, int first, int lines, bool last,
                    size_t rotate) {
  const size_t count = band.planes.size();
  for (size_t k = 0; k < count; k++) {
    const size_t i = (rotate + k) % count;
    WritePlaneLines(planes, i, band.planes[i], first, lines, last);
    ClearPbmBand(band.planes[i]);
  }
}

void InitPlaneRunBand(const PlaneFiles& planes, int lines, PlaneRunBand& band) {
  lines = std::max(lines, 0);
  band.room = static_cast<size_t>(lines) * static_cast<size_t>(std::max(planes.width, 0));
  // Not cleared (only runs added are read): the pages are mapped as the
  // runs first reach them, so a band of long runs costs little memory.
  band.runs.reset(static_cast<PlaneRun*>(std::malloc(std::max<size_t>(band.room, 1) * sizeof(PlaneRun))));
  if (band.runs == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  band.used = 0;
  try {
    band.head.assign(planes.count, NO_RUN);
    band.tail.assign(planes.count, NO_RUN);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  InitPbmBand(band.bits, planes.width, lines);
  band.lines = lines;
}

void WritePlaneRunBand(PlaneFiles& planes, PlaneRunBand& band, int first, int lines, bool last,
                       size_t rotate) {
  const size_t count = band.head.size();
  const PlaneRun* runs = band.runs.get();
  for (size_t k = 0; k < count; k++) {
    const size_t i = (rotate + k) % count;
    const uint32_t head = band.head[i];
    if (head == NO_RUN && !last) continue;
    for (uint32_t r = head; r != NO_RUN; r = runs[r].next) {
      if (runs[r].line >= static_cast<uint32_t>(lines)) break;  // a plane's runs come line by line
      SetPbmRun(band.bits, static_cast<int>(runs[r].line), static_cast<int>(runs[r].x0),
                static_cast<int>(runs[r].x1));
    }
    WritePlaneLines(planes, i, band.bits, first, lines, last);
    ClearPbmBand(band.bits);
    band.head[i] = NO_RUN;
  }
  band.used = 0;
}

void MarkPlaneIndices(PlaneFiles& planes, PlaneBand& band, const uint16_t* index, int first,
                      int lines) {
  for (int l = 0; l < lines; l++)
    MarkPlaneLine(band, l, index + static_cast<size_t>(l) * static_cast<size_t>(planes.width));
  WritePlaneBand(planes, band, first, lines, first + lines == planes.height);
}

}  // namespace vq
