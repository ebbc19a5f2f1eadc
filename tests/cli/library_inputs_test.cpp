// End-to-end runs on inputs from other programs and on awkward input names:
// an image with a comment in its header, a name that leaves no base, a pipe
// that ends early and more colours than a codebook holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"

namespace {

using namespace std::string_literals;

// A 3 x 2 image as GIMP exports it: a comment line after the magic. Black
// (0,0,0) at (1,1), (3,1) and (2,2); red (255,0,0) at (2,1) and (3,2); blue
// (0,0,255) at (1,2).
const std::string kRaster =
    "\x00\x00\x00\xff\x00\x00\x00\x00\x00"
    "\x00\x00\xff\x00\x00\x00\xff\x00\x00"s;
const std::string kGimp = "P6\n# CREATOR: GIMP PNM Filter Version 1.1\n3 2\n255\n" + kRaster;

TEST(LibraryInputsTest, CommentedHeaderIsSeparated) {
  auto dir = cli::ScratchDir("gimp");
  cli::WriteFile(dir / "gimp.ppm", kGimp);
  auto r = cli::Run(dir, {"gimp.ppm", "-Q0", "-X"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Colours in ascending (red, green, blue) order: black, blue, red.
  EXPECT_EQ(r.out, "  0   0   0 \n  0   0 255 \n255   0   0 \n");
  // One byte a line; set bits are the pixels of the plane's colour.
  EXPECT_EQ(cli::ReadFile(dir / "gimp-1.pbm"), "P4\n3 2\n\xa0\x40"s);  // 101 / 010
  EXPECT_EQ(cli::ReadFile(dir / "gimp-2.pbm"), "P4\n3 2\n\x00\x80"s);  // 000 / 100
  EXPECT_EQ(cli::ReadFile(dir / "gimp-3.pbm"), "P4\n3 2\n\x40\x20"s);  // 010 / 001
  EXPECT_FALSE(std::filesystem::exists(dir / "gimp-4.pbm"));
  // The quantized copy has every pixel of the input, under a plain header.
  EXPECT_EQ(cli::ReadFile(dir / "gimp-Q.ppm"), "P6\n3 2\n255\n" + kRaster);
}

TEST(LibraryInputsTest, NameWithoutBaseIsRefused) {
  auto dir = cli::ScratchDir("nobase");
  cli::WriteFile(dir / "pic.ppm", kGimp);
  auto r = cli::Run(dir, {"./pic.ppm"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: No output base name in ./pic.ppm; give one after the input name.\n");
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"pic.ppm"});
  // With a base name the same input is split.
  r = cli::Run(dir, {"./pic.ppm", "pic", "-Q0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "pic-3.pbm"));
}

TEST(LibraryInputsTest, PipeThatEndsEarlyIsRefused) {
  auto dir = cli::ScratchDir("fifo");
  ASSERT_EQ(mkfifo((dir / "in.ppm").c_str(), 0600), 0);
  // The writer gives the header and 10 of the 18 raster bytes, then closes.
  pid_t writer = fork();
  if (writer == 0) {
    alarm(20);  // never outlive a program that does not open the pipe
    int fd = open((dir / "in.ppm").c_str(), O_WRONLY);
    const std::string part = "P6\n3 2\n255\n" + kRaster.substr(0, 10);
    ssize_t n = fd >= 0 ? write(fd, part.data(), part.size()) : -1;
    _exit(n == static_cast<ssize_t>(part.size()) ? 0 : 1);
  }
  auto r = cli::Run(dir, {"in.ppm", "-Q0", "-X"});
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: Input image ends before its raster is complete.\n");
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
}

TEST(LibraryInputsTest, ManyColoursAreListedThenRefused) {
  // 6000 distinct colours: i * 2654435761 is a bijection on 24 bits.
  const int width = 100, height = 60;
  std::vector<uint32_t> colours;
  std::string image = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (uint32_t i = 0; i < width * height; i++) {
    uint32_t c = (i * 2654435761u) & 0xFFFFFF;
    colours.push_back(c);
    image += static_cast<char>(c >> 16);
    image += static_cast<char>(c >> 8);
    image += static_cast<char>(c);
  }
  std::sort(colours.begin(), colours.end());
  ASSERT_EQ(std::adjacent_find(colours.begin(), colours.end()), colours.end());
  std::string list;
  char line[32];
  for (uint32_t c : colours) {
    snprintf(line, sizeof line, "%3u %3u %3u \n", c >> 16, (c >> 8) & 255, c & 255);
    list += line;
  }
  auto dir = cli::ScratchDir("manycolours");
  cli::WriteFile(dir / "in.ppm", image);
  auto r = cli::Run(dir, {"in.ppm", "-Q0", "-X"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.size(), list.size());
  EXPECT_TRUE(r.out == list) << "the colour list differs";
  EXPECT_EQ(r.err, "ERROR: Destination codebook is too small (6000 -> 256).\n");
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
}

// Header numbers are decimal, leading zeros too: "0100" is 100, as netpbm
// and ImageMagick read it (it was once read as octal 64).
TEST(LibraryInputsTest, SizesWithLeadingZerosAreDecimal) {
  auto dir = cli::ScratchDir("leadingzeros");
  // 100 x 100: the left half black, the right half white.
  std::string raster;
  for (int i = 0; i < 100 * 100; i++) raster += std::string(3, i % 100 < 50 ? '\0' : '\xff');
  cli::WriteFile(dir / "z.ppm", "P6\n0100 0100\n0255\n" + raster);
  auto r = cli::Run(dir, {"z.ppm", "-Q0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  0   0   0 \n255 255 255 \n");
  std::string plane = "P4\n100 100\n";
  for (int y = 0; y < 100; y++) {
    // 50 set bits, then 50 clear, in 13 bytes.
    plane += std::string(6, '\xff') + "\xc0"s + std::string(6, '\0');
  }
  EXPECT_EQ(cli::ReadFile(dir / "z-1.pbm"), plane);
}

}  // namespace
