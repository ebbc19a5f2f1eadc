// The passes of a quantization run over pixels with alpha or in bands on
// threads, and its output image written through the palette: flat,
// dithered, with alpha and carried chunks.
#pragma once

#include <vq/colour.h>
#include <vq/dither.h>
#include <vq/png.h>
#include <vq/quant_rgba.h>
#include <vq/source.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vq {

// True when the PNG being read can hold pixels that are not opaque: an
// alpha channel, a transparent colour, or palette entries with alpha.
bool PngMayHaveAlpha(const PngReader& reader);

// The first pass with alpha: every distinct RGBA colour of source (a PNG)
// with its pixel count.
void CountRgbaColours(ImageSource& source, RgbaTable& table);

// True when every colour of table is opaque; then fills colours with them
// (as the RGB pass would have counted them).
bool OpaqueColours(const RgbaTable& table, ColourTable& colours);

// How the image output is made from the palette.
struct RenderPlan {
  std::vector<uint32_t> palette;              // packed colours
  std::vector<uint8_t> alpha;                 // per entry; empty: opaque, the RGB pass
  const ColourTable* table = nullptr;     // RGB pass: colour -> slot
  const RgbaTable* rgbaTable = nullptr;   // alpha pass: colour -> slot
  const std::vector<uint8_t>* map = nullptr;  // slot -> entry (flat mapping)
  bool dither = false;
  DitherSettings ditherSettings;
  const PngMetadata* metadata = nullptr;  // chunks to carry into a PNG; may be null
};

// The second pass: reads source again and writes every line through the
// palette to file (a palette PNG when png, else a raw PPM), one write per
// line, calling done(y) after line y (from 1). Errors end the program after
// a message naming the file.
void WriteImage(ImageSource& source, const RenderPlan& plan, FILE* file,
                const std::string& name, bool png, const std::function<void(int)>& done);

// ---- The passes of a large RGB image, in bands on threads ----------------

// True when the passes over source go in bands of lines on threads through
// the direct census and index of module colour: an image read without alpha
// of fewer than 2^32 pixels, and of at least kBandedPixels, or of at least
// kBandedRunPixels whose runs of equal pixels (estimated from a few lines of
// a raw PPM) number at least kBandedRuns: on the line path each run costs a
// hash probe in each pass, which the bands' direct tables save. Other
// images start no thread for their passes. The first answer holds for every
// later pass over source.
constexpr unsigned long long kBandedPixels = 1ull << 21;
constexpr unsigned long long kBandedRunPixels = 1ull << 19;
constexpr unsigned long long kBandedRuns = 1ull << 19;
bool PassesInBands(ImageSource& source);

// The first pass in bands: fills table (made anew) with every colour of
// source and its pixel count, as the line-by-line census would, calling
// done(y) after line y (from 1) at the end of each band. Ends the program
// as ReadSourceLine does, or with the out-of-memory message.
void CountColoursInBands(ImageSource& source, ColourTable& table,
                         const std::function<void(int)>& done);

// Where the second pass in bands writes: file (null: no image) as a palette
// PNG when png, else a raw PPM; ink (null: none) gets every pixel's palette
// index, row by row.
struct BandedOutput {
  FILE* file = nullptr;
  std::string name;                       // as given; "-" is standard output
  bool png = false;
  const PngMetadata* metadata = nullptr;  // chunks to carry into a PNG; may be null
  uint16_t* ink = nullptr;
};

// The second pass in bands, without dithering: reads source again (from its
// start) and gives every pixel the palette entry map holds at its colour's
// slot of table (map as MapColours gives it), one write per band of a PPM,
// calling done(y) after line y (from 1) at the end of each band. A colour
// the table lacks ends the program: the file changed while it was read.
void WriteMappedInBands(ImageSource& source, const ColourTable& table,
                        const std::vector<uint32_t>& palette, const std::vector<uint8_t>& map,
                        const BandedOutput& out, const std::function<void(int)>& done);

}  // namespace vq
