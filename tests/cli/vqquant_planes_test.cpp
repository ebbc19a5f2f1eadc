// Separations from vqquant: bit planes, their list, vector layers and the
// preview, against independent references: vormak's planes of the
// quantized image, netpbm's ppmcolormask, alpha read back by ImageMagick,
// colours composed by hand, and the SVG rendered by rsvg-convert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <vq/cb.h>
#include <vq/inks.h>

#include "fixtures.h"
#include "inks_fixtures.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

using cli::ShellQuoted;

std::string Quant() { return cli::QuantizerCommand(); }
std::string Vormak() { return ShellQuoted(cli::Program()); }
cli::Result Shell(const fs::path& dir, const std::string& line) { return cli::RunShell(dir, line); }

cli::Result Vq(const fs::path& dir, const std::vector<std::string>& args) {
  std::string line = Quant();
  for (const auto& a : args) line += " " + ShellQuoted(a);
  return Shell(dir, line);
}

using cli::ParsePbm;

// One line of BASE.txt.
struct Listed {
  int number = 0;
  std::string hex;
  unsigned r = 0, g = 0, b = 0;
  uint64_t count = 0;
  std::string share;
  uint32_t colour() const { return r << 16 | g << 8 | b; }
};

std::vector<Listed> ParseList(const std::string& text) {
  std::vector<Listed> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Listed l;
    std::istringstream fields(line);
    fields >> l.number >> l.hex >> l.r >> l.g >> l.b >> l.count >> l.share;
    EXPECT_FALSE(fields.fail()) << line;
    out.push_back(l);
  }
  return out;
}

// A PAM of width x height with depth samples a pixel (2: grey, alpha; 4:
// red, green, blue, alpha), written for pamtopng.
std::string Pam(int width, int height, int depth, const std::vector<unsigned char>& samples) {
  std::string s = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                  "\nDEPTH " + std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " +
                  (depth == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") + "\nENDHDR\n";
  s.append(samples.begin(), samples.end());
  return s;
}

// Colour type byte of a PNG file's header.
int PngColourType(const fs::path& png) {
  const std::string b = cli::ReadFile(png);
  return b.size() > 25 ? static_cast<unsigned char>(b[25]) : -1;
}

// A sample composed over white as the reader composes it, rounded to nearest.
unsigned Over(unsigned c, unsigned a, unsigned bg = 255) { return (c * a + bg * (255 - a) + 127) / 255; }

// ---- planes of opaque images against vormak and ppmcolormask -------------

// Pseudo-random colours around a few centres.
std::vector<uint32_t> Noise(int width, int height) { return cli::ClusteredNoise(width, height, 777, 20); }

struct OpaqueCase {
  const char* name;
  int colours;
  bool flat;  // five flat colours, fewer than asked for: no training
};

const OpaqueCase kOpaque[] = {{"Noise3", 3, false}, {"Noise5", 5, false}, {"Noise8", 8, false}, {"Flat5of8", 8, true}};

class VqquantPlanesOpaqueTest : public testing::TestWithParam<OpaqueCase> {};

// vqquant N in --planes p writes the planes vormak writes from vqquant's
// image, numbered alike (every palette colour is present), and every plane
// is ppmcolormask of its colour on that image; p.txt lists the colours with
// their counts in the same order.
TEST_P(VqquantPlanesOpaqueTest, PlanesAreVormaksAndTheColourMasks) {
  const OpaqueCase& c = GetParam();
  auto dir = cli::ScratchDir(std::string("planes-") + c.name);
  const int w = 45, h = 31;
  std::vector<uint32_t> pixels = Noise(w, h);
  if (c.flat) {
    const uint32_t flat[] = {0xff0000, 0x00ff00, 0x0000ff, 0x123456, 0xfefefe};
    for (size_t i = 0; i < pixels.size(); i++) pixels[i] = flat[(i / 7 + i % 5) % 5];
  }
  cli::WriteFile(dir / "in.ppm", cli::Ppm(w, h, pixels));
  const std::string n = std::to_string(c.colours);
  auto r = Vq(dir, {n, "in.ppm", "--planes", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "no image is written where none was named";
  r = Shell(dir, Quant() + " " + n + " in.ppm q.ppm && " + Vormak() + " q.ppm v -Q0");
  ASSERT_EQ(r.status, 0) << r.err;

  const std::vector<Listed> list = ParseList(cli::ReadFile(dir / "p.txt"));
  const size_t planes = c.flat ? 5 : static_cast<size_t>(c.colours);
  ASSERT_EQ(list.size(), planes) << cli::ReadFile(dir / "p.txt");
  EXPECT_FALSE(fs::exists(dir / ("p-" + std::to_string(planes + 1) + ".pbm")));
  // The quantized image's colours and counts, read by netpbm's ppmhist.
  std::map<uint32_t, uint64_t> counts;
  {
    const std::string q = cli::ReadFile(dir / "q.ppm");
    const size_t start = q.size() - 3 * static_cast<size_t>(w * h);
    for (size_t i = start; i < q.size(); i += 3)
      counts[uint32_t{static_cast<unsigned char>(q[i])} << 16 |
             uint32_t{static_cast<unsigned char>(q[i + 1])} << 8 | static_cast<unsigned char>(q[i + 2])]++;
  }
  ASSERT_EQ(counts.size(), planes);
  auto colour = counts.begin();
  for (size_t k = 1; k <= planes; k++, ++colour) {
    SCOPED_TRACE("plane " + std::to_string(k));
    const Listed& l = list[k - 1];
    EXPECT_EQ(l.number, static_cast<int>(k));
    EXPECT_EQ(l.colour(), colour->first) << "planes ascend as vormak's";
    EXPECT_EQ(l.hex, "#" + inks::Hex(colour->first));
    EXPECT_EQ(l.count, colour->second);
    char share[32];
    std::snprintf(share, sizeof share, "%.2f%%", 100.0 * static_cast<double>(colour->second) / (w * h));
    EXPECT_EQ(l.share, share);
    const std::string plane = cli::ReadFile(dir / ("p-" + std::to_string(k) + ".pbm"));
    EXPECT_EQ(plane, cli::ReadFile(dir / ("v-" + std::to_string(k) + ".pbm")));
    r = Shell(dir, "ppmcolormask " + ShellQuoted(l.hex) + " q.ppm > mask.pbm");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plane, cli::ReadFile(dir / "mask.pbm"));
  }
}

INSTANTIATE_TEST_SUITE_P(Images, VqquantPlanesOpaqueTest, testing::ValuesIn(kOpaque),
                         [](const testing::TestParamInfo<OpaqueCase>& info) { return info.param.name; });

// ---- transparency ---------------------------------------------------------

// A logo on a transparent ground, every alpha near the cut: ground magenta
// at alpha 0 (a colour no opaque pixel has), a red block (255), a blue bar
// (200), a green bar at 128 and a cyan bar at 127.
struct Logo {
  int width = 24, height = 10;
  std::vector<unsigned char> rgba;
  Logo() {
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) {
        uint32_t c = 0xff00ff;
        unsigned a = 0;
        if (y >= 1 && y < 9 && x >= 1 && x < 8) c = 0xd01010, a = 255;
        if (y >= 2 && y < 8 && x >= 9 && x < 13) c = 0x1020c0, a = 200;
        if (y >= 2 && y < 8 && x >= 14 && x < 18) c = 0x10a020, a = 128;
        if (y >= 2 && y < 8 && x >= 19 && x < 23) c = 0x00e0e0, a = 127;
        rgba.insert(rgba.end(), {static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8),
                                 static_cast<unsigned char>(c), static_cast<unsigned char>(a)});
      }
  }
};

struct AlphaCase {
  const char* name;
  const char* make;  // shell line writing in.png from logo.pam, grey.pam, logo.ppm and alpha.pgm
  int type;          // PNG colour type the fixture must have
  bool grey;         // the fixture is the grey version of the logo
};

const AlphaCase kAlphaInputs[] = {
    {"Rgba", "pamtopng logo.pam > in.png", 6, false},
    {"GreyAlpha", "pamtopng grey.pam > in.png", 4, true},
    {"PaletteTrns", "pnmtopng -alpha=alpha.pgm logo.ppm > in.png", 3, false},
};

// Writes the logo's fixtures to dir: logo.pam, its grey version grey.pam
// (grey = red of the colour), logo.ppm and alpha.pgm.
void WriteLogo(const fs::path& dir, const Logo& logo) {
  std::vector<unsigned char> grey, rgb, alpha;
  for (size_t i = 0; i < logo.rgba.size(); i += 4) {
    grey.insert(grey.end(), {logo.rgba[i], logo.rgba[i + 3]});
    rgb.insert(rgb.end(), {logo.rgba[i], logo.rgba[i + 1], logo.rgba[i + 2]});
    alpha.push_back(logo.rgba[i + 3]);
  }
  cli::WriteFile(dir / "logo.pam", Pam(logo.width, logo.height, 4, logo.rgba));
  cli::WriteFile(dir / "grey.pam", Pam(logo.width, logo.height, 2, grey));
  const std::string size = std::to_string(logo.width) + " " + std::to_string(logo.height);
  cli::WriteFile(dir / "logo.ppm", "P6\n" + size + "\n255\n" + std::string(rgb.begin(), rgb.end()));
  cli::WriteFile(dir / "alpha.pgm", "P5\n" + size + "\n255\n" + std::string(alpha.begin(), alpha.end()));
}

class VqquantPlanesAlphaTest : public testing::TestWithParam<AlphaCase> {};

// For every cut: no plane has ink where alpha is below it, every other
// pixel is in exactly one plane, in its colour composed over white, and the
// palette holds exactly the colours of those pixels (8 are asked for, fewer
// occur, so none is trained).
TEST_P(VqquantPlanesAlphaTest, TransparencyIsNoInk) {
  const AlphaCase& c = GetParam();
  auto dir = cli::ScratchDir(std::string("alpha-") + c.name);
  const Logo logo;
  WriteLogo(dir, logo);
  auto r = Shell(dir, c.make);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(PngColourType(dir / "in.png"), c.type);
  const int w = logo.width, h = logo.height;
  for (int cut : {128, 0, 1, 127, 129, 200, 201, 255}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    std::vector<std::string> args = {"8", "in.png", "--planes", "out/p"};
    if (cut != 128) args.insert(args.end(), {"--alpha-cut", std::to_string(cut)});
    r = Vq(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Expected: each pixel's composed colour, or none below the cut.
    std::vector<int64_t> want;
    std::set<uint32_t> colours;
    for (size_t i = 0; i < logo.rgba.size(); i += 4) {
      const unsigned a = logo.rgba[i + 3];
      if (static_cast<int>(a) < cut) {
        want.push_back(-1);
        continue;
      }
      const unsigned red = Over(logo.rgba[i], a);
      const uint32_t col = c.grey ? red << 16 | red << 8 | red
                                  : red << 16 | Over(logo.rgba[i + 1], a) << 8 | Over(logo.rgba[i + 2], a);
      want.push_back(col);
      colours.insert(col);
    }
    const std::vector<Listed> list = ParseList(cli::ReadFile(dir / "out/p.txt"));
    ASSERT_EQ(list.size(), colours.size());
    auto it = colours.begin();
    for (size_t k = 0; k < list.size(); k++, ++it) {
      EXPECT_EQ(list[k].colour(), *it);
      const std::vector<int> plane =
          ParsePbm(cli::ReadFile(dir / ("out/p-" + std::to_string(k + 1) + ".pbm")), w, h);
      uint64_t count = 0;
      for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(plane[i], want[i] == static_cast<int64_t>(*it)) << "pixel " << i;
        count += plane[i];
      }
      EXPECT_EQ(list[k].count, count);
    }
    EXPECT_FALSE(fs::exists(dir / ("out/p-" + std::to_string(list.size() + 1) + ".pbm")));
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, VqquantPlanesAlphaTest, testing::ValuesIn(kAlphaInputs),
                         [](const testing::TestParamInfo<AlphaCase>& info) { return info.param.name; });

// A real icon at 4 colours: the planes cover exactly the pixels of alpha
// 128 and above (alpha read by ImageMagick), each once, and every palette
// colour has pixels: none was spent on the transparent ground.
TEST(VqquantPlanesTest, IconPlanesCoverExactlyItsOpaquePixels) {
  auto dir = cli::ScratchDir("icon-planes");
  const std::string icon = inks::kIcons[2];
  auto r = Vq(dir, {"4", icon, "--planes", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Shell(dir, "convert " + ShellQuoted(icon) + " -alpha extract -depth 8 gray:alpha.raw");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string alpha = cli::ReadFile(dir / "alpha.raw");
  ASSERT_EQ(alpha.size(), 256u * 256u);
  const std::vector<Listed> list = ParseList(cli::ReadFile(dir / "p.txt"));
  ASSERT_EQ(list.size(), 4u);
  std::vector<int> cover(alpha.size(), 0);
  for (size_t k = 1; k <= 4; k++) {
    const std::vector<int> plane = ParsePbm(cli::ReadFile(dir / ("p-" + std::to_string(k) + ".pbm")), 256, 256);
    for (size_t i = 0; i < cover.size(); i++) cover[i] += plane[i];
    EXPECT_GT(list[k - 1].count, 0u) << "palette colour " << list[k - 1].hex;
  }
  size_t wrong = 0;
  for (size_t i = 0; i < cover.size(); i++)
    wrong += cover[i] != (static_cast<unsigned char>(alpha[i]) >= 128 ? 1 : 0);
  EXPECT_EQ(wrong, 0u);
}

// A fully transparent picture has no colour to train: the run is refused
// and writes nothing. Mapped onto a palette it gives every plane, white.
TEST(VqquantPlanesTest, FullyTransparentPicture) {
  auto dir = cli::ScratchDir("all-clear");
  std::vector<unsigned char> rgba;
  for (int i = 0; i < 6 * 4; i++) rgba.insert(rgba.end(), {200, 30, 30, static_cast<unsigned char>(i % 100)});
  cli::WriteFile(dir / "clear.pam", Pam(6, 4, 4, rgba));
  ASSERT_EQ(Shell(dir, "pamtopng clear.pam > clear.png").status, 0);
  auto r = Vq(dir, {"3", "clear.png", "--planes", "p"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "clear.png.*transparent")) << r.err;
  EXPECT_EQ(cli::ListFiles(dir), (std::vector<std::string>{"clear.pam", "clear.png"}));

  cli::WriteFile(dir / "pal.ppm", cli::Ppm(3, 1, {0x102030, 0x405060, 0x708090}));
  r = Vq(dir, {"3", "clear.png", "--map", "pal.ppm", "--planes", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string white = "P4\n6 4\n" + std::string(4, '\0');
  const std::vector<Listed> list = ParseList(cli::ReadFile(dir / "p.txt"));
  ASSERT_EQ(list.size(), 3u);
  for (size_t k = 1; k <= 3; k++) {
    EXPECT_EQ(cli::ReadFile(dir / ("p-" + std::to_string(k) + ".pbm")), white);
    EXPECT_EQ(list[k - 1].count, 0u);
    EXPECT_EQ(list[k - 1].share, "0.00%");
  }
}

// Two sheets of a series on one palette, one lacking a colour: plane k is
// the same colour in both, and the missing colour's plane is all white.
TEST(VqquantPlanesTest, SeriesKeepsPlaneNumbers) {
  auto dir = cli::ScratchDir("series");
  const uint32_t red = 0xc01010, green = 0x10a010, blue = 0x1010c0;
  std::vector<uint32_t> a, b;
  for (int i = 0; i < 40; i++) {
    a.push_back(i < 10 ? red : i < 25 ? green : blue);
    b.push_back(i < 22 ? red : blue);
  }
  cli::WriteFile(dir / "a.ppm", cli::Ppm(8, 5, a));
  cli::WriteFile(dir / "b.ppm", cli::Ppm(8, 5, b));
  auto r = Vq(dir, {"3", "a.ppm", "--palette", "pal.ppm", "--planes", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Vq(dir, {"3", "b.ppm", "--map", "pal.ppm", "--planes", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Listed> la = ParseList(cli::ReadFile(dir / "a.txt"));
  const std::vector<Listed> lb = ParseList(cli::ReadFile(dir / "b.txt"));
  ASSERT_EQ(la.size(), 3u);
  ASSERT_EQ(lb.size(), 3u);
  for (size_t k = 0; k < 3; k++) EXPECT_EQ(la[k].colour(), lb[k].colour());
  // Ascending by packed value: blue 0x1010c0, green 0x10a010, red 0xc01010.
  EXPECT_EQ(lb[0].colour(), blue);
  EXPECT_EQ(lb[1].colour(), green);
  EXPECT_EQ(lb[2].colour(), red);
  EXPECT_EQ(lb[1].count, 0u);
  EXPECT_EQ(cli::ReadFile(dir / "b-2.pbm"), "P4\n8 5\n" + std::string(5, '\0'));
  const std::vector<int> bRed = ParsePbm(cli::ReadFile(dir / "b-3.pbm"), 8, 5);
  for (size_t i = 0; i < 40; i++) EXPECT_EQ(bRed[i], b[i] == red ? 1 : 0);
}

}  // namespace

namespace {

// The ink map of a --planes run read back from its files: each pixel's
// plane (from 0) or NO_PLANE, the palette from BASE.txt.
vq::InkMap InksFromPlanes(const fs::path& dir, const std::string& base, int width, int height) {
  vq::InkMap map;
  std::vector<uint32_t> palette;
  for (const Listed& l : ParseList(cli::ReadFile(dir / (base + ".txt")))) palette.push_back(l.colour());
  vq::InitInkMap(map, width, height, palette);
  for (size_t k = 0; k < palette.size(); k++) {
    const std::vector<int> bits =
        ParsePbm(cli::ReadFile(dir / (base + "-" + std::to_string(k + 1) + ".pbm")), width, height);
    for (size_t i = 0; i < bits.size(); i++)
      if (bits[i]) map.ink[i] = static_cast<uint16_t>(k);
  }
  return map;
}

struct SvgCase {
  const char* name;
  int icon;       // in inks::kIcons
  int colours;
  bool cut;       // --svg-layers cut
};

const SvgCase kSvgCases[] = {
    {"FolderMusicStack", 0, 6, false}, {"FolderMusicCut", 0, 6, true},
    {"PrinterStack", 1, 8, false},     {"PrinterCut", 1, 8, true},
    {"UserTrashStack", 2, 5, false},   {"UserTrashCut", 2, 5, true},
};

class VqquantSvgTest : public testing::TestWithParam<SvgCase> {};

// The SVG of a run is well-formed, has one layer per plane, and each layer
// rendered at the image's size agrees with the run's own planes (stacked:
// with its plane and the later ones) on at least 99 % of the pixels. The
// icons carry 96 dpi (pHYs), so the size is given in millimetres.
TEST_P(VqquantSvgTest, LayersAgreeWithThePlanes) {
  const SvgCase& c = GetParam();
  auto dir = cli::ScratchDir(std::string("svg-") + c.name);
  std::vector<std::string> args = {std::to_string(c.colours), inks::kIcons[static_cast<size_t>(c.icon)],
                                   "--planes", "p", "--svg", "p.svg"};
  if (c.cut) args.insert(args.end(), {"--svg-layers", "cut"});
  auto r = Vq(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Shell(dir, "xmllint --noout p.svg").status, 0);
  const std::string svg = cli::ReadFile(dir / "p.svg");
  r = Shell(dir, "identify -format '%w %h %x %U' " + ShellQuoted(inks::kIcons[static_cast<size_t>(c.icon)]));
  std::istringstream info(r.out);
  int w = 0, h = 0;
  double perCentimetre = 0;
  std::string unit;
  info >> w >> h >> perCentimetre >> unit;
  ASSERT_EQ(unit, "PixelsPerCentimeter");
  // pHYs holds whole pixels per metre: ImageMagick gives them per centimetre.
  const double perMetre = std::round(perCentimetre * 100);
  char size[96];
  std::snprintf(size, sizeof size, "width=\"%.3fmm\"", w * 1000.0 / perMetre);
  std::string want = size;
  while (want[want.size() - 4] == '0') want.erase(want.size() - 4, 1);  // no trailing zeros
  EXPECT_NE(svg.find(want), std::string::npos) << want << "\n" << svg.substr(0, 400);

  const vq::InkMap map = InksFromPlanes(dir, "p", w, h);
  ASSERT_EQ(map.palette.size(), static_cast<size_t>(c.colours));
  inks::Scratch scratch;
  const inks::Agreement a = inks::CompareSvgLayers((dir / "p.svg").string(), map, !c.cut, scratch);
  std::printf("%s: worst layer %zu agrees on %.3f %%\n", c.name, a.worstLayer, 100 * a.worst);
  EXPECT_GE(a.worst, 0.99) << "layer " << a.worstLayer;
}

INSTANTIATE_TEST_SUITE_P(Icons, VqquantSvgTest, testing::ValuesIn(kSvgCases),
                         [](const testing::TestParamInfo<SvgCase>& info) { return info.param.name; });

// The --trace-* options reach potrace: no curves at a corner threshold of
// 0, no two-pixel speckle at the default speckle size, more segments
// without curve optimization.
TEST(VqquantSvgOptionsTest, TraceOptionsReachTheTracer) {
  auto dir = cli::ScratchDir("svg-options");
  std::vector<uint32_t> pixels(60 * 60, 0xffffff);
  for (int y = 0; y < 60; y++)
    for (int x = 0; x < 60; x++) {
      const double dx = x + 0.5 - 30, dy = y + 0.5 - 30;
      if (dx * dx + dy * dy < 20 * 20) pixels[static_cast<size_t>(y) * 60 + static_cast<size_t>(x)] = 0;
    }
  pixels[2 * 60 + 2] = pixels[2 * 60 + 3] = 0;  // a speckle of two pixels
  cli::WriteFile(dir / "disc.ppm", cli::Ppm(60, 60, pixels));
  auto black = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-f", "2", "disc.ppm", "--svg", "d.svg", "--svg-layers", "cut"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Vq(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string svg = cli::ReadFile(dir / "d.svg");
    const size_t from = svg.find("<g id=\"ink-1-000000\"");
    EXPECT_NE(from, std::string::npos);
    return svg.substr(from, svg.find("</g>", from) - from);
  };
  auto count = [](const std::string& s, char c) { return std::count(s.begin(), s.end(), c); };
  const std::string plain = black({});
  EXPECT_GT(count(plain, 'C'), 0);
  EXPECT_EQ(count(plain, 'M'), 1);
  EXPECT_EQ(count(black({"--trace-turdsize", "0"}), 'M'), 2);
  EXPECT_EQ(count(black({"--trace-alphamax", "0"}), 'C'), 0);
  EXPECT_GT(count(black({"--trace-longcurve"}), 'C'), count(plain, 'C'));
  EXPECT_GT(count(black({"--trace-opttolerance", "0"}), 'C'), count(plain, 'C'));
  // Without a physical resolution the size is in pixels.
  EXPECT_NE(cli::ReadFile(dir / "d.svg").find("width=\"60\" height=\"60\" viewBox=\"0 0 60 60\""),
            std::string::npos);
}

// The preview of an icon at 5 colours: 6 tiles at full size in 3 columns
// (1 column needs a factor 2, 2 columns give 1048 x 1616, 3 columns the
// squarer 1568 x 1080), each plane tile its plane in its ink on white,
// checkers where the icon is transparent.
TEST(VqquantPreviewTest, TilesAreThePlanes) {
  auto dir = cli::ScratchDir("preview");
  const std::string icon = inks::kIcons[0];
  auto r = Vq(dir, {"5", icon, "--planes", "p", "--preview", "sheet.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  inks::Scratch scratch;
  const inks::Rgba sheet = inks::ReadRgba((dir / "sheet.png").string(), scratch.Path("sheet.raw"));
  ASSERT_EQ(sheet.width, 1568);
  ASSERT_EQ(sheet.height, 1080);
  const inks::Rgba original = inks::ReadRgba(icon, scratch.Path("icon.raw"));
  const vq::InkMap map = InksFromPlanes(dir, "p", 512, 512);
  ASSERT_EQ(map.palette.size(), 5u);
  size_t wrong = 0;
  for (int t = 0; t <= 5; t++) {
    const int ox = 8 + (t % 3) * 520, oy = 8 + (t / 3) * 536;
    for (int y = 0; y < 512; y++)
      for (int x = 0; x < 512; x++) {
        const size_t i = static_cast<size_t>(y) * 512 + static_cast<size_t>(x);
        const unsigned char* p = sheet.At(ox + x, oy + y);
        const uint32_t got = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        uint32_t want;
        if (original.At(x, y)[3] < 128)
          want = (x / 8 + y / 8) % 2 ? 0xd0d0d0 : 0xf0f0f0;
        else if (t == 0 || map.ink[i] == t - 1)
          want = map.palette[map.ink[i]];
        else
          want = 0xffffff;
        wrong += got != want;
      }
    // The bar under plane tiles is the ink.
    if (t > 0) {
      const unsigned char* p = sheet.At(ox + 100, oy + 512 + 8);
      EXPECT_EQ(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2], map.palette[static_cast<size_t>(t - 1)]);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// The image of a cut run: in a PPM the transparent pixels are the
// background, the others their palette colour, one of the planes' colours.
TEST(VqquantPlanesTest, ImageOfACutRunShowsTheBackground) {
  auto dir = cli::ScratchDir("cut-image");
  const Logo logo;
  WriteLogo(dir, logo);
  ASSERT_EQ(Shell(dir, "pamtopng logo.pam > in.png").status, 0);
  auto r = Vq(dir, {"8", "in.png", "out.ppm", "--planes", "p", "--background", "0,0,255"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ppm = cli::ReadFile(dir / "out.ppm");
  const size_t n = static_cast<size_t>(logo.width * logo.height);
  ASSERT_GE(ppm.size(), 3 * n);
  const vq::InkMap map = InksFromPlanes(dir, "p", logo.width, logo.height);
  for (size_t i = 0; i < n; i++) {
    const size_t at = ppm.size() - 3 * n + 3 * i;
    const uint32_t got = uint32_t{static_cast<unsigned char>(ppm[at])} << 16 |
                         uint32_t{static_cast<unsigned char>(ppm[at + 1])} << 8 |
                         static_cast<unsigned char>(ppm[at + 2]);
    if (logo.rgba[4 * i + 3] < 128) {
      EXPECT_EQ(got, 0x0000ffu) << i;
      EXPECT_EQ(map.ink[i], vq::NO_PLANE);
    } else {
      ASSERT_NE(map.ink[i], vq::NO_PLANE);
      EXPECT_EQ(got, map.palette[map.ink[i]]) << i;
    }
  }
}

// Bad values are refused before anything is read or written.
TEST(VqquantPlanesTest, BadSeparationOptionsAreRefused) {
  auto dir = cli::ScratchDir("bad-options");
  cli::WriteFile(dir / "in.ppm", cli::Ppm(2, 1, {0, 0xffffff}));
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--alpha-cut", "256"}, "--alpha-cut: '256' is not a whole number from 0 to 255"},
      {{"--alpha-cut", "-1"}, "--alpha-cut: '-1' is not a whole number from 0 to 255"},
      {{"--svg-layers", "both"}, "--svg-layers: 'both' is neither stack nor cut"},
      {{"--trace-alphamax", "2"}, "--trace-alphamax: '2' is not a number from 0 to 1.3334"},
      {{"--trace-turdsize", "x"}, "--trace-turdsize: 'x' is not a whole number"},
      {{"--trace-opttolerance", "-0.5"}, "--trace-opttolerance: '-0.5' is not a number"},
      {{"--planes", ""}, "option '--planes' needs a file name"},
      {{"--svg"}, "option '--svg' needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"2", "in.ppm", "--planes", "p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Vq(dir, args);
    EXPECT_EQ(r.status, 255) << c.error;
    EXPECT_TRUE(cli::Contains(r.err, std::string("^vqquant: ") + c.error)) << r.err;
    EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
  }
}

// Without OUTPUT a separation run writes no image; with one it does.
TEST(VqquantPlanesTest, ImageOnlyWhereNamed) {
  auto dir = cli::ScratchDir("image-named");
  cli::WriteFile(dir / "in.ppm", cli::Ppm(3, 1, {0, 0xff0000, 0xffffff}));
  auto r = Vq(dir, {"3", "in.ppm", "--svg", "in.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(cli::ListFiles(dir), (std::vector<std::string>{"in.ppm", "in.svg"}));
  r = Vq(dir, {"3", "in.ppm", "-", "--planes", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, cli::Ppm(3, 1, {0, 0xff0000, 0xffffff}));
}

}  // namespace

namespace {

// The planes, the list and the SVG are one set: when the
// SVG cannot be written (past a file-size limit the planes stay within),
// the run fails naming it, and no file of the set is left.
TEST(VqquantPlanesTest, AFailedLayerFileLeavesNoPlane) {
  auto dir = cli::ScratchDir("set-fails");
  cli::WriteFile(dir / "in.ppm", cli::Ppm(200, 100, Noise(200, 100)));
  // Planes of 200 x 100 pixels are 2511 bytes, under the limit of 8 blocks
  // of 512 bytes; the speckled layers are far more.
  auto r = Shell(dir, "ulimit -f 8 && " + Quant() +
                          " 4 in.ppm --planes p --svg p.svg --trace-turdsize 0");
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "p\\.svg")) << r.err;
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
  r = Vq(dir, {"4", "in.ppm", "--planes", "p", "--svg", "p.svg", "--trace-turdsize", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(fs::file_size(dir / "p.svg"), 4096u);
  EXPECT_LT(fs::file_size(dir / "p-1.pbm"), 4096u);
}

}  // namespace

namespace {

// A codebook file written by hand in the library's layout: one-byte
// colour elements, each vector with its frequency.
std::string Codebook(const std::vector<uint32_t>& colours) {
  std::string out = "VQ CODEBOOK 2.0\n1\n3\n" + std::to_string(colours.size()) + "\n" +
                    std::to_string(colours.size()) + "\n1\n0\n255\n0\nhand\n" + std::string(37, '-') + "\n";
  for (uint32_t c : colours) {
    out += '\0';
    for (int shift : {16, 8, 0}) out += static_cast<char>(c >> shift & 0xFF);
    out += std::string("\0\0\0\1", 4);
  }
  return out;
}

// Mapped onto a palette, the planes keep the map's own order, whatever the
// file: a codebook's entries as listed, a palette image's colours as they
// first appear row by row (a PNG's own palette order does not count). Each
// map below lists red c00000, black, blue, red again, white: the second red
// is dropped, blue has no pixels and gets an all white plane. (96,0,0) is
// 96^2 = 9216 from both red and black: the tie goes to the entry first in
// the map, red (ascending, black would come first). The --palette file
// stays ascending; the codebook written keeps the order and reads back to
// it.
TEST(VqquantPlanesTest, PlanesFollowTheMapsOwnOrder) {
  auto dir = cli::ScratchDir("map-order");
  const uint32_t red = 0xc00000, black = 0x000000, blue = 0x0000ff, white = 0xffffff;
  cli::WriteFile(dir / "cb.txt", Codebook({red, black, blue, red, white}));
  cli::WriteFile(dir / "strip.ppm", cli::Ppm(5, 1, {red, black, blue, red, white}));
  cli::WriteFile(dir / "rows.ppm", cli::Ppm(3, 2, {red, black, red, blue, white, black}));
  // pnmtopng lists its PLTE in another order (black, blue, white, red).
  ASSERT_EQ(Shell(dir, "pnmtopng strip.ppm > strip.png").status, 0);
  cli::WriteFile(dir / "in.ppm",
                 cli::Ppm(8, 1, {red, black, 0x600000, black, white, red, 0xfefefe, black}));
  // Worked by hand: pixels 0, 2 (the tie) and 5 red; 1, 3, 7 black; 4, 6 white.
  const std::string list =
      "1 #c00000 192 0 0 3 37.50%\n"
      "2 #000000 0 0 0 3 37.50%\n"
      "3 #0000ff 0 0 255 0 0.00%\n"
      "4 #ffffff 255 255 255 2 25.00%\n";
  const std::vector<std::vector<int>> planes = {{1, 0, 1, 0, 0, 1, 0, 0},
                                                {0, 1, 0, 1, 0, 0, 0, 1},
                                                {0, 0, 0, 0, 0, 0, 0, 0},
                                                {0, 0, 0, 0, 1, 0, 1, 0}};
  const std::string image = cli::Ppm(8, 1, {red, black, red, black, white, red, white, black});
  for (const char* map : {"cb.txt", "strip.ppm", "rows.ppm", "strip.png", "out.cb"}) {
    SCOPED_TRACE(map);
    // The last map is the codebook the runs before wrote.
    const std::string book = std::string(map) == "out.cb" ? "again.cb" : "out.cb";
    auto r = Vq(dir, {"-f", "4", "in.ppm", "out.ppm", "--map", map, "--planes", "p", "--palette",
                      "pal.ppm", "--codebook", book});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli::ReadFile(dir / "p.txt"), list);
    for (size_t k = 0; k < planes.size(); k++)
      EXPECT_EQ(ParsePbm(cli::ReadFile(dir / ("p-" + std::to_string(k + 1) + ".pbm")), 8, 1),
                planes[k])
          << "plane " << k + 1;
    EXPECT_FALSE(fs::exists(dir / "p-5.pbm"));
    EXPECT_EQ(cli::ReadFile(dir / "out.ppm"), image);
    EXPECT_EQ(cli::ReadFile(dir / "pal.ppm"), cli::Ppm(4, 1, {black, blue, red, white}));
    vq::Codebook cb;
    vq::ReadCodebook((dir / book).string(), cb);
    ASSERT_EQ(cb.BookSize, 4);
    const std::vector<std::vector<int>> entries = {
        {192, 0, 0}, {0, 0, 0}, {0, 0, 255}, {255, 255, 255}};
    const int counts[] = {3, 3, 0, 2};
    for (size_t k = 0; k < 4; k++) {
      EXPECT_EQ(cb.Book[k].Vector, entries[k]) << k;
      EXPECT_EQ(cb.Book[k].Freq, counts[k]) << k;
    }
  }

  // The other outputs in plane order: the SVG's groups, the preview's tiles
  // and swatch strip, and a PNG image that decodes to the same pixels.
  auto r = Vq(dir, {"-f", "4", "in.ppm", "out.png", "--map", "cb.txt", "--svg", "p.svg",
                    "--preview", "sheet.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Shell(dir, "pngtopnm out.png > back.ppm").status, 0);
  EXPECT_EQ(cli::ReadFile(dir / "back.ppm"), image);
  const std::string svg = cli::ReadFile(dir / "p.svg");
  size_t last = 0;
  for (const char* id : {"ink-1-c00000", "ink-2-000000", "ink-3-0000ff", "ink-4-ffffff"}) {
    const size_t at = svg.find(std::string("<g id=\"") + id + "\"");
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_GT(at, last) << id;
    last = at;
  }
  // 5 tiles of 8 x 1 at full size: 3 columns (a 56 x 58 sheet, the squarest),
  // tile t at (8 + 16 (t % 3), 8 + 25 (t / 3)), its 16-pixel bar below it.
  inks::Scratch scratch;
  const inks::Rgba sheet = inks::ReadRgba((dir / "sheet.png").string(), scratch.Path("sheet.raw"));
  ASSERT_EQ(sheet.width, 56);
  ASSERT_EQ(sheet.height, 58);
  auto at = [&](int x, int y) {
    const unsigned char* p = sheet.At(x, y);
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  };
  const uint32_t inkOf[] = {red, black, blue, white};
  const uint32_t picture[] = {red, black, red, black, white, red, white, black};
  for (int x = 0; x < 8; x++) {
    EXPECT_EQ(at(8 + x, 8), picture[x]) << x;
    EXPECT_EQ(at(8 + x, 9 + 8), inkOf[x / 2]) << "swatch " << x;  // 4 inks, 2 pixels each
  }
  for (int t = 1; t <= 4; t++) {
    const int ox = 8 + 16 * (t % 3), oy = 8 + 25 * (t / 3);
    EXPECT_EQ(at(ox + 4, oy + 1 + 8), inkOf[t - 1]) << "bar of plane " << t;
    const std::vector<int>& plane = planes[static_cast<size_t>(t - 1)];
    for (int x = 0; x < 8; x++)
      EXPECT_EQ(at(ox + x, oy), plane[static_cast<size_t>(x)] ? inkOf[t - 1] : white)
          << "plane " << t << " pixel " << x;
  }
}

}  // namespace

namespace {

// A preview holds at most 252 inks beside its own colours: more are refused
// before anything is written, naming the preview.
TEST(VqquantPreviewTest, MoreThan252ColoursAreRefused) {
  auto dir = cli::ScratchDir("preview-many");
  std::vector<uint32_t> pixels;
  for (uint32_t i = 0; i < 253; i++) pixels.push_back(i * 0x010101u);
  cli::WriteFile(dir / "in.ppm", cli::Ppm(253, 1, pixels));
  auto r = Vq(dir, {"256", "in.ppm", "--planes", "p", "--preview", "sheet.png"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "^vqquant: sheet\\.png: a preview shows at most 252 colours, not 253\n$"))
      << r.err;
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
  pixels.pop_back();
  cli::WriteFile(dir / "in.ppm", cli::Ppm(252, 1, pixels));
  r = Vq(dir, {"256", "in.ppm", "--preview", "sheet.png"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

namespace {

// A plane name that exists is refused, and nothing of the run is written;
// with --force the run replaces it.
TEST(VqquantPlanesTest, ExistingPlaneIsRefusedUnlessForced) {
  auto dir = cli::ScratchDir("existing-plane");
  cli::WriteFile(dir / "in.ppm", cli::Ppm(3, 1, {0, 0xff0000, 0xffffff}));
  cli::WriteFile(dir / "p-2.pbm", "kept\n");
  auto r = Vq(dir, {"3", "in.ppm", "--planes", "p", "--svg", "p.svg"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "File already exists: p-2\\.pbm")) << r.err;
  EXPECT_EQ(cli::ListFiles(dir), (std::vector<std::string>{"in.ppm", "p-2.pbm"}));
  EXPECT_EQ(cli::ReadFile(dir / "p-2.pbm"), "kept\n");
  r = Vq(dir, {"-f", "3", "in.ppm", "--planes", "p", "--svg", "p.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cli::ReadFile(dir / "p-2.pbm"), "P4\n3 1\n@");  // red, the middle pixel
}

// The PNG image of a cut run has one fully transparent entry, where the
// pixels below the cut are (read back with their alpha by ImageMagick).
TEST(VqquantPlanesTest, PngImageOfACutRunIsTransparentWhereNoInkIs) {
  auto dir = cli::ScratchDir("cut-png");
  const Logo logo;
  WriteLogo(dir, logo);
  ASSERT_EQ(Shell(dir, "pamtopng logo.pam > in.png").status, 0);
  auto r = Vq(dir, {"8", "in.png", "out.png", "--planes", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  inks::Scratch scratch;
  const inks::Rgba out = inks::ReadRgba((dir / "out.png").string(), scratch.Path("out.raw"));
  ASSERT_EQ(out.width, logo.width);
  const vq::InkMap map = InksFromPlanes(dir, "p", logo.width, logo.height);
  for (size_t i = 0; i < map.ink.size(); i++) {
    const unsigned char* p = out.px.data() + 4 * i;
    if (logo.rgba[4 * i + 3] < 128) {
      EXPECT_EQ(p[3], 0) << i;
    } else {
      EXPECT_EQ(p[3], 255) << i;
      EXPECT_EQ(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2], map.palette[map.ink[i]]) << i;
    }
  }
}

}  // namespace
