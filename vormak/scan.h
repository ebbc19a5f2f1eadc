// Reading the input one line at a time in runs of one colour, as both
// passes over the image do.
#pragma once

#include <cstddef>
#include <cstdint>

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
  int x = 0;
  while (x < width) {
    const int start = x++;
    while (x < width && r[x] == r[start] && g[x] == g[start] && b[x] == b[start]) x++;
    visit(r[start], g[start], b[start], start, x);
  }
}
