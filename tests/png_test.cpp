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
  EXPECT_EQ(static_cast<int>(png[24]), 8);  // bit depth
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
