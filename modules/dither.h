// Floyd-Steinberg error diffusion onto a palette, row by row on a serpentine scan.
#pragma once

#include <cstdint>
#include <vector>

#include <vq/nearest.h>

namespace vq {

// How the error of each pixel's mapping is passed on.
//
// Row y (from 0) runs left to right when y is even, right to left when odd.
// Each pixel's target is its colour plus the error it received (rounded to
// nearest, halves away from zero), clamped to 0..255 per channel; it takes
// the nearest palette entry of the target (squared Euclidean, ties: the lowest
// index). Its error, target minus entry per channel, is clamped to
// +-errorLimit, scaled by level (rounded to nearest, halves away from zero),
// and spread as 7/16 to the next pixel of the row and 3/16, 5/16, 1/16 to the
// pixels behind, below and ahead in the next row. Error aimed past the image
// edge is dropped.
//
// Flat areas stay flat: with a share d of the error passed on, a flat area
// of colour p next to entry q settles at an error of |p - q| / (1 - d), so
// the next entry over (at distance D) shows up in it only when |p - q| is
// more than (1 - d) D / 2; the clamp bounds the drift where d is near 1.
//
// Defaults, measured with the SSIM of Gaussian-blurred (sigma 1) results
// against pngquant's dithered output on four photos at 8, 16, 64 and 256
// colours: passing 4/5 of the error, clamped to +-96, was at least
// pngquant's SSIM on 16 of 16 pairs (median blurred MSE 0.86x); 3/4 also 16
// (0.88x), 0.7 13; the full error only 4 to 7 of 16 (clamps 32, 96, 255);
// a tighter clamp of 48 or 64 lost one pair.
constexpr double kDitherShare = 0.8;
constexpr int kDitherErrorLimit = 96;

struct DitherSettings {
  double level = kDitherShare;         // 0..1: share of the error passed on (0: nearest mapping)
  int errorLimit = kDitherErrorLimit;  // 1..255 per channel; 255 passes every error unclamped
  int alphaCut = 0;                    // 0..255: a pixel with alpha below it is transparent
  int transparentIndex = 0;            // entry given to transparent pixels
};

// The state of one image being dithered; filled by OpenDitherer, which
// allocates everything once (DitherRow allocates nothing).
struct Ditherer {
  struct Entry {
    int v[4];  // red, green, blue (premultiplied with alpha), alpha (255 for RGB)
    int index;
  };
  int width = 0;
  int channels = 3;  // 3: RGB, 4: premultiplied RGBA
  int row = 0;       // rows dithered so far: its parity gives the direction
  DitherSettings settings;
  std::vector<Entry> entries;      // the palette in ascending green, then index
  NearestColours nearest;          // the palette for the library's search (RGB)
  std::vector<int32_t> error;      // two rows of 4 x (width + 2) errors in 1/16 units
  std::vector<uint64_t> cacheKey;  // exact target + 1 of each cache slot (0: empty)
  std::vector<uint8_t> cacheIndex;
};

// Prepares ditherer for rows of width pixels onto palette (1 to 256 packed
// colours, red << 16 | green << 8 | blue). A palette outside 1..256 entries,
// a width below 1 or a setting out of its range ends the program with -1.
void OpenDitherer(int width, const std::vector<uint32_t>& palette, const DitherSettings& settings,
                  Ditherer& ditherer);

// The same for a palette whose entries have alpha (colours as above, alpha[i]
// of entry i): pixels and entries are compared and errors spread as
// premultiplied (red a, green a, blue a, a) / 255, alpha like a colour
// channel. Pixels of alpha below the cut (at least 1: a fully transparent
// pixel never dithers) take transparentIndex.
void OpenRgbaDitherer(int width, const std::vector<uint32_t>& colours,
                      const std::vector<uint8_t>& alpha, const DitherSettings& settings,
                      Ditherer& ditherer);

// Maps the next row (width samples in each of red, green, blue; alpha may be
// null for an opaque row, and must be given to an RGBA ditherer) to palette
// indices in indices. Rows are dithered in
// order on the calling thread: each depends on the one before it, and on a
// serpentine scan a row cannot start before the row above has nearly ended,
// so a split among threads would gain nothing without changing bytes.
// Pixels below the alpha cut take transparentIndex, and neither receive nor
// pass on error.
void DitherRow(Ditherer& ditherer, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
               const uint8_t* alpha, uint8_t* indices);

}  // namespace vq
