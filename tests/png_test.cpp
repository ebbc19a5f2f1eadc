// The PNG module against netpbm: files written here are decoded by
// pngtopnm, files made by pnmtopng are decoded here, and alpha is composed
// as computed by hand.
#include <execinfo.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <vq/interfc.h>
#include <vq/png.h>
#include <vq/threads.h>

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

// ---- Fixtures written from first principles by tests/png_fixtures.py ------

const fs::path kFixtures = fs::path(__FILE__).parent_path() / "png_fixtures.py";

int Python(const fs::path& dir, const std::string& args) {
  return Shell(dir, "python3 '" + kFixtures.string() + "' " + args + " > list.txt");
}

// Every row of the file as 8-bit RGBA, and the metadata.
struct Rgba {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  vq::PngMetadata metadata;
};

Rgba ReadRgba(const fs::path& file, int extraRows = 0) {
  Rgba out;
  FILE* f = fopen(file.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return out;
  const unsigned char white[3] = {255, 255, 255};
  vq::PngReader reader;
  vq::OpenPngReader(f, file.string(), white, reader);
  out.width = reader.width;
  out.height = reader.height;
  const size_t w = 4 * static_cast<size_t>(reader.width);
  for (int y = 0; y < reader.height + extraRows; y++) {
    out.pixels.resize(out.pixels.size() + w);
    vq::ReadPngRowRgba(reader, out.pixels.data() + out.pixels.size() - w);
  }
  vq::ClosePngReader(reader);
  out.metadata = reader.metadata;
  fclose(f);
  return out;
}

class PngFixtureTest : public fixtures::TempDirTest {};

TEST_F(PngFixtureTest, RgbaRowsOfEveryLayoutEqualTheDefinition) {
  // Each colour type and depth, plain and Adam7, with and without tRNS;
  // the script computes the RGBA of each pixel from the samples it packed.
  ASSERT_EQ(Python(Path(""), "rgba ."), 0);
  const std::string list = fixtures::ReadFile(Path("list.txt"));
  int cases = 0;
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find('\n', at);
    const std::string name = list.substr(at, end - at);
    at = end + 1;
    SCOPED_TRACE(name);
    cases++;
    const std::string want = fixtures::ReadFile(Path(name + ".rgba"));
    Rgba got = ReadRgba(Path(name + ".png"), 1);
    ASSERT_EQ(got.width, 13);
    ASSERT_EQ(got.height, 11);
    // The rows, then the last row again.
    ASSERT_EQ(got.pixels.size(), want.size() + 4 * 13);
    EXPECT_EQ(std::string(got.pixels.begin(), got.pixels.begin() + static_cast<long>(want.size())),
              want);
    EXPECT_EQ(std::string(got.pixels.end() - 4 * 13, got.pixels.end()), want.substr(want.size() - 4 * 13));
    // The composing read over a background is the RGBA composed by hand.
    const unsigned char bg[3] = {20, 140, 250};
    Rows rows = ReadAll(Path(name + ".png"), bg);
    for (size_t i = 0; i < rows.r.size(); i++) {
      const unsigned a = static_cast<unsigned char>(want[4 * i + 3]);
      if (name.find("-d16-") != std::string::npos && a != 0 && a != 255) continue;  // composed at 16 bits
      for (int k = 0; k < 3; k++) {
        const unsigned c = static_cast<unsigned char>(want[4 * i + static_cast<size_t>(k)]);
        const unsigned char composed =
            static_cast<unsigned char>((c * a + bg[k] * (255u - a) + 127u) / 255u);
        const std::vector<unsigned char>& plane = k == 0 ? rows.r : k == 1 ? rows.g : rows.b;
        ASSERT_EQ(plane[i], composed) << "pixel " << i << " channel " << k;
      }
    }
  }
  EXPECT_EQ(cases, 52);
}

TEST_F(PngFixtureTest, AncillaryChunksAreReadAsTheFileHoldsThem) {
  const char* icc = "/usr/share/color/icc/ghostscript/srgb.icc";
  const bool haveIcc = fs::exists(icc);
  ASSERT_EQ(Python(Path(""), std::string("meta . ") + (haveIcc ? icc : "")), 0);

  const vq::PngMetadata m = ReadRgba(Path("meta.png")).metadata;
  EXPECT_TRUE(m.hasGamma);
  EXPECT_EQ(m.gamma, 45455u);
  ASSERT_TRUE(m.hasChrm);
  const uint32_t chrm[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
  EXPECT_TRUE(std::equal(chrm, chrm + 8, m.chrm));
  ASSERT_TRUE(m.hasPhys);
  EXPECT_EQ(m.physX, 11811u);
  EXPECT_EQ(m.physY, 5906u);
  EXPECT_EQ(m.physUnit, 1);
  EXPECT_FALSE(m.hasSrgb);
  EXPECT_FALSE(m.hasIccp);
  struct Text {
    int chunk;
    bool compressed;
    std::string keyword, text, language, translated;
    bool after;
  };
  std::string squeezed;
  for (int i = 0; i < 20; i++) squeezed += "squeezed ";
  std::string description;
  for (int i = 0; i < 5; i++) description += "after the pixels \u2713";
  const Text want[] = {
      {vq::PNGTEXT_TEXT, false, "Title", "Bit planes", "", "", false},
      {vq::PNGTEXT_ZTXT, true, "Comment", squeezed, "", "", false},
      {vq::PNGTEXT_ITXT, false, "Author", "J\u00f6rg \u00c5ngstr\u00f6m", "de-AT", "Verfasser", false},
      {vq::PNGTEXT_ITXT, true, "Description", description, "en", "", true},
      {vq::PNGTEXT_TEXT, false, "Software", "png_fixtures.py", "", "", true},
  };
  ASSERT_EQ(m.texts.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(want[i].keyword);
    EXPECT_EQ(m.texts[i].chunk, want[i].chunk);
    EXPECT_EQ(m.texts[i].compressed, want[i].compressed);
    EXPECT_EQ(m.texts[i].keyword, want[i].keyword);
    EXPECT_EQ(m.texts[i].text, want[i].text);
    EXPECT_EQ(m.texts[i].language, want[i].language);
    EXPECT_EQ(m.texts[i].translatedKeyword, want[i].translated);
    EXPECT_EQ(m.texts[i].afterImage, want[i].after);
  }

  // sRGB alone gives no gAMA or cHRM; a gAMA after PLTE and a second pHYs
  // are not taken.
  const vq::PngMetadata s = ReadRgba(Path("srgb.png")).metadata;
  EXPECT_TRUE(s.hasSrgb);
  EXPECT_EQ(s.srgbIntent, 2);
  EXPECT_FALSE(s.hasGamma);
  EXPECT_FALSE(s.hasChrm);
  ASSERT_TRUE(s.hasPhys);
  EXPECT_EQ(s.physX, 2u);
  EXPECT_EQ(s.physY, 3u);
  EXPECT_EQ(s.physUnit, 0);
  EXPECT_TRUE(s.texts.empty());

  if (haveIcc) {
    const vq::PngMetadata c = ReadRgba(Path("icc.png")).metadata;
    ASSERT_TRUE(c.hasIccp);
    EXPECT_EQ(c.iccpName, "Fixture profile");
    EXPECT_EQ(c.iccpCompression, 0);
    const std::string profile = fixtures::ReadFile(icc);
    EXPECT_EQ(std::string(c.iccpProfile.begin(), c.iccpProfile.end()), profile);
  }
}

// Runs ReadAll on file in a child; its status, stderr and peak memory.
struct ChildRun {
  int status = -1;
  long maxRssKb = 0;
  std::string err;
};

ChildRun ReadInChild(const fs::path& file, const fs::path& errFile) {
  ChildRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* err = freopen(errFile.c_str(), "w", stderr);
    if (err == nullptr) _exit(3);
#if !defined(__SANITIZE_ADDRESS__)
    // Far below what the old buffer took (3.2 GB), far above what a refusal
    // needs.
    fixtures::LimitAddressSpace(1u << 30);
#endif
    const unsigned char white[3] = {255, 255, 255};
    ReadAll(file, white);
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.maxRssKb = usage.ru_maxrss;
  run.err = fixtures::ReadFile(errFile);
  return run;
}

TEST_F(PngFixtureTest, HugeInterlacedHeaderWithLittleDataIsRefusedWithoutItsMemory) {
  // 20000 x 20000 RGBA (16 and 8 bits) and 200000 x 200000 1-bit grey,
  // Adam7, with 100 bytes of image data and 46 KB after IEND: at most
  // 1032 x 100 bytes of rows can come out of that data.
  ASSERT_EQ(Python(Path(""), "huge ."), 0);
  for (const char* name : {"huge-rgba16.png", "huge-rgba8.png", "huge-grey1.png"}) {
    SCOPED_TRACE(name);
    const ChildRun run = ReadInChild(Path(name), Path("err.txt"));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "ERROR: PNG file " + Path(name) + ": image data too short for its size.\n");
    EXPECT_LT(run.maxRssKb, 400 * 1024);
  }
}

// Whether a libpng frame is on the stack of the current thread.
bool InsideLibpng() {
  void* frames[256];
  const int n = backtrace(frames, 256);
  for (int i = 0; i < n; i++) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
        std::string(info.dli_fname).find("libpng") != std::string::npos)
      return true;
  }
  return false;
}

bool g_thrownInsideLibpng = false;

void ThrowNotingTheStack(int status, const std::string& message) {
  g_thrownInsideLibpng = InsideLibpng();
  vq::ThrowError(status, message);
}

TEST_F(PngFixtureTest, ThrowingHandlerThrowsFromTheLibrarysFramesOnly) {
  // Broken files: cut inside the header chunks, a bad IDAT checksum, image
  // data cut short; plain and interlaced.
  ASSERT_EQ(Python(Path(""), "rgba ."), 0);
  std::vector<std::pair<std::string, std::string>> broken;
  for (const char* name : {"t2-d8-none-plain", "t6-d16-none-adam7"}) {
    const std::string png = fixtures::ReadFile(Path(std::string(name) + ".png"));
    broken.push_back({std::string(name) + "-cut40", png.substr(0, 40)});
    std::string crc = png;
    crc[crc.find("IDAT") + 6] ^= 0x55;
    broken.push_back({std::string(name) + "-idat", crc});
    broken.push_back({std::string(name) + "-short", png.substr(0, png.find("IDAT") + 30)});
  }
  const vq::ErrorHandler old = vq::SetErrorHandler(ThrowNotingTheStack);
  for (const auto& [name, bytes] : broken) {
    SCOPED_TRACE(name);
    Put(name + ".png", bytes);
    g_thrownInsideLibpng = true;
    bool caught = false;
    try {
      ReadRgba(Path(name + ".png"));
    } catch (const vq::Error& e) {
      caught = true;
      EXPECT_EQ(e.status(), -1);
      EXPECT_NE(std::string(e.what()).find("ERROR: PNG file " + Path(name + ".png") + ": "),
                std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(caught);
    EXPECT_FALSE(g_thrownInsideLibpng);
  }
  vq::SetErrorHandler(old);
}

#if !defined(__SANITIZE_ADDRESS__)
// Caps the address space a little above what this process maps now.
void LimitToCurrentPlus(size_t bytes) {
  const std::string statm = fixtures::ReadFile("/proc/self/statm");
  const size_t pages = std::strtoull(statm.c_str(), nullptr, 10);
  fixtures::LimitAddressSpace(static_cast<rlim_t>(pages * static_cast<size_t>(getpagesize()) + bytes));
}

TEST_F(PngFixtureTest, FailedAllocationInsideLibpngEndsAsOutOfMemory) {
  // libpng's own row buffers for a row of 8 MB fail under the cap; its
  // allocator reports the failure, whatever the text of libpng's error.
  ASSERT_EQ(Python(Path(""), "wide ."), 0);
  const std::string file = Path("wide.png");
  const unsigned char white[3] = {255, 255, 255};
  EXPECT_EXIT((LimitToCurrentPlus(2u << 20), ReadAll(file, white)), testing::ExitedWithCode(255),
              "^\nERROR: Out of memory\\.\n$");
  // Without the cap it reads.
  EXPECT_EQ(ReadAll(file, white).r.size(), 1000000u);
}
#endif

}  // namespace

// ---- The palette writer: bit depth, tRNS order, carried chunks -------------
// Files written here are read back by libpng's simplified API (not the
// module's reader), by netpbm's pngtopam and, where it is installed, by
// Python's PIL; chunks are listed by a few lines of Python struct parsing.

#include <png.h>
#include <zlib.h>

#include <malloc.h>

#include <algorithm>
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

// Hex of a chunk's data, back to bytes.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// zlib's own decoding of a stream (up to 64 KiB).
std::string Inflated(const unsigned char* data, size_t n) {
  std::vector<unsigned char> out(1 << 16);
  uLongf size = out.size();
  if (uncompress(out.data(), &size, data, static_cast<uLong>(n)) != Z_OK) return "<bad zlib>";
  return std::string(out.begin(), out.begin() + static_cast<long>(size));
}

TEST(PngWriterTest, AncillaryChunksAreCarriedWhereTheFormatWantsThem) {
  WriterScratch scratch("chunks");
  const std::vector<uint32_t> palette = {0x102030, 0xF0E0D0};
  const std::vector<uint8_t> indices = {0, 1, 1, 0, 1, 0};
  // 1/2.2 as gAMA, sRGB's primaries as cHRM, sRGB perceptual, 2835 pixels
  // a metre both ways (72 dpi), and texts before and after the image.
  vq::PngMetadata meta;
  meta.hasGamma = true;
  meta.gamma = 45455;
  meta.hasChrm = true;
  const uint32_t chrm[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
  std::copy(chrm, chrm + 8, meta.chrm);
  meta.hasSrgb = true;
  meta.srgbIntent = 0;
  meta.hasPhys = true;
  meta.physX = meta.physY = 2835;
  meta.physUnit = 1;
  const std::string longText(300, 'x');
  meta.texts = {
      {vq::PNGTEXT_TEXT, false, "Title", "Writer", "", "", false},
      {vq::PNGTEXT_ZTXT, true, "Comment", "made by the writer test", "", "", false},
      {vq::PNGTEXT_TEXT, false, "", "no keyword: not written", "", "", false},
      {vq::PNGTEXT_ITXT, false, "Author", "Ann", "en", "Verfasser", true},
      {vq::PNGTEXT_ITXT, true, "Description", longText, "", "", true},
  };
  const fs::path file = scratch.dir / "m.png";
  WritePalettePng(file, 3, 2, palette, {}, indices, &meta);
  std::istringstream list(ChunkList(file));
  std::vector<std::string> types;
  std::vector<std::vector<unsigned char>> data;
  for (std::string line; std::getline(list, line);) {
    const size_t space = line.find(' ');
    types.push_back(line.substr(0, space));
    data.push_back(FromHex(space == std::string::npos ? "" : line.substr(space + 1)));
  }
  const std::vector<std::string> want = {"IHDR", "gAMA", "cHRM", "sRGB", "PLTE", "pHYs",
                                         "tEXt", "zTXt", "IDAT", "iTXt", "iTXt", "IEND"};
  ASSERT_EQ(types, want);
  EXPECT_EQ(Hex(data[1]), "0000b18f");  // 45455
  EXPECT_EQ(Hex(data[2]),
            "00007a26000080840000fa00000080e8000075300000ea6000003a9800001770");
  EXPECT_EQ(Hex(data[3]), "00");
  EXPECT_EQ(Hex(data[5]), "00000b1300000b1301");
  EXPECT_EQ(Hex(data[6]), Hex(Bytes(std::string("Title\0Writer", 12))));
  // zTXt: keyword, 0, method 0, then a zlib stream of the text.
  ASSERT_GT(data[7].size(), 9u);
  EXPECT_EQ(std::string(data[7].begin(), data[7].begin() + 9), std::string("Comment\0\0", 9));
  EXPECT_EQ(Inflated(data[7].data() + 9, data[7].size() - 9), "made by the writer test");
  EXPECT_EQ(Hex(data[9]), Hex(Bytes(std::string("Author\0\0\0en\0Verfasser\0Ann", 25))));
  // iTXt compressed: flag 1, method 0, empty language and translation.
  const std::string head("Description\0\1\0\0\0", 16);
  ASSERT_GT(data[10].size(), head.size());
  EXPECT_EQ(std::string(data[10].begin(), data[10].begin() + 16), head);
  EXPECT_EQ(Inflated(data[10].data() + 16, data[10].size() - 16), longText);
  // netpbm reads them as what they mean.
  const std::string verbose = Output(scratch.dir, "pngtopam -verbose m.png 2>&1 > /dev/null");
  EXPECT_NE(verbose.find("gAMA chunk (image gamma): gamma = 0.45\n"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("cHRM chunk: present"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("sRGB chunk: present"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("pHYs chunk: present"), std::string::npos) << verbose;
  std::vector<uint8_t> raw;
  ExpectedRgba(palette, {}, indices, &raw);
  EXPECT_EQ(LibpngRgba(file), raw);
  const std::string python = PythonWithPil();
  if (!python.empty()) {
    // PIL: every text, the resolution in dots per inch, the gamma.
    EXPECT_EQ(Output(scratch.dir, python + " -c \"from PIL import Image; im = Image.open('m.png'); "
                                           "im.load(); print(sorted(im.text.items()), "
                                           "[round(d) for d in im.info['dpi']], im.info['gamma'])\""),
              "[('Author', 'Ann'), ('Comment', 'made by the writer test'), ('Description', '" +
                  longText + "'), ('Title', 'Writer')] [72, 72] 0.45455\n");
  }

  // An ICC profile goes before PLTE too, its bytes compressed.
  vq::PngMetadata icc;
  icc.hasIccp = true;
  icc.iccpName = "test profile";
  for (int i = 0; i < 500; i++) icc.iccpProfile.push_back(static_cast<unsigned char>(i * 7));
  WritePalettePng(scratch.dir / "i.png", 3, 2, palette, {}, indices, &icc);
  std::istringstream ilist(ChunkList(scratch.dir / "i.png"));
  std::string line, type;
  std::getline(ilist, line);  // IHDR
  ilist >> type >> line;
  ASSERT_EQ(type, "iCCP");
  const std::vector<unsigned char> iccp = FromHex(line);
  const std::string name("test profile\0\0", 14);
  ASSERT_GT(iccp.size(), name.size());
  EXPECT_EQ(std::string(iccp.begin(), iccp.begin() + 14), name);
  EXPECT_EQ(Inflated(iccp.data() + 14, iccp.size() - 14),
            std::string(icc.iccpProfile.begin(), icc.iccpProfile.end()));
  ilist >> type;
  EXPECT_EQ(type, "PLTE");
}

TEST(PngWriterTest, AFailedWriteEndsTheRunFromTheLibrarysFrames) {
  // A full device fails once stdio's buffer is flushed: noise does not
  // compress, so the first rows already overflow it.
  FILE* f = fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  std::vector<uint32_t> palette;
  for (uint32_t i = 0; i < 256; i++) palette.push_back(i * 0x010101u);
  std::vector<uint8_t> row(512);
  uint32_t x = 12345;
  const vq::ErrorHandler old = vq::SetErrorHandler(ThrowNotingTheStack);
  g_thrownInsideLibpng = true;
  std::string message;
  try {
    vq::PngWriter writer;
    vq::OpenPalettePngWriter(f, "full.png", 512, 64, palette, {}, nullptr, writer);
    for (int y = 0; y < 64; y++) {
      for (uint8_t& v : row) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
      vq::WritePngRow(writer, row.data());
    }
    vq::ClosePngWriter(writer);
  } catch (const vq::Error& e) {
    message = e.what();
  }
  vq::SetErrorHandler(old);
  fclose(f);
  EXPECT_EQ(message, "ERROR: PNG file full.png: Write Error.\n");
  EXPECT_FALSE(g_thrownInsideLibpng);
}

// ---- The image data in row blocks on threads --------------------------------

// The concatenated data of the file's IDAT chunks, and its PLTE.
struct ImageData {
  std::vector<unsigned char> zlib;
  std::vector<unsigned char> plte;
};

ImageData ReadImageData(const fs::path& file) {
  ImageData out;
  const std::string d = fixtures::ReadFile(file);
  for (size_t i = 8; i + 12 <= d.size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(d.data() + i);
    const size_t n = static_cast<size_t>(b[0]) << 24 | static_cast<size_t>(b[1]) << 16 |
                     static_cast<size_t>(b[2]) << 8 | b[3];
    const std::string type = d.substr(i + 4, 4);
    if (i + 12 + n > d.size()) break;
    if (type == "IDAT") out.zlib.insert(out.zlib.end(), b + 8, b + 8 + n);
    if (type == "PLTE") out.plte.assign(b + 8, b + 8 + n);
    i += 12 + n;
  }
  return out;
}

// zlib's own inflate of a whole stream (its adler32 checked), or empty.
std::vector<unsigned char> InflateAll(const std::vector<unsigned char>& zlib, size_t expected) {
  std::vector<unsigned char> out(expected + 1);
  uLongf size = out.size();
  if (uncompress(out.data(), &size, zlib.data(), static_cast<uLong>(zlib.size())) != Z_OK) return {};
  out.resize(size);
  return out;
}

// The scanlines PNG defines for these indices, written out here bit by bit:
// per row a filter byte 0, then each pixel's file index in `bits` bits from
// the high end of each byte, the last byte padded with zeros.
std::vector<unsigned char> ReferenceScanlines(const std::vector<uint8_t>& fileIndices, int width,
                                              int height, int bits) {
  std::vector<unsigned char> out;
  for (int y = 0; y < height; y++) {
    out.push_back(0);
    std::vector<int> bitsOfRow;
    for (int x = 0; x < width; x++)
      for (int k = bits - 1; k >= 0; k--) bitsOfRow.push_back(fileIndices[y * width + x] >> k & 1);
    while (bitsOfRow.size() % 8 != 0) bitsOfRow.push_back(0);
    for (size_t i = 0; i < bitsOfRow.size(); i += 8) {
      int v = 0;
      for (size_t k = 0; k < 8; k++) v = v << 1 | bitsOfRow[i + k];
      out.push_back(static_cast<unsigned char>(v));
    }
  }
  return out;
}

// The size of one zlib stream of data at level 9 with the largest hash tables.
size_t OneStreamSize(const std::vector<unsigned char>& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

size_t Occurrences(const std::vector<unsigned char>& hay, const std::vector<unsigned char>& needle) {
  size_t count = 0;
  for (auto it = hay.begin();
       (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it)
    count++;
  return count;
}

// Restores the library's thread count when a test ends.
struct ThreadCountGuard {
  ~ThreadCountGuard() { vq::SetThreadCount(0); }
};

TEST(PngWriterTest, RowBlocksGiveOneStreamAndTheSameBytesForAnyThreadCount) {
  WriterScratch scratch("blocks");
  ThreadCountGuard guard;
  // Every depth; widths that leave pad bits; heights of several blocks of
  // about 256 KiB that are no multiple of anything. The pixels repeat a
  // random run of a few KiB of scanline bytes, not aligned to rows: a block
  // deflated without the data before it costs that run again, one stream
  // does not.
  struct Case {
    int entries, bits, width, height;
  };
  const Case cases[] = {{2, 1, 4001, 2711}, {4, 2, 3001, 1777}, {16, 4, 2003, 1301},
                        {256, 8, 1001, 1333}, {200, 8, 333, 3331}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.entries << " entries, " << c.width << " x " << c.height);
    std::vector<uint32_t> palette;
    for (int i = 0; i < c.entries; i++)
      palette.push_back(static_cast<uint32_t>(i * 0x010203 % 0x1000000) ^ 0x405060u);
    const int period = 5003 * 8 / c.bits;  // pixels: about 5 KiB of indices
    std::vector<uint8_t> run(static_cast<size_t>(period));
    uint32_t seed = 99;
    for (uint8_t& v : run) v = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16) % c.entries;
    std::vector<uint8_t> indices(static_cast<size_t>(c.width) * c.height);
    for (size_t i = 0; i < indices.size(); i++) indices[i] = run[i % run.size()];

    std::string first;
    for (int threads : {1, 2, 3, 8}) {
      vq::SetThreadCount(threads);
      const fs::path file = scratch.dir / ("t" + std::to_string(threads) + ".png");
      WritePalettePng(file, c.width, c.height, palette, {}, indices, nullptr);
      const std::string bytes = fixtures::ReadFile(file);
      if (first.empty()) first = bytes;
      EXPECT_EQ(bytes, first) << threads << " threads";
    }
    const fs::path file = scratch.dir / "t1.png";
    ASSERT_EQ(static_cast<int>(first[24]), c.bits);

    // The image data inflates, as one zlib stream, to the scanlines
    // computed here from the file's own palette order.
    const ImageData data = ReadImageData(file);
    std::vector<uint8_t> fileIndex(256, 0);
    ASSERT_EQ(data.plte.size(), 3u * c.entries);
    for (int i = 0; i < c.entries; i++) {
      const uint32_t rgb = static_cast<uint32_t>(data.plte[3 * i]) << 16 |
                           static_cast<uint32_t>(data.plte[3 * i + 1]) << 8 | data.plte[3 * i + 2];
      const auto at = std::find(palette.begin(), palette.end(), rgb);
      ASSERT_NE(at, palette.end());
      fileIndex[static_cast<size_t>(at - palette.begin())] = static_cast<uint8_t>(i);
    }
    std::vector<uint8_t> inFile(indices.size());
    for (size_t i = 0; i < indices.size(); i++) inFile[i] = fileIndex[indices[i]];
    const std::vector<unsigned char> scanlines = ReferenceScanlines(inFile, c.width, c.height, c.bits);
    ASSERT_GT(scanlines.size(), 1000000u);  // four blocks at the least
    EXPECT_TRUE(InflateAll(data.zlib, scanlines.size()) == scanlines);
    // Cut into blocks, each ending on a byte boundary with an empty stored
    // block (00 00 ff ff) but the last, yet within a few hundred bytes a
    // block of one stream's size: the blocks reach into the data before them.
    EXPECT_GE(Occurrences(data.zlib, {0x00, 0x00, 0xff, 0xff}), 3u);
    const size_t one = OneStreamSize(scanlines);
    const size_t allowance = 400 * (scanlines.size() / 250000);
    EXPECT_LE(data.zlib.size(), one + allowance) << "one stream: " << one;
    // A block deflated alone would spell the run out again (about 5 KB of
    // random indices), more than the whole allowance.
    ASSERT_LT(allowance, 4000u);

    // Other decoders read the caller's pixels.
    std::vector<uint8_t> raw;
    ExpectedRgba(palette, {}, indices, &raw);
    EXPECT_TRUE(LibpngRgba(file) == raw);
    std::string ppm = "P6\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n255\n";
    for (size_t i = 0; i < raw.size(); i += 4) ppm.append(reinterpret_cast<const char*>(&raw[i]), 3);
    EXPECT_TRUE(Output(scratch.dir, "pngtopam t1.png") == ppm);
  }
}

TEST(PngWriterTest, AFailedWriteAmidTheRowsEndsTheRunFromTheLibrarysFrames) {
  // Noise of 8 MB on a full device: the error comes while rows are still
  // being written, whatever the thread count, with no compression left
  // running when the error handler throws.
  ThreadCountGuard guard;
  std::vector<uint32_t> palette;
  for (uint32_t i = 0; i < 256; i++) palette.push_back(i * 0x010101u);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    vq::SetThreadCount(threads);
    FILE* f = fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> row(2048);
    uint32_t x = 777;
    const vq::ErrorHandler old = vq::SetErrorHandler(ThrowNotingTheStack);
    g_thrownInsideLibpng = true;
    std::string message;
    int rowsWritten = 0;
    try {
      vq::PngWriter writer;
      vq::OpenPalettePngWriter(f, "full.png", 2048, 4096, palette, {}, nullptr, writer);
      for (int y = 0; y < 4096; y++) {
        for (uint8_t& v : row) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        vq::WritePngRow(writer, row.data());
        rowsWritten++;
      }
      vq::ClosePngWriter(writer);
    } catch (const vq::Error& e) {
      message = e.what();
    }
    vq::SetErrorHandler(old);
    fclose(f);
    EXPECT_EQ(message, "ERROR: PNG file full.png: Write Error.\n");
    EXPECT_LT(rowsWritten, 4096);
    EXPECT_FALSE(g_thrownInsideLibpng);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Writes file with indices (x + y) % 251 at 8 bits on threads threads, the
// address space capped at what the process maps once the writer is open
// plus cap bytes, and exits with 0, or as the library ends on a failure.
// Run in a fresh process (a threadsafe death test), so that no memory left
// mapped by earlier tests serves the allocations under the cap.
[[noreturn]] void WriteUnderCap(const fs::path& file, int width, int height, int threads, size_t cap) {
  vq::SetThreadCount(threads);
  std::vector<uint32_t> palette;
  for (uint32_t i = 0; i < 251; i++) palette.push_back(i * 0x010101u);
  std::vector<uint8_t> row(static_cast<size_t>(width));
  FILE* f = fopen(file.c_str(), "wb");
  if (f == nullptr) _exit(4);
  vq::PngWriter writer;
  vq::OpenPalettePngWriter(f, "capped.png", width, height, palette, {}, nullptr, writer);
  malloc_trim(0);
  LimitToCurrentPlus(cap);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) row[static_cast<size_t>(x)] = static_cast<uint8_t>((x + y) % 251);
    vq::WritePngRow(writer, row.data());
  }
  vq::ClosePngWriter(writer);
  _exit(fclose(f) == 0 ? 0 : 5);
}

// Scratch space of a test whose files are written by threadsafe death
// tests: each child runs the test again from its start, so the folder has
// the same name in every process (no process id) and is made, never
// emptied, at the start; the parent removes it at the end (the children
// leave by _exit).
struct SharedScratch {
  fs::path dir;
  explicit SharedScratch(const std::string& name) {
    dir = fs::read_symlink("/proc/self/exe").parent_path() / ("png-writer-shared-" + name);
    fs::create_directories(dir);
  }
  ~SharedScratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Whether file holds the pattern of WriteUnderCap: libpng's rows as stored
// (the grey palette sorts to the caller's order), one row at a time. Only
// plain values in this frame, as libpng's errors jump back to it.
bool HoldsThePattern(const char* file, int width, int height) {
  FILE* f = fopen(file, "rb");
  if (f == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  unsigned char* row = static_cast<unsigned char*>(malloc(static_cast<size_t>(width)));
  bool good = false;
  if (png != nullptr && info != nullptr && row != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_info(png, info);
    good = static_cast<int>(png_get_image_width(png, info)) == width &&
           static_cast<int>(png_get_image_height(png, info)) == height &&
           png_get_bit_depth(png, info) == 8 && png_get_rowbytes(png, info) == static_cast<size_t>(width);
    for (int y = 0; y < height && good; y++) {
      png_read_row(png, row, nullptr);
      for (int x = 0; x < width && good; x++) good = row[x] == (x + y) % 251;
    }
    if (good) png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  free(row);
  fclose(f);
  return good;
}

TEST(PngWriterTest, MemoryLimitTheWriterHoldsBandsNotTheImage) {
  // 96 MiB of scanlines written under 40 MiB more address space than the
  // open writer took: three threads' stacks, two bands, deflate's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedScratch scratch("bands");
  const fs::path file = scratch.dir / "big.png";
  EXPECT_EXIT(WriteUnderCap(file, 4096, 24576, 3, 40u << 20), testing::ExitedWithCode(0), "^$");
  EXPECT_TRUE(HoldsThePattern(file.c_str(), 4096, 24576));
}

TEST(PngWriterTest, MemoryLimitFailedAllocationWhileCompressingEndsAsOutOfMemory) {
  // From no memory to spare up to enough, on four threads: each run either
  // writes the whole image or ends with the out-of-memory message and 255,
  // never otherwise, wherever the allocation failed (a worker's deflate
  // state or output, the thread compressing a band, the writer's thread).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedScratch scratch("oom");
  int failed = 0, written = 0;
  for (size_t mib = 0; mib <= 120; mib += 20) {
    SCOPED_TRACE(::testing::Message() << mib << " MiB to spare");
    const fs::path file = scratch.dir / ("o" + std::to_string(mib) + ".png");
    int status = -1;
    auto endsWell = [&status](int s) {
      status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
      return status == 0 || status == 255;
    };
    EXPECT_EXIT(WriteUnderCap(file, 2000, 2000, 4, mib << 20), endsWell,
                "^(\nERROR: Out of memory\\.\n)?$");
    if (status == 0) {
      written++;
      EXPECT_TRUE(HoldsThePattern(file.c_str(), 2000, 2000));
    } else if (status == 255) {
      failed++;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(written, 0);
}
#endif

}  // namespace
