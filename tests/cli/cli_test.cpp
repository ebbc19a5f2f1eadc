// End-to-end runs of the built program on generated images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run.h"

namespace {

using Pixels = std::vector<uint32_t>;  // 0xRRGGBB, row by row

using cli::Ppm;

// The planes the program must write, computed independently: plane i holds
// the i-th colour in ascending (red, green, blue) order.
std::vector<std::string> ExpectedPlanes(int width, int height, const Pixels& pixels) {
  // The set removes duplicates and sorts. As red sits in the highest byte, numeric order is the
  // order by red, then green, then blue.
  std::set<uint32_t> colours(pixels.begin(), pixels.end());
  std::vector<std::string> planes;
  // Rows are padded to whole bytes, so a width of 17 takes 3 bytes.
  const int bytes = (width + 7) / 8;
  for (uint32_t c : colours) {
    std::string s = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    for (int y = 0; y < height; y++) {
      // Starting from zero bytes leaves the padding bits after the last pixel at 0.
      std::string line(static_cast<size_t>(bytes), '\0');
      // The leftmost pixel is the highest bit: x = 9 sets 0x40 in byte 1. A set bit marks a pixel
      // of this plane's colour.
      for (int x = 0; x < width; x++)
        if (pixels[static_cast<size_t>(y * width + x)] == c)
          line[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
      s += line;
    }
    planes.push_back(s);
  }
  return planes;
}

std::string ColourList(const Pixels& pixels) {
  std::set<uint32_t> colours(pixels.begin(), pixels.end());
  std::string s;
  char line[32];
  for (uint32_t c : colours) {
    // Three fields of width 3, each followed by a space, then the newline; the space before the
    // line end is part of the expected output.
    snprintf(line, sizeof line, "%3i %3i %3i \n", int(c >> 16), int((c >> 8) & 255), int(c & 255));
    s += line;
  }
  return s;
}

// The elapsed time depends on the clock; everything else is exact.
std::string MaskTime(std::string text) {
  // Masks times from 0:00:00 to 0:00:09. A run of ten seconds or more stays unmasked, and an exact
  // comparison then fails.
  for (size_t at = 0; (at = text.find("0:00:0", at)) != std::string::npos;) {
    if (at + 6 < text.size() && text[at + 6] >= '0' && text[at + 6] <= '9')
      text.replace(at, 7, "H:MM:SS");
    // Stepping on by one keeps the loop moving even if the text found is not followed by a digit
    // and nothing was replaced.
    at++;
  }
  return text;
}

// A 4 x 2 image of three colours, given out of order.
const Pixels kThree = {0xFF0000, 0xFF0000, 0x00FF00, 0x0000FF,
                       0x0000FF, 0xFF0000, 0x00FF00, 0x00FF00};

void ExpectPlanes(const std::filesystem::path& dir, const std::string& base, int width,
                  int height, const Pixels& pixels) {
  // Plane files are numbered from 1, so the colour with index 0 belongs to the file ending in
  // -1.pbm.
  auto planes = ExpectedPlanes(width, height, pixels);
  for (size_t i = 0; i < planes.size(); i++) {
    std::string name = base + "-" + std::to_string(i + 1) + ".pbm";
    // ASSERT leaves just this helper, not the calling test, but it avoids reading a file that is
    // not there.
    ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_EQ(cli::ReadFile(dir / name), planes[i]) << name;
  }
  // The next number must not exist, so a surplus plane is noticed as well as a missing one.
  EXPECT_FALSE(std::filesystem::exists(dir / (base + "-" + std::to_string(planes.size() + 1) + ".pbm")));
}

TEST(CliTest, NoNamesPrintsOnlyUsage) {
  auto dir = cli::ScratchDir("usage");
  auto r = cli::Run(dir, {});
  // Usage goes to standard output although the status reports failure.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, fixtures::kUsage);
  EXPECT_EQ(r.err, "");
}

struct QuietCase {
  const char* option;
  std::string out;
};

// Expected texts for a 4 x 2 pic.ppm run without -X. These strings are initialized in the order
// they are written, so kColours has to stand before kStages2, which is built from it.
const std::string kHeader =
    "\nVORMAK Version 0.01 12.4.01\n"
    "Input file:       pic.ppm  (4x2)\n"
    "Output files:     pic1.PBM .. picN.PBM \n"
    "\n"
    "Output quantized image    = NO\n"
    "\n";
const std::string kColours = "  0   0 255 \n  0 255   0 \n255   0   0 \n";
// The image has two rows, so progress goes from 50 to 100 percent, each ending in a carriage
// return and not a newline. The stages are split in two because level 3 prints a line between
// them.
const std::string kStages1 =
    "Reading image into binary tree.\n"
    " 50.0 % done.\r100.0 % done.\r";
const std::string kStages2 =
    "Converting binary tree to training set.\n"
    "Tree contains following colors:\n" +
    kColours +
    "Generating codebook.\n"
    "Perform color separation.\n"
    "--- Preparations ok.\n"
    " 50.0 % done.\r100.0 % done.\r"
    "--- Separation ok.\n"
    "--- Deallocations ok.\n"
    "Back in main program.\n"
    "Time: H:MM:SS\n"
    "Before memory check.\n"
    "After memory check.\n";

TEST(CliTest, QuietLevelsPrintExactly) {
  // Level 0 prints just the colour list, level 1 adds the header and the time, level 2 the stages,
  // and level 3 the number of cells. Levels above 3 behave like 3.
  const QuietCase cases[] = {
      {"-Q0", kColours},
      {"-Q1", kHeader + kColours + " H:MM:SS"},
      {"-Q2", kHeader + kStages1 + kStages2},
      {"-Q3", kHeader + kStages1 + "Training set contains now 3 cells.\n" + kStages2},
      {"-Q99", kHeader + kStages1 + "Training set contains now 3 cells.\n" + kStages2},
  };
  for (const auto& c : cases) {
    auto dir = cli::ScratchDir(std::string("quiet") + c.option);
    cli::WriteFile(dir / "pic.ppm", Ppm(4, 2, kThree));
    auto r = cli::Run(dir, {"pic.ppm", c.option});
    EXPECT_EQ(r.status, 0) << c.option;
    EXPECT_EQ(MaskTime(r.out), c.out) << c.option;
    EXPECT_EQ(r.err, "") << c.option;
    // The quiet level must change the messages alone, so the planes are compared at each level.
    ExpectPlanes(dir, "pic", 4, 2, kThree);
  }
}

TEST(CliTest, DefaultQuietLevelIsTwo) {
  auto dir = cli::ScratchDir("quietdefault");
  cli::WriteFile(dir / "pic.ppm", Ppm(4, 2, kThree));
  auto r = cli::Run(dir, {"pic.ppm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskTime(r.out), kHeader + kStages1 + kStages2);
}

struct PlaneCase {
  const char* name;
  int width;
  int height;
  Pixels pixels;
};

// n distinct colours (n prime to 7) spread over the image out of order, in
// runs of the given length.
Pixels Distinct(int n, int width, int height, int run = 1) {
  Pixels p(static_cast<size_t>(width * height));
  for (size_t i = 0; i < p.size(); i++) {
    // Since 7 and n have no common factor, the steps of 7 visit each residue before repeating. For
    // n = 9 and runs of 2, the pixel pairs get k = 0, 7, 5 and so on. The image needs at least n
    // runs to hold all n colours.
    uint32_t k = static_cast<uint32_t>((i / static_cast<size_t>(run) * 7) % static_cast<size_t>(n));
    // Multiplying by an odd number is one-to-one modulo 2^24, so different k give different
    // colours after the mask.
    p[i] = (k * 0x3B5D1Fu + 0x102030u) & 0xFFFFFFu;
  }
  return p;
}

TEST(CliTest, PlanesHoldEachColourExactlyOnce) {
  // Widths 17, 9 and 1001 are no multiples of 8 and leave a partly used last byte in each row; 256
  // is the largest number of colours accepted.
  const PlaneCase cases[] = {
      {"one", 10, 3, Pixels(30, 0x808080)},
      {"three", 4, 2, kThree},
      {"eight", 17, 5, Distinct(8, 17, 5, 3)},
      {"nine", 9, 9, Distinct(9, 9, 9, 2)},
      {"all256", 16, 16, Distinct(256, 16, 16)},
      {"wide", 1001, 2, Distinct(5, 1001, 2, 50)},
  };
  for (const auto& c : cases) {
    auto dir = cli::ScratchDir(std::string("planes-") + c.name);
    cli::WriteFile(dir / "img.ppm", Ppm(c.width, c.height, c.pixels));
    // The second name replaces the input's name as the base of the output files, hence "out"
    // below.
    auto r = cli::Run(dir, {"img.ppm", "out", "-Q0"});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, ColourList(c.pixels)) << c.name;
    ExpectPlanes(dir, "out", c.width, c.height, c.pixels);
  }
}

TEST(CliTest, AllDistinctColoursAreUsed) {
  // Guards the fixture: 256 distinct colours really are 256.
  auto p = Distinct(256, 16, 16);
  // With 16 x 16 pixels each colour must occur exactly once. Without this check a repeated colour
  // would go unnoticed, because the expected planes are built from the same pixels.
  EXPECT_EQ(std::set<uint32_t>(p.begin(), p.end()).size(), 256u);
}

TEST(CliTest, QuantizedImageEqualsInput) {
  auto dir = cli::ScratchDir("quantized");
  auto pixels = Distinct(9, 13, 7);
  std::string input = Ppm(13, 7, pixels);
  cli::WriteFile(dir / "PIC.PPM", input);
  auto r = cli::Run(dir, {"PIC.PPM", "-X", "-Q0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With no more than 256 colours nothing is lost, so the quantized image has to match the input
  // byte for byte, header included.
  EXPECT_EQ(cli::ReadFile(dir / "PIC-Q.ppm"), input);
  ExpectPlanes(dir, "PIC", 13, 7, pixels);
}

TEST(CliTest, MoreThan256ColoursFailBeforeAnyOutput) {
  auto dir = cli::ScratchDir("toomany");
  // One row of 257 different pixels is the smallest image that exceeds the limit.
  auto pixels = Distinct(257, 257, 1);
  cli::WriteFile(dir / "img.ppm", Ppm(257, 1, pixels));
  auto r = cli::Run(dir, {"img.ppm", "-Q0", "-X"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, ColourList(pixels));
  EXPECT_EQ(r.err, "ERROR: Destination codebook is too small (257 -> 256).\n");
  // Although -X also asks for a quantized image, the directory must hold nothing but the input
  // after the failure.
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"img.ppm"});
}

TEST(CliTest, ErrorsFollowTheLinesBeforeThem) {
  // Standard output and standard error in one file keep the order of events.
  auto dir = cli::ScratchDir("merged");
  auto pixels = Distinct(257, 257, 1);
  cli::WriteFile(dir / "img.ppm", Ppm(257, 1, pixels));
  // The last argument sends both streams to r.out, which is why the error is looked for there and
  // not in r.err.
  auto r = cli::Run(dir, {"img.ppm", "-Q2"}, 0, true);
  EXPECT_EQ(r.status, 255);
  const std::string tail = ColourList(pixels) +
                           "Generating codebook.\n"
                           "ERROR: Destination codebook is too small (257 -> 256).\n";
  // Without this check a shorter output would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(CliTest, ExistingOutputsNeedOverwrite) {
  auto dir = cli::ScratchDir("overwrite");
  cli::WriteFile(dir / "PIC.PPM", Ppm(4, 2, kThree));
  ASSERT_EQ(cli::Run(dir, {"PIC", "-Q0"}).status, 0);
  // The run stops at the first file that exists, PIC-1.pbm, so the changed second plane shows
  // whether anything was written all the same.
  cli::WriteFile(dir / "PIC-2.pbm", "stale");
  auto again = cli::Run(dir, {"PIC", "-Q0"});
  EXPECT_EQ(again.status, 255);
  EXPECT_EQ(again.err, "ERROR: File already exists: PIC-1.pbm\n");
  EXPECT_EQ(cli::ReadFile(dir / "PIC-2.pbm"), "stale");
  auto replaced = cli::Run(dir, {"PIC", "-Q0", "-O"});
  EXPECT_EQ(replaced.status, 0);
  // With -O the stale second plane must be replaced as well.
  ExpectPlanes(dir, "PIC", 4, 2, kThree);
}

TEST(CliTest, MissingInputFailsBeforeHeader) {
  auto dir = cli::ScratchDir("missing");
  auto r = cli::Run(dir, {"PIC"});
  EXPECT_EQ(r.status, 255);
  // The default level would print the header, so an empty output shows that the input is looked up
  // first.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: Cannot find the file: PIC.PPM\n");
}

TEST(CliTest, EqualNamesAreRefused) {
  auto dir = cli::ScratchDir("equal");
  cli::WriteFile(dir / "pic.PPM", Ppm(4, 2, kThree));
  // The names differ in case and in the extension, yet they count as equal. Unlike the other
  // errors here, this message goes to standard output.
  auto r = cli::Run(dir, {"pic", "PIC.PPM"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "ERROR: Input and output filenames should be different.\n");
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"pic.PPM"});
}

TEST(CliTest, RejectedInputsLeaveNoFile) {
  // 24 bytes are exactly one 4 x 2 raster of three bytes a pixel; the truncated case drops one of
  // them.
  const std::string raster(24, '\x10');
  // Follows the errors found while reading the header. The truncation error carries the file name
  // in its own text and comes without this line.
  const std::string named = "Image file: in.ppm\n";
  const std::string magic = "PPM-identification flag not supported. (P2, P4, P5 or P6 expected).\n";
  // The level messages print the maximum value plus one: 65535 is reported as 65536 levels and 127
  // as 128. An empty file has no identification flag and gets the same message as an unsupported
  // one.
  const cli::Hostile cases[] = {
      {"plainppm", "P3\n2 2\n255\n1 2 3 4 5 6 7 8 9 10 11 12\n", cli::Exactly(magic + named)},
      {"plainpbm", "P1\n2 2\n0 1 1 0\n", cli::Exactly(magic + named)},
      {"maxval", "P6\n2 2\n65535\n" + raster,
       cli::Exactly("This module supports 8-bit color components only.The current image file "
                    "has 65536 levels.\n" + named)},
      {"pgm127", "P5\n2 2\n127\n" + raster.substr(0, 4),
       cli::Exactly("This module supports from 8 to 16 bit gray components for PGM.The current "
                    "image file has 128 levels.\n" + named)},
      {"nodigits", "P6\nxx 2\n255\n" + raster,
       cli::Exactly("ERROR: Image header: the width is not a number.\n" + named)},
      {"negative", "P6\n-4 2\n255\n" + raster,
       cli::Exactly("ERROR: Image header: the width is not a number.\n" + named)},
      {"overflow", "P6\n99999999999999999999 2\n255\n" + raster,
       cli::Exactly("ERROR: Image header: the width does not fit in an int.\n" + named)},
      {"empty", "", cli::Exactly(magic + named)},
      {"truncated", "P6\n4 2\n255\n" + raster.substr(0, 23),
       cli::Exactly("ERROR: Input file in.ppm is truncated: its raster needs 24 bytes, the file "
                    "has 23.\n")},
      // 3 x 2147483647 bytes a line.
      {"hugewidth", "P6\n2147483647 1\n255\n" + raster,
       cli::Exactly("ERROR: Image header: width 2147483647 makes a line of more than 2147483647 "
                    "bytes.\n" + named)},
  };
  for (const auto& c : cases) cli::ExpectRefused(c);
}

TEST(CliTest, BytesAfterTheRasterAreIgnored) {
  auto dir = cli::ScratchDir("trailing");
  std::string input = Ppm(4, 2, kThree);
  // The extra bytes form a complete second image in a colour of its own; reading them would show
  // up as a fourth plane or a longer quantized image.
  cli::WriteFile(dir / "in.ppm", input + "\n" + Ppm(1, 1, {0x123456}));
  auto r = cli::Run(dir, {"in.ppm", "-Q0", "-X"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectPlanes(dir, "in", 4, 2, kThree);
  EXPECT_EQ(cli::ReadFile(dir / "in-Q.ppm"), input);
}

TEST(CliTest, GreyAndBilevelInputsSplitByLevel) {
  // Grey levels 9, 200, 9, 0 / 200, 200, 0, 9 as colours (g, g, g).
  const std::string grey = std::string("P5\n4 2\n255\n") + std::string("\x09\xC8\x09\x00\xC8\xC8\x00\x09", 8);
  const Pixels greyPixels = {0x090909, 0xC8C8C8, 0x090909, 0x000000,
                             0xC8C8C8, 0xC8C8C8, 0x000000, 0x090909};
  // Bits 1010 0000 / 0110 0000 of a 4 x 2 PBM: levels 0 and 1.
  const std::string pbm = std::string("P4\n4 2\n") + "\xA0\x60";
  // A set bit becomes level 1, so its colour is (1, 1, 1) and not white.
  const Pixels pbmPixels = {0x010101, 0, 0x010101, 0, 0, 0x010101, 0x010101, 0};
  struct Case {
    const char* name;
    std::string bytes;
    Pixels pixels;
  } cases[] = {{"grey", grey, greyPixels}, {"bilevel", pbm, pbmPixels}};
  for (const auto& c : cases) {
    auto dir = cli::ScratchDir(std::string("grey-") + c.name);
    cli::WriteFile(dir / "in.img", c.bytes);
    auto r = cli::Run(dir, {"in.img", "-Q0", "-X"});
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, ColourList(c.pixels)) << c.name;
    ExpectPlanes(dir, "in", 4, 2, c.pixels);
    // The quantized image keeps the format of the input, P5 or P4, even though its name ends in
    // .ppm.
    EXPECT_EQ(cli::ReadFile(dir / "in-Q.ppm"), c.bytes) << c.name;
  }
}

TEST(CliTest, LongNamesWorkWhole) {
  auto dir = cli::ScratchDir("longnames");
  const std::string input(150, 'i');
  const std::string base(200, 'b');
  cli::WriteFile(dir / (input + ".PPM"), Ppm(4, 2, kThree));
  // Level 1 is used because level 0 would leave out the header line that has to show the long name
  // uncut.
  auto r = cli::Run(dir, {input, base, "-Q1", "-X"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Input file:       " + input + ".PPM  (4x2)\n"), std::string::npos);
  ExpectPlanes(dir, base, 4, 2, kThree);
  EXPECT_TRUE(std::filesystem::exists(dir / (base + "-Q.ppm")));
}

TEST(CliTest, HostileInputEndsCleanlyUnderMemoryLimit) {
  // A header that asks for a line of 2^31 - 1 pixels on a tiny file.
  auto dir = cli::ScratchDir("memlimit");
  // At one byte a pixel the line is exactly 2147483647 bytes and passes the width check that stops
  // the three-byte "hugewidth" image, so the failure has to come later.
  cli::WriteFile(dir / "in.ppm", "P5\n2147483647 1\n255\nabc");
  // Caps the run at 4 GiB; the rlim_t operand makes the shift happen in that type, as 4 << 30 does
  // not fit in an int.
  auto r = cli::Run(dir, {"in.ppm", "-Q0"}, rlim_t{4} << 30);
  EXPECT_EQ(r.status, 255);
  // The wording is left open; what counts is a reported error with status 255, not a crash, and no
  // output file.
  EXPECT_TRUE(cli::Contains(r.err, "ERROR")) << r.err;
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
}

}  // namespace
