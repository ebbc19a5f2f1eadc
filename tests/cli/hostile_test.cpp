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
using namespace std::string_literals;

// What the readers say about a refused image: a header message followed by
// the line naming the file, or the size check's one line, which names it.
const char* const kAnyMessage =
    "^((ERROR: Image header: .+|This module supports .+|PPM-identification flag not "
    "supported.+)\nImage file: in\\.ppm|ERROR: Input file in\\.ppm .+)\n$";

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

// A header message as the program prints it for in.ppm.
std::string Header(const std::string& message) {
  return cli::Exactly(message + "\nImage file: in.ppm\n");
}
const std::string kMagic = Header("PPM-identification flag not supported. (P2, P4, P5 or P6 expected).");
std::string NotANumber(const std::string& what) {
  return Header("ERROR: Image header: the " + what + " is not a number.");
}
std::string TooBig(const std::string& what) {
  return Header("ERROR: Image header: the " + what + " does not fit in an int.");
}

TEST(HostileInputTest, BrokenHeadersAreRefused) {
  const std::string raster = Bytes(48, 5);
  const Hostile cases[] = {
      {"empty", "", kMagic},
      {"onebyte", "P", kMagic},
      {"newline", "\n", kMagic},
      {"magiconly", "P6", NotANumber("width")},
      {"nodigits", "P6\nab cd\n255\n" + raster, NotANumber("width")},
      {"nodigitheight", "P5\n4 x\n255\n" + raster, NotANumber("height")},
      {"nodigitmax", "P5\n2 2\nxyz\n" + raster, NotANumber("maximum value")},
      {"signonly", "P6\n- +\n255\n" + raster, NotANumber("width")},
      // A sign makes no number: header numbers are decimal digits only.
      {"negativewidth", "P6\n-4 2\n255\n" + raster, NotANumber("width")},
      {"negativeheight", "P5\n4 -2\n255\n" + raster, NotANumber("height")},
      {"negativemax", "P5\n2 2\n-255\n" + raster, NotANumber("maximum value")},
      {"plusmax", "P5\n2 2\n+255\n" + raster, NotANumber("maximum value")},
      {"hexwidth", "P6\n0x4 2\n255\n" + raster, NotANumber("width")},
      {"hexheight", "P6\n4 0X2\n255\n" + raster, NotANumber("height")},
      {"letterafterwidth", "P6\n4x2 2\n255\n" + raster, NotANumber("width")},
      {"overflowwidth", "P6\n99999999999999999999 2\n255\n" + raster, TooBig("width")},
      // 2^32 + 2 and 2^32 + 255 wrap to plausible values in 32 bits.
      {"wrappingwidth", "P5\n4294967298 2\n255\n" + raster, TooBig("width")},
      {"wrappingmax", "P5\n2 2\n4294967551\n" + raster, TooBig("maximum value")},
      {"intoverflowwidth", "P5\n2147483648 1\n255\n" + raster, TooBig("width")},
      {"hexoverflow", "P5\n0x100000002 1\n255\n" + raster, NotANumber("width")},
      // A comment is white space; what follows it must still be a number.
      {"commentthenword", "P6\n# made by hand\nfour 2\n255\n" + raster, NotANumber("width")},
      {"unendedcomment", "P6\n4 2\n# made by hand", NotANumber("maximum value")},
      {"plainppm", "P3\n1 1\n255\n1 2 3\n", kMagic},
      {"unknownmagic", "P7\n1 1\n255\n" + raster, kMagic},
  };
  for (const auto& c : cases) ExpectRefused(c);
}

// Plain samples are decimal numbers of 0 to the maximum value, and 16-bit
// ones are at most the maximum value; the first that is not ends the run
// with a message that says where it stands.
TEST(HostileInputTest, RasterSamplesBeyondTheFormatAreRefused) {
  auto at = [](const std::string& where, const std::string& what) {
    return cli::Exactly("ERROR: in.ppm: raster line " + where + ": " + what + "\n");
  };
  const std::string notASample = " is not a sample (a decimal number of 0 to 255).";
  const Hostile cases[] = {
      {"p2word", "P2\n2 2\n255\nabc 300 -1 x\n", at("1, column 1", "\"abc\"" + notASample)},
      {"p2above", "P2\n2 2\n255\n1 300 -1 x\n",
       at("1, column 2", "sample 300 is above the maximum value 255.")},
      {"p2sign", "P2\n2 2\n255\n1 2\n3 -1\n", at("2, column 2", "\"-1\"" + notASample)},
      {"p2plus", "P2\n2 2\n255\n1 2\n+3 1\n", at("2, column 1", "\"+3\"" + notASample)},
      {"p2hex", "P2\n2 2\n255\n1 2 3 0x10\n", at("2, column 2", "\"0x10\"" + notASample)},
      {"p2letters", "P2\n2 2\n255\n1 2a 3 4\n", at("1, column 2", "\"2a\"" + notASample)},
      {"p5above", "P5 2 2 1023\n\x03\xff\x00\x00\x04\x00\x00\x00"s,
       at("2, column 1", "sample 1024 is above the maximum value 1023.")},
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
  // A line of a plane in memory takes width + 1 bytes, which for 2^31 - 1
  // does not fit an int whatever the type; a 16-bit line takes 2 x width.
  const std::string wide =
      Header("ERROR: Image header: width 2147483647 makes a line of more than 2147483647 bytes.");
  auto truncated = [](const std::string& need, const std::string& have) {
    return cli::Exactly("ERROR: Input file in.ppm is truncated: its raster needs " + need +
                        " bytes, the file has " + have + ".\n");
  };
  auto empty = [](const std::string& size) {
    return cli::Exactly("ERROR: Input file in.ppm has no pixels (" + size + ").\n");
  };
  const Hostile cases[] = {
      {"p6width", "P6\n2147483647 1\n255\nabc", wide},
      {"p5width", "P5\n2147483647 1\n255\nabc", wide},
      {"p4width", "P4\n2147483647 1\nabc", wide},
      {"p2width", "P2\n2147483647 1\n255\n1 2 3", wide},
      // A plain raster needs a character and a blank per pixel but the last:
      // 2 x 2000000000 x 2 - 1 and 2 x 3 x 2 - 1 bytes.
      {"p2wide", "P2\n2000000000 2\n255\n1", truncated("7999999999", "1")},
      {"p2short", "P2\n3 2\n255\n1 2 3 4 5", truncated("11", "9")},
      {"p6height", "P6\n1 2147483647\n255\nabc", truncated("6442450941", "3")},
      {"p5both", "P5\n2147483647 2147483647\n65535\nabc", wide},
      {"p6square", "P6\n65536 65536\n255\nabc", truncated("12884901888", "3")},
      // No pixels: zero width with 2^31 - 1 lines would loop for minutes.
      {"p4zerowidth", "P4\n0 2147483647\n", empty("0x2147483647")},
      {"p5zeroheight", "P5\n7 0\n255\n", empty("7x0")},
      {"p6empty", "P6\n0 0\n255\n", empty("0x0")},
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
