// Preview sheets: the layout worked out by hand for a few sizes, the sheet
// bounded on every size, and its pixels, read back from the PNG by
// ImageMagick, against the planes of the ink map.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <vq/inks.h>
#include <vq/preview.h>

#include "inks_fixtures.h"

namespace {

using inks::Scratch;

vq::InkMap Blank(int width, int height, size_t inks) {
  std::vector<uint32_t> palette;
  for (size_t k = 0; k < inks; k++) palette.push_back(static_cast<uint32_t>(0x010203 * (k + 1)));
  vq::InkMap map;
  vq::InitInkMap(map, width, height, palette);
  return map;
}

struct LayoutCase {
  const char* name;
  int width, height;
  size_t inks;
  int maxSide;
  // Expected, by hand: the column count is the one with the smallest factor,
  // then the squarest sheet.
  int columns, rows, factor, tileWidth, tileHeight, sheetWidth, sheetHeight;
};

const LayoutCase kLayouts[] = {
    // 4 tiles at full size: 1 column is 116 x 344, 2 columns 224 x 176,
    // 3 columns 332 x 176, 4 columns 440 x 92: two by two is squarest.
    {"Small", 100, 60, 3, 2048, 2, 2, 1, 100, 60, 8 + 2 * 108, 8 + 2 * (60 + 16 + 8)},
    // 9 tiles: 3 columns leave (2040 / 3) - 8 = 672 pixels a tile across and
    // 680 - 24 = 656 down, so f = ceil(3000 / 672) = 5; two columns need
    // f = ceil(2000 / (408 - 24)) = 6, four columns ceil(3000 / 502) = 6.
    {"Large", 3000, 2000, 8, 2048, 3, 3, 5, 600, 400, 8 + 3 * 608, 8 + 3 * (400 + 24)},
    // A banner: one column gives f = ceil(4000 / 2032) = 2, two columns 4.
    {"Banner", 4000, 200, 2, 2048, 1, 3, 2, 2000, 100, 2016, 8 + 3 * 124},
    // The height bounds the factor: 1 column of 2 tiles leaves 1020 - 24 =
    // 996 pixels down, f = ceil(5000 / 996) = 6, while 2 columns in one row
    // leave 2040 - 24 = 2016 down, f = ceil(5000 / 2016) = 3.
    {"Tall", 300, 5000, 1, 2048, 2, 1, 3, 100, 1667, 8 + 2 * 108, 8 + 1667 + 24},
    // No ink at all: the picture alone.
    {"NoInk", 50, 40, 0, 2048, 1, 1, 1, 50, 40, 66, 8 + 40 + 24},
};

class PreviewLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(PreviewLayoutTest, MatchesTheHandLayout) {
  const LayoutCase& c = GetParam();
  const vq::InkMap map = Blank(c.width, c.height, c.inks);
  vq::PreviewLayout l;
  vq::PlanPreview(map, c.maxSide, l);
  EXPECT_EQ(l.tiles, static_cast<int>(c.inks) + 1);
  EXPECT_EQ(l.columns, c.columns);
  EXPECT_EQ(l.rows, c.rows);
  EXPECT_EQ(l.factor, c.factor);
  EXPECT_EQ(l.tileWidth, c.tileWidth);
  EXPECT_EQ(l.tileHeight, c.tileHeight);
  EXPECT_EQ(l.width, c.sheetWidth);
  EXPECT_EQ(l.height, c.sheetHeight);
  // Tiles in reading order, a margin apart, each with its bar.
  int x, y;
  vq::PreviewTileOrigin(l, 0, x, y);
  EXPECT_EQ(x, 8);
  EXPECT_EQ(y, 8);
  if (l.tiles > c.columns) {
    vq::PreviewTileOrigin(l, c.columns, x, y);
    EXPECT_EQ(x, 8);
    EXPECT_EQ(y, 8 + c.tileHeight + 16 + 8);
  }
  if (c.columns > 1) {
    vq::PreviewTileOrigin(l, 1, x, y);
    EXPECT_EQ(x, 8 + c.tileWidth + 8);
    EXPECT_EQ(y, 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PreviewLayoutTest, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// Whatever the size and ink count, the sheet stays within 2048 pixels on
// either side, and no smaller factor would fit with any column count (tried
// here by brute force with the sheet's size rules).
TEST(PreviewTest, SheetIsAtMost2048AndAsLargeAsFits) {
  struct Size {
    int width, height;
    size_t inks;
  };
  const Size sizes[] = {{1, 1, 1},     {2560, 1600, 8}, {2560, 1600, 256}, {20000, 10, 4},
                        {10, 20000, 4}, {2048, 2048, 0}, {512, 512, 6},     {1999, 3, 255}};
  for (const Size& s : sizes) {
    const vq::InkMap map = Blank(s.width, s.height, s.inks);
    vq::PreviewLayout l;
    vq::PlanPreview(map, 2048, l);
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " " + std::to_string(s.inks));
    EXPECT_LE(l.width, 2048);
    EXPECT_LE(l.height, 2048);
    EXPECT_GE(l.tileWidth, 1);
    EXPECT_GE(l.tileHeight, 1);
    EXPECT_EQ(l.rows, (l.tiles + l.columns - 1) / l.columns);
    EXPECT_GE(static_cast<long>(l.tileWidth) * l.factor, s.width);
    EXPECT_LT(static_cast<long>(l.tileWidth - 1) * l.factor, s.width);
    if (l.factor == 1) continue;
    const long f = l.factor - 1;
    for (int columns = 1; columns <= l.tiles; columns++) {
      const long rows = (l.tiles + columns - 1) / columns;
      const long w = 8 + columns * ((s.width + f - 1) / f + 8);
      const long h = 8 + rows * ((s.height + f - 1) / f + 16 + 8);
      EXPECT_TRUE(w > 2048 || h > 2048) << "factor " << f << " fits with " << columns << " columns";
    }
  }
}

struct SheetPixels {
  inks::Rgba png;
  vq::PreviewLayout layout;
};

// Draws and writes the preview of map, then reads the PNG back.
SheetPixels WriteAndRead(const vq::InkMap& map, int maxSide, const Scratch& scratch) {
  vq::PreviewSheet sheet;
  vq::DrawPreview(map, maxSide, sheet);
  const std::string png = scratch.Path("preview.png");
  FILE* f = std::fopen(png.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  vq::WritePreviewPng(f, png, sheet);
  EXPECT_EQ(std::fclose(f), 0);
  SheetPixels out{inks::ReadRgba(png, scratch.Path("preview.raw")), sheet.layout};
  EXPECT_EQ(out.png.width, sheet.layout.width);
  EXPECT_EQ(out.png.height, sheet.layout.height);
  return out;
}

uint32_t At(const inks::Rgba& r, int x, int y) {
  const unsigned char* p = r.At(x, y);
  EXPECT_EQ(p[3], 255) << "the sheet is opaque";
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

// What tile t shows for an image pixel of ink v at tile pixel (x, y).
uint32_t Expected(const vq::InkMap& map, int t, uint16_t v, int x, int y) {
  if (v == vq::NO_PLANE) return ((x / 8 + y / 8) % 2 == 0) ? 0xf0f0f0 : 0xd0d0d0;
  if (t == 0 || v == t - 1) return map.palette[v];
  return 0xffffff;
}

// Every tile of a real icon's sheet, shrunk by a factor of 2, against the
// pixels of the map that the nearest-neighbour rule picks; every bar and
// the ground between the tiles.
TEST(PreviewTest, TilesShowTheirPlanes) {
  Scratch scratch;
  const vq::InkMap map = inks::Quantized(inks::kIcons[0], 6, scratch);
  ASSERT_EQ(map.width, 512);
  const size_t n = map.palette.size();
  ASSERT_GE(n, 4u);
  // 512 pixels do not fit 1000 pixels in less than two columns of tiles
  // for n + 1 >= 5 tiles, so the tiles are shrunk (f = 2 at most).
  const SheetPixels s = WriteAndRead(map, 1000, scratch);
  const vq::PreviewLayout& l = s.layout;
  ASSERT_GE(l.factor, 2);
  size_t wrong = 0, inked = 0;
  for (int t = 0; t < l.tiles; t++) {
    int ox, oy;
    vq::PreviewTileOrigin(l, t, ox, oy);
    for (int y = 0; y < l.tileHeight; y++)
      for (int x = 0; x < l.tileWidth; x++) {
        const int sx = std::min(x * l.factor + l.factor / 2, map.width - 1);
        const int sy = std::min(y * l.factor + l.factor / 2, map.height - 1);
        const uint16_t v = map.ink[static_cast<size_t>(sy) * 512 + static_cast<size_t>(sx)];
        inked += t > 0 && v == t - 1;
        wrong += At(s.png, ox + x, oy + y) != Expected(map, t, v, x, y);
      }
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < l.tileWidth; x++) {
        const uint32_t want = t > 0 ? map.palette[static_cast<size_t>(t - 1)]
                                    : map.palette[static_cast<size_t>(x) * n / static_cast<size_t>(l.tileWidth)];
        wrong += At(s.png, ox + x, oy + l.tileHeight + y) != want;
      }
    // The ground left of and above the tile.
    EXPECT_EQ(At(s.png, ox - 1, oy), 0x808080u);
    EXPECT_EQ(At(s.png, ox, oy - 1), 0x808080u);
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(inked, 1000u) << "the planes hold ink";
}

// At full size each plane tile is the plane itself: its ink where
// ppmcolormask of the ink marks the quantized picture, white elsewhere,
// checkers where the picture is transparent.
TEST(PreviewTest, FullSizeTileIsThePlane) {
  Scratch scratch;
  const vq::InkMap map = inks::Drawn({0x102030, 0xc00000, 0x00c000},
                                     {"0000111122..",
                                      "0000111122..",
                                      "....1111220.",
                                      "222211110000",
                                      "2222........"});
  const SheetPixels s = WriteAndRead(map, 2048, scratch);
  ASSERT_EQ(s.layout.factor, 1);
  // The picture as a PPM (transparent pixels white), and the mask netpbm
  // makes of plane 2's ink (red) from it.
  std::string ppm = "P6\n12 5\n255\n";
  for (uint16_t v : map.ink) {
    const uint32_t c = v == vq::NO_PLANE ? 0xffffff : map.palette[v];
    ppm += static_cast<char>(c >> 16);
    ppm += static_cast<char>(c >> 8);
    ppm += static_cast<char>(c);
  }
  inks::WriteFileText(scratch.Path("q.ppm"), ppm);
  ASSERT_EQ(inks::Shell("ppmcolormask '#c00000' '" + scratch.Path("q.ppm") + "' > '" +
                        scratch.Path("mask.pbm") + "'"),
            0);
  const inks::Rgba mask = inks::ReadRgba(scratch.Path("mask.pbm"), scratch.Path("mask.raw"));
  ASSERT_EQ(mask.width, 12);
  int ox, oy;
  vq::PreviewTileOrigin(s.layout, 2, ox, oy);
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 12; x++) {
      const bool ink = mask.At(x, y)[0] == 0;  // black in the mask
      const bool clear = map.ink[static_cast<size_t>(y) * 12 + static_cast<size_t>(x)] == vq::NO_PLANE;
      const uint32_t want = ink ? 0xc00000 : clear ? ((x / 8 + y / 8) % 2 ? 0xd0d0d0 : 0xf0f0f0) : 0xffffff;
      EXPECT_EQ(At(s.png, ox + x, oy + y), want) << x << "," << y;
    }
}

TEST(PreviewDeathTest, RefusesWhatItCannotDraw) {
  // Every ink shows in its plane's bar; with the ground and the two
  // checker greys of the transparent pixels (no pixel is opaque, so there
  // is no white) 254 inks make 257 colours.
  const vq::InkMap map = Blank(100, 100, 254);
  vq::PreviewSheet sheet;
  vq::DrawPreview(map, 2048, sheet);
  EXPECT_EXIT(
      {
        FILE* f = std::tmpfile();
        vq::WritePreviewPng(f, "many.png", sheet);
      },
      testing::ExitedWithCode(255), "many.png.*more than a palette holds");
  EXPECT_EXIT(
      {
        vq::PreviewLayout l;
        vq::PlanPreview(Blank(10, 10, 3), 30, l);
      },
      testing::ExitedWithCode(255), "do not fit in 30 pixels");
}

}  // namespace
