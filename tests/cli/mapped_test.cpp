// An input large enough to be mapped rather than read gives the planes,
// the quantized copy and the messages of a read one, on any thread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run.h"

namespace {

// 1601 x 1013 pixels: a raster of 4.9 MB, in runs of a few to a few hundred
// pixels of `colours` colours, from a fixed linear congruential sequence.
constexpr int kWidth = 1601, kHeight = 1013;

std::vector<uint32_t> Pixels(int colours) {
  std::vector<uint32_t> pixels;
  uint32_t state = 99;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  uint32_t colour = 0;
  int left = 0;
  for (int i = 0; i < kWidth * kHeight; i++) {
    if (left-- <= 0) {
      colour = (next() >> 8) % static_cast<uint32_t>(colours) * 0x2050Bu & 0xFFFFFFu;
      left = static_cast<int>(next() >> 24) + 1;
    }
    pixels.push_back(colour);
  }
  return pixels;
}

// The plane of colour, packed by hand (1 = the colour).
std::string Plane(const std::vector<uint32_t>& pixels, uint32_t colour) {
  std::string s = "P4\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n";
  const size_t bytes = (kWidth + 7) / 8;
  for (int y = 0; y < kHeight; y++) {
    std::string line(bytes, '\0');
    for (int x = 0; x < kWidth; x++)
      if (pixels[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)] == colour)
        line[static_cast<size_t>(x / 8)] = static_cast<char>(line[static_cast<size_t>(x / 8)] | (0x80 >> (x % 8)));
    s += line;
  }
  return s;
}

TEST(MappedInputTest, PlanesCopyAndMessagesOnEveryThreadCount) {
  struct Case {
    int colours;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{5, {"in.ppm", "out", "-X", "-Q3"}}, Case{200, {"in.ppm", "out", "-Q0"}}}) {
    SCOPED_TRACE(c.colours);
    const std::vector<uint32_t> pixels = Pixels(c.colours);
    const std::string image = cli::Ppm(kWidth, kHeight, pixels);
    const std::set<uint32_t> colours(pixels.begin(), pixels.end());
    std::string out1;
    for (int threads : {1, 3, 16}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      auto dir = cli::ScratchDir("mapped-" + std::to_string(c.colours) + "-t" + std::to_string(threads));
      fixtures::WriteFile(dir / "in.ppm", image);
      setenv("VORMAK_THREADS", std::to_string(threads).c_str(), 1);
      const cli::Result r = cli::Run(dir, c.args);
      unsetenv("VORMAK_THREADS");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      size_t k = 1;
      for (uint32_t colour : colours) {
        EXPECT_EQ(fixtures::ReadFile(dir / ("out-" + std::to_string(k) + ".pbm")), Plane(pixels, colour))
            << "plane " << k;
        k++;
      }
      const bool copy = c.args.size() > 3;
      EXPECT_EQ(cli::ListFiles(dir).size(), 1 + colours.size() + (copy ? 1 : 0));
      if (copy) {
        EXPECT_EQ(fixtures::ReadFile(dir / "out-Q.ppm"), image);
      }
      // The progress lines and the colour list; only the elapsed time may differ.
      std::string out = r.out;
      for (size_t at = 0; (at = out.find("Time: ", at)) != std::string::npos; at += 6)
        out.replace(at + 6, out.find('\n', at) - at - 6, "T");
      if (threads == 1) out1 = out;
      EXPECT_EQ(out, out1);
    }
  }
}

}  // namespace
