// Which images the quantizer's passes take in bands: by pixel count, and
// below it by the runs of equal pixels, counted here by hand for each image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <vq/render.h>
#include <vq/source.h>

#include "inks_fixtures.h"

namespace {

using inks::Scratch;

// A raw PPM whose lines hold runs of `run` equal pixels (colours from a
// counter, so neighbouring runs differ).
std::string RunsPpm(int width, int height, int run) {
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  uint32_t colour = 0;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      if (x % run == 0) colour = (colour + 40503u) & 0xFFFFFFu;
      ppm += static_cast<char>(colour >> 16);
      ppm += static_cast<char>(colour >> 8 & 255);
      ppm += static_cast<char>(colour & 255);
    }
  return ppm;
}

TEST(RenderTest, BandsForManyPixelsOrManyRuns) {
  Scratch scratch;
  struct Case {
    const char* name;
    int width, height, run;
    bool png, alpha, banded;
  };
  // 2^19 pixels with a run per pixel: 2^19 runs; runs of 4: 2^17.
  const Case cases[] = {
      {"2^19 pixels, all runs of one", 1024, 512, 1, false, false, true},
      {"2^19 pixels, runs of two", 1024, 512, 2, false, false, false},
      {"one line short of 2^19 pixels", 1024, 511, 1, false, false, false},
      {"2^21 pixels, runs of 64", 2048, 1024, 64, false, false, true},
      {"as a PNG: no lines are sampled", 1024, 512, 1, true, false, false},
      {"alpha kept", 1024, 512, 1, false, true, false},
  };
  const unsigned char bg[3] = {255, 255, 255};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ppm = RunsPpm(c.width, c.height, c.run);
    inks::WriteFileText(scratch.Path("in.ppm"), ppm);
    std::string path = scratch.Path("in.ppm");
    if (c.png) {
      ASSERT_EQ(inks::Shell("pnmtopng '" + path + "' > '" + scratch.Path("in.png") + "'"), 0);
      path = scratch.Path("in.png");
    }
    vq::ImageSource source;
    source.keepAlpha = c.alpha;
    vq::OpenSource(path, bg, source);
    EXPECT_EQ(vq::PassesInBands(source), c.banded);
    // The sampled lines leave the file where the raster starts.
    vq::ReadSourceLine(source);
    const size_t raster = 3 * static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
    const size_t start = ppm.size() - raster;
    for (int x = 0; x < c.width; x += 97) {
      const size_t at = start + 3 * static_cast<size_t>(x);
      EXPECT_EQ(vq::CurrentLine(source.row, 0)[x], static_cast<unsigned char>(ppm[at])) << x;
      EXPECT_EQ(vq::CurrentLine(source.row, 2)[x], static_cast<unsigned char>(ppm[at + 2])) << x;
    }
    // Later passes keep the first answer.
    vq::RewindSource(source);
    EXPECT_EQ(vq::PassesInBands(source), c.banded);
    vq::CloseSource(source);
  }
}

}  // namespace
