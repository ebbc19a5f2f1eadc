// The PNG module against netpbm: files written here are decoded by
// pngtopnm, files made by pnmtopng are decoded here, and alpha is composed
// as computed by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <vq/png.h>

#include "fixtures.h"

namespace {

namespace fs = std::filesystem;

fs::path Scratch(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("vq-png-test-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct ScratchRoot {
  ~ScratchRoot() {
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("vq-png-test-" + std::to_string(getpid())), ignored);
  }
} root;

int Shell(const fs::path& dir, const std::string& line) {
  return std::system(("cd '" + dir.string() + "' && " + line).c_str());
}

struct Rows {
  int width = 0, height = 0;
  std::vector<unsigned char> r, g, b;
};

Rows ReadAll(const fs::path& file, const unsigned char background[3], int extraRows = 0) {
  Rows out;
  FILE* f = fopen(file.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return out;
  vq::PngReader reader;
  vq::OpenPngReader(f, file.string(), background, reader);
  out.width = reader.width;
  out.height = reader.height;
  const size_t w = static_cast<size_t>(reader.width);
  for (int y = 0; y < reader.height + extraRows; y++) {
    out.r.resize(out.r.size() + w);
    out.g.resize(out.g.size() + w);
    out.b.resize(out.b.size() + w);
    vq::ReadPngRow(reader, out.r.data() + out.r.size() - w, out.g.data() + out.g.size() - w,
                   out.b.data() + out.b.size() - w);
  }
  vq::ClosePngReader(reader);
  fclose(f);
  return out;
}

TEST(PngTest, PaletteFileDecodesToItsColoursInNetpbm) {
  auto dir = Scratch("write");
  const std::vector<uint32_t> palette = {0x000000, 0x10FF20, 0x808080, 0xFFFFFF};
  const int width = 5, height = 3;
  const unsigned char indices[height][width] = {{0, 1, 2, 3, 0}, {3, 3, 2, 1, 0}, {1, 1, 1, 1, 2}};
  FILE* f = fopen((dir / "out.png").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  vq::PngWriter writer;
  vq::OpenPalettePngWriter(f, "out.png", width, height, palette, writer);
  for (int y = 0; y < height; y++) vq::WritePngRow(writer, indices[y]);
  vq::ClosePngWriter(writer);
  ASSERT_EQ(fclose(f), 0);
  ASSERT_EQ(Shell(dir, "pngtopnm out.png > out.ppm"), 0);
  std::string want = "P6\n5 3\n255\n";
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const uint32_t c = palette[indices[y][x]];
      want += {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
    }
  EXPECT_EQ(fixtures::ReadFile(dir / "out.ppm"), want);
  const std::string png = fixtures::ReadFile(dir / "out.png");
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(static_cast<int>(png[24]), 2);  // bit depth: 4 entries fit in 2 bits
  EXPECT_EQ(static_cast<int>(png[25]), 3);  // palette colour type
}

TEST(PngTest, AlphaIsComposedOverTheBackgroundRounded) {
  auto dir = Scratch("alpha");
  // Two pixels, (200, 100, 0) at alpha 128 and (0, 255, 50) at alpha 1,
  // made by pnmtopng as RGBA. Over (0, 0, 255), by hand:
  // 200 * 128 / 255 = 100.39 -> 100, 100 * 128 / 255 = 50.20 -> 50,
  // 255 * 127 / 255 = 127; (0, 255 / 255, (50 + 255 * 254) / 255 = 254.2).
  fixtures::WriteFile(dir / "c.ppm", "P3\n2 1\n255\n200 100 0 0 255 50\n");
  fixtures::WriteFile(dir / "a.pgm", "P2\n2 1\n255\n128 1\n");
  ASSERT_EQ(Shell(dir, "pnmtopng -alpha=a.pgm c.ppm > in.png"), 0);
  const unsigned char blue[3] = {0, 0, 255};
  Rows rows = ReadAll(dir / "in.png", blue, 2);
  ASSERT_EQ(rows.width, 2);
  ASSERT_EQ(rows.height, 1);
  EXPECT_EQ(rows.r, (std::vector<unsigned char>{100, 0, 100, 0, 100, 0}));
  EXPECT_EQ(rows.g, (std::vector<unsigned char>{50, 1, 50, 1, 50, 1}));
  EXPECT_EQ(rows.b, (std::vector<unsigned char>{127, 254, 127, 254, 127, 254}));
}

TEST(PngTest, SixteenBitGreyScalesRounded) {
  auto dir = Scratch("grey16");
  // v * 255 / 65535 rounded: 128 -> 0.498 -> 0, 129 -> 0.502 -> 1,
  // 32896 -> 128.0 -> 128, 65407 -> 254.502 -> 255, 65535 -> 255.
  fixtures::WriteFile(dir / "g.pgm", "P2\n5 1\n65535\n128 129 32896 65407 65535\n");
  ASSERT_EQ(Shell(dir, "pnmtopng g.pgm > in.png"), 0);
  const unsigned char white[3] = {255, 255, 255};
  Rows rows = ReadAll(dir / "in.png", white);
  const std::vector<unsigned char> want = {0, 1, 128, 255, 255};
  EXPECT_EQ(rows.r, want);
  EXPECT_EQ(rows.g, want);
  EXPECT_EQ(rows.b, want);
}

TEST(PngTest, BrokenFileEndsTheProgramNamingIt) {
  auto dir = Scratch("broken");
  fixtures::WriteFile(dir / "c.ppm", "P3\n2 1\n255\n200 100 0 0 255 50\n");
  ASSERT_EQ(Shell(dir, "pnmtopng c.ppm > in.png"), 0);
  const std::string png = fixtures::ReadFile(dir / "in.png");
  fixtures::WriteFile(dir / "cut.png", png.substr(0, 40));
  const unsigned char white[3] = {255, 255, 255};
  EXPECT_EXIT(ReadAll(dir / "cut.png", white), ::testing::ExitedWithCode(255),
              "ERROR: PNG file .*cut.png: ");
  unsigned char sig[8] = {};
  std::copy(png.begin(), png.begin() + 8, sig);
  EXPECT_EQ(vq::IsPngSignature(sig, 8), 1);
  sig[1] = 'Q';
  EXPECT_EQ(vq::IsPngSignature(sig, 8), 0);
}

}  // namespace
