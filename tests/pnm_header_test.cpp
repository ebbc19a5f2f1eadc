// Anymap headers as other programs write them: "#" comments wherever white
// space may stand, and header messages that name the file.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <vq/image.h>
#include <vq/pgm.h>

#include "fixtures.h"

namespace {

using namespace std::string_literals;
using fixtures::Stream;

struct HeaderCase {
  const char* what;
  std::string text;  // header, then the raster's first byte 'R'
  int width, height, maxvalue, type;
};

TEST(PnmHeaderTest, CommentsStandWhereWhiteSpaceMay) {
  const HeaderCase cases[] = {
      {"GIMP export", "P6\n# CREATOR: GIMP PNM Filter Version 1.1\n3 2\n255\nR", 3, 2, 255,
       vq::TYPE_PPM},
      {"every gap", "P5#a\n#b\n 4#c\n#d\n 5 # e\n 1023\nR", 4, 5, 1023, vq::TYPE_EXTENDEDPGM},
      {"right after the magic", "P4# no blank before it\n10 1\nR", 10, 1, 1, vq::TYPE_PBM},
      {"carriage return ends it", "P2\r\n# dos\r\n7 1\r\n255\nR", 7, 1, 255, vq::TYPE_ASCIIPGM},
      {"empty comment", "P5\n#\n2 1\n255\nR", 2, 1, 255, vq::TYPE_PGM},
      // The one byte after the last number ends the header whatever it is;
      // a "#" there starts no comment, and the raster follows it.
      {"hash after the maximum", "P5\n2 1\n255#R", 2, 1, 255, vq::TYPE_PGM},
      {"hash after a P4 height", "P4\n9 3#R", 9, 3, 1, vq::TYPE_PBM},
      // Numbers are decimal: a leading 0 changes nothing, after a comment too.
      {"leading zeros", "P5\n#x\n010 0008\n0255\nR", 10, 8, 255, vq::TYPE_PGM},
      {"the 64x64 that was octal", "P6\n0100 0100\n255\nR", 100, 100, 255, vq::TYPE_PPM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s(c.text);
    int width = -7, height = -7, maxvalue = -7, type = -7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vq::ReadPnmHeader(s.f, width, height, maxvalue, type), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(maxvalue, c.maxvalue);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(getc(s.f), 'R');
  }
}

TEST(PnmHeaderTest, TheByteAfterTheHeaderIsRasterEvenIfItIsAHash) {
  // One blank ends the header; the raster's first sample is then '#' (35).
  Stream s("P5\n2 1\n255\n#!");
  int width = 0, height = 0, maxvalue = 0, type = 0;
  ASSERT_EQ(vq::ReadPnmHeader(s.f, width, height, maxvalue, type), 1);
  unsigned char line[2] = {0, 0};
  vq::ReadPnmLine(s.f, type, line, nullptr, nullptr, 2);
  EXPECT_EQ(line[0], '#');
  EXPECT_EQ(line[1], '!');
}

struct ErrorCase {
  const char* what;
  std::string text;
  std::string message;  // without the line naming the file
};

TEST(PnmHeaderTest, HeaderMessagesNameTheFile) {
  const ErrorCase cases[] = {
      {"word after comment", "P6\n# GIMP\nthree 2\n255\n",
       "ERROR: Image header: the width is not a number.\n"},
      {"comment to the end", "P6\n3 2\n# cut here", "ERROR: Image header: the maximum value is not a number.\n"},
      {"plain ppm", "P3\n# a comment does not make it one\n1 1\n255\n",
       "PPM-identification flag not supported. (P2, P4, P5 or P6 expected).\n"},
      {"16-bit colour", "P6\n# 16 bits\n1 1\n65535\n",
       "This module supports 8-bit color components only.The current image file has 65536 "
       "levels.\n"},
      {"P5 of 7 levels", "P5 1 1 6\n",
       "This module supports from 8 to 16 bit gray components for PGM.The current image file "
       "has 7 levels.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int width = 0, height = 0, maxvalue = 0, type = 0;
    {
      Stream s(c.text);
      testing::internal::CaptureStderr();
      EXPECT_EQ(vq::ReadPnmHeader(s.f, "dir/pic.ppm", width, height, maxvalue, type), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + "Image file: dir/pic.ppm\n");
    }
    // Without a name the message is the same, alone.
    Stream s(c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vq::ReadPnmHeader(s.f, width, height, maxvalue, type), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

class PnmHeaderFileTest : public fixtures::TempDirTest {};

TEST_F(PnmHeaderFileTest, ProbeReadsCommentedGreyHeaders) {
  EXPECT_EQ(vq::AnalyzeFileType(Put("a.pgm", "P5\n# GIMP\n3 2\n# more\n255\n")), vq::TYPE_PGM);
  EXPECT_EQ(vq::AnalyzeFileType(Put("b.pgm", "P5 3 2 #x\n4095\n")), vq::TYPE_EXTENDEDPGM);
}

TEST_F(PnmHeaderFileTest, ImageReadsACommentedFileLineByLine) {
  // Grey samples 1 2 3 / 4 5 6 behind a two-comment header.
  const std::string name = Put("c.pgm", "P5\n# one\n# two\n3 2\n255\n\x01\x02\x03\x04\x05\x06"s);
  FILE* file = fopen(name.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  vq::CheckRasterSize(file, name);
  vq::Image image;
  vq::InitializeImage(file, name, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
  int sum = 0;
  for (int y = 1; y <= image.height; y++) {
    vq::ScrollBuffer(image);
    for (int x = 1; x <= image.width; x++) sum = sum * 10 + vq::GetBufferPixel(image, x, 0, 0);
  }
  EXPECT_EQ(sum, 123456);
  vq::FreeImage(image);
  fclose(file);
}

}  // namespace
