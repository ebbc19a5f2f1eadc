// Fixtures of the separation tests: scratch folders in the build tree, ink
// maps drawn from text or made from real PNGs by ImageMagick, and images
// read back through ImageMagick, so the expected pixels never come from the
// code under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <vq/inks.h>

namespace inks {

namespace fs = std::filesystem;

// A fresh folder beside the test binary (inside the build tree), named after
// the running test and the process; removed when it goes out of scope.
struct Scratch {
  fs::path dir;
  Scratch() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir = fs::read_symlink("/proc/self/exe").parent_path() / "scratch" /
          (name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string Path(const std::string& name) const { return (dir / name).string(); }
};

// Runs line with /bin/sh; its exit status.
inline int Shell(const std::string& line) {
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// An image read back as 8-bit RGBA by ImageMagick.
struct Rgba {
  int width = 0, height = 0;
  std::vector<unsigned char> px;  // 4 bytes a pixel, row by row
  const unsigned char* At(int x, int y) const {
    return px.data() + 4 * (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x));
  }
};

// Reads any image ImageMagick reads (PNG, PPM, PBM) into an Rgba; the
// scratch file is put beside raw. Fails the test when it cannot.
inline Rgba ReadRgba(const std::string& image, const std::string& raw) {
  Rgba out;
  const std::string dims = raw + ".size";
  EXPECT_EQ(Shell("identify -format '%w %h' '" + image + "' > '" + dims + "'"), 0) << image;
  std::ifstream in(dims);
  in >> out.width >> out.height;
  EXPECT_EQ(Shell("convert '" + image + "' -depth 8 rgba:'" + raw + "'"), 0) << image;
  const std::string bytes = Slurp(raw);
  EXPECT_EQ(bytes.size(), 4u * static_cast<size_t>(out.width) * static_cast<size_t>(out.height)) << image;
  out.px.assign(bytes.begin(), bytes.end());
  out.px.resize(4u * static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
  return out;
}

// An ink map drawn as text: one string per row, '.' a transparent pixel,
// '0'..'9' and 'a'..'z' ink 0..35.
inline vq::InkMap Drawn(const std::vector<uint32_t>& palette, const std::vector<std::string>& rows) {
  vq::InkMap map;
  vq::InitInkMap(map, static_cast<int>(rows.at(0).size()), static_cast<int>(rows.size()), palette);
  for (size_t y = 0; y < rows.size(); y++)
    for (size_t x = 0; x < rows[y].size(); x++) {
      const char c = rows[y][x];
      if (c == '.') continue;
      const int k = c <= '9' ? c - '0' : c - 'a' + 10;
      map.ink[y * static_cast<size_t>(map.width) + x] = static_cast<uint16_t>(k);
    }
  return map;
}

// An ink map of a real PNG: pixels with alpha below 128 are transparent,
// the others take their colour after ImageMagick reduced the picture (laid
// over white) to at most colours colours without dithering; the palette is
// the colours the opaque pixels have, ascending.
inline vq::InkMap Quantized(const std::string& png, int colours, const Scratch& scratch) {
  const Rgba alpha = ReadRgba(png, scratch.Path("alpha.raw"));
  const std::string q = scratch.Path("q.png");
  EXPECT_EQ(Shell("convert '" + png + "' -background white -alpha remove -alpha off +dither -colors " +
                  std::to_string(colours) + " '" + q + "'"),
            0);
  const Rgba flat = ReadRgba(q, scratch.Path("q.raw"));
  std::map<uint32_t, int> index;
  const size_t n = static_cast<size_t>(alpha.width) * static_cast<size_t>(alpha.height);
  for (size_t i = 0; i < n; i++)
    if (alpha.px[4 * i + 3] >= 128)
      index[uint32_t{flat.px[4 * i]} << 16 | uint32_t{flat.px[4 * i + 1]} << 8 | flat.px[4 * i + 2]] = 0;
  std::vector<uint32_t> palette;
  for (auto& [colour, k] : index) {
    k = static_cast<int>(palette.size());
    palette.push_back(colour);
  }
  vq::InkMap map;
  vq::InitInkMap(map, alpha.width, alpha.height, palette);
  for (size_t i = 0; i < n; i++)
    if (alpha.px[4 * i + 3] >= 128)
      map.ink[i] = static_cast<uint16_t>(
          index[uint32_t{flat.px[4 * i]} << 16 | uint32_t{flat.px[4 * i + 1]} << 8 | flat.px[4 * i + 2]]);
  return map;
}

// Real artwork Debian ships (adwaita-icon-theme), with transparency.
inline const std::vector<std::string> kIcons = {
    "/usr/share/icons/Adwaita/512x512/places/folder-music.png",
    "/usr/share/icons/Adwaita/512x512/devices/printer.png",
    "/usr/share/icons/Adwaita/256x256/places/user-trash.png",
};

// ---- SVG layers against planes -------------------------------------------

inline std::string Hex(uint32_t c) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", c & 0xFFFFFFu);
  return text;
}

// The SVG text svg with every group hidden but the one of plane k (from 1),
// by a style sheet put in front of the groups.
inline std::string OneLayer(const std::string& svg, size_t k, uint32_t colour) {
  const size_t open = svg.find("<svg");
  const size_t end = svg.find('>', open);
  EXPECT_NE(end, std::string::npos);
  return svg.substr(0, end + 1) + "\n<style>g{display:none} #ink-" + std::to_string(k) + "-" +
         Hex(colour) + "{display:inline}</style>" + svg.substr(end + 1);
}

// Renders svg (a file) at width x height with rsvg-convert, over background
// when one is given, and reads it back.
inline Rgba Render(const std::string& svg, int width, int height, const Scratch& scratch,
                   const std::string& background = "") {
  const std::string png = svg + ".png";
  EXPECT_EQ(Shell("rsvg-convert -w " + std::to_string(width) + " -h " + std::to_string(height) +
                  (background.empty() ? "" : " -b '" + background + "'") + " -o '" + png + "' '" +
                  svg + "'"),
            0)
      << svg;
  return ReadRgba(png, scratch.Path("render.raw"));
}

// Pixels of layer k (from 0): its own, and when stacked every later ink's.
inline bool InLayer(uint16_t ink, size_t k, bool stacked) {
  if (ink == vq::NO_PLANE) return false;
  return stacked ? ink >= k : ink == k;
}

struct Agreement {
  double worst = 1;  // the lowest share of pixels of one layer's rendering that agree
  size_t worstLayer = 0;
  std::vector<std::vector<unsigned char>> covered;  // per layer: rendered alpha >= 128
};

// Renders every layer of the SVG file svg alone at the map's size and
// compares its covered pixels (alpha at least half) with the layer's pixels
// in map: one group per palette entry, named as the trace names them.
inline Agreement CompareSvgLayers(const std::string& svg, const vq::InkMap& map, bool stacked,
                                  const Scratch& scratch) {
  Agreement result;
  const std::string text = Slurp(svg);
  const size_t n = map.ink.size();
  for (size_t k = 0; k < map.palette.size(); k++) {
    const std::string one = scratch.Path("layer.svg");
    WriteFileText(one, OneLayer(text, k + 1, map.palette[k]));
    const Rgba r = Render(one, map.width, map.height, scratch);
    if (r.px.size() != 4 * n) {
      ADD_FAILURE() << "rendering of layer " << k + 1 << " has the wrong size";
      result.worst = 0;
      return result;
    }
    std::vector<unsigned char> covered(n);
    size_t agree = 0;
    for (size_t i = 0; i < n; i++) {
      covered[i] = r.px[4 * i + 3] >= 128;
      agree += covered[i] == InLayer(map.ink[i], k, stacked);
    }
    const double share = static_cast<double>(agree) / static_cast<double>(n);
    if (share < result.worst) {
      result.worst = share;
      result.worstLayer = k + 1;
    }
    result.covered.push_back(std::move(covered));
  }
  return result;
}

}  // namespace inks
