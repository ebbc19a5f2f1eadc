// Packed PBM lines set in runs, against lines packed bit by bit.
#include <vq/pgm.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// Runs of every length at every bit offset, over several lines and rounds:
// after each round the band holds exactly the pixels set, packed first
// pixel in the high bit; after a clear it is white again.
TEST(PbmLineTest, RunsPackAsPixelByPixel) {
  std::mt19937 random(5);
  for (int width : {1, 7, 8, 9, 63, 64, 65, 130}) {
    const int lines = 3;
    vq::PbmBand band;
    vq::InitPbmBand(band, width, lines);
    ASSERT_EQ(band.linebytes, static_cast<size_t>((width + 7) / 8));
    for (int round = 0; round < 30; round++) {
      std::vector<std::vector<int>> pixels(lines, std::vector<int>(static_cast<size_t>(width), 0));
      for (int k = 0; k < 6; k++) {
        int line = static_cast<int>(random() % lines);
        int x0 = static_cast<int>(random() % static_cast<unsigned>(width));
        int x1 = x0 + 1 + static_cast<int>(random() % static_cast<unsigned>(width - x0));
        vq::SetPbmRun(band, line, x0, x1);
        for (int x = x0; x < x1; x++) pixels[static_cast<size_t>(line)][static_cast<size_t>(x)] = 1;
      }
      std::string expected;
      for (const auto& row : pixels) {
        std::string packed(band.linebytes, '\0');
        for (int x = 0; x < width; x++)
          if (row[static_cast<size_t>(x)])
            packed[static_cast<size_t>(x / 8)] =
                static_cast<char>(packed[static_cast<size_t>(x / 8)] | (0x80 >> (x % 8)));
        expected += packed;
      }
      const std::string got(reinterpret_cast<const char*>(band.bits.get()), vq::PbmBandBytes(band, lines));
      ASSERT_EQ(got, expected) << "width " << width << " round " << round;
      // What WritePbmBand puts in a stream is the same bytes, line after line.
      fixtures::Stream out;
      vq::WritePbmBand(out.f, band, 2);
      EXPECT_EQ(fixtures::Contents(out.f), expected.substr(0, 2 * band.linebytes));
      vq::ClearPbmBand(band);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(band.bits.get()), vq::PbmBandBytes(band, lines)),
                std::string(vq::PbmBandBytes(band, lines), '\0'));
    }
  }
}

}  // namespace
