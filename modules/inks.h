// Inks of a separated image: one palette index per pixel, or none for a
// transparent pixel, together with the palette; the planes, vector layers
// and preview of a separation are all drawn from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <vq/planes.h>  // NO_PLANE: a pixel of no plane (transparent: no ink)

namespace vq {

// A whole image as ink indices. Plane k (from 0) is the set of pixels whose
// index is k; planes are in palette order, and a palette entry may have no
// pixels at all. Two bytes a pixel: cheap to scan once per plane.
struct InkMap {
  int width = 0;                  // pixels per row, >= 0
  int height = 0;                 // rows, >= 0
  std::vector<uint16_t> ink;      // width * height indices, row by row; < palette.size() or NO_PLANE
  std::vector<uint32_t> palette;  // packed red << 16 | green << 8 | blue, at most 256 entries
};

// Sizes map to width x height with every pixel NO_PLANE and takes palette (at
// most 256 entries). Ends the program (status -1) when the pixels do not fit
// in memory or the palette is too long.
void InitInkMap(InkMap& map, int width, int height, const std::vector<uint32_t>& palette);

// The number of pixels of each palette entry, in palette order (transparent
// pixels are not counted).
std::vector<uint64_t> CountInks(const InkMap& map);

// Writes the list of planes to file, one line per palette entry in palette
// order: plane number (from 1), #rrggbb, red green blue in decimal, pixel
// count, and its share of all counted (opaque) pixels in percent with two
// decimals ("0.00%" when there are none), as in
//   "2 #ff8000 255 128 0 1500 37.50%". counts[k] belongs to palette[k].
// Write errors are left on file for its owner to find.
void WriteInkList(const std::vector<uint32_t>& palette, const std::vector<uint64_t>& counts,
                  FILE* file);

}  // namespace vq
