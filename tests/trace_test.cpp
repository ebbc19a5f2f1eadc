// Vector layers against their planes: every SVG is checked by xmllint and
// rendered by rsvg-convert at the image's size, one layer at a time, and the
// covered pixels are compared with the planes of the ink map.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vq/inks.h>
#include <vq/threads.h>
#include <vq/trace.h>

#include "inks_fixtures.h"

namespace {

using inks::Scratch;
using inks::Shell;

void WriteSvg(const vq::InkMap& map, const vq::TraceSettings& settings, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  vq::TraceInks(map, settings, f);
  ASSERT_EQ(std::fclose(f), 0);
}

using inks::Render;

// Renders every layer of the traced map alone and compares its covered
// pixels with the layer's pixels in the map.
inks::Agreement CompareLayers(const vq::InkMap& map, const vq::TraceSettings& settings,
                              const Scratch& scratch) {
  const std::string svg = scratch.Path("all.svg");
  WriteSvg(map, settings, svg);
  EXPECT_EQ(Shell("xmllint --noout '" + svg + "'"), 0);
  return inks::CompareSvgLayers(svg, map, settings.layers == vq::TRACE_STACK, scratch);
}

// ---- ink maps of the agreement tests ------------------------------------

constexpr uint32_t kRed = 0xff0000, kGreen = 0x00a000, kBlue = 0x0000ff, kGold = 0xffcc00;

// Hand-made shapes with holes and islands: a ring of ink 0 whose hole holds
// a ring of ink 1, whose hole holds a disc of ink 0 again; a triangle of
// ink 2 touching the outer ring; ink 3 has no pixels. Nothing is symmetric
// about the horizontal axis, so a flipped trace cannot pass.
vq::InkMap Rings() {
  vq::InkMap map;
  vq::InitInkMap(map, 320, 240, {kRed, kGreen, kBlue, kGold});
  for (int y = 0; y < map.height; y++)
    for (int x = 0; x < map.width; x++) {
      const double dx = x + 0.5 - 120, dy = y + 0.5 - 110, d2 = dx * dx + dy * dy;
      int ink = -1;
      if (d2 < 100 * 100 && d2 >= 72 * 72) ink = 0;
      if (d2 < 60 * 60 && d2 >= 36 * 36) ink = 1;
      if (d2 < 20 * 20) ink = 0;
      // Triangle with corners (210, 20), (310, 20), (210, 200).
      if (x >= 210 && y >= 20 && (x - 210) * 180 + (y - 20) * 100 < 100 * 180) ink = 2;
      if (ink >= 0)
        map.ink[static_cast<size_t>(y) * 320 + static_cast<size_t>(x)] = static_cast<uint16_t>(ink);
    }
  return map;
}

struct MapCase {
  std::string name;
  vq::InkMap (*make)(const Scratch&);
};

const MapCase kMaps[] = {
    {"Rings", [](const Scratch&) { return Rings(); }},
    // Flat shapes drawn by ImageMagick without anti-aliasing, meeting each
    // other: a disc over a rectangle, a polygon across both, on transparency.
    {"Drawn",
     [](const Scratch& s) {
       const std::string png = s.Path("drawn.png");
       EXPECT_EQ(Shell("convert -size 300x200 xc:none +antialias -fill '#c02020' -draw "
                       "'rectangle 20,30 200,170' -fill '#2040c0' -draw 'circle 180,100 250,100' "
                       "-fill '#f0d000' -draw 'polygon 40,190 150,10 290,120 160,190' '" + png + "'"),
                 0);
       return inks::Quantized(png, 8, s);
     }},
    {"FolderMusic", [](const Scratch& s) { return inks::Quantized(inks::kIcons[0], 6, s); }},
    {"Printer", [](const Scratch& s) { return inks::Quantized(inks::kIcons[1], 6, s); }},
    {"UserTrash", [](const Scratch& s) { return inks::Quantized(inks::kIcons[2], 6, s); }},
};

class TraceAgreementTest : public testing::TestWithParam<std::tuple<MapCase, int>> {
 protected:
  void SetUp() override {
    if (!vq::TraceAvailable()) GTEST_SKIP() << "built without libpotrace";
  }
};

// Each layer's rendering agrees with its plane (stack: with the union of its
// plane and the later ones) on at least 99 % of the pixels.
TEST_P(TraceAgreementTest, EveryLayerMatchesItsPixels) {
  const auto& [mapCase, layers] = GetParam();
  Scratch scratch;
  const vq::InkMap map = mapCase.make(scratch);
  ASSERT_GE(map.palette.size(), 3u) << "the fixture should have several inks";
  vq::TraceSettings settings;
  settings.layers = layers;
  const inks::Agreement a = CompareLayers(map, settings, scratch);
  std::printf("%s %s: worst layer %zu agrees on %.3f %% of %ix%i pixels\n", mapCase.name.c_str(),
              layers == vq::TRACE_STACK ? "stack" : "cut", a.worstLayer, 100 * a.worst, map.width,
              map.height);
  EXPECT_GE(a.worst, 0.99) << "layer " << a.worstLayer;
  if (layers != vq::TRACE_CUT || a.covered.empty()) return;
  // Cut layers are disjoint: where two of them cover one pixel it can only
  // be the anti-aliased seam between neighbours, which is a small share of
  // the opaque pixels. (Stacked layers overlap wherever a later ink is.)
  size_t overlap = 0, opaque = 0;
  for (size_t i = 0; i < map.ink.size(); i++) {
    int layersHere = 0;
    for (const auto& c : a.covered) layersHere += c[i];
    overlap += layersHere > 1;
    opaque += map.ink[i] != vq::NO_PLANE;
  }
  std::printf("%s cut: %zu of %zu opaque pixels under two layers\n", mapCase.name.c_str(), overlap,
              opaque);
  EXPECT_LE(static_cast<double>(overlap), 0.005 * static_cast<double>(opaque));
}

INSTANTIATE_TEST_SUITE_P(
    Maps, TraceAgreementTest,
    testing::Combine(testing::ValuesIn(kMaps), testing::Values(vq::TRACE_STACK, vq::TRACE_CUT)),
    [](const testing::TestParamInfo<std::tuple<MapCase, int>>& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) == vq::TRACE_STACK ? "Stack" : "Cut");
    });

class TraceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!vq::TraceAvailable()) GTEST_SKIP() << "built without libpotrace";
  }
};

// Stacked layers drawn in palette order show each pixel in its own ink: the
// whole picture rendered over white has the map's colours.
TEST_F(TraceTest, StackedLayersShowEveryPixelInItsInk) {
  Scratch scratch;
  for (const std::string& icon : inks::kIcons) {
    const vq::InkMap map = inks::Quantized(icon, 6, scratch);
    const std::string svg = scratch.Path("icon.svg");
    WriteSvg(map, vq::TraceSettings{}, svg);
    const inks::Rgba r = Render(svg, map.width, map.height, scratch, "white");
    ASSERT_EQ(r.px.size(), 4 * map.ink.size());
    // A rendered pixel counts as the ink (or white) nearest to its colour:
    // anti-aliased edges mix two colours and go to one of them.
    std::vector<uint32_t> candidates = map.palette;
    candidates.push_back(0xffffff);
    size_t agree = 0;
    for (size_t i = 0; i < map.ink.size(); i++) {
      const uint32_t want = map.ink[i] == vq::NO_PLANE ? 0xffffff : map.palette[map.ink[i]];
      long best = -1;
      uint32_t nearest = 0;
      for (uint32_t c : candidates) {
        const long dr = long{r.px[4 * i]} - (c >> 16 & 0xff), dg = long{r.px[4 * i + 1]} - (c >> 8 & 0xff),
                   db = long{r.px[4 * i + 2]} - (c & 0xff), d = dr * dr + dg * dg + db * db;
        if (best < 0 || d < best) best = d, nearest = c;
      }
      agree += nearest == want;
    }
    const double share = static_cast<double>(agree) / static_cast<double>(map.ink.size());
    std::printf("%s: %.3f %% of the pixels in their own colour\n", icon.c_str(), 100 * share);
    // The errors of every layer drawn at a pixel add up here, each of them
    // under 1 %; drawn in the wrong order most pixels would show ink 1.
    EXPECT_GE(share, 0.98) << icon;
  }
}

// The value of the attribute name in tag (text from '<' to before '>').
std::string Attribute(const std::string& tag, const std::string& name) {
  const size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 3;
  return tag.substr(start, tag.find('"', start) - start);
}

// Where inks meet, stacked layers leave no seam: every pixel two pixels or
// more inside the opaque area is fully covered by the picture. Cut layers
// do show their seams there, as the printed figure says.
TEST_F(TraceTest, StackedLayersLeaveNoSeams) {
  Scratch scratch;
  const vq::InkMap map = kMaps[1].make(scratch);  // shapes that meet
  const int w = map.width, h = map.height;
  auto opaque = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < w && y < h &&
           map.ink[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] != vq::NO_PLANE;
  };
  for (int layers : {vq::TRACE_STACK, vq::TRACE_CUT}) {
    vq::TraceSettings settings;
    settings.layers = layers;
    const std::string svg = scratch.Path("seams.svg");
    WriteSvg(map, settings, svg);
    const inks::Rgba r = Render(svg, w, h, scratch);
    ASSERT_EQ(r.width, w);
    size_t inside = 0, seams = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        bool deep = true;
        for (int dy = -2; dy <= 2 && deep; dy++)
          for (int dx = -2; dx <= 2 && deep; dx++) deep = opaque(x + dx, y + dy);
        if (!deep) continue;
        inside++;
        seams += r.At(x, y)[3] < 255;
      }
    std::printf("%s: %zu of %zu inner pixels not fully covered\n",
                layers == vq::TRACE_STACK ? "stack" : "cut", seams, inside);
    ASSERT_GT(inside, 10000u);
    if (layers == vq::TRACE_STACK) {
      EXPECT_EQ(seams, 0u);
    }
  }
}

// One group per ink in palette order, named and filled with its colour,
// an empty group for an ink without pixels; sizes in pixels.
TEST_F(TraceTest, WritesOneLabelledGroupPerInk) {
  Scratch scratch;
  const vq::InkMap map = inks::Drawn({0xff0000, 0x00ff00, 0x0000ff},
                                     {"........",
                                      ".0000...",
                                      ".0000.2.",
                                      ".0000.2.",
                                      "......2."});
  const std::string svg = scratch.Path("groups.svg");
  vq::TraceSettings settings;
  settings.layers = vq::TRACE_CUT;
  WriteSvg(map, settings, svg);
  EXPECT_EQ(Shell("xmllint --noout '" + svg + "'"), 0);
  const std::string text = inks::Slurp(svg);
  EXPECT_NE(text.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_NE(text.find("xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\""),
            std::string::npos);
  EXPECT_NE(text.find("width=\"8\" height=\"5\" viewBox=\"0 0 8 5\""), std::string::npos) << text;
  std::vector<std::string> ids, labels, fills;
  for (size_t at = text.find("<g "); at != std::string::npos; at = text.find("<g ", at + 1)) {
    const std::string tag = text.substr(at, text.find('>', at) - at);
    ids.push_back(Attribute(tag, "id"));
    labels.push_back(Attribute(tag, "inkscape:label"));
    fills.push_back(Attribute(tag, "fill"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ink-1-ff0000", "ink-2-00ff00", "ink-3-0000ff"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"1 #ff0000", "2 #00ff00", "3 #0000ff"}));
  EXPECT_EQ(fills, (std::vector<std::string>{"#ff0000", "#00ff00", "#0000ff"}));
  // The green group is empty; red and blue hold a path each.
  const size_t green = text.find("<g id=\"ink-2-");
  ASSERT_NE(green, std::string::npos);
  EXPECT_EQ(text.compare(text.find('>', green) + 1, 6, "\n</g>\n"), 0) << text;
  EXPECT_NE(text.find("<path", text.find("<g id=\"ink-3-")), std::string::npos);
  EXPECT_LT(text.find("<path", text.find("<g id=\"ink-1-")), green);
}

// A physical resolution gives the size in millimetres over a viewBox in
// pixels: 100 x 40 pixels at 4000 per metre are 25 mm x 10 mm, and the
// drawing still fits the pixels.
TEST_F(TraceTest, PhysicalResolutionGivesMillimetres) {
  Scratch scratch;
  vq::InkMap map;
  vq::InitInkMap(map, 100, 40, {0x102030});
  for (int y = 5; y < 30; y++)
    for (int x = 10; x < 70; x++) map.ink[static_cast<size_t>(y) * 100 + static_cast<size_t>(x)] = 0;
  vq::TraceSettings settings;
  settings.pixelsPerMetreX = 4000;
  settings.pixelsPerMetreY = 4000;
  const std::string svg = scratch.Path("mm.svg");
  WriteSvg(map, settings, svg);
  const std::string text = inks::Slurp(svg);
  EXPECT_NE(text.find("width=\"25mm\" height=\"10mm\" viewBox=\"0 0 100 40\""), std::string::npos)
      << text;
  // Unequal resolutions: 3779.5 per metre (96 dpi) across, 7559 down:
  // 100 / 3.7795 = 26.4585 mm, 40 / 7.559 = 5.2917 mm.
  settings.pixelsPerMetreX = 3779.5;
  settings.pixelsPerMetreY = 7559;
  WriteSvg(map, settings, svg);
  EXPECT_NE(inks::Slurp(svg).find("width=\"26.459mm\" height=\"5.292mm\""), std::string::npos);
  const inks::Rgba r = Render(svg, 100, 40, scratch);
  ASSERT_EQ(r.px.size(), 4u * 100 * 40);
  EXPECT_GE(r.At(40, 17)[3], 250);  // inside the rectangle
  EXPECT_EQ(r.At(80, 35)[3], 0);    // outside
}

// The path data of every path of svg, one after the other.
std::string PathData(const std::string& svg) {
  std::string all;
  for (size_t at = svg.find("<path "); at != std::string::npos; at = svg.find("<path ", at + 1))
    all += Attribute(svg.substr(at, svg.find('>', at) - at), "d");
  return all;
}

size_t Count(const std::string& s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// potrace's settings reach the trace: the corner threshold decides between
// curves and corners, the speckle size drops small spots, curve
// optimization joins segments.
TEST_F(TraceTest, SettingsReachTheTracer) {
  Scratch scratch;
  vq::InkMap map;
  vq::InitInkMap(map, 80, 80, {0x000000});
  for (int y = 0; y < 80; y++)
    for (int x = 0; x < 80; x++) {
      const double dx = x + 0.5 - 40, dy = y + 0.5 - 40;
      if (dx * dx + dy * dy < 30 * 30) map.ink[static_cast<size_t>(y) * 80 + static_cast<size_t>(x)] = 0;
    }
  // A spot of two pixels far from the disc.
  map.ink[2 * 80 + 2] = 0;
  map.ink[2 * 80 + 3] = 0;
  const std::string svg = scratch.Path("disc.svg");
  auto trace = [&](const vq::TraceSettings& s) {
    WriteSvg(map, s, svg);
    EXPECT_EQ(Shell("xmllint --noout '" + svg + "'"), 0);
    return PathData(inks::Slurp(svg));
  };
  vq::TraceSettings settings;
  const std::string smooth = trace(settings);
  EXPECT_GT(Count(smooth, 'C'), 0u) << smooth;
  EXPECT_EQ(Count(smooth, 'M'), 1u) << "the two-pixel spot is a speckle at turdsize 2";

  settings.turdsize = 0;
  EXPECT_EQ(Count(trace(settings), 'M'), 2u) << "turdsize 0 keeps the spot";

  settings = vq::TraceSettings{};
  settings.alphamax = 0;
  const std::string corners = trace(settings);
  EXPECT_EQ(Count(corners, 'C'), 0u) << corners;
  EXPECT_GT(Count(corners, 'L'), 8u);

  settings = vq::TraceSettings{};
  settings.opticurve = 0;
  EXPECT_GT(Count(trace(settings), 'C'), Count(smooth, 'C'));
}

// Bitmaps are packed in machine words: rectangles that end at the image's
// right and bottom edges, for widths about a word's size, come out where
// the pixels are. (Bars one or two pixels wide would not: potrace rounds
// them into lenses.)
TEST_F(TraceTest, ShapesAtTheEdgesOfAnyWidth) {
  Scratch scratch;
  for (int w : {40, 63, 64, 65, 127, 128, 129}) {
    SCOPED_TRACE("width " + std::to_string(w));
    vq::InkMap map;
    vq::InitInkMap(map, w, 30, {0x203040, 0xa0b0c0});
    for (int y = 0; y < 30; y++)
      for (int x = 0; x < w; x++) {
        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
        if (x >= w - 20 && y >= 10) map.ink[i] = 1;  // touches right and bottom
        else if (x < 10 && y < 8) map.ink[i] = 0;                // touches left and top
      }
    vq::TraceSettings settings;
    settings.layers = vq::TRACE_CUT;
    const inks::Agreement a = CompareLayers(map, settings, scratch);
    // Rectangles trace to their own corners: every pixel agrees.
    EXPECT_EQ(a.worst, 1.0) << "layer " << a.worstLayer;
  }
}

// Layers are traced on several threads: the document is the same, byte for
// byte, on one thread and on many.
TEST_F(TraceTest, SameBytesOnAnyThreadCount) {
  Scratch scratch;
  const vq::InkMap map = inks::Quantized(inks::kIcons[1], 8, scratch);
  std::string first;
  for (int threads : {1, 3, 8}) {
    vq::SetThreadCount(threads);
    const std::string svg = scratch.Path("t" + std::to_string(threads) + ".svg");
    WriteSvg(map, vq::TraceSettings{}, svg);
    const std::string text = inks::Slurp(svg);
    if (first.empty()) first = text;
    EXPECT_EQ(text, first) << threads << " threads";
  }
  vq::SetThreadCount(0);
  EXPECT_GT(first.size(), 1000u);
}

// Pixels of no ink are covered by no layer, whatever the model: a map with
// no opaque pixel gives empty groups only.
TEST_F(TraceTest, TransparentPixelsAreInNoLayer) {
  Scratch scratch;
  vq::InkMap map;
  vq::InitInkMap(map, 30, 20, {0x111111, 0x222222});
  for (int layers : {vq::TRACE_STACK, vq::TRACE_CUT}) {
    vq::TraceSettings settings;
    settings.layers = layers;
    const std::string svg = scratch.Path("empty.svg");
    WriteSvg(map, settings, svg);
    EXPECT_EQ(Shell("xmllint --noout '" + svg + "'"), 0);
    const std::string text = inks::Slurp(svg);
    EXPECT_EQ(text.find("<path"), std::string::npos) << text;
    EXPECT_NE(text.find("ink-2-222222"), std::string::npos);
  }
}

using TraceDeathTest = TraceTest;

TEST_F(TraceDeathTest, BadSettingsEndTheProgram) {
  const vq::InkMap map = inks::Drawn({0}, {"0."});
  vq::TraceSettings settings;
  settings.turdsize = -1;
  EXPECT_EXIT(vq::TraceInks(map, settings, stdout), testing::ExitedWithCode(255), "bad settings");
  settings = vq::TraceSettings{};
  settings.layers = 7;
  EXPECT_EXIT(vq::TraceInks(map, settings, stdout), testing::ExitedWithCode(255), "bad settings");
}

// A build without libpotrace says so and ends the program.
TEST(TraceUnavailableDeathTest, BuildWithoutPotraceSaysSo) {
  if (vq::TraceAvailable()) GTEST_SKIP() << "this build traces";
  const vq::InkMap map = inks::Drawn({0}, {"0."});
  EXPECT_EXIT(vq::TraceInks(map, vq::TraceSettings{}, stdout), testing::ExitedWithCode(255),
              "need a build with libpotrace");
}

}  // namespace
