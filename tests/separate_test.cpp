// Separation outputs written into an output set: the planes' bytes against
// a PBM packed here by hand, the list, and the SVG and preview present.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <vq/inks.h>
#include <vq/output.h>
#include <vq/separate.h>
#include <vq/trace.h>

#include "inks_fixtures.h"

namespace {

using inks::Scratch;

// Plane k of map as a raw PBM: header, then each line's bits, first pixel
// in the top bit, pad bits zero.
std::string Pbm(const vq::InkMap& map, size_t k) {
  std::string s = "P4\n" + std::to_string(map.width) + " " + std::to_string(map.height) + "\n";
  for (int y = 0; y < map.height; y++) {
    std::string line(static_cast<size_t>(map.width + 7) / 8, '\0');
    for (int x = 0; x < map.width; x++)
      if (map.ink[static_cast<size_t>(y) * static_cast<size_t>(map.width) + static_cast<size_t>(x)] == k)
        line[static_cast<size_t>(x / 8)] = static_cast<char>(line[static_cast<size_t>(x / 8)] | (0x80 >> (x % 8)));
    s += line;
  }
  return s;
}

void Write(const vq::SeparationRequest& request, const vq::InkMap& map) {
  std::vector<std::string> names;
  const size_t n = vq::AddSeparationNames(request, map.palette.size(), names);
  ASSERT_EQ(n, names.size());
  vq::OutputSet set;
  vq::PrepareOutputs(set, names, 0, -1);
  vq::OpenOutputs(set);
  vq::WriteSeparation(set, 0, request, map);
  vq::CommitOutputs(set);
}

TEST(SeparateTest, NamesComeInPlaneOrderThenListSvgPreview) {
  vq::SeparationRequest request;
  request.base = "dir/p";
  request.svg = "v.svg";
  request.preview = "s.png";
  std::vector<std::string> names{"image.png"};
  EXPECT_EQ(vq::AddSeparationNames(request, 3, names), 6u);
  EXPECT_EQ(names, (std::vector<std::string>{"image.png", "dir/p-1.pbm", "dir/p-2.pbm", "dir/p-3.pbm",
                                             "dir/p.txt", "v.svg", "s.png"}));
  request.base.clear();
  names.clear();
  EXPECT_EQ(vq::AddSeparationNames(request, 3, names), 2u);
}

// A map taller than one band of planes and with an ink of no pixels: every
// plane is its pixels, the empty one all white, beside the list.
TEST(SeparateTest, PlanesAreTheInksPixels) {
  Scratch scratch;
  vq::InkMap map;
  vq::InitInkMap(map, 37, 150, {0x000000, 0x808080, 0xff0000, 0xffffff});
  for (int y = 0; y < 150; y++)
    for (int x = 0; x < 37; x++) {
      const size_t i = static_cast<size_t>(y) * 37 + static_cast<size_t>(x);
      const int v = (x * 7 + y * 3) % 11;
      map.ink[i] = v < 3 ? vq::NO_PLANE : v < 6 ? 0 : v < 10 ? 3 : 1;  // ink 2 has no pixel
    }
  vq::SeparationRequest request;
  request.base = scratch.Path("p");
  request.svg = vq::TraceAvailable() ? scratch.Path("p.svg") : "";
  request.preview = scratch.Path("p.png");
  Write(request, map);
  for (size_t k = 0; k < 4; k++)
    EXPECT_EQ(inks::Slurp(scratch.Path("p-" + std::to_string(k + 1) + ".pbm")), Pbm(map, k)) << k;
  // The list: one line per ink, its count as counted here.
  std::vector<uint64_t> counts(4, 0);
  for (uint16_t v : map.ink)
    if (v < 4) counts[v]++;
  ASSERT_EQ(counts[2], 0u);
  std::istringstream list(inks::Slurp(scratch.Path("p.txt")));
  std::string line;
  for (size_t k = 0; k < 4; k++) {
    ASSERT_TRUE(std::getline(list, line));
    std::istringstream fields(line);
    std::string number, hex;
    unsigned r, g, b;
    uint64_t count;
    fields >> number >> hex >> r >> g >> b >> count;
    EXPECT_EQ(number, std::to_string(k + 1));
    EXPECT_EQ(hex, "#" + inks::Hex(map.palette[k]));
    EXPECT_EQ(count, counts[k]) << line;
  }
  EXPECT_FALSE(std::getline(list, line));
  if (!request.svg.empty()) {
    EXPECT_EQ(inks::Shell("xmllint --noout '" + request.svg + "'"), 0);
  }
  const inks::Rgba sheet = inks::ReadRgba(request.preview, scratch.Path("sheet.raw"));
  EXPECT_GT(sheet.width, 37 * 2);
}

// No ink at all (an empty palette): no plane, an empty list.
TEST(SeparateTest, NoInkGivesAnEmptyList) {
  Scratch scratch;
  vq::InkMap map;
  vq::InitInkMap(map, 5, 5, {});
  vq::SeparationRequest request;
  request.base = scratch.Path("p");
  Write(request, map);
  EXPECT_EQ(inks::Slurp(scratch.Path("p.txt")), "");
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("p-1.pbm")));
}

}  // namespace
