// vqquant's map file read once (FIFO, pipe, /dev/stdin, process
// substitution), the codebook written to standard output, and codebooks
// that hold no colours refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <vq/cb.h>

#include "cli/run.h"

namespace {

namespace fs = std::filesystem;

std::string Quant() { return cli::QuantizerCommand(); }

// Runs line with bash in dir (standard input /dev/null unless the line
// redirects it). A run that hangs (the fault mended here) is killed after
// two minutes (VQ_HANG_BOUND seconds when set) so that the suite ends; a
// sound run takes milliseconds.
cli::Result Bash(const fs::path& dir, const std::string& line) {
  const fs::path script = dir / ".script", out = dir / ".stdout", err = dir / ".stderr";
  cli::WriteFile(script, line + "\n");
  const std::string command = "cd " + cli::ShellQuoted(dir.string()) + " && timeout -s KILL ${VQ_HANG_BOUND:-120} bash " +
                              cli::ShellQuoted(script.string()) + " >" + cli::ShellQuoted(out.string()) + " 2>" +
                              cli::ShellQuoted(err.string()) + " </dev/null";
  const int status = std::system(command.c_str());
  cli::Result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = cli::ReadFile(out);
  r.err = cli::ReadFile(err);
  fs::remove(script);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// A codebook file of the library's current layout, written by hand: vectors
// of blockX x blockY one-byte elements, each with its frequency.
std::string CodebookBytes(int blockX, int blockY, const std::vector<std::vector<int>>& vectors,
                          const std::vector<int>& freq) {
  int total = 0;
  for (int f : freq) total += f;
  std::string out = "VQ CODEBOOK 2.0\n" + std::to_string(blockX) + "\n" + std::to_string(blockY) +
                    "\n" + std::to_string(vectors.size()) + "\n" + std::to_string(total) +
                    "\n1\n0\n255\n0\nhand\n" + std::string(37, '-') + "\n";
  for (size_t i = 0; i < vectors.size(); i++) {
    out += '\0';
    for (int e : vectors[i]) out += static_cast<char>(e);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(freq[i] >> shift & 0xFF);
  }
  return out;
}

// The distinct pixels of a raw PPM written by vqquant, as 0xRRGGBB.
std::vector<uint32_t> Pixels(const std::string& ppm) {
  // "P6\n<w> <h>\n255\n" then the raster.
  size_t at = 0;
  for (int lines = 0; lines < 3 && at < ppm.size(); at++)
    if (ppm[at] == '\n') lines++;
  std::vector<uint32_t> out;
  for (; at + 2 < ppm.size(); at += 3)
    out.push_back(static_cast<uint32_t>(static_cast<unsigned char>(ppm[at])) << 16 |
                  static_cast<uint32_t>(static_cast<unsigned char>(ppm[at + 1])) << 8 |
                  static_cast<unsigned char>(ppm[at + 2]));
  return out;
}

class VqquantMapTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = cli::ScratchDir("vqquant-map");
    // Four pixels; the palette maps them by hand: 0x101010 and 0x202020 to
    // 0x000000, 0xF0F0F0 and 0xE0E0E0 to 0xFFFFFF.
    cli::WriteFile(dir_ / "in.ppm", cli::Ppm(4, 1, {0x101010, 0xF0F0F0, 0x202020, 0xE0E0E0}));
    cli::WriteFile(dir_ / "pal.cb", CodebookBytes(3, 1, {{0, 0, 0}, {255, 255, 255}}, {1, 1}));
    cli::WriteFile(dir_ / "pal.ppm", cli::Ppm(2, 1, {0x000000, 0xFFFFFF}));
  }
  fs::path dir_;
  const std::vector<uint32_t> mapped_ = {0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF};
};

TEST_F(VqquantMapTest, MapFileThatCannotBeOpenedTwiceIsReadOnce) {
  struct Case {
    const char* what;
    std::string line;  // runs vqquant with the map given as MAP ... writing out.ppm
  };
  const std::string q = Quant();
  const std::string run = " 8 in.ppm out.ppm";
  std::vector<Case> cases;
  for (const char* file : {"pal.cb", "pal.ppm"}) {
    const std::string f = file;
    // The writer and vqquant meet at the FIFO: each open waits for the
    // other, so the order of their start does not matter.
    cases.push_back({"FIFO", "rm -f map.fifo && mkfifo map.fifo && { cat " + f +
                                 " > map.fifo & } && " + q + " --map map.fifo" + run +
                                 "; s=$?; wait; exit $s"});
    cases.push_back({"pipe on /dev/stdin", "cat " + f + " | " + q + " --map /dev/stdin" + run});
    cases.push_back({"pipe on -", "cat " + f + " | " + q + " --map -" + run});
    cases.push_back({"process substitution", q + " --map <(cat " + f + ")" + run});
    cases.push_back({"regular file on -", q + " --map -" + run + " < " + f});
    cases.push_back({"regular file", q + " --map " + f + run});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.line);
    fs::remove(dir_ / "out.ppm");
    const cli::Result r = Bash(dir_, c.line);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Pixels(cli::ReadFile(dir_ / "out.ppm")), mapped_);
  }
  // A pipe that holds no palette is refused by the name given.
  const cli::Result r = Bash(dir_, "echo hello | " + q + " --map - 8 in.ppm out2.ppm");
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "^vqquant: standard input: not an image vqquant reads .*, nor a codebook\n$")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out2.ppm"));
}

TEST_F(VqquantMapTest, CodebookOfAnyDimensionButThreeIsRefused) {
  struct Case {
    int x, y;
    std::vector<std::vector<int>> vectors;
    const char* message;
  };
  const Case cases[] = {
      {2, 2, {{0, 0, 0, 9}, {255, 255, 255, 9}}, "the codebook's vectors have 4"},
      {4, 1, {{0, 0, 0, 9}}, "the codebook's vectors have 4"},
      {2, 1, {{0, 0}}, "the codebook's vectors have 2"},
      {5, 1, {{1, 2, 3, 4, 5}}, "the codebook's vectors have 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    cli::WriteFile(dir_ / "bad.cb",
                   CodebookBytes(c.x, c.y, c.vectors, std::vector<int>(c.vectors.size(), 1)));
    const cli::Result r = Bash(dir_, Quant() + " --map bad.cb 8 in.ppm out.ppm");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, std::string("ERROR: bad.cb: a colour needs 3 elements, ") + c.message + ".\n");
    EXPECT_FALSE(fs::exists(dir_ / "out.ppm"));
  }
}

TEST_F(VqquantMapTest, CodebookDashGoesToStandardOutputWhenTheImageDoesNot) {
  const std::string q = Quant();
  cli::Result r = Bash(dir_, q + " --codebook - 2 in.ppm out.ppm > cb.out");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "-"));
  ASSERT_EQ(cli::ReadFile(dir_ / "cb.out").rfind("VQ CODEBOOK", 0), 0u);
  // Two clusters of two pixels: their means, by hand, each with 2 pixels.
  vq::Codebook book;
  vq::ReadCodebook((dir_ / "cb.out").string(), book);
  ASSERT_EQ(book.BookSize, 2);
  EXPECT_EQ(book.BlockSizeX * book.BlockSizeY, 3);
  EXPECT_EQ(book.Book[0].Vector, (std::vector<int>{0x18, 0x18, 0x18}));
  EXPECT_EQ(book.Book[1].Vector, (std::vector<int>{0xE8, 0xE8, 0xE8}));
  EXPECT_EQ(book.Book[0].Freq, 2);
  EXPECT_EQ(book.Book[1].Freq, 2);
  vq::FreeCodebook(book);
  EXPECT_EQ(Pixels(cli::ReadFile(dir_ / "out.ppm")),
            (std::vector<uint32_t>{0x181818, 0xE8E8E8, 0x181818, 0xE8E8E8}));

  // With the image on standard output there is no room for it.
  for (const std::string& line : {q + " --codebook - 2 in.ppm", q + " --codebook - 2 in.ppm -",
                                  q + " -c - 2 < in.ppm"}) {
    SCOPED_TRACE(line);
    r = Bash(dir_, line);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(cli::Contains(
        r.err, "^vqquant: standard output cannot hold both the image and the --codebook file\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "-"));
  }
}

}  // namespace
