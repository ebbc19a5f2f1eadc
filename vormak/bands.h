// Work over bands of image lines on several threads, and reading raster
// lines straight from the input file at their offset.
#pragma once

#include <cstddef>
#include <functional>

#include <vq/image.h>

// Threads most runs stop gaining from: past them the input's page cache and
// the output writes are the limit, not the scan.
constexpr int kMaxDefaultThreads = 8;

// The worker count: VORMAK_THREADS when it is a number from 1 up (1 runs
// every band on the calling thread), else the machine's cores, at most
// kMaxDefaultThreads.
int BandThreads();

// Runs work(worker, band) for every band 0 .. bands - 1 on up to `threads`
// workers numbered from 0; worker 0 is the calling thread, and each worker
// takes the next band not yet taken. Returns when every band is done. work
// must not throw or end the program; it reports through its own state.
void RunBands(int bands, int threads, const std::function<void(int, int)>& work);

// True when the raster of image can be read at any line's offset: a raw
// PPM on a regular file whose raster offset is known. Other inputs (a pipe,
// other types) are read line by line through the image object.
bool DirectRaster(const vq::Image& image);

// Bytes of one raster line of a raw PPM image of width pixels.
inline size_t RasterLineBytes(int width) { return 3 * static_cast<size_t>(width); }

// Reads raster lines first .. first + count - 1 (counted from 0) of a
// DirectRaster image into dest, without moving its stream. Returns the
// number of lines read whole (fewer when the file ends early).
int ReadRasterLines(const vq::Image& image, int first, int count, unsigned char* dest);

// Input space of each worker, kept for the whole run: the second pass finds
// the pages the first one mapped. Called on the main thread before the
// workers start; makes room for workers workers of bytes each, zeroed
// pages given lazily by the system. Ends the program with the out-of-memory
// message when there is no room.
void ReserveWorkerInputs(int workers, size_t bytes);
// The input space of worker (after ReserveWorkerInputs).
unsigned char* WorkerInput(int worker);

// Lines per band: as many as fit `budget` bytes at `bytesPerLine` bytes a
// line, at least 1, but few enough that the height gives every one of
// `threads` workers several bands.
int BandLines(int height, int threads, size_t bytesPerLine, size_t budget);
