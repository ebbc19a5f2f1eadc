// Hostile input images: every one must end the program with status 255 and a
// message, before any output file exists, and within a 4 GiB address space.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace {

using cli::ExpectRefused;
using cli::Hostile;
using cli::kAddressLimit;

// What the readers say about a refused image: a header message followed by
// the line naming the file, or the size check's one line, which names it.
const char* const kAnyMessage =
    "^((ERROR: Image header: .+|This module supports .+|PPM-identification flag not "
    "supported.+)\nImage file: in\\.ppm|ERROR: Input file in\\.ppm .+)\n$";
const char* const kHeaderError = "^ERROR: Image header: .+\nImage file: in\\.ppm\n$";

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 37 + seed) & 0xFF);
  return s;
}

TEST(HostileInputTest, EveryTruncationOfASmallImageIsRefused) {
  const std::string images[] = {
      "P6\n4 2\n255\n" + Bytes(24, 1),
      "P5\n3 2\n255\n" + Bytes(6, 2),
      "P5\n2 2\n65535\n" + Bytes(8, 3),
      "P4\n10 2\n" + Bytes(4, 4),
  };
  for (const std::string& image : images) {
    for (size_t length = 0; length < image.size(); length++)
      ExpectRefused({image.substr(0, 2) + "-" + std::to_string(image.size()) + "-cut" +
                         std::to_string(length),
                     image.substr(0, length), kAnyMessage});
  }
}

TEST(HostileInputTest, BrokenHeadersAreRefused) {
  const std::string raster = Bytes(48, 5);
  const Hostile cases[] = {
      {"empty", "", kAnyMessage},
      {"onebyte", "P", kAnyMessage},
      {"newline", "\n", kAnyMessage},
      {"magiconly", "P6", kAnyMessage},
      {"nodigits", "P6\nab cd\n255\n" + raster, kHeaderError},
      {"nodigitheight", "P5\n4 x\n255\n" + raster, kHeaderError},
      {"nodigitmax", "P5\n2 2\nxyz\n" + raster, kHeaderError},
      {"signonly", "P6\n- +\n255\n" + raster, kHeaderError},
      {"negativewidth", "P6\n-4 2\n255\n" + raster, kHeaderError},
      {"negativeheight", "P5\n4 -2\n255\n" + raster, kHeaderError},
      {"negativemax", "P5\n2 2\n-255\n" + raster, kAnyMessage},
      {"overflowwidth", "P6\n99999999999999999999 2\n255\n" + raster, kHeaderError},
      // 2^32 + 2 and 2^32 + 255 wrap to plausible values in 32 bits.
      {"wrappingwidth", "P5\n4294967298 2\n255\n" + raster, kHeaderError},
      {"wrappingmax", "P5\n2 2\n4294967551\n" + raster, kHeaderError},
      {"intoverflowwidth", "P5\n2147483648 1\n255\n" + raster, kHeaderError},
      {"hexoverflow", "P5\n0x100000002 1\n255\n" + raster, kHeaderError},
      // A comment is white space; what follows it must still be a number.
      {"commentthenword", "P6\n# made by hand\nfour 2\n255\n" + raster, kHeaderError},
      {"unendedcomment", "P6\n4 2\n# made by hand", kHeaderError},
      {"plainppm", "P3\n1 1\n255\n1 2 3\n", kAnyMessage},
      {"unknownmagic", "P7\n1 1\n255\n" + raster, kAnyMessage},
  };
  for (const auto& c : cases) ExpectRefused(c);
}

TEST(HostileInputTest, ColourImagesNeedMaximumValue255) {
  for (int max : {0, 1, 254, 256, 65535}) {
    ExpectRefused({"p6max" + std::to_string(max),
                   "P6\n2 1\n" + std::to_string(max) + "\n" + Bytes(12, 6),
                   "^This module supports 8-bit color components only\\.The current image "
                   "file has " + std::to_string(max + 1) + " levels\\.\nImage file: in\\.ppm\n$"});
  }
}

TEST(HostileInputTest, HugeSizesOnTinyFilesAreRefused) {
  const Hostile cases[] = {
      {"p6width", "P6\n2147483647 1\n255\nabc", kHeaderError},
      {"p5width", "P5\n2147483647 1\n255\nabc", kHeaderError},
      {"p4width", "P4\n2147483647 1\nabc", kHeaderError},
      {"p2width", "P2\n2147483647 1\n255\n1 2 3", kHeaderError},
      {"p2wide", "P2\n2000000000 2\n255\n1", "^ERROR: Input file in\\.ppm is truncated: .+\n$"},
      {"p2short", "P2\n3 2\n255\n1 2 3 4 5", "^ERROR: Input file in\\.ppm is truncated: .+\n$"},
      {"p6height", "P6\n1 2147483647\n255\nabc",
       "^ERROR: Input file in\\.ppm is truncated: its raster needs 6442450941 bytes, the file "
       "has 3\\.\n$"},
      {"p5both", "P5\n2147483647 2147483647\n65535\nabc", kHeaderError},
      {"p6square", "P6\n65536 65536\n255\nabc",
       "^ERROR: Input file in\\.ppm is truncated: its raster needs 12884901888 bytes, the file "
       "has 3\\.\n$"},
      // No pixels: zero width with 2^31 - 1 lines would loop for minutes.
      {"p4zerowidth", "P4\n0 2147483647\n", "^ERROR: Input file in\\.ppm has no pixels \\(0x2147483647\\)\\.\n$"},
      {"p5zeroheight", "P5\n7 0\n255\n", "^ERROR: Input file in\\.ppm has no pixels \\(7x0\\)\\.\n$"},
      {"p6empty", "P6\n0 0\n255\n", "^ERROR: Input file in\\.ppm has no pixels \\(0x0\\)\\.\n$"},
  };
  for (const auto& c : cases) ExpectRefused(c);
}

TEST(HostileInputTest, FailedAllocationIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space cap applies to a sanitized program";
#endif
  // A sparse file whose one line needs about 2 GiB, so the buffers of the
  // run cannot fit in the capped address space.
  auto dir = cli::ScratchDir("hostile-allocation");
  const std::string header = "P6\n715000000 1\n255\n";
  cli::WriteFile(dir / "in.ppm", header);
  std::filesystem::resize_file(dir / "in.ppm", header.size() + uintmax_t{715000000} * 3);
  auto r = cli::Run(dir, {"in.ppm", "-X", "-Q0"}, kAddressLimit);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cli::Contains(r.err, "^\nERROR: allocate .+\n$")) << r.err;
  EXPECT_EQ(cli::ListFiles(dir), std::vector<std::string>{"in.ppm"});
}

}  // namespace
