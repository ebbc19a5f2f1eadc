// The raster of an input image in bands of lines: read straight from the
// file at each band's offset, or line by line through the image object, and
// the progress lines of a pass over it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include <vq/image.h>

namespace vq {

// True when the raster of image can be read at any line's offset: a raw
// PPM on a regular file whose raster offset is known. Other inputs (a pipe,
// other types) are read line by line through the image object.
bool DirectRaster(const Image& image);

// Bytes of one raster line of a raw PPM image of width pixels.
inline size_t RasterLineBytes(int width) { return 3 * static_cast<size_t>(width); }

// Reads raster lines first .. first + count - 1 (counted from 0) of a
// DirectRaster image into dest, without moving its stream; safe from several
// threads at once. Returns the number of lines read whole (fewer when the
// file ends early).
int ReadRasterLines(const Image& image, int first, int count, unsigned char* dest);

// The raster of a DirectRaster image as mapped memory, for one pass.
struct RasterMap {
  const unsigned char* lines = nullptr;  // line 0 of the raster; nullptr: read the lines instead
  int count = 0;                         // whole lines the file held when mapped
};

// Before each pass over a DirectRaster image: maps its file as it is now
// (its size read anew), keeping the mapping of an earlier pass when the size
// is the same, so that its pages are not mapped twice. Fills map and
// returns true, or false when the raster is too small for a mapping to pay
// or the file cannot be mapped: read its lines with ReadRasterLines then.
// The module owns the mapping; it lasts until the process ends or the next
// MapRaster of another size.
bool MapRaster(const Image& image, RasterMap& map);

// Calls read(context) where a bus error of mapped input memory (the file
// shrank under its mapping, or its pages cannot be read) ends it early;
// returns false when it ended so. read must only read the input and write
// memory of its own that the caller gives up after a fault: it is left at
// the faulting access, and nothing of its frames is destroyed.
bool GuardMappedRead(void (*read)(void*), void* context);

template <class Read>
bool GuardMappedRead(Read&& read) {
  return GuardMappedRead([](void* context) { (*static_cast<Read*>(context))(); }, &read);
}

// What scanning a band of raster lines found.
struct BandScan {
  int lines = 0;  // lines present whole (fewer at the file's end or a fault)
  int good = 0;   // lines the scan accepted, at most lines
};

// Gives scan(lines, n) the raster lines first .. first + count - 1 (counted
// from 0) of a DirectRaster image: n lines of 3 * width bytes each, from the
// mapping (under GuardMappedRead: a fault counts as no line present) or, with
// no mapping, read into space (room for count lines). scan returns the lines
// it accepted; safe from several threads at once for different spaces.
template <class Scan>
BandScan ScanRasterLines(const Image& image, const RasterMap& map, int first, int count,
                         unsigned char* space, Scan&& scan) {
  BandScan done;
  if (map.lines == nullptr) {
    done.lines = ReadRasterLines(image, first, count, space);
    done.good = scan(static_cast<const unsigned char*>(space), done.lines);
    return done;
  }
  const int n = first >= map.count ? 0 : (map.count - first < count ? map.count - first : count);
  const unsigned char* lines = map.lines + RasterLineBytes(image.width) * static_cast<size_t>(first);
  int good = 0;
  if (GuardMappedRead([&] { good = scan(lines, n); })) {
    done.lines = n;
    done.good = good;
  }
  return done;
}

// Lines per band: as many as fit `budget` bytes at `bytesPerLine` bytes a
// line, at least 1, but few enough that the height gives every one of
// `threads` workers several bands.
int BandLines(int height, int threads, size_t bytesPerLine, size_t budget);

// Input space of each worker, kept for the whole run: a second pass finds
// the pages the first one mapped. Called on the main thread before the
// workers start; makes room for workers workers of bytes each, zeroed pages
// given lazily by the system. Ends the program with the out-of-memory
// message when there is no room.
void ReserveWorkerInputs(int workers, size_t bytes);
// The input space of worker (after ReserveWorkerInputs); owned by the module.
unsigned char* WorkerInput(int worker);

// Makes the next image line current; ends the program (-1) with a message
// when the raster ran out before it.
void ScrollInputLine(Image& image);

// At quiet levels above 1, rewrites the progress line for line y of height
// on standard output.
void PrintLineProgress(int quiet, int y, int height);

// Progress of a pass whose lines are done in bands, out of order, on
// several threads: the lines are still reported one by one in image order,
// each band's lines once it and every band before it are done.
struct BandProgress {
  std::mutex lock;
  std::condition_variable turn;  // signalled as `next` advances
  int quiet = 0;                 // progress lines are printed above 1
  int height = 0;
  int bandlines = 1;
  std::vector<int> done;  // per band: lines done, -1 while it runs
  int next = 0;           // first band not yet reported
  bool stopped = false;   // a band ended early: nothing after it is reported
};

// Readies progress for the bands of bandlines lines of an image of height.
void InitBandProgress(BandProgress& progress, int quiet, int height, int bandlines);

// Records that `lines` lines of band are done (fewer than its size when it
// ended early at a fault) and prints the progress of every line now done in
// order. Safe to call from any worker.
void FinishBand(BandProgress& progress, int band, int lines);

// Blocks until every band before band has been finished, so that the caller
// may write what has to go out in image order. Returns false, at once, when
// an earlier band ended early.
bool WaitForBand(BandProgress& progress, int band);

}  // namespace vq
