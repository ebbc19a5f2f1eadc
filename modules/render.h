// The passes of a quantization run over pixels with alpha, and its output
// image written through the palette: flat, dithered, with alpha and carried chunks.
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

}  // namespace vq
