// vqquant as PNG users meet it: alpha kept in a palette PNG, dithering,
// chunks carried, many files with --ext, and the overwrite policy (-f).
// Expected values come from hand calculation, a Floyd-Steinberg reference
// written here, PNG files built byte by byte with Python's zlib and struct,
// and netpbm's decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/run.h"

namespace {

namespace fs = std::filesystem;

cli::Result Shell(const fs::path& dir, const std::string& line) { return cli::RunShell(dir, line); }

cli::Result Vq(const fs::path& dir, const std::vector<std::string>& args) {
  std::string line = cli::QuantizerCommand();
  for (const auto& a : args) line += " " + cli::ShellQuoted(a);
  return Shell(dir, line);
}

// A Python script that writes a PNG from its parts: mkpng.py OUT WIDTH
// HEIGHT COLOURTYPE HEXRAW [TYPE HEX]... [-- TYPE HEX]...: the chunks before
// "--" go before IDAT, the others after it; HEXRAW is the rows' bytes with
// their filter bytes.
void WriteMakePng(const fs::path& dir) {
  cli::WriteFile(dir / "mkpng.py",
                 "import struct, sys, zlib\n"
                 "def chunk(t, d):\n"
                 "    return struct.pack('>I', len(d)) + t + d + "
                 "struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)\n"
                 "a = sys.argv[1:]\n"
                 "out, w, h, ct, raw = a[0], int(a[1]), int(a[2]), int(a[3]), "
                 "bytes.fromhex(a[4])\n"
                 "before, after = [], []\n"
                 "at, into = 5, before\n"
                 "while at < len(a):\n"
                 "    if a[at] == '--':\n"
                 "        into, at = after, at + 1\n"
                 "        continue\n"
                 "    into.append(chunk(a[at].encode(), bytes.fromhex(a[at + 1])))\n"
                 "    at += 2\n"
                 "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, "
                 "8, ct, 0, 0, 0))\n"
                 "png += b''.join(before) + chunk(b'IDAT', zlib.compress(raw)) + b''.join(after)\n"
                 "open(out, 'wb').write(png + chunk(b'IEND', b''))\n");
}

// "TYPE HEXDATA" per chunk of a PNG, one a line.
std::string Chunks(const fs::path& dir, const std::string& name) {
  const auto r = Shell(dir, "python3 -c \"import struct\nd=open('" + name +
                                "','rb').read()\ni=8\nwhile i<len(d):\n"
                                " n,t=struct.unpack('>I4s',d[i:i+8]); print(t.decode(), "
                                "d[i+8:i+8+n].hex())\n i+=12+n\"");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

std::string TypesOf(const std::string& chunks) {
  std::string types;
  for (size_t at = 0; at < chunks.size(); at = chunks.find('\n', at) + 1)
    types += (types.empty() ? "" : " ") + chunks.substr(at, 4);
  return types;
}

TEST(VqquantPngTest, AlphaIsClusteredPremultipliedWithTheTransparentEntryFirst) {
  // The 4 x 4 image: 4 fully transparent pixels of four colours, 6 opaque
  // red, 4 white at alpha 128, 2 opaque blue. At 3 colours, worked by hand
  // (premultiplied): red (255, 0, 0, 255), white (128, 128, 128, 128) and
  // blue (0, 0, 255, 255); merging two of weights w1, w2 costs w1 w2 /
  // (w1 + w2) times their squared distance: red+white 2.4 * 65026, white+
  // blue 4/3 * 65026, red+blue 1.5 * 130050, so white and blue share an
  // entry, their mean (85.33, 85.33, 170.33, 170.33): alpha 170, red and
  // green 127 (the lowest sample that premultiplies to 85), blue 255. The
  // transparent pixels take one entry of alpha 0, first in the file, then
  // alpha 170: tRNS 00 aa; then opaque red.
  auto dir = cli::ScratchDir("png-alpha");
  WriteMakePng(dir);
  std::string raw;
  const char* rows[4] = {"0a141e00ffffff000000000000ff0000", "ff0000ffff0000ffff0000ffff0000ff",
                         "ff0000ffff0000ffffffff80ffffff80", "ffffff80ffffff800000ffff0000ffff"};
  for (const char* row : rows) raw += std::string("00") + row;
  ASSERT_EQ(Shell(dir, "python3 mkpng.py four.png 4 4 6 " + raw).status, 0);
  const auto r = Vq(dir, {"3", "four.png", "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string chunks = Chunks(dir, "out.png");
  EXPECT_NE(chunks.find("\nPLTE 0000007f7fffff0000\n"), std::string::npos) << chunks;
  EXPECT_NE(chunks.find("\ntRNS 00aa\n"), std::string::npos) << chunks;
  const auto pam = Shell(dir, "pngtopam -alphapam out.png | tail -c 64 | od -An -v -tx1 | tr -d ' \\n'");
  std::string want;
  const std::string t = "00000000", red = "ff0000ff", mix = "7f7fffaa";
  for (const std::string& p : {t, t, t, t, red, red, red, red, red, red, mix, mix, mix, mix, mix, mix})
    want += p;
  EXPECT_EQ(pam.out, want);
  // The error is reported as measured: 86704 / 64 (see the library's test).
  const auto v = Vq(dir, {"-f", "-v", "3", "four.png", "out.png"});
  EXPECT_TRUE(cli::Contains(v.err, "premultiplied RGBA MSE 1354\\.7500")) << v.err;
  // A PPM has no alpha: the same image is composed over the background.
  const auto p = Vq(dir, {"3", "four.png", "out.ppm"});
  ASSERT_EQ(p.status, 0) << p.err;
}

TEST(VqquantPngTest, OpaqueRgbaGivesTheSameBytesAsRgb) {
  // An RGBA PNG whose alpha is 255 everywhere takes the way of an RGB one:
  // the same palette and the same file.
  auto dir = cli::ScratchDir("png-opaque");
  WriteMakePng(dir);
  std::mt19937 gen(5);
  std::string rgb, rgba;
  for (int y = 0; y < 12; y++) {
    rgb += "00";
    rgba += "00";
    for (int x = 0; x < 12; x++) {
      std::string c;
      for (int k = 0; k < 3; k++) c += Hex(std::string(1, static_cast<char>(gen() % 256)));
      rgb += c;
      rgba += c + "ff";
    }
  }
  ASSERT_EQ(Shell(dir, "python3 mkpng.py rgb.png 12 12 2 " + rgb).status, 0);
  ASSERT_EQ(Shell(dir, "python3 mkpng.py rgba.png 12 12 6 " + rgba).status, 0);
  ASSERT_EQ(Vq(dir, {"5", "rgb.png", "a.png"}).status, 0);
  ASSERT_EQ(Vq(dir, {"5", "rgba.png", "b.png"}).status, 0);
  EXPECT_EQ(cli::ReadFile(dir / "a.png"), cli::ReadFile(dir / "b.png"));
}

// Floyd-Steinberg from its definition on a serpentine scan (even rows left
// to right), with the documented conventions: the received error rounded
// half away from zero and added, the target clamped to 0..255, the nearest
// palette colour (lowest index on ties), the error clamped to +-96 and
// scaled by 4/5 of the level, spread 7/16 ahead, 3/16 behind below, 5/16
// below, 1/16 ahead below.
std::vector<uint32_t> Dithered(int w, int h, const std::vector<uint32_t>& px,
                               const std::vector<uint32_t>& palette, double level) {
  std::vector<double> err(static_cast<size_t>(w * h * 3), 0.0);
  std::vector<uint32_t> out(px.size());
  for (int y = 0; y < h; y++) {
    const bool right = y % 2 == 0;
    for (int i = 0; i < w; i++) {
      const int x = right ? i : w - 1 - i;
      const size_t at = static_cast<size_t>(y * w + x);
      int t[3];
      for (int c = 0; c < 3; c++)
        t[c] = std::clamp(static_cast<int>(px[at] >> (16 - 8 * c) & 255) +
                              static_cast<int>(std::round(err[3 * at + static_cast<size_t>(c)])),
                          0, 255);
      long best = -1;
      uint32_t q = 0;
      for (uint32_t p : palette) {
        long d = 0;
        for (int c = 0; c < 3; c++) {
          const long e = t[c] - static_cast<long>(p >> (16 - 8 * c) & 255);
          d += e * e;
        }
        if (best < 0 || d < best) {
          best = d;
          q = p;
        }
      }
      out[at] = q;
      const int dx = right ? 1 : -1;
      const int to[4][3] = {{x + dx, y, 7}, {x - dx, y + 1, 3}, {x, y + 1, 5}, {x + dx, y + 1, 1}};
      for (int c = 0; c < 3; c++) {
        const int e = static_cast<int>(std::round(
            std::clamp(t[c] - static_cast<int>(q >> (16 - 8 * c) & 255), -96, 96) * 0.8 * level));
        for (const auto& n : to)
          if (n[0] >= 0 && n[0] < w && n[1] < h)
            err[static_cast<size_t>((n[1] * w + n[0]) * 3 + c)] += e * n[2] / 16.0;
      }
    }
  }
  return out;
}

TEST(VqquantPngTest, DitherMatchesTheTextbookReferenceOnAFixedPalette) {
  auto dir = cli::ScratchDir("png-dither");
  const int w = 23, h = 17;
  std::vector<uint32_t> px;
  std::mt19937 gen(9);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      px.push_back(static_cast<uint32_t>(std::min(255, x * 11 + static_cast<int>(gen() % 9))) << 16 |
                   static_cast<uint32_t>(y * 15) << 8 | static_cast<uint32_t>(gen() % 256));
  // The first pixel, which no error reaches, is 64^2 * 3 = 12288 from both
  // black and grey 808080: the entry first in the palette takes it.
  px[0] = 0x404040;
  cli::WriteFile(dir / "in.ppm", cli::Ppm(w, h, px));
  // The palette image's colours in the strip's order, as --map takes them.
  const std::vector<uint32_t> ascending = {0x000000, 0x0000FF, 0x00FF00, 0x808080,
                                           0xFF0000, 0xFFFF00, 0xFFFFFF};
  const std::vector<uint32_t> reversed(ascending.rbegin(), ascending.rend());
  for (const auto& [palette, level] : {std::pair{ascending, 1.0}, std::pair{ascending, 0.5},
                                       std::pair{reversed, 1.0}}) {
    SCOPED_TRACE(level);
    SCOPED_TRACE(palette == ascending ? "ascending" : "reversed");
    cli::WriteFile(dir / "pal.ppm", cli::Ppm(static_cast<int>(palette.size()), 1, palette));
    std::vector<std::string> args = {"-f", "--map", "pal.ppm", "--dither"};
    if (level != 1.0) args.push_back("--dither-level=0.5");
    for (const char* out : {"out.ppm", "out.png"}) {
      auto all = args;
      all.insert(all.end(), {"7", "in.ppm", out});
      const auto r = Vq(dir, all);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(cli::ReadFile(dir / "out.ppm"), cli::Ppm(w, h, Dithered(w, h, px, palette, level)));
    const std::string ppm = cli::ReadFile(dir / "out.ppm");
    EXPECT_EQ(ppm.substr(ppm.size() - 3 * static_cast<size_t>(w * h), 3),
              palette == ascending ? std::string(3, '\0') : std::string(3, '\x80'));
    ASSERT_EQ(Shell(dir, "pngtopnm out.png > back.ppm").status, 0);
    EXPECT_EQ(cli::ReadFile(dir / "back.ppm"), cli::ReadFile(dir / "out.ppm"));
  }
  // Level 0 is the plain mapping.
  cli::WriteFile(dir / "pal.ppm", cli::Ppm(static_cast<int>(ascending.size()), 1, ascending));
  ASSERT_EQ(Vq(dir, {"-f", "--map", "pal.ppm", "--dither-level", "0", "7", "in.ppm", "z.ppm"}).status, 0);
  ASSERT_EQ(Vq(dir, {"--map", "pal.ppm", "7", "in.ppm", "flat.ppm"}).status, 0);
  EXPECT_EQ(cli::ReadFile(dir / "z.ppm"), cli::ReadFile(dir / "flat.ppm"));
  EXPECT_NE(cli::ReadFile(dir / "out.ppm"), cli::ReadFile(dir / "flat.ppm"));
}

TEST(VqquantPngTest, ChunksOfAPngInputAreCarriedUnlessStripped) {
  auto dir = cli::ScratchDir("png-chunks");
  WriteMakePng(dir);
  // 3 x 2 RGB with gAMA, cHRM, sRGB, pHYs and a text before the image, an
  // iTXt after it, and a chunk no output carries (tIME).
  const std::string gama = "0000b18f", srgb = "00", phys = "00000b1300000b1301";
  const std::string chrm = "00007a26000080840000fa00000080e8000075300000ea6000003a9800001770";
  const std::string text = Hex(std::string("Title\0Bird", 10));
  const std::string itxt = Hex(std::string("Author\0\0\0en\0\0Ann", 16));
  ASSERT_EQ(Shell(dir, "python3 mkpng.py in.png 3 2 2 00ff000000ff000000ff00ffffff000000ffff00"
                       " gAMA " + gama + " cHRM " + chrm + " sRGB " + srgb + " pHYs " + phys +
                       " tEXt " + text + " tIME 07ea0c19000000 -- iTXt " + itxt)
                .status,
            0);
  ASSERT_EQ(Vq(dir, {"4", "in.png", "out.png"}).status, 0);
  const std::string chunks = Chunks(dir, "out.png");
  EXPECT_EQ(TypesOf(chunks), "IHDR gAMA cHRM sRGB PLTE pHYs tEXt IDAT iTXt IEND") << chunks;
  for (const std::string& c : {"gAMA " + gama, "cHRM " + chrm, "sRGB " + srgb, "pHYs " + phys,
                               "tEXt " + text, "iTXt " + itxt})
    EXPECT_NE(chunks.find("\n" + c + "\n"), std::string::npos) << c << "\n" << chunks;
  // --strip: what the image needs, nothing more.
  ASSERT_EQ(Vq(dir, {"--strip", "4", "in.png", "bare.png"}).status, 0);
  EXPECT_EQ(TypesOf(Chunks(dir, "bare.png")), "IHDR PLTE IDAT IEND");
  // Both decode to the same pixels.
  ASSERT_EQ(Shell(dir, "pngtopnm out.png > a.ppm && pngtopnm bare.png > b.ppm && cmp a.ppm b.ppm")
                .status,
            0);
}

TEST(VqquantPngTest, ExistingOutputNeedsForceAndForceRewritesTheInput) {
  auto dir = cli::ScratchDir("png-force");
  std::vector<uint32_t> px;
  for (uint32_t i = 0; i < 64; i++) px.push_back(i * 0x030507u);
  const std::string image = cli::Ppm(8, 8, px);
  cli::WriteFile(dir / "in.ppm", image);
  cli::WriteFile(dir / "out.ppm", "keep");
  auto r = Vq(dir, {"4", "in.ppm", "out.ppm"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: File already exists: out.ppm\n");
  EXPECT_EQ(cli::ReadFile(dir / "out.ppm"), "keep");
  r = Vq(dir, {"-f", "4", "in.ppm", "out.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string quantized = cli::ReadFile(dir / "out.ppm");
  EXPECT_NE(quantized, "keep");
  // The input as its own output: refused without -f, rewritten with it,
  // to the bytes a run to another name gives.
  r = Vq(dir, {"4", "in.ppm", "in.ppm"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(cli::ReadFile(dir / "in.ppm"), image);
  r = Vq(dir, {"--force", "4", "in.ppm", "in.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cli::ReadFile(dir / "in.ppm"), quantized);
  // Standard output and a new name need nothing.
  r = Vq(dir, {"4", "out.ppm", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Vq(dir, {"4", "out.ppm", "new.ppm"}).status, 0);
  EXPECT_EQ(cli::ListFiles(dir), (std::vector<std::string>{"in.ppm", "new.ppm", "out.ppm"}));
}

TEST(VqquantPngTest, ExtWritesBesideEachInputAndGoesOnAfterAFailure) {
  auto dir = cli::ScratchDir("png-ext");
  fs::create_directories(dir / "sub.d");
  std::vector<uint32_t> px;
  for (uint32_t i = 0; i < 36; i++) px.push_back(i * 0x070301u);
  const std::string image = cli::Ppm(6, 6, px);
  cli::WriteFile(dir / "a.ppm", image);
  cli::WriteFile(dir / "sub.d/b", image);                      // no extension
  cli::WriteFile(dir / "bad.ppm", image.substr(0, 40));        // truncated
  cli::WriteFile(dir / "bad-vq.png", "keep");                  // its output, kept
  cli::WriteFile(dir / "c.x.ppm", image);
  cli::WriteFile(dir / ".hidden", image);
  auto r = Vq(dir, {"--ext", "-vq.png", "4", "a.ppm", "bad.ppm", "sub.d/b", "c.x.ppm", ".hidden"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "bad\\.ppm")) << r.err;
  EXPECT_TRUE(cli::Contains(r.err, "vqquant: 1 of 5 files failed\n$")) << r.err;
  EXPECT_EQ(cli::ReadFile(dir / "bad-vq.png"), "keep");
  // Each output is what a run on its own gives.
  ASSERT_EQ(Vq(dir, {"4", "a.ppm", "single.png"}).status, 0);
  const std::string want = cli::ReadFile(dir / "single.png");
  ASSERT_FALSE(want.empty());
  for (const char* name : {"a-vq.png", "sub.d/b-vq.png", "c.x-vq.png", ".hidden-vq.png"})
    EXPECT_EQ(cli::ReadFile(dir / name), want) << name;
  // Again: every output exists now, so each file fails without -f, and
  // with it all are written.
  r = Vq(dir, {"--ext", "-vq.png", "4", "a.ppm", "c.x.ppm"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "ERROR: File already exists: a-vq.png\nERROR: File already exists: c.x-vq.png\n"
            "vqquant: 2 of 2 files failed\n");
  r = Vq(dir, {"--ext", "-vq.png", "-f", "4", "a.ppm", "c.x.ppm"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Refused forms.
  EXPECT_EQ(Vq(dir, {"--ext", "-vq.png", "4"}).status, 255);
  EXPECT_EQ(Vq(dir, {"--ext", "-vq.png", "4", "-"}).status, 255);
  EXPECT_EQ(Vq(dir, {"--ext", "-vq.png", "-p", "p.ppm", "4", "a.ppm"}).status, 255);
}

}  // namespace
