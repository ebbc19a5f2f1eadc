// Bit planes as raw PBM files, one per colour (1 = ink), written in bands of
// lines at their offsets from any thread, only where a band has ink.
//
// A caller makes the files with StartPlaneFiles over outputs of an open
// OutputSet, then for every band of image lines (any order, any thread, each
// band once) marks each plane's pixels in a PlaneBand and writes it with
// WritePlaneBand; the band that holds the last image line is written with
// last = true, which gives every file its full size. A plane with no pixel
// is all white. Two ways to mark a band:
//   - MarkPlaneRun: a run of pixels of one plane (a caller that scans the
//     input in runs of one colour);
//   - MarkPlaneLine: one plane index per pixel, uint16_t, below the plane
//     count, or NO_PLANE for a pixel of no plane (transparent).
// MarkPlaneIndices marks and writes a whole band of per-pixel indices.
//
// A PlaneRunBand does the same for a caller that scans its input in runs:
// it keeps the runs of each plane and draws one plane at a time into a
// single band of lines just before writing it, so that a worker holds the
// bits of one plane's band, not of every plane's, however many planes there
// are (256 planes' bands would not stay in the caches).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <vq/output.h>
#include <vq/pgm.h>

namespace vq {

// Plane index of a pixel that belongs to no plane.
constexpr uint16_t NO_PLANE = 0xFFFF;

// The plane files of one image: outputs first .. first + count - 1 of a set.
struct PlaneFiles {
  OutputSet* outputs = nullptr;  // not owned
  size_t first = 0;              // output of plane 0
  size_t count = 0;              // planes
  int width = 0;                 // pixels a line
  int height = 0;                // lines
  size_t linebytes = 0;          // bytes of a PBM line: (width + 7) / 8
  int64_t rasterstart = 0;       // offset of line 0 in every file (the header's size)
};

// Writes the raw PBM header of a width x height image, the bytes
// WritePbmHeader writes, at the start of outputs first .. first + count - 1
// of outputs (opened, empty; on a few threads for many files) and fills
// planes. Ends the program (-1) when a write fails, with the out-of-memory
// message when there is no room.
void StartPlaneFiles(OutputSet& outputs, size_t first, size_t count, int width, int height,
                     PlaneFiles& planes);

// The lines of one band of every plane, filled by one worker at a time.
struct PlaneBand {
  std::vector<PbmBand> planes;  // one per plane, lines white until marked
  int lines = 0;                // lines the band holds
  int width = 0;                // pixels a line
};

// Makes band hold `lines` white lines of every plane of planes. Ends the
// program with the out-of-memory message when there is no room.
void InitPlaneBand(const PlaneFiles& planes, int lines, PlaneBand& band);

// Sets pixels x0 .. x1 - 1 (counted from 0, x0 < x1 <= width) of line
// (counted from 0, below band.lines) in plane (below the plane count).
inline void MarkPlaneRun(PlaneBand& band, size_t plane, int line, int x0, int x1) {
  SetPbmRun(band.planes[plane], line, x0, x1);
}

// Sets, on line (counted from 0) of band, every pixel x (0 .. width - 1) in
// plane index[x]; an index of NO_PLANE, or any other not below the plane
// count, sets nothing.
void MarkPlaneLine(PlaneBand& band, int line, const uint16_t* index);

// Writes lines 0 .. lines - 1 of band at image line first (counted from 0)
// of every plane file, then makes band white again. Only the span of a
// plane's band that holds ink is written; with last (the band holds the
// image's last line) every file is written through its last byte. rotate:
// the plane to start with, so that workers seldom write one file at once.
// Safe from several threads for different bands. Ends the program (-1) with
// the output set's message when a write fails.
void WritePlaneBand(PlaneFiles& planes, PlaneBand& band, int first, int lines, bool last,
                    size_t rotate = 0);

// Runs of plane pixels of one band of lines, filled by one worker at a time.
struct PlaneRun {
  uint32_t x0, x1;  // pixels x0 .. x1 - 1
  uint32_t line;    // counted from 0 within the band
  uint32_t next;    // the plane's next run, NO_RUN after its last
};

constexpr uint32_t NO_RUN = 0xFFFFFFFFu;

struct PlaneRunsFree {
  void operator()(PlaneRun* p) const { std::free(p); }
};

struct PlaneRunBand {
  std::unique_ptr<PlaneRun, PlaneRunsFree> runs;  // room for `room` runs, pages given as used
  size_t room = 0;
  size_t used = 0;
  std::vector<uint32_t> head;  // per plane: its first run, NO_RUN for none
  std::vector<uint32_t> tail;  // per plane: its last run
  PbmBand bits;                // the lines of the plane being written
  int lines = 0;               // lines the band holds
};

// Makes band hold `lines` lines of the planes of planes, with no run, and
// room for a run of every pixel. Ends the program with the out-of-memory
// message when there is no room.
void InitPlaneRunBand(const PlaneFiles& planes, int lines, PlaneRunBand& band);

// Adds pixels x0 .. x1 - 1 (x0 < x1 <= width) of line (below band.lines) to
// plane (below the plane count). A line's runs must not overlap; there is
// room for as many runs as the band has pixels.
inline void AddPlaneRun(PlaneRunBand& band, size_t plane, int line, int x0, int x1) {
  const auto i = static_cast<uint32_t>(band.used++);
  band.runs.get()[i] = PlaneRun{static_cast<uint32_t>(x0), static_cast<uint32_t>(x1),
                                static_cast<uint32_t>(line), NO_RUN};
  if (band.head[plane] == NO_RUN)
    band.head[plane] = i;
  else
    band.runs.get()[band.tail[plane]].next = i;
  band.tail[plane] = i;
}

// As WritePlaneBand: writes lines 0 .. lines - 1 of every plane of band at
// image line first (runs on later lines are left out), only the span that
// holds ink unless last, starting with plane rotate, then empties band.
// Ends the program (-1) with the output set's message when a write fails.
void WritePlaneRunBand(PlaneFiles& planes, PlaneRunBand& band, int first, int lines, bool last,
                       size_t rotate = 0);

// Marks and writes one band: `lines` lines of `width` indices each, line
// after line from index (as MarkPlaneLine takes them), at image line first;
// band must hold lines lines. The band ending the image writes the files'
// last bytes.
void MarkPlaneIndices(PlaneFiles& planes, PlaneBand& band, const uint16_t* index, int first,
                      int lines);

}  // namespace vq
