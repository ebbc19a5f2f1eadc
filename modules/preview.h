// Preview sheet of a separation: the picture and every plane printed in its
// own ink, side by side in one RGB raster small enough to open at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vq/inks.h>

namespace vq {

// The sheet is a grid of tiles in reading order on a grey ground: tile 0 is
// the picture (each pixel in its ink), tile k (1 .. inks) is plane k, its
// pixels in ink k on white. Transparent pixels show a light checkerboard of
// 8-pixel squares in every tile. Under each tile runs a bar: under plane k
// its ink, under the picture the swatch strip, one equal part per ink in
// plane order. A margin of ground surrounds every tile with its bar.
//
// Tiles shrink by a whole factor f, nearest neighbour: tile pixel (x, y)
// shows image pixel (min(x f + f / 2, width - 1), min(y f + f / 2, height -
// 1)), so every tile holds exact ink colours and no mixed ones. f is the
// smallest that keeps both sides of the sheet within the limit; the column
// count is the one that allows the smallest f, and among those the one
// whose sheet is closest to square (the fewer columns on a tie).
struct PreviewLayout {
  int tiles = 0;       // 1 + number of inks
  int columns = 0;     // tiles per grid row, >= 1
  int rows = 0;        // grid rows, ceil(tiles / columns)
  int factor = 1;      // f above, >= 1
  int tileWidth = 0;   // ceil(image width / f)
  int tileHeight = 0;  // ceil(image height / f)
  int margin = 8;      // ground around and between tiles, pixels
  int bar = 16;        // height of the bar under each tile
  int width = 0;       // sheet: margin + columns * (tileWidth + margin)
  int height = 0;      // sheet: margin + rows * (tileHeight + bar + margin)
};

// Colours of the sheet besides the inks.
constexpr uint32_t PREVIEW_GROUND = 0x808080;        // around the tiles
constexpr uint32_t PREVIEW_PAPER = 0xffffff;         // opaque pixels without the tile's ink
constexpr uint32_t PREVIEW_CHECKER_LIGHT = 0xf0f0f0; // transparent pixels: the square
constexpr uint32_t PREVIEW_CHECKER_DARK = 0xd0d0d0;  //   at tile (x / 8 + y / 8) even, odd

struct PreviewSheet {
  PreviewLayout layout;
  std::vector<unsigned char> rgb;  // layout.width * layout.height * 3 bytes, row by row
};

// Lays out the sheet of map within maxSide pixels on either side (2048 for
// "open at once"). Ends the program (status -1) when not even one-pixel
// tiles fit.
void PlanPreview(const InkMap& map, int maxSide, PreviewLayout& layout);

// The top left sheet pixel of tile t (0 the picture, k plane k).
void PreviewTileOrigin(const PreviewLayout& layout, int t, int& x, int& y);

// Lays out and draws the sheet of map into sheet (which owns its pixels).
// Ends the program (status -1) as PlanPreview does, or when out of memory.
void DrawPreview(const InkMap& map, int maxSide, PreviewSheet& sheet);

// Writes sheet to file as a PNG named name (quoted in messages). Ends the
// program (status -1) on a PNG error or when the sheet has more than 256
// colours (more than 252 inks), which this writer cannot hold.
void WritePreviewPng(FILE* file, const std::string& name, const PreviewSheet& sheet);

}  // namespace vq
