// The input source with alpha kept: alpha as the file holds it (255 where
// it holds none) and colours composed over the background by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <vq/source.h>

#include "inks_fixtures.h"

namespace {

using inks::Scratch;

struct Line {
  std::vector<unsigned> rgb;  // 0xRRGGBB per pixel
  std::vector<unsigned> alpha;
};

std::vector<Line> ReadAll(const std::string& path, bool keepAlpha, const unsigned char bg[3]) {
  vq::ImageSource source;
  source.keepAlpha = keepAlpha;
  vq::OpenSource(path, bg, source);
  std::vector<Line> lines;
  for (int pass = 0; pass < 2; pass++) {  // the second pass reads the same
    if (pass == 1) vq::RewindSource(source);
    for (int y = 0; y < source.height; y++) {
      vq::ReadSourceLine(source);
      Line l;
      for (int x = 0; x < source.width; x++) {
        l.rgb.push_back(unsigned{vq::CurrentLine(source.row, 0)[x]} << 16 |
                        unsigned{vq::CurrentLine(source.row, 1)[x]} << 8 | vq::CurrentLine(source.row, 2)[x]);
        if (keepAlpha) l.alpha.push_back(source.alpha[static_cast<size_t>(x)]);
      }
      if (pass == 0) {
        lines.push_back(l);
      } else {
        EXPECT_EQ(l.rgb, lines[static_cast<size_t>(y)].rgb);
        EXPECT_EQ(l.alpha, lines[static_cast<size_t>(y)].alpha);
      }
    }
  }
  vq::CloseSource(source);
  return lines;
}

unsigned Over(unsigned c, unsigned a, unsigned bg) { return (c * a + bg * (255 - a) + 127) / 255; }

// An RGBA PNG (pamtopng) of one line: alpha kept, each colour composed
// over the background as (c a + bg (255 - a)) / 255, rounded.
TEST(SourceTest, KeepsAlphaAndComposesPngLines) {
  Scratch scratch;
  const unsigned char px[][4] = {{200, 10, 30, 255}, {200, 10, 30, 0}, {200, 10, 30, 128}, {0, 255, 99, 1}};
  std::string pam = "P7\nWIDTH 4\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  for (const auto& p : px) pam.append(reinterpret_cast<const char*>(p), 4);
  inks::WriteFileText(scratch.Path("in.pam"), pam);
  ASSERT_EQ(inks::Shell("pamtopng '" + scratch.Path("in.pam") + "' > '" + scratch.Path("in.png") + "'"), 0);
  const unsigned char bg[3] = {10, 20, 250};
  const std::vector<Line> kept = ReadAll(scratch.Path("in.png"), true, bg);
  ASSERT_EQ(kept.size(), 1u);
  std::vector<unsigned> wantAlpha, wantRgb;
  for (const auto& p : px) {
    wantAlpha.push_back(p[3]);
    wantRgb.push_back(Over(p[0], p[3], bg[0]) << 16 | Over(p[1], p[3], bg[1]) << 8 | Over(p[2], p[3], bg[2]));
  }
  EXPECT_EQ(kept[0].alpha, wantAlpha);
  EXPECT_EQ(kept[0].rgb, wantRgb);
  // Without alpha the reader composes the same colours itself.
  EXPECT_EQ(ReadAll(scratch.Path("in.png"), false, bg)[0].rgb, wantRgb);
}

// A PNM has no alpha: every pixel is opaque.
TEST(SourceTest, PnmLinesAreOpaque) {
  Scratch scratch;
  inks::WriteFileText(scratch.Path("in.ppm"), std::string("P6\n2 2\n255\n") + "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
  const unsigned char bg[3] = {255, 255, 255};
  const std::vector<Line> lines = ReadAll(scratch.Path("in.ppm"), true, bg);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].alpha, (std::vector<unsigned>{255, 255}));
  EXPECT_EQ(lines[1].alpha, (std::vector<unsigned>{255, 255}));
  EXPECT_EQ(lines[1].rgb, (std::vector<unsigned>{0x070809, 0x0a0b0c}));
}

}  // namespace

namespace {

// Lines read in bands as interleaved RGB hold what ReadSourceLine gives
// line by line, for a raw PPM (read straight into the band) and for the
// formats converted on the way (plain PPM, grey, PNG), on both passes.
TEST(SourceTest, BandsOfRgbLinesMatchTheLinesOneByOne) {
  Scratch scratch;
  const int width = 37, height = 23;
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  uint32_t state = 3;
  for (int i = 0; i < 3 * width * height; i++) {
    state = state * 1664525u + 1013904223u;
    ppm += static_cast<char>(state >> 24);
  }
  inks::WriteFileText(scratch.Path("in.ppm"), ppm);
  const std::string in = "'" + scratch.Path("in.ppm") + "'";
  ASSERT_EQ(inks::Shell("pnmtoplainpnm " + in + " > '" + scratch.Path("plain.ppm") + "'"), 0);
  ASSERT_EQ(inks::Shell("ppmtopgm " + in + " > '" + scratch.Path("grey.pgm") + "'"), 0);
  ASSERT_EQ(inks::Shell("pnmtopng " + in + " > '" + scratch.Path("in.png") + "'"), 0);
  const unsigned char bg[3] = {255, 255, 255};
  for (const char* name : {"in.ppm", "plain.ppm", "grey.pgm", "in.png"}) {
    SCOPED_TRACE(name);
    const std::vector<Line> lines = ReadAll(scratch.Path(name), false, bg);
    ASSERT_EQ(lines.size(), static_cast<size_t>(height));
    vq::ImageSource source;
    vq::OpenSource(scratch.Path(name), bg, source);
    EXPECT_EQ(vq::HoldsRawRgb(source), std::string(name) == "in.ppm");
    for (int pass = 0; pass < 2; pass++) {
      if (pass == 1) vq::RewindSource(source);
      std::vector<unsigned char> band(3 * static_cast<size_t>(width) * 5);
      for (int y = 0; y < height; y += 5) {
        const int n = std::min(5, height - y);
        vq::ReadSourceRgbLines(source, n, band.data());
        for (int k = 0; k < n; k++)
          for (int x = 0; x < width; x++) {
            const unsigned char* p = &band[3 * (static_cast<size_t>(k) * width + static_cast<size_t>(x))];
            EXPECT_EQ(unsigned{p[0]} << 16 | unsigned{p[1]} << 8 | p[2],
                      lines[static_cast<size_t>(y + k)].rgb[static_cast<size_t>(x)])
                << "line " << y + k << ", column " << x;
          }
      }
      EXPECT_EQ(source.line, height);
    }
    vq::CloseSource(source);
  }
}

}  // namespace

namespace {

// Lines kept in the first pass are what the next passes read, band by band
// or line by line, without decoding again; a first pass that kept only some
// lines leaves the next passes to decode the file, with the same lines.
TEST(SourceTest, KeptLinesAreReadInTheNextPasses) {
  Scratch scratch;
  const int width = 19, height = 11;
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  uint32_t state = 9;
  for (int i = 0; i < 3 * width * height; i++) {
    state = state * 1664525u + 1013904223u;
    ppm += static_cast<char>(state >> 24);
  }
  inks::WriteFileText(scratch.Path("in.ppm"), ppm);
  ASSERT_EQ(inks::Shell("pnmtopng '" + scratch.Path("in.ppm") + "' > '" + scratch.Path("in.png") + "'"), 0);
  const std::string raster = ppm.substr(ppm.size() - 3 * static_cast<size_t>(width) * height);
  const unsigned char bg[3] = {255, 255, 255};
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "every line kept" : "some lines kept");
    vq::ImageSource source;
    vq::OpenSource(scratch.Path("in.png"), bg, source);
    vq::KeepDecodedLines(source);
    ASSERT_TRUE(vq::KeepsLines(source));
    std::string band(3 * static_cast<size_t>(width) * height, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(band.data());
    vq::ReadSourceRgbLines(source, height, bytes);
    ASSERT_EQ(band, raster);
    vq::KeepLines(source, bytes, whole ? height : height - 1);
    vq::RewindSource(source);
    EXPECT_EQ(source.replaying, whole);
    EXPECT_EQ(vq::HoldsRawRgb(source), whole);
    EXPECT_FALSE(vq::KeepsLines(source));
    std::fill(band.begin(), band.end(), '\0');
    vq::ReadSourceRgbLines(source, 4, bytes);
    vq::ReadSourceRgbLines(source, height - 4, bytes + 3 * static_cast<size_t>(width) * 4);
    EXPECT_EQ(band, raster);
    // A third pass, line by line.
    vq::RewindSource(source);
    for (int y = 0; y < height; y++) {
      vq::ReadSourceLine(source);
      for (int x = 0; x < width; x++)
        for (int c = 0; c < 3; c++)
          EXPECT_EQ(vq::CurrentLine(source.row, c)[x],
                    static_cast<unsigned char>(raster[3 * (static_cast<size_t>(y) * width + x) + c]))
              << "line " << y << ", column " << x;
    }
    vq::CloseSource(source);
  }
}

}  // namespace
