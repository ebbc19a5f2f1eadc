// Premultiplied RGBA clustering on cases worked by hand and against a
// brute-force search over every partition of a small set.
#include <gtest/gtest.h>
#include <vq/png.h>
#include <vq/quant_rgba.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"

namespace {

namespace fs = std::filesystem;

struct Planes {
  std::vector<uint8_t> r, g, b, a;
  void Add(int n, uint8_t cr, uint8_t cg, uint8_t cb, uint8_t ca) {
    for (int i = 0; i < n; i++) {
      r.push_back(cr);
      g.push_back(cg);
      b.push_back(cb);
      a.push_back(ca);
    }
  }
};

using Entry = std::tuple<int, int, int, int>;  // red, green, blue, alpha

std::vector<Entry> Sorted(const vq::RgbaPalette& p) {
  std::vector<Entry> out;
  for (size_t i = 0; i < p.colours.size(); i++)
    out.emplace_back(p.colours[i] >> 16, p.colours[i] >> 8 & 255, p.colours[i] & 255, p.alpha[i]);
  std::sort(out.begin(), out.end());
  return out;
}

// The 4 x 4 image, row by row: 4 fully transparent pixels of four colours,
// 6 opaque red, 4 white at alpha 128, 2 opaque blue.
Planes FourByFour() {
  Planes p;
  p.Add(1, 10, 20, 30, 0);
  p.Add(1, 255, 255, 255, 0);
  p.Add(1, 0, 0, 0, 0);
  p.Add(1, 0, 255, 0, 0);
  p.Add(6, 255, 0, 0, 255);
  p.Add(4, 255, 255, 255, 128);
  p.Add(2, 0, 0, 255, 255);
  return p;
}

TEST(QuantRgbaTest, HandWorkedFourByFour) {
  // Premultiplied: red (255, 0, 0, 255) x6, white (128, 128, 128, 128) x4
  // (255 * 128 / 255), blue (0, 0, 255, 255) x2; the transparent ones are
  // one entry. Three entries: transparent plus two clusters of the three
  // points. Squared distances: red-white 127^2 + 128^2 + 128^2 + 127^2 =
  // 65026, white-blue 65026, red-blue 2 * 255^2 = 130050. Merging a pair of
  // weights w1, w2 costs w1 w2 / (w1 + w2) times their distance: red+white
  // 2.4 * 65026 = 156062, white+blue 4/3 * 65026 = 86701, red+blue 1.5 *
  // 130050 = 195075. So white and blue merge: mean (85.33, 85.33, 170.33,
  // 170.33) -> alpha 170, red and green 85.33 * 255 / 170 = 128, where 127
  // premultiplies to 85 as well (127 * 170 / 255 = 84.67 -> 85) and is the
  // lower; blue 255.5 -> 255.
  Planes p = FourByFour();
  vq::RgbaTable table;
  vq::InitRgbaTable(table);
  for (int y = 0; y < 4; y++)
    vq::AddRgbaRow(table, &p.r[4 * y], &p.g[4 * y], &p.b[4 * y], &p.a[4 * y], 4);
  EXPECT_EQ(table.used, 4u);  // transparent, red, white, blue
  const vq::RgbaPalette palette = vq::TrainRgbaPalette(table, 3, 1);
  const std::vector<Entry> want = {{0, 0, 0, 0}, {127, 127, 255, 170}, {255, 0, 0, 255}};
  EXPECT_EQ(Sorted(palette), want);
  const std::vector<uint8_t> map = vq::MapRgbaColours(table, palette);
  // Errors: white (128,128,128,128) against (85,85,170,170): 43^2 * 2 +
  // 42^2 * 2 = 7226, times 4 pixels; blue against it: 4 * 85^2 = 28900,
  // times 2; over 16 pixels x 4 channels: 86704 / 64 = 1354.75.
  EXPECT_DOUBLE_EQ(vq::RgbaMappedError(table, palette, map), 1354.75);

  // Written as a palette PNG: the transparent entry, then alpha 170, then
  // the opaque red, so tRNS is the two bytes 00 aa.
  const fs::path dir =
      fs::read_symlink("/proc/self/exe").parent_path() / ("quant-rgba-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "four.png";
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  vq::PngWriter writer;
  vq::OpenPalettePngWriter(f, "four.png", 4, 4, palette.colours, palette.alpha, nullptr, writer);
  std::vector<uint8_t> row(4);
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 4; x++) {
      const int i = 4 * y + x;
      const uint32_t c = p.a[i] == 0 ? 0 : vq::PackRgba(p.r[i], p.g[i], p.b[i], p.a[i]);
      row[x] = map[static_cast<size_t>(vq::FindRgba(table, c))];
    }
    vq::WritePngRow(writer, row.data());
  }
  vq::ClosePngWriter(writer);
  ASSERT_EQ(fclose(f), 0);
  const std::string png = fixtures::ReadFile(file);
  const std::string trns = std::string("\0\0\0\2tRNS\0\xaa", 10);
  const std::string plte = std::string("\0\0\0\x09PLTE\0\0\0\x7f\x7f\xff\xff\0\0", 17);
  EXPECT_NE(png.find(trns), std::string::npos);
  EXPECT_NE(png.find(plte), std::string::npos);
  // netpbm's decoding: the alpha plane and the colours.
  const std::string cmd = "cd '" + dir.string() + "' && pngtopam -alphapam four.png";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const std::string pam = fixtures::Contents(pipe);
  pclose(pipe);
  std::string rgba;
  for (int i = 0; i < 16; i++) {
    Entry e = p.a[i] == 0                    ? Entry{0, 0, 0, 0}
              : p.r[i] == 255 && p.g[i] == 0 ? Entry{255, 0, 0, 255}
                                             : Entry{127, 127, 255, 170};
    rgba += {static_cast<char>(std::get<0>(e)), static_cast<char>(std::get<1>(e)),
             static_cast<char>(std::get<2>(e)), static_cast<char>(std::get<3>(e))};
  }
  ASSERT_GE(pam.size(), 64u);
  EXPECT_EQ(pam.substr(pam.size() - 64), rgba);
  fs::remove_all(dir);
}

TEST(QuantRgbaTest, FewColoursAreKeptExactly) {
  Planes p;
  p.Add(3, 200, 100, 50, 255);
  p.Add(2, 200, 100, 50, 60);
  p.Add(1, 1, 2, 3, 1);
  p.Add(2, 9, 9, 9, 0);
  p.Add(1, 255, 255, 255, 255);
  vq::RgbaTable table;
  vq::InitRgbaTable(table);
  vq::AddRgbaRow(table, p.r.data(), p.g.data(), p.b.data(), p.a.data(), 9);
  const vq::RgbaPalette palette = vq::TrainRgbaPalette(table, 16, 1);
  // Five distinct colours (all of alpha 0 being one, opaque white the
  // largest key) for 16 entries: each kept as it stands.
  const std::vector<Entry> want = {
      {0, 0, 0, 0}, {1, 2, 3, 1}, {200, 100, 50, 60}, {200, 100, 50, 255}, {255, 255, 255, 255}};
  EXPECT_EQ(Sorted(palette), want);
  EXPECT_DOUBLE_EQ(vq::RgbaMappedError(table, palette, vq::MapRgbaColours(table, palette)), 0.0);
}

TEST(QuantRgbaTest, ClusteringMatchesTheBestPartition) {
  // Eight premultiplied points with weights: every assignment to 2 clusters
  // (2^8) tried by brute force; the trainer's error must be the least one
  // as far as the rounding of entries to 8 bits allows (a few units).
  Planes p;
  const uint8_t pts[8][5] = {{250, 10, 10, 255, 5},  {240, 30, 0, 255, 3},   {10, 240, 10, 200, 4},
                             {0, 250, 30, 180, 2},   {100, 100, 255, 90, 6}, {90, 120, 250, 70, 1},
                             {255, 255, 255, 30, 2}, {20, 20, 20, 255, 7}};
  for (const auto& q : pts) p.Add(q[4], q[0], q[1], q[2], q[3]);
  vq::RgbaTable table;
  vq::InitRgbaTable(table);
  vq::AddRgbaRow(table, p.r.data(), p.g.data(), p.b.data(), p.a.data(),
                 static_cast<int>(p.r.size()));
  for (int k : {2, 3}) {
    double least = 1e300;
    int total = 1;
    for (int i = 0; i < 8; i++) total *= k;
    for (int code = 0; code < total; code++) {
      double sum[3][4] = {}, w[3] = {}, sq[3] = {};
      int c = code;
      for (int i = 0; i < 8; i++, c /= k) {
        const int cl = c % k;
        const double v[4] = {static_cast<double>(vq::Premultiply(pts[i][0], pts[i][3])),
                             static_cast<double>(vq::Premultiply(pts[i][1], pts[i][3])),
                             static_cast<double>(vq::Premultiply(pts[i][2], pts[i][3])),
                             static_cast<double>(pts[i][3])};
        for (int j = 0; j < 4; j++) {
          sum[cl][j] += v[j] * pts[i][4];
          sq[cl] += v[j] * v[j] * pts[i][4];
        }
        w[cl] += pts[i][4];
      }
      double e = 0;
      for (int cl = 0; cl < k; cl++)
        if (w[cl] > 0)
          for (int j = 0; j < 4; j++) e -= sum[cl][j] * sum[cl][j] / w[cl];
      for (int cl = 0; cl < k; cl++) e += sq[cl];
      least = std::min(least, e);
    }
    const vq::RgbaPalette palette = vq::TrainRgbaPalette(table, k, 7);
    const double mse = vq::RgbaMappedError(table, palette, vq::MapRgbaColours(table, palette));
    const double pixels = static_cast<double>(p.r.size());
    EXPECT_LE(mse * 4 * pixels, least + 4 * pixels) << k << " clusters";
    EXPECT_GE(mse * 4 * pixels, least - 1e-6) << k << " clusters";
  }
}

}  // namespace
