// Reading the input one line at a time in runs of one colour, as both
// passes over the image do.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image.h"

// Makes the next image line current; ends the program (-1) with a message
// when the raster ran out before it.
void ScrollInputLine(vq::Image& image);

// At quiet levels above 1, rewrites the progress line for line y of height.
void PrintLineProgress(int quiet, int y, int height);

// Packed colour of a pixel: red << 16 | green << 8 | blue.
inline uint32_t PackColour(unsigned red, unsigned green, unsigned blue) {
  return (red & 0xFFu) << 16 | (green & 0xFFu) << 8 | (blue & 0xFFu);
}

// No packed colour has this value: marks a free slot of the colour tables.
constexpr uint32_t kNoColour = 0xFFFFFFFFu;

// Home slot of a packed colour in an open-addressing table of mask + 1 slots
// (a power of two): multiplicative hashing spreads neighbouring colours.
inline size_t ColourSlot(uint32_t colour, size_t mask) {
  return (static_cast<uint64_t>(colour) * 0x9E3779B97F4A7C15ull >> 40) & mask;
}

// End of the run of pixels equal to pixel `start` in the planes r, g, b of
// `width` pixels: the first column after it. Eight pixels are compared at a
// time in one 64-bit word per plane; the first differing byte ends the run.
inline int ColourRunEnd(const unsigned char* r, const unsigned char* g, const unsigned char* b,
                        int start, int width) {
  constexpr uint64_t kEveryByte = 0x0101010101010101ull;
  const uint64_t red = r[start] * kEveryByte;
  const uint64_t green = g[start] * kEveryByte;
  const uint64_t blue = b[start] * kEveryByte;
  int x = start + 1;
  for (; x + 8 <= width; x += 8) {
    uint64_t wr, wg, wb;
    std::memcpy(&wr, r + x, 8);
    std::memcpy(&wg, g + x, 8);
    std::memcpy(&wb, b + x, 8);
    const uint64_t differ = (wr ^ red) | (wg ^ green) | (wb ^ blue);
    if (differ != 0) {
      // The byte of the lowest address is the low byte on a little-endian
      // machine, the high byte on a big-endian one.
      if constexpr (std::endian::native == std::endian::little)
        return x + std::countr_zero(differ) / 8;
      else
        return x + std::countl_zero(differ) / 8;
    }
  }
  while (x < width && r[x] == r[start] && g[x] == g[start] && b[x] == b[start]) x++;
  return x;
}

// Calls visit(red, green, blue, start, end) for every run of equal pixels of
// the current line, columns start .. end - 1 counted from 0. Planes the type
// lacks alias plane 0, so a grey pixel is the colour (g, g, g). Map-like
// images come in long runs, which the callers handle at once.
template <class Visit>
void ForEachColourRun(const vq::Image& image, Visit&& visit) {
  const int slot = image.currentline;
  const unsigned char* r = image.data[0][slot] + 1;
  const unsigned char* g = image.data[1][slot] + 1;
  const unsigned char* b = image.data[2][slot] + 1;
  const int width = image.width;
  for (int x = 0; x < width;) {
    const int start = x;
    x = ColourRunEnd(r, g, b, start, width);
    visit(r[start], g[start], b[start], start, x);
  }
}
