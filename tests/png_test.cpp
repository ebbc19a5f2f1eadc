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

// ---- The palette writer: bit depth, tRNS order, carried chunks -------------
// Files written here are read back by libpng's simplified API (not the
// module's reader), by netpbm's pngtopam and, where it is installed, by
// Python's PIL; chunks are listed by a few lines of Python struct parsing.

#include <png.h>
#include <zlib.h>

#include <sstream>

namespace {

namespace fs = std::filesystem;

// Scratch space beside the test binary, under the build tree.
struct WriterScratch {
  fs::path dir;
  explicit WriterScratch(const std::string& name) {
    dir = fs::read_symlink("/proc/self/exe").parent_path() /
          ("png-writer-" + std::to_string(getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~WriterScratch() {
    std::error_code ignored;
    fs::remove_all(dir.parent_path(), ignored);
  }
};

std::string Output(const fs::path& dir, const std::string& line) {
  std::string out;
  FILE* p = popen(("cd '" + dir.string() + "' && " + line).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// A Python interpreter with PIL, or "" when there is none.
std::string PythonWithPil() {
  for (const char* py : {"python3", "/usr/bin/python3"})
    if (std::system((std::string(py) + " -c 'import PIL' > /dev/null 2>&1").c_str()) == 0)
      return py;
  return "";
}

void WritePalettePng(const fs::path& file, int width, int height,
                     const std::vector<uint32_t>& palette, const std::vector<uint8_t>& alpha,
                     const std::vector<uint8_t>& indices, const vq::PngMetadata* metadata) {
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  vq::PngWriter writer;
  vq::OpenPalettePngWriter(f, file.filename().string(), width, height, palette, alpha, metadata,
                           writer);
  for (int y = 0; y < height; y++) vq::WritePngRow(writer, indices.data() + y * width);
  vq::ClosePngWriter(writer);
  ASSERT_EQ(fclose(f), 0);
}

// RGBA of every pixel as libpng's simplified reader gives it.
std::vector<uint8_t> LibpngRgba(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

// The same from PIL, as decimal bytes separated by spaces.
std::string PilRgba(const std::string& python, const fs::path& file) {
  return Output(file.parent_path(),
                python + " -c \"from PIL import Image; im = Image.open('" +
                    file.filename().string() +
                    "').convert('RGBA'); print(' '.join(str(v) for p in im.getdata() for v in "
                    "p))\"");
}

// "TYPE HEXDATA" per chunk, from the file's bytes.
std::string ChunkList(const fs::path& file) {
  return Output(
      file.parent_path(),
      "python3 -c \"import struct,sys\nd=open('" + file.filename().string() +
          "','rb').read()\nassert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\ni=8\nwhile i<len(d):\n"
          " n,t=struct.unpack('>I4s',d[i:i+8]); print(t.decode(), d[i+8:i+8+n].hex())\n"
          " i+=12+n\"");
}

std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string ExpectedRgba(const std::vector<uint32_t>& palette, const std::vector<uint8_t>& alpha,
                         const std::vector<uint8_t>& indices, std::vector<uint8_t>* raw) {
  std::ostringstream text;
  for (size_t i = 0; i < indices.size(); i++) {
    const uint32_t c = palette[indices[i]];
    const uint8_t v[4] = {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                          static_cast<uint8_t>(c),
                          alpha.empty() ? uint8_t{255} : alpha[indices[i]]};
    for (int k = 0; k < 4; k++) {
      if (raw != nullptr) raw->push_back(v[k]);
      text << (i == 0 && k == 0 ? "" : " ") << static_cast<int>(v[k]);
    }
  }
  return text.str() + "\n";
}

TEST(PngWriterTest, BitDepthIsTheLeastThatHoldsThePalette) {
  WriterScratch scratch("depth");
  const std::string python = PythonWithPil();
  if (python.empty()) std::printf("PIL not installed: read back by libpng and pngtopam only\n");
  // entries -> bits per index, from the format's table (1, 2, 4 or 8 bits).
  const std::pair<int, int> cases[] = {{1, 1},  {2, 1},  {3, 2},   {4, 2},  {5, 4},
                                       {16, 4}, {17, 8}, {200, 8}, {256, 8}};
  for (const auto& [entries, bits] : cases) {
    SCOPED_TRACE(::testing::Message() << entries << " entries");
    std::vector<uint32_t> palette;
    for (int i = 0; i < entries; i++)
      palette.push_back(
          static_cast<uint32_t>((i * 97 % 256) << 16 | (255 - i) << 8 | (i * 13 % 256)));
    // Odd width so that packed rows end in pad bits; every entry used.
    const int width = 11, height = (entries + width - 1) / width + 2;
    std::vector<uint8_t> indices;
    for (int i = 0; i < width * height; i++)
      indices.push_back(static_cast<uint8_t>((i * 7 + i / width) % entries));
    const fs::path file = scratch.dir / ("d" + std::to_string(entries) + ".png");
    WritePalettePng(file, width, height, palette, {}, indices, nullptr);
    const std::string png = fixtures::ReadFile(file);
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(static_cast<int>(png[24]), bits);
    EXPECT_EQ(static_cast<int>(png[25]), 3);
    std::vector<uint8_t> raw;
    const std::string text = ExpectedRgba(palette, {}, indices, &raw);
    EXPECT_EQ(LibpngRgba(file), raw);
    // pngtopam -alpha: the alpha plane; plain PPM for the colours.
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (size_t i = 0; i < raw.size(); i += 4)
      ppm.append(reinterpret_cast<const char*>(&raw[i]), 3);
    EXPECT_EQ(Output(scratch.dir, "pngtopam " + file.filename().string()), ppm);
    if (!python.empty()) {
      EXPECT_EQ(PilRgba(python, file), text);
    }
  }
}

TEST(PngWriterTest, TranslucentEntriesComeFirstAndTrnsStopsAtTheLast) {
  WriterScratch scratch("trns");
  const std::string python = PythonWithPil();
  // Caller's palette with alpha 255, 0, 128, 255, 64, 255: three entries
  // are translucent, so tRNS holds three values (0, 64, 128 in ascending
  // alpha) and the opaque ones follow in PLTE.
  const std::vector<uint32_t> palette = {0xFF0000, 0x000000, 0x00FF00,
                                         0x0000FF, 0x808080, 0xFFFFFF};
  const std::vector<uint8_t> alpha = {255, 0, 128, 255, 64, 255};
  const int width = 6, height = 2;
  const std::vector<uint8_t> indices = {0, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1, 0};
  const fs::path file = scratch.dir / "t.png";
  WritePalettePng(file, width, height, palette, alpha, indices, nullptr);
  const std::string chunks = ChunkList(file);
  EXPECT_NE(chunks.find("\ntRNS 004080\n"), std::string::npos) << chunks;
  // Translucent entries in ascending alpha: black, grey, green; then the
  // opaque ones by luminance: blue (29), red (76), white.
  EXPECT_NE(chunks.find("\nPLTE 00000080808000ff000000ffff0000ffffff\n"), std::string::npos)
      << chunks;
  std::vector<uint8_t> raw;
  const std::string text = ExpectedRgba(palette, alpha, indices, &raw);
  EXPECT_EQ(LibpngRgba(file), raw);
  const std::string verbose = Output(scratch.dir, "pngtopam -verbose t.png 2>&1 > /dev/null");
  EXPECT_NE(verbose.find("tRNS chunk (transparency):\npngtopam:   3 palette entries\n"),
            std::string::npos)
      << verbose;
  if (!python.empty()) {
    EXPECT_EQ(PilRgba(python, file), text);
  }
  // An opaque palette has no tRNS at all.
  WritePalettePng(scratch.dir / "o.png", width, height, palette, {}, indices, nullptr);
  EXPECT_EQ(ChunkList(scratch.dir / "o.png").find("tRNS"), std::string::npos);
}

TEST(PngWriterTest, AncillaryChunksAreCarriedWhereTheFormatWantsThem) {
  WriterScratch scratch("chunks");
  const std::vector<uint32_t> palette = {0x102030, 0xF0E0D0};
  const std::vector<uint8_t> indices = {0, 1, 1, 0, 1, 0};
  // 1/2.2 as gAMA, sRGB's primaries as cHRM, sRGB perceptual, 2835 pixels
  // a metre both ways, and text before and after the image.
  const std::vector<unsigned char> gama = {0x00, 0x00, 0xB1, 0x8F};
  std::vector<unsigned char> chrm;
  for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
    for (int s = 24; s >= 0; s -= 8) chrm.push_back(static_cast<unsigned char>(v >> s));
  const std::vector<unsigned char> phys = {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1};
  std::vector<unsigned char> ztxt = Bytes(std::string("Comment\0\0", 9));
  {
    const std::string words = "made by the writer test";
    uLongf n = compressBound(words.size());
    std::vector<unsigned char> z(n);
    ASSERT_EQ(compress(z.data(), &n, reinterpret_cast<const Bytef*>(words.data()), words.size()),
              Z_OK);
    ztxt.insert(ztxt.end(), z.begin(), z.begin() + static_cast<long>(n));
  }
  vq::PngMetadata meta;
  meta.chunks = {
      {"tEXt", Bytes(std::string("Title\0Writer", 12)), false},
      {"pHYs", phys, false},
      {"gAMA", gama, false},
      {"vpAg", {0, 0, 0, 1, 0, 0, 0, 1, 0}, false},  // not carried
      {"cHRM", chrm, false},
      {"gAMA", {0, 1, 0x86, 0xA0}, false},  // a second one: dropped
      {"sRGB", {0}, false},
      {"pHYs", {1, 2, 3}, false},  // wrong length: dropped
      {"zTXt", ztxt, false},
      {"iTXt", Bytes(std::string("Author\0\0\0\0Ann", 14)), true},
  };
  const fs::path file = scratch.dir / "m.png";
  WritePalettePng(file, 3, 2, palette, {}, indices, &meta);
  std::istringstream list(ChunkList(file));
  std::vector<std::string> types;
  std::vector<std::string> data;
  for (std::string t, d; list >> t;) {
    types.push_back(t);
    d.clear();
    if (list.peek() == ' ') {
      list.get();
      if (list.peek() != '\n') list >> d;
    }
    data.push_back(d);
  }
  const std::vector<std::string> want = {"IHDR", "gAMA", "cHRM", "sRGB", "PLTE", "tEXt",
                                         "pHYs", "zTXt", "IDAT", "iTXt", "IEND"};
  ASSERT_EQ(types, want);
  EXPECT_EQ(data[1], Hex(gama));
  EXPECT_EQ(data[2], Hex(chrm));
  EXPECT_EQ(data[3], "00");
  EXPECT_EQ(data[5], Hex(Bytes(std::string("Title\0Writer", 12))));
  EXPECT_EQ(data[6], Hex(phys));
  EXPECT_EQ(data[7], Hex(ztxt));
  EXPECT_EQ(data[9], Hex(Bytes(std::string("Author\0\0\0\0Ann", 14))));
  // netpbm reads them as what they mean.
  const std::string verbose = Output(scratch.dir, "pngtopam -verbose m.png 2>&1 > /dev/null");
  EXPECT_NE(verbose.find("gAMA chunk (image gamma): gamma = 0.45\n"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("cHRM chunk: present"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("sRGB chunk: present"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("pHYs chunk: present"), std::string::npos) << verbose;
  std::vector<uint8_t> raw;
  ExpectedRgba(palette, {}, indices, &raw);
  EXPECT_EQ(LibpngRgba(file), raw);

  // An ICC profile goes before PLTE too.
  vq::PngMetadata icc;
  std::vector<unsigned char> iccp = Bytes(std::string("p\0\0", 3));
  iccp.insert(iccp.end(), ztxt.begin() + 9, ztxt.end());
  icc.chunks = {{"iCCP", iccp, false}};
  WritePalettePng(scratch.dir / "i.png", 3, 2, palette, {}, indices, &icc);
  const std::string ilist = ChunkList(scratch.dir / "i.png");
  EXPECT_EQ(ilist.substr(0, ilist.find("\nPLTE")).substr(ilist.find('\n') + 1), "iCCP " + Hex(iccp))
      << ilist;
}

}  // namespace
