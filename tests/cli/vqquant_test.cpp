// End-to-end runs of the colour quantizer, alone and in front of vormak.
// PNG fixtures are made with netpbm and ImageMagick, and the expected pixels
// come from netpbm's own decoding or from hand calculation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <vq/cb.h>

#include "fixtures.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using Pixels = std::vector<uint32_t>;  // 0xRRGGBB, row by row

struct Picture {
  int width = 0;
  int height = 0;
  Pixels pixels;
};

using cli::Ppm;

// A raw PPM of maximum 255 as netpbm and vqquant write it.
Picture ParsePpm(const std::string& bytes) {
  Picture p;
  char magic[3] = {};
  int max = 0, used = 0;
  if (sscanf(bytes.c_str(), "%2s %d %d %d%n", magic, &p.width, &p.height, &max, &used) != 4 ||
      std::string(magic) != "P6" || max != 255) {
    ADD_FAILURE() << "not a P6 of maximum 255: " << bytes.substr(0, 20);
    return {};
  }
  const size_t start = static_cast<size_t>(used) + 1;
  const size_t n = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  if (bytes.size() != start + 3 * n) {
    ADD_FAILURE() << "raster of " << bytes.size() - start << " bytes for " << n << " pixels";
    return {};
  }
  for (size_t i = 0; i < n; i++) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + start + 3 * i);
    p.pixels.push_back(uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2]);
  }
  return p;
}

using cli::ParsePbm;

std::string Quant() { return cli::QuantizerCommand(); }
std::string Vormak() { return cli::ShellQuoted(cli::Program()); }

// Runs a shell command line in dir.
cli::Result Shell(const fs::path& dir, const std::string& line) { return cli::RunShell(dir, line); }

// vqquant with the arguments (each quoted).
cli::Result Vq(const fs::path& dir, const std::vector<std::string>& args) {
  std::string line = Quant();
  for (const auto& a : args) line += " " + cli::ShellQuoted(a);
  return Shell(dir, line);
}

uint32_t Blend(const std::vector<uint32_t>& samples) {
  uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    unsigned sum = 0;
    for (uint32_t s : samples) sum += s >> shift & 255;
    const unsigned n = static_cast<unsigned>(samples.size());
    out |= ((2 * sum + n) / (2 * n)) << shift;
  }
  return out;
}

int64_t Distance(uint32_t a, uint32_t b) {
  int64_t d = 0;
  for (int shift : {16, 8, 0}) {
    const int64_t e = int64_t(a >> shift & 255) - int64_t(b >> shift & 255);
    d += e * e;
  }
  return d;
}

// The nearest entry of an ascending palette, the first of equals.
uint32_t Nearest(const Pixels& palette, uint32_t c) {
  uint32_t best = palette.front();
  for (uint32_t p : palette)
    if (Distance(p, c) < Distance(best, c)) best = p;
  return best;
}

Pixels Distinct(const Pixels& pixels) {
  std::set<uint32_t> s(pixels.begin(), pixels.end());
  return Pixels(s.begin(), s.end());
}

// A smooth image of many colours.
Picture Gradient(int width, int height, int seed) {
  Picture p{width, height, {}};
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const unsigned r = static_cast<unsigned>(x * 255 / (width - 1));
      const unsigned g = static_cast<unsigned>((y * 255 / (height - 1) + seed * 40) % 256);
      const unsigned b = static_cast<unsigned>(((x + y) * 4 + seed * 90) % 256);
      p.pixels.push_back(r << 16 | g << 8 | b);
    }
  return p;
}

// Pseudo-random colours, clustered around a few centres.
Picture Noise(int width, int height) {
  return Picture{width, height, cli::ClusteredNoise(width, height, 12345, 30)};
}

TEST(VqquantTest, AntiAliasedFlatColoursGiveOnePlaneEach) {
  const uint32_t flat[] = {0xE02020, 0x20C040, 0x2040E0, 0xF0E030,
                           0xFFFFFF, 0x101010, 0x30D0D0, 0xC030C0};
  const int width = 64, height = 40;
  for (int k = 2; k <= 8; k++) {
    SCOPED_TRACE("K = " + std::to_string(k));
    // Slanted stripes, each pixel the mean of 4 x 4 samples: the edges
    // hold blends, the inside of each stripe its flat colour.
    Picture in{width, height, {}};
    std::vector<int> region;  // flat colour of the pixel, -1 on an edge
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        std::vector<uint32_t> samples;
        std::set<int> seen;
        for (int i = 0; i < 16; i++) {
          const double sx = x + (i % 4 + 0.5) / 4, sy = y + (i / 4 + 0.5) / 4;
          const int r = std::min(k - 1, static_cast<int>((sx + 0.45 * sy) / (width + 0.45 * height) * k));
          samples.push_back(flat[r]);
          seen.insert(r);
        }
        in.pixels.push_back(Blend(samples));
        region.push_back(seen.size() == 1 ? *seen.begin() : -1);
      }
    ASSERT_GT(Distinct(in.pixels).size(), 2u * k);
    auto dir = cli::ScratchDir("flat" + std::to_string(k));
    cli::WriteFile(dir / "logo.ppm", Ppm(width, height, in.pixels));
    auto r = Shell(dir, Quant() + " " + std::to_string(k) + " logo.ppm logo" + std::to_string(k) +
                            ".ppm && " + Vormak() + " logo" + std::to_string(k) + ".ppm logo -Q0");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir / ("logo-" + std::to_string(k) + ".pbm")));
    ASSERT_FALSE(fs::exists(dir / ("logo-" + std::to_string(k + 1) + ".pbm")));
    std::vector<std::vector<int>> planes;
    for (int i = 1; i <= k; i++)
      planes.push_back(ParsePbm(cli::ReadFile(dir / ("logo-" + std::to_string(i) + ".pbm")), width, height));
    // Every pixel of flat colour c lies in one plane, plane[c], and the
    // planes of different flat colours differ.
    std::vector<int> planeOf(static_cast<size_t>(k), -1);
    for (size_t i = 0; i < region.size(); i++) {
      if (region[i] < 0) continue;
      int holder = -1, count = 0;
      for (int p = 0; p < k; p++)
        if (planes[static_cast<size_t>(p)][i]) holder = p, count++;
      ASSERT_EQ(count, 1) << "pixel " << i;
      int& expected = planeOf[static_cast<size_t>(region[i])];
      if (expected < 0) expected = holder;
      ASSERT_EQ(holder, expected) << "pixel " << i << " of flat colour " << region[i];
    }
    std::set<int> used(planeOf.begin(), planeOf.end());
    EXPECT_EQ(used.size(), static_cast<size_t>(k));
    EXPECT_EQ(used.count(-1), 0u);
  }
}

TEST(VqquantTest, MapTakesCodebookOrPaletteImageAndCodebookReadsBack) {
  auto dir = cli::ScratchDir("map");
  const Picture a = Gradient(32, 24, 0), b = Gradient(20, 30, 1);
  cli::WriteFile(dir / "a.ppm", Ppm(a.width, a.height, a.pixels));
  cli::WriteFile(dir / "b.ppm", Ppm(b.width, b.height, b.pixels));
  auto r = Vq(dir, {"--codebook", "a.cb", "--palette", "pal.ppm", "6", "a.ppm", "qa.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Picture qa = ParsePpm(cli::ReadFile(dir / "qa.ppm"));
  const Picture pal = ParsePpm(cli::ReadFile(dir / "pal.ppm"));
  ASSERT_EQ(pal.height, 1);
  EXPECT_EQ(pal.width, 6);
  // The palette file: the output's colours, ascending.
  EXPECT_EQ(pal.pixels, Distinct(qa.pixels));
  EXPECT_TRUE(std::is_sorted(pal.pixels.begin(), pal.pixels.end()));
  // Every output pixel is the palette entry nearest to its input pixel.
  for (size_t i = 0; i < a.pixels.size(); i++)
    ASSERT_EQ(Distance(qa.pixels[i], a.pixels[i]), Distance(Nearest(pal.pixels, a.pixels[i]), a.pixels[i]))
        << "pixel " << i;

  // The codebook: the palette in order, with the pixel count of each colour.
  vq::Codebook cb;
  vq::ReadCodebook((dir / "a.cb").string(), cb);
  EXPECT_EQ(cb.VersionString, "VQ CODEBOOK 2.0");
  EXPECT_EQ(cb.GenerationMethod, "vqquant");
  EXPECT_EQ(cb.BlockSizeX * cb.BlockSizeY, 3);
  ASSERT_EQ(cb.BookSize, pal.width);
  std::map<uint32_t, int> count;
  for (uint32_t p : qa.pixels) count[p]++;
  for (int i = 0; i < cb.BookSize; i++) {
    const auto& v = cb.Book[static_cast<size_t>(i)].Vector;
    const uint32_t c = pal.pixels[static_cast<size_t>(i)];
    EXPECT_EQ(v, (std::vector<int>{int(c >> 16), int(c >> 8 & 255), int(c & 255)})) << i;
    EXPECT_EQ(cb.Book[static_cast<size_t>(i)].Freq, count[c]) << i;
  }
  EXPECT_EQ(cb.TotalFreq, a.width * a.height);

  // Another image mapped onto that palette, through either file.
  Pixels expected;
  for (uint32_t p : b.pixels) expected.push_back(Nearest(pal.pixels, p));
  for (const char* map : {"a.cb", "pal.ppm"}) {
    SCOPED_TRACE(map);
    auto m = Vq(dir, {"-f", "--map", map, "6", "b.ppm", "mb.ppm"});
    ASSERT_EQ(m.status, 0) << m.err;
    const Picture mb = ParsePpm(cli::ReadFile(dir / "mb.ppm"));
    EXPECT_EQ(mb.width, b.width);
    EXPECT_EQ(mb.height, b.height);
    EXPECT_EQ(mb.pixels, expected);
  }
}

struct PngCase {
  const char* name;
  const char* make;  // shell line writing in.png from the fixtures
  int depth;         // IHDR bit depth and colour type the fixture must have
  int type;
};

// Small fixtures of few colours, so that the output keeps every pixel.
void WriteSources(const fs::path& dir) {
  cli::WriteFile(dir / "b.pbm", "P1\n5 3\n1 0 1 0 1\n0 0 1 1 0\n1 1 1 0 0\n");
  cli::WriteFile(dir / "g2.pgm", "P2\n5 3\n3\n0 1 2 3 0\n3 2 1 0 1\n2 2 3 3 0\n");
  cli::WriteFile(dir / "g4.pgm", "P2\n5 3\n15\n0 1 2 3 15\n13 12 11 10 9\n2 5 7 8 4\n");
  cli::WriteFile(dir / "g8.pgm", "P2\n5 3\n255\n0 17 200 33 255\n130 12 11 10 9\n2 5 7 8 4\n");
  cli::WriteFile(dir / "g16.pgm", "P2\n5 3\n65535\n0 17 40000 33 65535\n130 12 11 10 9000\n2 5 7 8 4\n");
  cli::WriteFile(dir / "c8.ppm",
                 "P3\n5 3\n255\n255 0 0 0 255 0 0 0 255 10 20 30 200 100 50\n"
                 "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
                 "90 90 90 0 0 0 255 255 255 128 64 32 250 1 7\n");
  cli::WriteFile(dir / "c16.ppm",
                 "P3\n5 3\n65535\n65535 0 0 0 65535 0 0 0 65535 10 20 30 200 100 50\n"
                 "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
                 "9000 9000 9000 0 0 0 65535 65535 65535 32768 16384 127 65534 1 7\n");
  cli::WriteFile(dir / "a.pgm", "P2\n5 3\n255\n0 128 255 1 254\n77 1 254 100 200\n255 255 0 0 60\n");
  cli::WriteFile(dir / "a16.pgm",
                 "P2\n5 3\n65535\n0 32768 65535 1 65000\n7777 100 65534 10000 20000\n"
                 "65535 65535 0 0 6000\n");
}

const PngCase kPngCases[] = {
    {"grey1", "pnmtopng b.pbm", 1, 0},
    {"grey2", "pnmtopng g2.pgm", 2, 0},
    {"grey4", "pnmtopng g4.pgm", 4, 0},
    {"grey8", "convert g8.pgm -define png:color-type=0 -define png:bit-depth=8 png:-", 8, 0},
    {"grey16", "pnmtopng g16.pgm", 16, 0},
    {"palette", "pnmtopng c8.ppm", 4, 3},
    {"palette-trns", "pnmtopng -alpha=a.pgm c8.ppm", 4, 3},
    {"rgb8", "convert c8.ppm PNG24:-", 8, 2},
    {"rgb16", "pnmtopng c16.ppm", 16, 2},
    {"rgb16-interlaced", "pnmtopng -interlace c16.ppm", 16, 2},
    {"grey-alpha8",
     "convert g8.pgm a.pgm -alpha off -compose CopyOpacity -composite "
     "-define png:color-type=4 -define png:bit-depth=8 png:-",
     8, 4},
    {"grey-alpha16", "pnmtopng -alpha=a16.pgm g16.pgm", 16, 4},
    {"rgba8", "convert c8.ppm a.pgm -alpha off -compose CopyOpacity -composite PNG32:-", 8, 6},
    {"rgba16", "pnmtopng -alpha=a16.pgm c16.ppm", 16, 6},
    {"rgba16-interlaced", "pnmtopng -interlace -alpha=a16.pgm c16.ppm", 16, 6},
};

TEST(VqquantTest, PngOfEveryColourTypeDecodesAsNetpbmDoes) {
  for (const PngCase& c : kPngCases) {
    SCOPED_TRACE(c.name);
    auto dir = cli::ScratchDir(std::string("png-") + c.name);
    WriteSources(dir);
    ASSERT_EQ(Shell(dir, std::string(c.make) + " > in.png").status, 0);
    const std::string png = cli::ReadFile(dir / "in.png");
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(static_cast<unsigned char>(png[24]), c.depth);
    EXPECT_EQ(static_cast<unsigned char>(png[25]), c.type);
    for (const char* background : {"", "10,200,30"}) {
      SCOPED_TRACE(background);
      const std::string mix = *background ? "rgb:0a/c8/1e" : "rgb:ff/ff/ff";
      ASSERT_EQ(Shell(dir, "pngtopnm -mix -background=" + mix +
                               " in.png | pnmdepth 255 | ppmtoppm > want.ppm")
                    .status,
                0);
      std::vector<std::string> args;
      if (*background) args = {"--background", background};
      args.insert(args.end(), {"-f", "256", "in.png", "got.ppm"});
      auto r = Vq(dir, args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(cli::ReadFile(dir / "got.ppm"), cli::ReadFile(dir / "want.ppm"));
    }
  }
}

TEST(VqquantTest, RgbTransparentColourTakesTheBackground) {
  // pngtopnm ignores tRNS of RGB files; by the PNG rules the one listed
  // colour is fully transparent, every other pixel opaque.
  auto dir = cli::ScratchDir("rgb-trns");
  WriteSources(dir);
  ASSERT_EQ(Shell(dir, "convert c8.ppm -define png:color-type=2 -define png:bit-depth=8 "
                       "-transparent 'rgb(10,20,30)' in.png")
                .status,
            0);
  ASSERT_NE(cli::ReadFile(dir / "in.png").find("tRNS"), std::string::npos);
  auto r = Vq(dir, {"-b", "1,2,250", "256", "in.png", "got.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Pixels want = {0xFF0000, 0x00FF00, 0x0000FF, 0x0102FA, 0xC86432,
                       0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F,
                       0x5A5A5A, 0x000000, 0xFFFFFF, 0x804020, 0xFA0107};
  EXPECT_EQ(cli::ReadFile(dir / "got.ppm"), Ppm(5, 3, want));
}

TEST(VqquantTest, PngOutputIsAPaletteOfTheLeastDepthWithTheSamePixels) {
  auto dir = cli::ScratchDir("png-out");
  const Picture n = Noise(40, 30);
  cli::WriteFile(dir / "in.ppm", Ppm(n.width, n.height, n.pixels));
  ASSERT_EQ(Vq(dir, {"5", "in.ppm", "out.ppm"}).status, 0);
  auto r = Vq(dir, {"5", "in.ppm", "out.PNG"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = cli::ReadFile(dir / "out.PNG");
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(static_cast<int>(png[24]), 4);  // 5 entries: 4 bits an index
  EXPECT_EQ(static_cast<int>(png[25]), 3);
  ASSERT_EQ(Shell(dir, "pngtopnm out.PNG > back.ppm").status, 0);
  EXPECT_EQ(cli::ReadFile(dir / "back.ppm"), cli::ReadFile(dir / "out.ppm"));
  EXPECT_EQ(Distinct(ParsePpm(cli::ReadFile(dir / "out.ppm")).pixels).size(), 5u);
}

// A literal's bytes without its closing zero (it may hold zeros itself).
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

struct PnmCase {
  const char* name;
  std::string bytes;
  int width;
  Pixels want;  // by hand
};

TEST(VqquantTest, PlainRawAndCommentedPnmInputs) {
  const PnmCase cases[] = {
      {"p1", "P1\n# a comment\n3 2 # size\n010\n1 1\n0\n", 3, {0xFFFFFF, 0, 0xFFFFFF, 0, 0, 0xFFFFFF}},
      {"p3", "P3 # plain\n2 1\n#max\n255\n1 2 3 # first\n250 251 252\n", 2, {0x010203, 0xFAFBFC}},
      // 17 v for a maximum of 15; v 255 / 1000 rounded: 500 -> 128, 1 -> 0, 999 -> 255.
      {"p3-max15", "P3\n2 1\n15\n0 1 2 13 14 15\n", 2, {0x001122, 0xDDEEFF}},
      {"p3-max1000", "P3\n1 1\n1000\n500 1 999\n", 1, {0x8000FF}},
      {"p6-max65535", Bytes("P6\n# sixteen bits\n1 1\n65535\n\x01\x01\xFF\xFF\x80\x00"), 1,
       {0x01FF80}},
      {"p5-max15", Bytes("P5\n2 1\n15\n\x03\x0F"), 2, {0x333333, 0xFFFFFF}},
      {"p5-max255", Bytes("P5\n2 1\n255\n\x07\xF0"), 2, {0x070707, 0xF0F0F0}},
      {"p2", "P2\n2 1\n255\n9 200\n", 2, {0x090909, 0xC8C8C8}},
      // 255 / 3 = 85 per level; 255 / 7: 3 -> 109.3 -> 109, 6 -> 218.6 -> 219.
      {"p2-max3", "P2\n# grey\n3 1\n3\n0 1 3\n", 3, {0x000000, 0x555555, 0xFFFFFF}},
      {"p2-max7", "P2\n2 1\n7\n3 6\n", 2, {0x6D6D6D, 0xDBDBDB}},
      {"p4", Bytes("P4\n3 1\n\xA0"), 3, {0, 0xFFFFFF, 0}},
  };
  for (const PnmCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = cli::ScratchDir(std::string("pnm-") + c.name);
    cli::WriteFile(dir / "in.pnm", c.bytes);
    auto r = Vq(dir, {"256", "in.pnm", "out.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli::ReadFile(dir / "out.ppm"),
              Ppm(c.width, static_cast<int>(c.want.size()) / c.width, c.want));
  }
}

TEST(VqquantTest, StandardStreamsGiveTheSameBytes) {
  auto dir = cli::ScratchDir("streams");
  const Picture n = Noise(37, 23);
  cli::WriteFile(dir / "in.ppm", Ppm(n.width, n.height, n.pixels));
  ASSERT_EQ(Shell(dir, "pnmtopng in.ppm > in.png").status, 0);
  ASSERT_EQ(Vq(dir, {"7", "in.png", "file.ppm"}).status, 0);
  const std::string want = cli::ReadFile(dir / "file.ppm");
  ASSERT_FALSE(want.empty());
  const char* lines[] = {
      "cat in.png | Q 7",               // a pipe: spooled
      "Q 7 < in.png",                   // a seekable standard input
      "Q 7 - - < in.png",               // named as -
      "cat in.png | Q 7 - pipe.ppm && cat pipe.ppm",
      "pngtopnm in.png | Q 7",          // PNM through a pipe
      "Q 7 in.png /dev/stdout | cat",   // a pipe by name is written, not replaced
      // The link itself is replaced, its target never written.
      "echo keep > real.ppm && ln -sf real.ppm link.ppm && Q -f 7 in.png link.ppm && ! test -L link.ppm && test \"$(cat real.ppm)\" = keep && cat link.ppm",
  };
  for (std::string line : lines) {
    SCOPED_TRACE(line);
    for (size_t at; (at = line.find('Q')) != std::string::npos;) line.replace(at, 1, Quant());
    auto r = Shell(dir, line);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string BigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  return BigEndian(static_cast<uint32_t>(data.size())) + type + data + BigEndian(Crc32(type + data));
}

// A well-formed PNG header of 10^6 x 10^6 interlaced RGB pixels with a few
// bytes of image data.
std::string HugeInterlacedPng() {
  const std::string ihdr = BigEndian(1000000) + BigEndian(1000000) + std::string("\x08\x02\x00\x00\x01", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", "xyz") +
         Chunk("IEND", "");
}

struct BadCase {
  const char* name;
  std::string bytes;              // written as in.ppm ("" with dir: a folder)
  std::vector<std::string> args;  // before the fixed tail
  std::string error;              // regex on standard error
};

TEST(VqquantTest, BadInputIsRefusedAndLeavesTheOutputAlone) {
  const std::string png = [] {
    auto dir = cli::ScratchDir("bad-png-source");
    cli::WriteFile(dir / "n.ppm", Ppm(40, 30, Noise(40, 30).pixels));
    Shell(dir, "pnmtopng n.ppm > n.png");
    return cli::ReadFile(dir / "n.png");
  }();
  ASSERT_GT(png.size(), 100u);
  std::string crc = png;
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  crc[idat + 6] = static_cast<char>(crc[idat + 6] ^ 0x55);  // image data, its CRC now wrong
  const std::string many = Ppm(20, 20, Gradient(20, 20, 0).pixels);  // 400 colours
  const BadCase cases[] = {
      {"missing", "", {"4", "nothere.ppm", "out.ppm"}, "nothere.ppm: cannot open"},
      {"empty", "-", {"4", "in.ppm", "out.ppm"}, "in.ppm: is empty"},
      {"text", "hello world\n", {"4", "in.ppm", "out.ppm"}, "in.ppm: not an image"},
      {"truncated-p6", "P6\n4 4\n255\n0123456789", {"4", "in.ppm", "out.ppm"}, "in.ppm: is truncated"},
      {"no-pixels", "P6\n0 4\n255\n", {"4", "in.ppm", "out.ppm"}, "in.ppm: has no pixels"},
      {"p3-above-max", "P3\n1 1\n15\n1 2 16\n", {"4", "in.ppm", "out.ppm"}, "in.ppm: raster"},
      {"p3-short", "P3\n2 1\n255\n1 2 3 4\n", {"4", "in.ppm", "out.ppm"},
       "in.ppm: is truncated: the file is shorter"},
      {"p3-ends-early", "P3\n2 1\n255\n1 2 3 4               \n", {"4", "in.ppm", "out.ppm"},
       "in.ppm is truncated: its raster ends early"},
      {"p1-bad", "P1\n2 1\n0 2\n", {"4", "in.ppm", "out.ppm"}, "in.ppm: raster"},
      {"png-cut", png.substr(0, png.size() / 2), {"4", "in.ppm", "out.ppm"}, "PNG file in.ppm: "},
      {"png-crc", crc, {"4", "in.ppm", "out.ppm"}, "PNG file in.ppm: "},
      {"png-huge", HugeInterlacedPng(), {"4", "in.ppm", "out.ppm"}, "PNG file in.ppm: image data too short"},
      {"p3-huge", "P3\n2147483647 1\n255\n1 2 3\n", {"4", "in.ppm", "out.ppm"}, "in.ppm: is truncated"},
      {"p6-wide-huge", "P6\n100000 100000\n65535\n12", {"4", "in.ppm", "out.ppm"}, "in.ppm: is truncated"},
      {"folder", "", {"4", ".", "out.ppm"}, "\\.: cannot read"},
      {"no-folder", Ppm(1, 1, {0}), {"4", "in.ppm", "nofolder/out.ppm"},
       "^ERROR: Couldn't open the file: nofolder/out\\.ppm\nNo such file or directory\n$"},
      {"folder-output", Ppm(1, 1, {0}), {"4", "in.ppm", "."},
       "^ERROR: Couldn't open the file: \\.\nIs a directory\n$"},
      {"map-too-many", many, {"--map", "in.ppm", "4", "in.ppm", "out.ppm"}, "in.ppm: a palette image"},
      {"map-over-colours", Ppm(3, 1, {1, 2, 3}), {"-m", "in.ppm", "2", "in.ppm", "out.ppm"},
       "in.ppm: its palette of 3 colours exceeds COLOURS"},
      {"map-missing", Ppm(1, 1, {0}), {"--map", "none.cb", "4", "in.ppm", "out.ppm"}, "none.cb"},
      {"bad-background", Ppm(1, 1, {0}), {"-b", "1,2", "4", "in.ppm", "out.ppm"}, "--background"},
      {"bad-option", Ppm(1, 1, {0}), {"--frobnicate", "4", "in.ppm", "out.ppm"}, "unknown option"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = cli::ScratchDir(std::string("bad-") + c.name);
    if (c.bytes != "") cli::WriteFile(dir / "in.ppm", c.bytes == "-" ? "" : c.bytes);
    cli::WriteFile(dir / "out.ppm", "keep");
    const auto before = cli::ListFiles(dir);
    // -f: the existing output would be refused before the fault shows.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-f");
    auto r = Vq(dir, args);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(cli::Contains(r.err, c.error)) << "stderr: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cli::ReadFile(dir / "out.ppm"), "keep");
    EXPECT_EQ(cli::ListFiles(dir), before);
  }
}

// The fault suite's tracer, built beside the programs: it stops a program at
// a chosen system call (see tests/faults/fault_tool.cpp).
std::string FaultTool() { return fs::absolute(fs::path(cli::Program()).parent_path() / "fault_tool").string(); }

TEST(VqquantTest, SignalDuringWritingLeavesNothingBehind) {
  auto dir = cli::ScratchDir("signal");
  const Picture n = Noise(120, 90);
  cli::WriteFile(dir / "in.ppm", Ppm(n.width, n.height, n.pixels));
  cli::WriteFile(dir / "out.ppm", "keep");
  const std::string program = fs::absolute(fs::path(cli::Program()).parent_path() / "vqquant").string();
  const std::string tool = FaultTool();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // The signal arrives as the first write into the image's temporary
    // returns: the temporary exists and holds part of the image.
    const std::string action = std::string("signal:") + sigabbrev_np(sig);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(120);
      execl(tool.c_str(), tool.c_str(), "at", "write", "1", ".vq-*", action.c_str(), "--", program.c_str(),
            "-f", "16", "in.ppm", "out.ppm", static_cast<char*>(nullptr));
      _exit(122);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(cli::ListFiles(dir), (std::vector<std::string>{"in.ppm", "out.ppm"}));
    EXPECT_EQ(cli::ReadFile(dir / "out.ppm"), "keep");
  }
}

// Starts vqquant in dir with the arguments, standard error to dir/.stderr,
// its files limited to fileLimit bytes when not 0; the child's pid.
// program, when given, runs instead of vqquant (a tracer in front of it).
pid_t StartQuant(const fs::path& dir, const std::vector<std::string>& args, rlim_t fileLimit = 0,
                 std::string program = "") {
  if (program.empty()) program = (fs::path(cli::Program()).parent_path() / "vqquant").string();
  const std::string err = (dir / ".stderr").string();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    const int in = open("/dev/null", O_RDONLY);
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || fd < 0 || dup2(in, 0) < 0 || dup2(fd, 2) < 0) _exit(121);
    if (fileLimit != 0) {
      const struct rlimit limit = {fileLimit, fileLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(122);
  }
  return pid;
}

// The exit status of pid, or -1000 - signal.
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

struct SelfCase {
  const char* name;
  const char* setup;           // shell line run first in the folder
  std::string input;           // written as a.ppm
  const char* colours;
  const char* target;          // INPUT and OUTPUT both
  std::string want;            // a.ppm afterwards; "" for the same as a run on a copy
  std::vector<std::string> files;
};

TEST(VqquantTest, InputMayBeItsOwnOutput) {
  const Picture n = Noise(40, 30);
  const SelfCase cases[] = {
      // Few colours come out unchanged, now as a raw PPM: a P3 input differs
      // from what must replace it.
      {"plain", "true", "P3\n3 1\n255\n1 2 3 250 0 9 1 2 3\n", "8", "a.ppm",
       Ppm(3, 1, {0x010203, 0xFA0009, 0x010203}), {"a.ppm"}},
      {"trained", "true", Ppm(n.width, n.height, n.pixels), "6", "a.ppm", "", {"a.ppm", "copy.ppm", "want.ppm"}},
      // Named through a link, the input is read through it and the link
      // itself is replaced: the file it led to keeps its bytes.
      {"through-a-link", "ln -s a.ppm l.ppm", "P3\n2 1\n15\n15 0 0 0 0 15\n", "4", "l.ppm",
       "P3\n2 1\n15\n15 0 0 0 0 15\n", {"a.ppm", "l.ppm"}},
  };
  for (const SelfCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = cli::ScratchDir(std::string("self-") + c.name);
    cli::WriteFile(dir / "a.ppm", c.input);
    ASSERT_EQ(Shell(dir, c.setup).status, 0);
    std::string want = c.want;
    if (want.empty()) {
      // The same bytes as the output of a run with distinct names.
      cli::WriteFile(dir / "copy.ppm", c.input);
      ASSERT_EQ(Vq(dir, {c.colours, "copy.ppm", "want.ppm"}).status, 0);
      want = cli::ReadFile(dir / "want.ppm");
      ASSERT_NE(want, c.input);
    }
    auto r = Vq(dir, {"-f", c.colours, c.target, c.target});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cli::ReadFile(dir / "a.ppm"), want);
    EXPECT_EQ(cli::ListFiles(dir), c.files);
    if (std::string(c.target) == "l.ppm") {
      EXPECT_FALSE(fs::is_symlink(dir / "l.ppm"));
      EXPECT_EQ(cli::ReadFile(dir / "l.ppm"), Ppm(2, 1, {0xFF0000, 0x0000FF}));
    }
  }
}

TEST(VqquantTest, AFailedLastWriteLeavesEveryOutputAsItWas) {
  // 256 distinct colours: the image (13 + 768 bytes) and the palette
  // (14 + 768) fit in 1500 bytes, the codebook (8 bytes an entry) does not.
  auto dir = cli::ScratchDir("write-fails");
  Pixels colours;
  for (uint32_t i = 0; i < 256; i++) colours.push_back(i << 16 | (255 - i) << 8 | (i * 7 & 255));
  cli::WriteFile(dir / "in.ppm", Ppm(16, 16, colours));
  for (const char* name : {"out.ppm", "pal.ppm", "book.cb"}) cli::WriteFile(dir / name, "keep");
  const pid_t pid = StartQuant(dir, {"-f", "-p", "pal.ppm", "-c", "book.cb", "256", "in.ppm", "out.ppm"}, 1500);
  EXPECT_EQ(Wait(pid), 255);
  EXPECT_EQ(cli::ReadFile(dir / ".stderr"), "ERROR: unable to write to file book.cb.\n");
  fs::remove(dir / ".stderr");
  for (const char* name : {"out.ppm", "pal.ppm", "book.cb"}) EXPECT_EQ(cli::ReadFile(dir / name), "keep") << name;
  EXPECT_EQ(cli::ListFiles(dir), (std::vector<std::string>{"book.cb", "in.ppm", "out.ppm", "pal.ppm"}));
}

TEST(VqquantTest, AFailedMoveLeavesEveryOutputAsItWas) {
  // The palette's temporary, in a folder of its own, is removed while the
  // image is written: its move fails after the image's own move, which
  // must then be undone.
  auto dir = cli::ScratchDir("move-fails");
  const Picture n = Noise(120, 90);
  cli::WriteFile(dir / "in.ppm", Ppm(n.width, n.height, n.pixels));
  cli::WriteFile(dir / "out.ppm", "keep");
  fs::create_directory(dir / "sub");
  // Held at the first write into the image's temporary, beside the input,
  // while the palette's temporary in sub/ is removed.
  const pid_t pid = StartQuant(dir, {"at", "write", "1", "*/move-fails/.vq-*", "run:rm sub/.vq-* && touch sub-emptied",
                                     "--", fs::absolute(fs::path(cli::Program()).parent_path() / "vqquant").string(), "-f", "-p",
                                     "sub/pal.ppm", "16", "in.ppm", "out.ppm"},
                               0, FaultTool());
  const int status = Wait(pid);
  ASSERT_TRUE(fs::exists(dir / "sub-emptied"));
  fs::remove(dir / "sub-emptied");
  EXPECT_EQ(status, 255);
  EXPECT_EQ(cli::ReadFile(dir / ".stderr"),
            "ERROR: Couldn't write the file: sub/pal.ppm\nNo such file or directory\n");
  fs::remove(dir / ".stderr");
  const std::string out = cli::ReadFile(dir / "out.ppm");
  EXPECT_TRUE(out == "keep") << "out.ppm now holds " << out.size() << " bytes";
  EXPECT_EQ(cli::ListFiles(dir), (std::vector<std::string>{"in.ppm", "out.ppm", "sub"}));
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST(VqquantTest, ColourCountOutsideOneTo256IsRefused) {
  for (const char* colours : {"0", "257", "x", "-3", "1.5", "", "99999999999999999999"}) {
    SCOPED_TRACE(colours);
    auto dir = cli::ScratchDir("colours");
    cli::WriteFile(dir / "in.ppm", Ppm(1, 1, {0}));
    auto r = Vq(dir, {"--", colours, "in.ppm", "out.ppm"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(cli::Contains(r.err, "^vqquant: COLOURS must be a whole number from 1 to 256"))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
  }
  auto dir = cli::ScratchDir("colours-none");
  auto r = Vq(dir, {});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "COLOURS missing")) << r.err;
}

TEST(VqquantTest, RunsAreReproducibleAndKeepFewColours) {
  auto dir = cli::ScratchDir("repeat");
  const Picture n = Noise(48, 48);
  cli::WriteFile(dir / "in.ppm", Ppm(n.width, n.height, n.pixels));
  ASSERT_EQ(Vq(dir, {"16", "in.ppm", "one.ppm"}).status, 0);
  ASSERT_EQ(Vq(dir, {"16", "in.ppm", "two.ppm"}).status, 0);
  ASSERT_EQ(Vq(dir, {"--threads", "1", "16", "in.ppm", "three.ppm"}).status, 0);
  ASSERT_EQ(Vq(dir, {"--threads=3", "--seed", "1", "16", "in.ppm", "four.ppm"}).status, 0);
  const std::string one = cli::ReadFile(dir / "one.ppm");
  EXPECT_EQ(cli::ReadFile(dir / "two.ppm"), one);
  EXPECT_EQ(cli::ReadFile(dir / "three.ppm"), one);
  EXPECT_EQ(cli::ReadFile(dir / "four.ppm"), one);
  EXPECT_EQ(Distinct(ParsePpm(one).pixels).size(), 16u);

  // An image of at most COLOURS colours comes out unchanged.
  const Pixels five = {0x102030, 0xFFFFFF, 0x000000, 0x102030, 0x00FF00, 0x7F7F7F};
  cli::WriteFile(dir / "five.ppm", Ppm(3, 2, five));
  ASSERT_EQ(Vq(dir, {"5", "five.ppm", "five-out.ppm"}).status, 0);
  EXPECT_EQ(cli::ReadFile(dir / "five-out.ppm"), Ppm(3, 2, five));
}

TEST(VqquantTest, VerboseReportsTheErrorOfTheOutput) {
  auto dir = cli::ScratchDir("verbose");
  const Picture n = Noise(30, 20);
  cli::WriteFile(dir / "in.ppm", Ppm(n.width, n.height, n.pixels));
  auto r = Vq(dir, {"-v", "6", "in.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Picture out = ParsePpm(r.out);
  ASSERT_EQ(out.pixels.size(), n.pixels.size());
  double sum = 0;
  for (size_t i = 0; i < n.pixels.size(); i++) sum += static_cast<double>(Distance(n.pixels[i], out.pixels[i]));
  const double mse = sum / (3.0 * static_cast<double>(n.pixels.size()));
  char line[128];
  snprintf(line, sizeof line, "vqquant: 6 colours, MSE %.4f, PSNR %.2f dB\n", mse,
           10 * std::log10(255.0 * 255.0 / mse));
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  const std::string distinct = "in.ppm: 30x20 pixels, " + std::to_string(Distinct(n.pixels).size()) +
                               " distinct colours\n";
  EXPECT_NE(r.err.find(distinct), std::string::npos) << r.err;
  EXPECT_TRUE(cli::Contains(r.err, "\nvqquant: iteration 1: MSE [0-9]+\\.[0-9]{4}\n")) << r.err;
  EXPECT_TRUE(cli::Contains(r.err, "\nvqquant: time [0-9]+\\.[0-9]{3} s\n$")) << r.err;
}

TEST(VqquantTest, HelpAndVersionGoToStandardOutput) {
  auto dir = cli::ScratchDir("help");
  for (const char* option : {"-h", "--help"}) {
    auto r = Vq(dir, {option});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: vqquant [options] COLOURS [INPUT [OUTPUT]]\n", 0), 0u) << r.out;
    for (const char* listed : {"--epsilon", "--iterations", "--seed", "--codebook", "--map",
                               "--palette", "--background", "--verbose", "--version"})
      EXPECT_NE(r.out.find(listed), std::string::npos) << listed;
    EXPECT_EQ(r.err, "");
  }
  auto r = Vq(dir, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vqquant 0.01\n");
}

// A pipe is copied to a spool file only as far as its image reaches: under a
// file-size limit far below what follows the image, every kind of image
// still reads, and gives what the same file gives read directly.
TEST(VqquantTest, PipedInputIsSpooledOnlyAsFarAsTheImage) {
  auto dir = cli::ScratchDir("spool");
  fs::create_directories(dir / "tmp");
  std::string colour;  // 60 x 50 pixels of 24 colours
  for (int i = 0; i < 3000; i++) {
    const int k = (i % 60) / 10 + 6 * ((i / 60) / 13);
    colour += static_cast<char>(k * 40);
    colour += static_cast<char>(255 - k * 10);
    colour += static_cast<char>((k * 97) & 0xFF);
  }
  cli::WriteFile(dir / "a.ppm", "P6\n60 50\n255\n" + colour);
  std::string plain = "P3\n60 50\n255\n", bits = "P1\n# a comment\n60 50\n", wide;
  for (size_t i = 0; i < colour.size(); i++) {
    const unsigned v = static_cast<unsigned char>(colour[i]);
    plain += std::to_string(v) + (i % 12 == 11 ? "\n" : " ");
    wide += static_cast<char>(v);  // high byte: v * 257 of 65535 scales back to v
    wide += static_cast<char>(v);
    if (i % 3 == 0) bits += v > 127 ? "1" : "0";
  }
  cli::WriteFile(dir / "b.ppm", plain);
  cli::WriteFile(dir / "c.pbm", bits + "\n");
  cli::WriteFile(dir / "d.ppm", "P6 60 50 65535\n" + wide);
  ASSERT_EQ(Shell(dir, "pnmtopng a.ppm > e.png").status, 0);
  for (const char* name : {"a.ppm", "b.ppm", "c.pbm", "d.ppm", "e.png"}) {
    SCOPED_TRACE(name);
    auto direct = Vq(dir, {"-f", "8", name, "direct.ppm"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    // 3 MB of zeros after the image; the limit (400 blocks of 512 or 1024
    // bytes) takes the image and its output, never the zeros. SIGXFSZ is
    // ignored so that a write beyond the limit fails with EFBIG instead.
    auto r = Shell(dir, std::string("trap '' XFSZ; ulimit -f 400; { cat ") + name +
                            "; head -c 3000000 /dev/zero; } | TMPDIR=tmp " + Quant() +
                            " -f 8 - piped.ppm");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli::ReadFile(dir / "piped.ppm"), cli::ReadFile(dir / "direct.ppm"));
  }
  // A PNG cut before its IEND, then zeros: the zeros hold no chunk, so the
  // copy stops there and the decoder, not the spool, refuses the image.
  auto cut = Shell(dir, "trap '' XFSZ; ulimit -f 400; { head -c -12 e.png; head -c 3000000 "
                        "/dev/zero; } | TMPDIR=tmp " + Quant() + " 8 - out.ppm");
  EXPECT_EQ(cut.status, 255);
  EXPECT_EQ(cut.err.find("temporary copy"), std::string::npos) << cut.err;
  EXPECT_NE(cut.err.find("standard input"), std::string::npos) << cut.err;
  // A header that never ends is not held in memory without end either.
  auto overlong = Shell(dir, "{ printf 'P6\\n'; head -c 2000000 /dev/zero | tr '\\0' ' '; } | " +
                                 Quant() + " 8 - out.ppm");
  EXPECT_EQ(overlong.status, 255);
  EXPECT_EQ(overlong.err,
            "vqquant: standard input: has a header that does not end within its first MiB\n");
  // A stream of zeros is no image, and is refused at once, not spooled.
  auto zeros = Shell(dir, "TMPDIR=tmp " + Quant() + " 8 /dev/zero out.ppm");
  EXPECT_EQ(zeros.status, 255);
  EXPECT_EQ(zeros.err,
            "PPM-identification flag not supported. (P2, P4, P5 or P6 expected).\n"
            "vqquant: /dev/zero: not an image vqquant reads (PNM, plain PBM or PPM, or PNG)\n");
  // A header that promises more than the pipe holds is found short.
  auto shortRaster = Shell(dir, "printf 'P6\\n600 500\\n255\\nabc' | " + Quant() + " 8 - out.ppm");
  EXPECT_EQ(shortRaster.status, 255);
  EXPECT_EQ(shortRaster.err,
            "vqquant: standard input: is truncated: the file is shorter than its raster\n");
  EXPECT_FALSE(fs::exists(dir / "out.ppm"));
}

TEST(VqquantTest, AFailedSpoolWriteNamesTheSpool) {
  auto dir = cli::ScratchDir("spoolfull");
  fs::create_directories(dir / "tmp");
  // 1.2 MB of raster against a limit of at most 400 KiB.
  std::string raster(1200000, '\0');
  for (size_t i = 0; i < raster.size(); i++) raster[i] = static_cast<char>((i / 3) % 7 * 30);
  cli::WriteFile(dir / "big.ppm", "P6\n800 500\n255\n" + raster);
  auto r = Shell(dir, "trap '' XFSZ; ulimit -f 400; cat big.ppm | TMPDIR=\"$PWD/tmp\" " + Quant() +
                          " 8 - out.ppm");
  EXPECT_EQ(r.status, 255);
  const std::string spool = (fs::canonical(dir) / "tmp").string() + "/vqquant-input.";
  EXPECT_EQ(r.err.rfind("vqquant: standard input: cannot write the temporary copy " + spool, 0), 0u)
      << r.err;
  EXPECT_TRUE(cli::Contains(r.err, ": File too large\n$")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.ppm"));
  // The spool is unlinked as soon as it is made: nothing is left behind.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
