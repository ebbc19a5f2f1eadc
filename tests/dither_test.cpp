// Error diffusion against a Floyd-Steinberg reference written here from the
// textbook definition (a whole image of real-valued errors, a brute-force
// nearest search), and against cases worked by hand.
#include <gtest/gtest.h>
#include <vq/dither.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> r, g, b, a;  // a empty: opaque
};

Picture RandomPicture(int width, int height, unsigned seed, bool withAlpha) {
  Picture p;
  p.width = width;
  p.height = height;
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < n; i++) {
    p.r.push_back(static_cast<uint8_t>(byte(gen)));
    p.g.push_back(static_cast<uint8_t>(byte(gen)));
    p.b.push_back(static_cast<uint8_t>(byte(gen)));
    if (withAlpha) p.a.push_back(static_cast<uint8_t>(byte(gen)));
  }
  return p;
}

// Textbook Floyd-Steinberg on a serpentine scan: each pixel takes the
// palette colour nearest to its value plus the error diffused into it, and
// its own error goes 7/16 ahead, 3/16 behind below, 5/16 below and 1/16
// ahead below. The conventions the module documents are written out: the
// received error rounded half away from zero, the target clamped to 0..255,
// the error clamped to +-limit then scaled by level and rounded, nothing for
// (or from) pixels whose alpha is below cut.
std::vector<uint8_t> Reference(const Picture& p, const std::vector<uint32_t>& palette, double level,
                               int limit, int cut, int transparent) {
  const int w = p.width, h = p.height;
  std::vector<double> err(static_cast<size_t>(w * h * 3), 0.0);
  std::vector<uint8_t> out(static_cast<size_t>(w * h), 0);
  auto push = [&](int x, int y, const int e[3], int weight) {
    if (x < 0 || x >= w || y >= h) return;
    for (int c = 0; c < 3; c++)
      err[static_cast<size_t>((y * w + x) * 3 + c)] += e[c] * weight / 16.0;
  };
  for (int y = 0; y < h; y++) {
    const bool right = y % 2 == 0;
    for (int i = 0; i < w; i++) {
      const int x = right ? i : w - 1 - i;
      const size_t at = static_cast<size_t>(y * w + x);
      if (!p.a.empty() && p.a[at] < cut) {
        out[at] = static_cast<uint8_t>(transparent);
        continue;
      }
      const int own[3] = {p.r[at], p.g[at], p.b[at]};
      int t[3];
      for (int c = 0; c < 3; c++)
        t[c] = std::clamp(
            own[c] + static_cast<int>(std::round(err[at * 3 + static_cast<size_t>(c)])), 0, 255);
      long best = -1;
      int k = 0;
      for (size_t j = 0; j < palette.size(); j++) {
        const int q[3] = {static_cast<int>(palette[j] >> 16),
                          static_cast<int>(palette[j] >> 8 & 255),
                          static_cast<int>(palette[j] & 255)};
        long d = 0;
        for (int c = 0; c < 3; c++) d += static_cast<long>(t[c] - q[c]) * (t[c] - q[c]);
        if (best < 0 || d < best) {
          best = d;
          k = static_cast<int>(j);
        }
      }
      out[at] = static_cast<uint8_t>(k);
      const int q[3] = {static_cast<int>(palette[static_cast<size_t>(k)] >> 16),
                        static_cast<int>(palette[static_cast<size_t>(k)] >> 8 & 255),
                        static_cast<int>(palette[static_cast<size_t>(k)] & 255)};
      int e[3];
      for (int c = 0; c < 3; c++)
        e[c] = static_cast<int>(std::round(std::clamp(t[c] - q[c], -limit, limit) * level));
      const int dx = right ? 1 : -1;
      push(x + dx, y, e, 7);
      push(x - dx, y + 1, e, 3);
      push(x, y + 1, e, 5);
      push(x + dx, y + 1, e, 1);
    }
  }
  return out;
}

std::vector<uint8_t> Module(const Picture& p, const std::vector<uint32_t>& palette,
                            const vq::DitherSettings& settings) {
  vq::Ditherer d;
  vq::OpenDitherer(p.width, palette, settings, d);
  std::vector<uint8_t> out(static_cast<size_t>(p.width * p.height), 0);
  for (int y = 0; y < p.height; y++) {
    const size_t at = static_cast<size_t>(y * p.width);
    vq::DitherRow(d, p.r.data() + at, p.g.data() + at, p.b.data() + at,
                  p.a.empty() ? nullptr : p.a.data() + at, out.data() + at);
  }
  return out;
}

const std::vector<uint32_t> kPalette = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF,
                                        0x808080, 0x804020, 0x2080C0, 0xC0C040};

TEST(DitherTest, MatchesTheTextbookReference) {
  struct Case {
    int width, height;
    unsigned seed;
    double level;
    int limit;
    bool alpha;
    int cut;
  };
  const Case cases[] = {
      {1, 1, 1, 1.0, 255, false, 0},    {7, 5, 2, 1.0, 255, false, 0},
      {13, 9, 3, 1.0, 255, false, 0},   {1, 12, 4, 1.0, 255, false, 0},
      {12, 1, 5, 1.0, 255, false, 0},   {16, 16, 6, 1.0, 32, false, 0},
      {16, 16, 7, 0.5, 255, false, 0},  {16, 16, 8, 0.75, 20, false, 0},
      {16, 16, 9, 1.0, 255, true, 128}, {15, 11, 10, 0.6, 48, true, 1},
      {9, 9, 11, 1.0, 255, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.width << "x" << c.height << " seed " << c.seed << " level " << c.level
                 << " limit " << c.limit << " cut " << c.cut);
    const Picture p = RandomPicture(c.width, c.height, c.seed, c.alpha);
    vq::DitherSettings s;
    s.level = c.level;
    s.errorLimit = c.limit;
    s.alphaCut = c.cut;
    s.transparentIndex = 4;
    EXPECT_EQ(Module(p, kPalette, s), Reference(p, kPalette, c.level, c.limit, c.cut, 4));
  }
}

TEST(DitherTest, SmoothPictureMatchesTheReference) {
  // A gradient with mild noise: long runs where small errors pile up.
  Picture p;
  p.width = 40;
  p.height = 24;
  std::mt19937 gen(12);
  std::uniform_int_distribution<int> noise(-3, 3);
  for (int y = 0; y < p.height; y++)
    for (int x = 0; x < p.width; x++) {
      p.r.push_back(static_cast<uint8_t>(std::clamp(x * 6 + noise(gen), 0, 255)));
      p.g.push_back(static_cast<uint8_t>(std::clamp(y * 10 + noise(gen), 0, 255)));
      p.b.push_back(static_cast<uint8_t>(std::clamp(128 + noise(gen), 0, 255)));
    }
  const std::vector<uint32_t> palette = {0x202020, 0x208080, 0x802080, 0xE0E080, 0x80E0E0};
  for (int limit : {255, 32, 8}) {
    vq::DitherSettings s;
    s.level = 1.0;
    s.errorLimit = limit;
    EXPECT_EQ(Module(p, palette, s), Reference(p, palette, 1.0, limit, 0, 0)) << "limit " << limit;
  }
  // The documented defaults: 4/5 of the error, clamped to +-96.
  EXPECT_EQ(Module(p, palette, vq::DitherSettings{}), Reference(p, palette, 0.8, 96, 0, 0));
}

TEST(DitherTest, HandWorkedGreyOnBlackAndWhite) {
  // 4 x 2 of grey 100 onto black and white, no clamp. Row 0, left to right
  // (received error in 1/16): 100 -> black, error 100; 100 + 700/16 (44) =
  // 144 -> white, error -111; 100 - 777/16 (-49) = 51 -> black, error 51;
  // 100 + 357/16 (22) = 122 -> black, error 122. Row 1 receives 167, -302,
  // 510, 661 and runs right to left: 100 + 41 = 141 -> white, error -114;
  // 100 + (510 - 798)/16 (-18) = 82 -> black, error 82; 100 + (-302 + 574)/16
  // (17) = 117 -> black, error 117; 100 + (167 + 819)/16 (62) = 162 -> white.
  Picture p;
  p.width = 4;
  p.height = 2;
  p.r.assign(8, 100);
  p.g = p.r;
  p.b = p.r;
  vq::DitherSettings s;
  s.level = 1.0;
  s.errorLimit = 255;
  EXPECT_EQ(Module(p, {0x000000, 0xFFFFFF}, s), (std::vector<uint8_t>{0, 1, 0, 0, 1, 0, 0, 1}));
  // Clamped to 16, a pixel's target never passes 116: all black, no specks.
  s.errorLimit = 16;
  EXPECT_EQ(Module(p, {0x000000, 0xFFFFFF}, s), std::vector<uint8_t>(8, 0));
}

TEST(DitherTest, LevelZeroIsThePlainNearestMapping) {
  const Picture p = RandomPicture(20, 10, 13, false);
  // Duplicate entries: ties go to the lowest index.
  const std::vector<uint32_t> palette = {0x404040, 0xC0C0C0, 0x404040, 0xFF8000, 0xC0C0C0};
  vq::DitherSettings s;
  s.level = 0.0;
  const std::vector<uint8_t> got = Module(p, palette, s);
  for (size_t i = 0; i < got.size(); i++) {
    long best = -1;
    size_t k = 0;
    for (size_t j = 0; j < palette.size(); j++) {
      const long dr = p.r[i] - static_cast<long>(palette[j] >> 16);
      const long dg = p.g[i] - static_cast<long>(palette[j] >> 8 & 255);
      const long db = p.b[i] - static_cast<long>(palette[j] & 255);
      const long d = dr * dr + dg * dg + db * db;
      if (best < 0 || d < best) {
        best = d;
        k = j;
      }
    }
    ASSERT_EQ(got[i], k) << "pixel " << i;
  }
}

TEST(DitherTest, TransparentPixelsNeitherReceiveNorPassError) {
  // Onto black and white, 3 x 1 of grey 100, 100, 140 with the middle one
  // transparent: 100 -> black (error 100, lost on the cut pixel), the middle
  // takes entry 2, and 140, receiving nothing, -> white. Opaque, the middle
  // one would receive 700/16 (44): 144 -> white, error -111, and pass
  // -777/16 (-49) on: 140 - 49 = 91 -> black.
  Picture p;
  p.width = 3;
  p.height = 1;
  p.r = {100, 100, 140};
  p.g = p.r;
  p.b = p.r;
  p.a = {255, 0, 255};
  vq::DitherSettings s;
  s.level = 1.0;
  s.errorLimit = 255;
  s.alphaCut = 128;
  s.transparentIndex = 2;
  const std::vector<uint32_t> palette = {0x000000, 0xFFFFFF, 0x00FF00};
  EXPECT_EQ(Module(p, palette, s), (std::vector<uint8_t>{0, 2, 1}));
  p.a.clear();
  EXPECT_EQ(Module(p, palette, s), (std::vector<uint8_t>{0, 1, 0}));
}

TEST(DitherTest, BadSettingsEndTheProgram) {
  vq::Ditherer d;
  vq::DitherSettings s;
  EXPECT_EXIT(vq::OpenDitherer(4, {}, s, d), ::testing::ExitedWithCode(255), "1 to 256 expected");
  s.level = 1.5;
  EXPECT_EXIT(vq::OpenDitherer(4, {0}, s, d), ::testing::ExitedWithCode(255), "out of range");
  s.level = 1.0;
  s.transparentIndex = 1;
  EXPECT_EXIT(vq::OpenDitherer(4, {0}, s, d), ::testing::ExitedWithCode(255), "out of range");
}

// The same textbook diffusion on premultiplied RGBA: every pixel and entry
// as (r a, g a, b a, a) / 255 rounded, four channels of error; pixels of
// alpha below max(cut, 1) take the transparent entry and carry no error.
std::vector<uint8_t> ReferenceRgba(const Picture& p, const std::vector<uint32_t>& colours,
                                   const std::vector<uint8_t>& alpha, double level, int limit,
                                   int cut, int transparent) {
  const int w = p.width, h = p.height;
  auto pm = [](int c, int a) { return (c * a + 127) / 255; };
  std::vector<double> err(static_cast<size_t>(w * h * 4), 0.0);
  std::vector<uint8_t> out(static_cast<size_t>(w * h), 0);
  for (int y = 0; y < h; y++) {
    const bool right = y % 2 == 0;
    for (int i = 0; i < w; i++) {
      const int x = right ? i : w - 1 - i;
      const size_t at = static_cast<size_t>(y * w + x);
      if (p.a[at] < std::max(cut, 1)) {
        out[at] = static_cast<uint8_t>(transparent);
        continue;
      }
      const int own[4] = {pm(p.r[at], p.a[at]), pm(p.g[at], p.a[at]), pm(p.b[at], p.a[at]),
                          p.a[at]};
      int t[4];
      for (int c = 0; c < 4; c++)
        t[c] = std::clamp(
            own[c] + static_cast<int>(std::round(err[at * 4 + static_cast<size_t>(c)])), 0, 255);
      long best = -1;
      size_t k = 0;
      int q[4] = {};
      for (size_t j = 0; j < colours.size(); j++) {
        const int a = alpha[j];
        const int e[4] = {pm(static_cast<int>(colours[j] >> 16), a),
                          pm(static_cast<int>(colours[j] >> 8 & 255), a),
                          pm(static_cast<int>(colours[j] & 255), a), a};
        long d = 0;
        for (int c = 0; c < 4; c++) d += static_cast<long>(t[c] - e[c]) * (t[c] - e[c]);
        if (best < 0 || d < best) {
          best = d;
          k = j;
          std::copy(e, e + 4, q);
        }
      }
      out[at] = static_cast<uint8_t>(k);
      const int dx = right ? 1 : -1;
      const int to[4][3] = {{x + dx, y, 7}, {x - dx, y + 1, 3}, {x, y + 1, 5}, {x + dx, y + 1, 1}};
      for (int c = 0; c < 4; c++) {
        const int e = static_cast<int>(std::round(std::clamp(t[c] - q[c], -limit, limit) * level));
        for (const auto& n : to)
          if (n[0] >= 0 && n[0] < w && n[1] < h)
            err[static_cast<size_t>((n[1] * w + n[0]) * 4 + c)] += e * n[2] / 16.0;
      }
    }
  }
  return out;
}

TEST(DitherTest, RgbaMatchesTheTextbookReference) {
  const std::vector<uint32_t> colours = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF,
                                         0xFFFFFF, 0x808080, 0xFF0000, 0x204060};
  const std::vector<uint8_t> alpha = {0, 255, 255, 255, 255, 128, 64, 200};
  struct Case {
    int width, height;
    unsigned seed;
    double level;
    int limit, cut;
  };
  for (const Case& c : {Case{7, 5, 21, 1.0, 255, 0}, Case{16, 16, 22, 0.8, 96, 0},
                        Case{13, 9, 23, 1.0, 40, 100}, Case{1, 9, 24, 0.5, 255, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " seed " << c.seed);
    Picture p = RandomPicture(c.width, c.height, c.seed, true);
    for (size_t i = 0; i < p.a.size(); i += 5) p.a[i] = 0;  // some fully transparent
    vq::DitherSettings s;
    s.level = c.level;
    s.errorLimit = c.limit;
    s.alphaCut = c.cut;
    s.transparentIndex = 0;
    vq::Ditherer d;
    vq::OpenRgbaDitherer(p.width, colours, alpha, s, d);
    std::vector<uint8_t> got(p.r.size());
    for (int y = 0; y < p.height; y++) {
      const size_t at = static_cast<size_t>(y * p.width);
      vq::DitherRow(d, p.r.data() + at, p.g.data() + at, p.b.data() + at, p.a.data() + at,
                    got.data() + at);
    }
    EXPECT_EQ(got, ReferenceRgba(p, colours, alpha, c.level, c.limit, c.cut, 0));
  }
}

}  // namespace
