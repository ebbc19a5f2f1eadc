// vqquant on images large enough to be counted and mapped in bands on
// threads: the same bytes on any thread count and from any input form, each
// pixel on its nearest palette entry (a brute-force search written here), an
// image of few colours kept as it is, PNG inputs read as netpbm's pngtopnm
// reads them, and the out-of-memory exit.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/run.h"

namespace {

namespace fs = std::filesystem;

// Past the pixel count from which the passes go in bands (2^21).
constexpr int kWidth = 1536, kHeight = 1400;

cli::Result Vq(const fs::path& dir, const std::vector<std::string>& args) {
  std::string line = cli::QuantizerCommand();
  for (const auto& a : args) line += " " + cli::ShellQuoted(a);
  return cli::RunShell(dir, line);
}

// The pixels of a raw PPM of maximum value 255 (packed), its size checked.
std::vector<uint32_t> Pixels(const std::string& ppm, int width, int height) {
  const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<uint32_t> p;
  EXPECT_EQ(ppm.compare(0, head.size(), head), 0) << ppm.substr(0, 20);
  EXPECT_EQ(ppm.size(), head.size() + 3 * static_cast<size_t>(width) * static_cast<size_t>(height));
  if (ppm.size() != head.size() + 3 * static_cast<size_t>(width) * static_cast<size_t>(height)) return p;
  for (size_t i = head.size(); i < ppm.size(); i += 3)
    p.push_back(static_cast<uint32_t>(static_cast<unsigned char>(ppm[i])) << 16 |
                static_cast<uint32_t>(static_cast<unsigned char>(ppm[i + 1])) << 8 |
                static_cast<unsigned char>(ppm[i + 2]));
  return p;
}

// The nearest of palette to c by squared distance, the first of equals.
uint32_t Nearest(const std::vector<uint32_t>& palette, uint32_t c) {
  uint32_t best = palette.at(0);
  int bestDistance = -1;
  for (uint32_t q : palette) {
    int d = 0;
    for (int shift : {16, 8, 0}) {
      const int e = static_cast<int>(c >> shift & 255) - static_cast<int>(q >> shift & 255);
      d += e * e;
    }
    if (bestDistance < 0 || d < bestDistance) {
      bestDistance = d;
      best = q;
    }
  }
  return best;
}

// Every output pixel is the nearest palette colour of its input pixel.
void ExpectNearest(const std::vector<uint32_t>& in, const std::vector<uint32_t>& out,
                   const std::vector<uint32_t>& palette) {
  ASSERT_EQ(in.size(), out.size());
  std::unordered_map<uint32_t, uint32_t> nearest;
  size_t wrong = 0;
  for (size_t i = 0; i < in.size(); i++) {
    auto it = nearest.find(in[i]);
    if (it == nearest.end()) it = nearest.emplace(in[i], Nearest(palette, in[i])).first;
    if (out[i] != it->second && wrong++ < 5)
      ADD_FAILURE() << "pixel " << i << ": " << std::hex << in[i] << " became " << out[i]
                    << ", nearest " << it->second;
  }
  EXPECT_EQ(wrong, 0u);
}

// A photo-like image: clustered noise, some hundred thousand colours.
std::string Photo() { return cli::Ppm(kWidth, kHeight, cli::ClusteredNoise(kWidth, kHeight, 7, 24)); }

TEST(VqquantBandsTest, EveryThreadCountAndInputFormWritesTheSameBytes) {
  auto dir = cli::ScratchDir("bands-threads");
  const std::string image = Photo();
  cli::WriteFile(dir / "in.ppm", image);
  ASSERT_EQ(cli::RunShell(dir, "pnmtopng in.ppm > in.png").status, 0);
  // netpbm reads the PNG as the image itself.
  ASSERT_EQ(cli::RunShell(dir, "pngtopnm in.png > back.ppm").status, 0);
  ASSERT_EQ(cli::ReadFile(dir / "back.ppm"), image);

  auto r = Vq(dir, {"-t", "1", "-p", "pal.ppm", "64", "in.ppm", "one.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string one = cli::ReadFile(dir / "one.ppm");
  const std::vector<uint32_t> palette = Pixels(cli::ReadFile(dir / "pal.ppm"), 64, 1);
  ExpectNearest(Pixels(image, kWidth, kHeight), Pixels(one, kWidth, kHeight), palette);

  struct Form {
    std::vector<std::string> args;
    const char* output;
    const char* env;  // before the command
  };
  const Form forms[] = {
      {{"-t", "2", "64", "in.ppm", "out.ppm"}, "out.ppm", ""},
      {{"-t", "7", "64", "in.ppm", "out.ppm"}, "out.ppm", ""},
      {{"64", "in.ppm", "out.ppm"}, "out.ppm", ""},
      {{"-t", "7", "64", "in.png", "out.ppm"}, "out.ppm", ""},
      {{"-t", "1", "64", "in.png", "out.ppm"}, "out.ppm", ""},
      // No temporary file for the decoded lines: the PNG is decoded twice.
      {{"-t", "7", "64", "in.png", "out.ppm"}, "out.ppm", "TMPDIR=no-such-folder "},
      {{"-t", "7", "64", "-", "out.ppm"}, "out.ppm", ""},  // standard input, spooled
      {{"-t", "7", "64", "in.png", "out.png"}, "out.png", ""},
      {{"-t", "2", "64", "in.ppm", "out.png"}, "out.png", ""},
  };
  for (const Form& form : forms) {
    std::string line = form.env;
    for (const auto& a : form.args) line += a + " ";
    SCOPED_TRACE(line);
    fs::remove(dir / "out.ppm");
    fs::remove(dir / "out.png");
    std::string command = form.env + cli::QuantizerCommand();
    for (const auto& a : form.args) command += " " + cli::ShellQuoted(a);
    if (form.args[form.args.size() - 2] == "-") command += " < in.ppm";
    r = cli::RunShell(dir, command);
    ASSERT_EQ(r.status, 0) << r.err;
    if (std::string(form.output) == "out.png") {
      ASSERT_EQ(cli::RunShell(dir, "pngtopnm out.png > decoded.ppm").status, 0);
      EXPECT_TRUE(cli::ReadFile(dir / "decoded.ppm") == one);
    } else {
      EXPECT_TRUE(cli::ReadFile(dir / "out.ppm") == one);
    }
  }
}

// Below 2^21 pixels an image of many runs still goes in bands when it is a
// raw PPM, while its PNG goes line by line: the same bytes either way.
TEST(VqquantBandsTest, AnImageOfManyRunsWritesTheSameBytesInBandsAndLineByLine) {
  auto dir = cli::ScratchDir("bands-runs");
  constexpr int width = 1024, height = 700;
  const std::string image = cli::Ppm(width, height, cli::ClusteredNoise(width, height, 11, 24));
  cli::WriteFile(dir / "in.ppm", image);
  ASSERT_EQ(cli::RunShell(dir, "pnmtopng in.ppm > in.png").status, 0);
  auto r = Vq(dir, {"-p", "pal.ppm", "16", "in.png", "lines.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lines = cli::ReadFile(dir / "lines.ppm");
  ExpectNearest(Pixels(image, width, height), Pixels(lines, width, height),
                Pixels(cli::ReadFile(dir / "pal.ppm"), 16, 1));
  for (const char* threads : {"1", "6"}) {
    SCOPED_TRACE(threads);
    r = Vq(dir, {"-f", "-t", threads, "16", "in.ppm", "bands.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(cli::ReadFile(dir / "bands.ppm") == lines);
  }
}

// An image of no more colours than asked for keeps every pixel; --map puts
// every pixel on the nearest colour of the given palette.
TEST(VqquantBandsTest, FewColoursStayAndMappedPixelsGoToTheNearest) {
  auto dir = cli::ScratchDir("bands-few");
  std::vector<uint32_t> pixels = cli::ClusteredNoise(kWidth, kHeight, 3, 1);  // 6 x 3^3 colours at most
  const std::string image = cli::Ppm(kWidth, kHeight, pixels);
  cli::WriteFile(dir / "in.ppm", image);
  auto r = Vq(dir, {"256", "in.ppm", "same.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(cli::ReadFile(dir / "same.ppm") == image);

  const std::vector<uint32_t> palette = {0x000000, 0x2050A0, 0x30B040, 0x808080, 0xC02060, 0xFFFFFF};
  cli::WriteFile(dir / "map.ppm", cli::Ppm(static_cast<int>(palette.size()), 1, palette));
  for (const char* threads : {"1", "7"}) {
    SCOPED_TRACE(threads);
    r = Vq(dir, {"-f", "-t", threads, "--map", "map.ppm", "6", "in.ppm", "mapped.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectNearest(pixels, Pixels(cli::ReadFile(dir / "mapped.ppm"), kWidth, kHeight), palette);
  }
}

// Without room for the direct arrays the run ends with the out-of-memory
// message and status 255, and leaves no output behind.
TEST(VqquantBandsTest, NoRoomEndsWithTheOutOfMemoryMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory rules out an address-space cap";
#endif
  auto dir = cli::ScratchDir("bands-memory");
  cli::WriteFile(dir / "in.ppm", Photo());
  // 64 MiB of address space: room for the program, none for a census of
  // 2^24 counts besides it.
  const auto r = cli::RunShell(dir, "ulimit -v 65536 && " + cli::QuantizerCommand() +
                                        " -t 1 16 in.ppm out.ppm");
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "[Oo]ut of memory")) << r.err;
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
}

}  // namespace
