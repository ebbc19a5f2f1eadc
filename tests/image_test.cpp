// Image object: window geometry, ring scrolling, line moves, rewinding and
// pixel access.
#include <vq/image.h>

#include <vq/file.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vq;
using Bytes = std::vector<unsigned char>;

using fixtures::Stream;

// Sample of an 8-bit grey test image at column x of line y.
unsigned char Grey(int x, int y) { return static_cast<unsigned char>(y * 7 + x); }

// Builds a raw grey image whose samples come from Grey, so line y starts with 7y + 1 (modulo 256)
// and its content tells its number. The text in after follows the raster directly, which lets a
// test see whether a reader took a byte too many.
std::string GreyImage(int width, int height, const std::string& after = "") {
  std::string s = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int y = 1; y <= height; y++)
    for (int x = 1; x <= width; x++) s += static_cast<char>(Grey(x, y));
  return s + after;
}

// The image line held at offset dy, told by its first pixel (-1: no match).
int LineAt(const Image& im, int dy) {
  for (int y = 1; y <= im.height; y++)
    if (GetBufferPixel(im, 1, dy, 0) == Grey(1, y) && GetBufferPixel(im, 2, dy, 0) == Grey(2, y))
      return y;
  return -1;
}

TEST(ImageTest, SetsWindowGeometry) {
  // The first two fields are the request, the other four the window expected from it. A whole
  // buffer takes the image's 5 lines whatever count is asked for (9 here). A centred window puts
  // half its lines, rounded down, before the current one: 4 lines give 2 before, 1 after and
  // current slot 3. A forward window has none before.
  struct Case {
    int buffertype, lines;
    int bufferlines, before, after, current;
  } cases[] = {
      {BUFFER_WHOLE, 9, 5, 0, 0, 1},    {BUFFER_CENTERED, 1, 1, 0, 0, 1},
      {BUFFER_CENTERED, 3, 3, 1, 1, 2}, {BUFFER_CENTERED, 4, 4, 2, 1, 3},
      {BUFFER_FORWARD, 2, 2, 0, 1, 1},  {BUFFER_FORWARD, 5, 5, 0, 4, 1},
  };
  for (const auto& c : cases) {
    Stream s(GreyImage(3, 5));
    Image im;
    InitializeImage(s.f, im, MODE_READ, c.buffertype, c.lines);
    EXPECT_EQ(im.bufferlines, c.bufferlines);
    EXPECT_EQ(im.linesbefore, c.before);
    EXPECT_EQ(im.linesafter, c.after);
    EXPECT_EQ(im.currentline, c.current);
    // Initializing reads the header but no line yet; the first ScrollBuffer fills the window.
    EXPECT_EQ(im.linecount, 0);
    EXPECT_EQ(im.type, TYPE_PGM);
    // Width and height checked in one number: 3 * 10 + 5 = 35.
    EXPECT_EQ(im.width * 10 + im.height, 35);
    FreeImage(im);
  }
}

TEST(ImageTest, ScrollsWindowsOverTheImage) {
  struct Case {
    int buffertype, lines, height;
    std::vector<int> offsets;
    std::vector<std::vector<int>> shown;  // lines at the offsets after each scroll
    std::vector<int> linecount;
  } cases[] = {
      {BUFFER_CENTERED, 1, 3, {0}, {{1}, {2}, {3}, {3}, {3}}, {1, 2, 3, 3, 3}},
      {BUFFER_CENTERED, 3, 5, {-1, 0, 1},
       {{1, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 5}, {5, 5, 5}}, {2, 3, 4, 5, 5, 5}},
      {BUFFER_FORWARD, 2, 3, {0, 1}, {{1, 2}, {2, 3}, {3, 3}}, {2, 3, 3}},
      // No line after the current one: past the end the current line stays
      // the last line and so does the line above it.
      {BUFFER_CENTERED, 2, 3, {-1, 0}, {{1, 1}, {1, 2}, {2, 3}, {3, 3}, {3, 3}, {3, 3}},
       {1, 2, 3, 3, 3, 3}},
      {BUFFER_CENTERED, 5, 7, {-2, -1, 0, 1, 2},
       {{1, 1, 1, 2, 3}, {1, 1, 2, 3, 4}, {1, 2, 3, 4, 5}, {2, 3, 4, 5, 6}, {3, 4, 5, 6, 7},
        {4, 5, 6, 7, 7}, {5, 6, 7, 7, 7}},
       {3, 4, 5, 6, 7, 7, 7}},
      // A raster shorter than the window: only its lines are read, the last
      // one repeated below it.
      {BUFFER_CENTERED, 5, 2, {-2, -1, 0, 1, 2}, {{1, 1, 1, 2, 2}, {1, 1, 2, 2, 2}}, {2, 2}},
  };
  for (const auto& c : cases) {
    // Window lines and image height in one number: 305 is a window of 3 on 5 lines.
    SCOPED_TRACE(c.lines * 100 + c.height);
    Stream s(GreyImage(4, c.height, "#"));
    Image im;
    InitializeImage(s.f, im, MODE_READ, c.buffertype, c.lines);
    // Most cases scroll more often than needed to reach the last line, so the repeated last line
    // is checked as well.
    for (size_t step = 0; step < c.shown.size(); step++) {
      ScrollBuffer(im);
      std::vector<int> got;
      for (int dy : c.offsets) got.push_back(LineAt(im, dy));
      EXPECT_EQ(got, c.shown[step]) << "after scroll " << step + 1;
      EXPECT_EQ(im.linecount, c.linecount[step]);
    }
    // Scrolling beyond the last line is no shortage of data: the flag stays 0 as long as the
    // raster itself was complete.
    EXPECT_EQ(im.truncated, 0);
    EXPECT_EQ(getc(s.f), '#');  // nothing read past the raster
  }
  // Centred 3 on 5 lines after two scrolls: the current line in slot 3, the
  // new line 3 in slot 1.
  Stream s(GreyImage(4, 5));
  Image im;
  InitializeImage(s.f, im, MODE_READ, BUFFER_CENTERED, 3);
  ScrollBuffer(im);
  ScrollBuffer(im);
  EXPECT_EQ(im.currentline, 3);
  // GetImagePixel takes a slot number, GetBufferPixel an offset from the current line; here slot 1
  // is the line after the current one.
  EXPECT_EQ(GetImagePixel(im, 1, 1, 0), Grey(1, 3));
  EXPECT_EQ(GetImagePixel(im, 1, 3, 0), Grey(1, 2));
}

// The height limit of a whole buffer does not hold for a sliding window: 5000 lines pass through a
// single slot. Mismatches are counted, so a broken reader gives one failure rather than up to
// 15000.
TEST(ImageTest, ReadsATallImageThroughOneLine) {
  const int height = 5000;
  Stream s(GreyImage(3, height));
  Image im;
  InitializeImage(s.f, im, MODE_READ, BUFFER_CENTERED, 1);
  int wrong = 0;
  for (int y = 1; y <= height; y++) {
    ScrollBuffer(im);
    for (int x = 1; x <= 3; x++) wrong += GetBufferPixel(im, x, 0, 0) != Grey(x, y);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(im.linecount, height);
  EXPECT_EQ(im.truncated, 0);
}

// 2047 lines is the tallest image a whole buffer takes; the death test below shows 2048 refused.
// The line count of 0 is accepted here because the image height sets the size of the window.
TEST(ImageTest, WholeBufferHolds2047Lines) {
  Stream s(GreyImage(2, 2047));
  Image im;
  InitializeImage(s.f, im, MODE_READ, BUFFER_WHOLE, 0);
  ReadWholeImage(im);
  EXPECT_EQ(im.bufferlines, 2047);
  EXPECT_EQ(GetImagePixel(im, 2, 2047, 0), Grey(2, 2047));
  EXPECT_EQ(GetImagePixel(im, 1, 1000, 0), Grey(1, 1000));
}

TEST(ImageTest, ReadNewBufferFillsSlotsThenZeros) {
  Stream s(GreyImage(3, 5));
  Image im;
  InitializeImage(s.f, im, MODE_READ, BUFFER_FORWARD, 2);
  // Line numbers expected in the two slots after each call, with 0 for a slot of zeros.
  // ReadNewBuffer replaces the whole window, so five lines come as 1 2, 3 4 and 5 alone; unlike
  // ScrollBuffer it does not repeat the last line.
  const int expected[3][2] = {{1, 2}, {3, 4}, {5, 0}};
  for (const auto& lines : expected) {
    ReadNewBuffer(im);
    for (int slot = 1; slot <= 2; slot++)
      for (int x = 1; x <= 3; x++)
        EXPECT_EQ(GetImagePixel(im, x, slot, 0), lines[slot - 1] ? Grey(x, lines[slot - 1]) : 0);
  }
}

// Writes a raw image of random samples of the given header.
std::string RandomImage(const std::string& header, size_t bytes, unsigned seed) {
  // A fixed seed gives the same samples on every run, so a failure can be repeated. The cast keeps
  // the low byte of each 32-bit number.
  std::mt19937 rng(seed);
  std::string s = header;
  for (size_t i = 0; i < bytes; i++) s += static_cast<char>(rng());
  return s;
}

// One raw format: its header text, the size of the raster without that header, and the type the
// reader must find. Tests rely on bytes being exact, both to build the raster and to work out
// where it starts.
struct RawCase {
  const char* name;
  std::string header;
  size_t bytes;
  int type;
};

// Sizes are bytes per line times 3 lines: 13 one-bit pixels need 2 bytes, 7 grey samples 7, 7
// two-byte samples 14, and 7 colour pixels 21.
std::vector<RawCase> RawCases() {
  return {
      {"pbm", "P4\n13 3\n", 2 * 3, TYPE_PBM},
      {"pgm", "P5\n7 3\n255\n", 7 * 3, TYPE_PGM},
      // Every 16-bit value is a sample of 65535 levels: random bytes make a
      // valid raster (a lower maximum value would refuse some of them).
      {"pgm16", "P5\n7 3\n65535\n", 14 * 3, TYPE_EXTENDEDPGM},
      {"ppm", "P6\n7 3\n255\n", 21 * 3, TYPE_PPM},
  };
}

// PBM pad bits are written as 0, so a PBM fixture keeps its pad bits 0.
std::string Fixture(const RawCase& c, unsigned seed) {
  // The mask fits the 13-pixel PBM case alone: its lines are 2 bytes, and the second holds 5
  // pixels in its high bits, so 0xF8 clears the 3 below. The loop starts at the second raster byte
  // and steps by a whole line; another width would need another mask and step.
  std::string s = RandomImage(c.header, c.bytes, seed);
  if (c.type == TYPE_PBM)
    for (size_t i = c.header.size() + 1; i < s.size(); i += 2) s[i] = static_cast<char>(s[i] & 0xF8);
  return s;
}

// Copies each raw type line by line through one-line windows and compares the whole output, header
// included. The header text in RawCases therefore has to be laid out just as the writer lays it
// out.
TEST(ImageTest, RoundTripsEveryRawTypeByteForByte) {
  for (const RawCase& c : RawCases()) {
    SCOPED_TRACE(c.name);
    const std::string original = Fixture(c, 11);
    Stream in(original), out;
    Image src, dst;
    InitializeImage(in.f, src, MODE_READ, BUFFER_CENTERED, 1);
    ASSERT_EQ(src.type, c.type);
    EXPECT_EQ(RasterBytes(src), static_cast<int64_t>(c.bytes));
    // The header must be copied before the destination is initialized: opening for writing puts
    // out a header made from the type, size and maximum value already in the record.
    CopyImageHeader(src, dst);
    InitializeImage(out.f, dst, MODE_WRITE, BUFFER_CENTERED, 1);
    for (int y = 1; y <= src.height; y++) {
      ScrollBuffer(src);
      for (int x = 1; x <= src.width; x++) {
        // Set to 0 because the read fills only the samples the type has; a grey image leaves b and
        // d untouched.
        unsigned char a = 0, b = 0, d = 0;
        GetBufferPnmPixel(src, x, 0, a, b, d);
        PutBufferPnmPixel(dst, x, 0, a, b, d);
      }
      WriteCurrentLine(dst);
    }
    EXPECT_EQ(dst.linecount, src.height);
    // Compared as a bool, so a failure does not print raw binary data.
    EXPECT_TRUE(out.Contents() == original);
    EXPECT_EQ(src.truncated, 0);
  }
  // The plain writer's own form reads back and writes out unchanged.
  const std::string plain = "P2\n3 2\n255\n0 17 255 1 2 3 ";
  // Here whole buffers are used on both sides, and CopyLine moves the lines between them. The
  // expected text has a space after each sample and no line break between the two rows.
  Stream in(plain), out;
  Image src, dst;
  InitializeImage(in.f, src, MODE_READ, BUFFER_WHOLE, 0);
  ReadWholeImage(src);
  CopyImageHeader(src, dst);
  InitializeImage(out.f, dst, MODE_WRITE, BUFFER_WHOLE, 0);
  for (int y = 1; y <= 2; y++) CopyLine(src, dst, y);
  WriteWholeImage(dst);
  EXPECT_EQ(out.Contents(), plain);
}

// Reads all lines, rewinds and reads them again. The trailers are nothing, a stray newline, and a
// complete second image, which a rewind that searched for a header or counted back from the end of
// the file could mistake for part of the first.
TEST(ImageTest, RewindReadsLineOneAgainWhateverFollowsTheRaster) {
  for (const RawCase& c : RawCases()) {
    for (const std::string trailer : {"", "\n", "P5\n1 1\n255\nX"}) {
      SCOPED_TRACE(std::string(c.name) + " trailer " + std::to_string(trailer.size()));
      const std::string text = Fixture(c, 5) + trailer;
      Stream s(text);
      Image im;
      InitializeImage(s.f, im, MODE_READ, BUFFER_CENTERED, 1);
      // Scrolls one line into the window and returns its pixels.
      auto nextLine = [&im] {
        ScrollBuffer(im);
        Bytes line;
        for (int x = 1; x <= im.width; x++) {
          // Reading as colour works for each type here, because a plane the type lacks reads as
          // plane 0; one comparison serves them all.
          RGBPixel p = GetBufferRGBPixel(im, x, 0);
          line.insert(line.end(), {p.red, p.green, p.blue});
        }
        return line;
      };
      std::vector<Bytes> first;
      for (int y = 1; y <= im.height; y++) first.push_back(nextLine());
      RewindImage(im);
      // What is left after taking off trailer and raster is the header length. For pgm with the
      // newline trailer: 33 - 1 - 21 = 11, the offset of the first sample.
      EXPECT_EQ(ftell(s.f), static_cast<long>(text.size() - trailer.size() - c.bytes));
      EXPECT_EQ(im.linecount, 0);
      EXPECT_EQ(im.currentline, 1);
      for (int y = 1; y <= im.height; y++)
        EXPECT_EQ(nextLine(), first[y - 1]) << "line " << y;
    }
  }
  // A plain PGM rewinds the same way.
  Stream s("P2 2 1 255\n7 9\n");
  // Plain samples vary in length, so the start of the raster cannot be worked out from a byte
  // count; it has to be remembered from the first reading.
  Image im;
  InitializeImage(s.f, im, MODE_READ, BUFFER_CENTERED, 1);
  ScrollBuffer(im);
  RewindImage(im);
  ScrollBuffer(im);
  EXPECT_EQ(GetBufferPixel(im, 2, 0, 0), 9);
}

TEST(ImageTest, FlagsARasterThatRunsOut) {
  Stream s("P6\n2 2\n255\nabcdefgh");
  Image im;
  InitializeImage(s.f, im, MODE_READ, BUFFER_CENTERED, 1);
  EXPECT_EQ(RasterBytes(im), 12);
  ScrollBuffer(im);
  EXPECT_EQ(im.truncated, 0);
  ScrollBuffer(im);
  EXPECT_EQ(im.truncated, 1);
  RGBPixel p = GetBufferRGBPixel(im, 1, 0), q = GetBufferRGBPixel(im, 2, 0);
  EXPECT_EQ(SameColor(p, RGBPixel{'g', 'h', 255}), 1);
  EXPECT_EQ(SameColor(q, RGBPixel{255, 255, 255}), 1);
}

TEST(ImageTest, CopyImageHeaderResetsTheBuffer) {
  Stream s(GreyImage(3, 5));
  Image src, dst;
  InitializeImage(s.f, src, MODE_READ, BUFFER_CENTERED, 3);
  ScrollBuffer(src);
  // Stale values, so that the checks below see them reset rather than find the defaults of a new
  // record.
  dst.bufferlines = 9;
  dst.linecount = 4;
  dst.currentline = 7;
  CopyImageHeader(src, dst);
  // The copy describes the image but does not share its stream; mode and buffer type do come
  // along, while the window fields wait for InitializeImage.
  EXPECT_EQ(dst.file, nullptr);
  EXPECT_EQ(dst.mode, MODE_READ);
  EXPECT_EQ(dst.buffertype, BUFFER_CENTERED);
  EXPECT_EQ(dst.width, 3);
  EXPECT_EQ(dst.height, 5);
  EXPECT_EQ(dst.type, TYPE_PGM);
  EXPECT_EQ(dst.maxvalue, 255);
  EXPECT_EQ(dst.bufferlines, 0);
  EXPECT_EQ(dst.linesbefore, 0);
  EXPECT_EQ(dst.linesafter, 0);
  EXPECT_EQ(dst.linecount, 0);
  EXPECT_EQ(dst.currentline, 1);
}

TEST(ImageTest, PbmOutputWritesTwoBytesALine) {
  Stream out;
  Image im;
  im.width = 10;
  im.height = 3;
  im.maxvalue = 1;
  im.type = TYPE_PBM;
  InitializeImage(out.f, im, MODE_WRITE, BUFFER_CENTERED, 1);
  // The header is out as soon as the image is initialized for writing, before any line.
  EXPECT_EQ(out.Contents(), "P4\n10 3\n");
  EXPECT_EQ(im.bufferlines, 1);
  // The first index is the plane, counted from 0, the second the line slot, counted from 1. The
  // test stops here if the slot has no storage.
  ASSERT_NE(im.data[0][1], nullptr);
  // The leftmost pixel is the highest bit. Columns 1 and 10 give 0x80 and 0x40, columns 2 and 9
  // give 0x40 and 0x80, and columns 8 and 9 give 0x01 and 0x80.
  const int set[3][2] = {{1, 10}, {2, 9}, {8, 9}};  // columns set per line
  for (const auto& cols : set) {
    // Each column is written, zeros too, since the one slot is reused and would otherwise carry
    // over pixels of the line before.
    for (int x = 1; x <= 10; x++) PutBufferPixel(im, x, 0, 0, x == cols[0] || x == cols[1]);
    WriteCurrentLine(im);
  }
  EXPECT_EQ(out.Contents(), std::string("P4\n10 3\n") + "\x80\x40" "\x40\x80" "\x01\x80");
}

TEST(ImageTest, PbmLinesEndWithAFlushWhateverTheMode) {
  // Lines of 10 pixels: each takes two bytes of its own, the six low bits
  // of the second ignored when read and 0 when written.
  const std::string raster("\xB3\x40" "\x0F\xC0" "\x80\x00", 6);
  Stream in("P4\n10 3\n" + raster), saved;
  Image read;
  InitializeImage(in.f, read, MODE_READ, BUFFER_WHOLE, 0);
  ReadWholeImage(read);
  const int line2[10] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  for (int x = 1; x <= 10; x++) EXPECT_EQ(GetImagePixel(read, x, 2, 0), line2[x - 1]) << x;
  SaveImageToFile(read, saved.f);
  EXPECT_EQ(saved.Contents(), "P4\n10 3\n" + raster);

  // The next PBM written starts clean: nothing of the saved image in hand.
  Stream next;
  Image out;
  out.width = 3;
  out.height = 1;
  out.maxvalue = 1;
  out.type = TYPE_PBM;
  InitializeImage(next.f, out, MODE_WRITE, BUFFER_CENTERED, 1);
  // Pixels 0 1 0 make the top bits of 0x40. Bits left over from the image saved above would shift
  // them and change the byte.
  PutBufferPixel(out, 2, 0, 0, 1);
  WriteCurrentLine(out);
  EXPECT_EQ(next.Contents(), "P4\n3 1\n\x40");

  // Lines read through an image initialized for writing start with a new
  // byte as well.
  Stream both;
  Image back;
  back.width = 10;
  back.height = 2;
  back.maxvalue = 1;
  back.type = TYPE_PBM;
  InitializeImage(both.f, back, MODE_WRITE, BUFFER_WHOLE, 0);
  fwrite("\xFF\xFF\x00\x00", 1, 4, both.f);  // line 1 padded with ones
  // The file position is past the bytes just written, and a C stream also needs a seek or flush
  // between writing and reading. The raster start was noted when the header went out.
  fseek(both.f, back.rasterstart, SEEK_SET);
  ReadWholeImage(back);
  for (int x = 1; x <= 10; x++) EXPECT_EQ(GetImagePixel(back, x, 2, 0), 0) << x;
}

TEST(ImageTest, WideningAnInitializedImageKeepsItsFileWhole) {
  // A 2 x 2 grey image widened to 3 columns and saved: the header says 3,
  // and each line has 3 samples, the new column 0 until it is set.
  Image im;
  InitializeInternalImage(im, 2, 2, TYPE_PGM);
  im.maxvalue = 255;
  PutImagePixel(im, 1, 1, 0, 'a');
  PutImagePixel(im, 2, 1, 0, 'b');
  PutImagePixel(im, 1, 2, 0, 'c');
  PutImagePixel(im, 2, 2, 0, 'd');
  SetImageSize(im, 3, 2);
  PutImagePixel(im, 3, 2, 0, 'e');
  Stream out;
  SaveImageToFile(im, out.f);
  // The length is given because the text holds a zero byte, which would end a plain literal: 11
  // bytes of header and 6 samples make 17.
  EXPECT_EQ(out.Contents(), std::string("P5\n3 2\n255\nab\0cde", 17));

  // A colour image read whole and widened: every plane keeps its samples.
  Stream in(std::string("P6\n1 2\n255\n") + "rgbRGB"), saved;
  Image colour;
  InitializeImage(in.f, colour, MODE_READ, BUFFER_WHOLE, 0);
  ReadWholeImage(colour);
  SetImageSize(colour, 2, 2);
  SaveImageToFile(colour, saved.f);
  // The new pixel is black in all three planes, and each line is 6 bytes: 11 of header and 12 of
  // raster make 23.
  EXPECT_EQ(saved.Contents(), std::string("P6\n2 2\n255\nrgb\0\0\0RGB\0\0\0", 23));

  // Narrowing needs no new storage and writes the narrower lines.
  SetImageSize(colour, 1, 2);
  Stream narrow;
  SaveImageToFile(colour, narrow.f);
  EXPECT_EQ(narrow.Contents(), "P6\n1 2\n255\nrgbRGB");
}

TEST(ImageTest, SavesAnInternalImage) {
  Image im;
  InitializeInternalImage(im, 2, 2, TYPE_PPM);
  EXPECT_EQ(im.mode, MODE_INTERNAL);
  EXPECT_EQ(im.buffertype, BUFFER_WHOLE);
  EXPECT_EQ(im.bufferlines, 2);
  im.maxvalue = 255;
  for (int y = 1; y <= 2; y++)
    for (int x = 1; x <= 2; x++)
      PutImageRGBPixel(im, x, y, RGBPixel{static_cast<unsigned char>(x), static_cast<unsigned char>(y), 9});
  Stream out;
  SaveImageToFile(im, out.f);
  // Pixels go out line by line, each as x, y, 9; the tab character is the 9.
  EXPECT_EQ(out.Contents(), std::string("P6\n2 2\n255\n") + "\1\1\t\2\1\t\1\2\t\2\2\t");
}

// PBM lines round up to whole bytes (10 pixels take 2, times 3 lines is 6) and 16-bit grey counts
// two bytes a sample. A plain type has no fixed size and gives -1. The last case, 3 * 100000 *
// 100000, does not fit in 32 bits.
TEST(ImageTest, RasterBytesCountsRawTypesIn64Bits) {
  struct Case {
    int type, width, height;
    int64_t bytes;
  } cases[] = {
      {TYPE_PBM, 10, 3, 6},          {TYPE_PGM, 4, 2, 8},
      {TYPE_PPM, 4, 2, 24},          {TYPE_EXTENDEDPGM, 4, 2, 16},
      {TYPE_ASCIIPGM, 4, 2, -1},     {TYPE_PPM, 100000, 100000, 30000000000LL},
  };
  for (const auto& c : cases) {
    // Only the fields are set and no storage is asked for, so the huge case costs no memory.
    Image im;
    im.type = c.type;
    im.width = c.width;
    im.height = c.height;
    EXPECT_EQ(RasterBytes(im), c.bytes);
  }
}

// ---- Pixel access ----------------------------------------------------------

// An internal colour image whose sample is 100 * plane + 10 * slot + column.
Image Numbered(int type, int width, int height) {
  // Each sample spells out its place: 122 is plane 1, slot 2, column 2. This holds while width
  // stays below 10 and the sum within a byte; the largest used, 4 by 3 in colour, reaches 234.
  Image im;
  InitializeInternalImage(im, width, height, type);
  for (int y = 1; y <= height; y++)
    for (int x = 1; x <= width; x++)
      for (int p = 0; p < PlaneCount(type); p++)
        PutImagePixel(im, x, y, p, static_cast<unsigned char>(100 * p + 10 * y + x));
  return im;
}

TEST(ImageTest, ReadsClampPositionsAndPlanes) {
  Image im = Numbered(TYPE_PPM, 4, 3);
  // A position outside is moved to the nearest one inside: column 9 of 4 reads column 4 (24), slot
  // 7 of 3 reads slot 3 (32), plane -1 reads plane 0 (22).
  struct Case {
    int x, y, plane, expected;
  } cases[] = {
      {2, 2, 1, 122}, {0, 2, 0, 21},  {9, 2, 0, 24},  {2, 0, 0, 12},
      {2, 7, 0, 32},  {2, 2, 7, 222}, {2, 2, -1, 22}, {-5, -5, 2, 211},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetImagePixel(im, c.x, c.y, c.plane), c.expected) << c.x << "," << c.y << "," << c.plane;
}

TEST(ImageTest, WritesOutsideTheBufferAreDropped) {
  Image im = Numbered(TYPE_PPM, 4, 3);
  // Takes all 36 samples, so a stray write that landed on a clamped position, as reads do, would
  // show up too.
  auto snapshot = [&] {
    std::vector<int> v;
    for (int p = 0; p < 3; p++)
      for (int y = 1; y <= 3; y++)
        for (int x = 1; x <= 4; x++) v.push_back(GetImagePixel(im, x, y, p));
    return v;
  };
  const auto before = snapshot();
  PutImagePixel(im, 2, 2, 3, 0);
  PutImagePixel(im, 2, 2, -1, 0);
  PutImagePixel(im, 0, 2, 0, 0);
  PutImagePixel(im, 5, 2, 0, 0);
  PutImagePixel(im, 2, 0, 0, 0);
  PutImagePixel(im, 2, 4, 0, 0);
  PutImageRGBPixel(im, 5, 1, RGBPixel{0, 0, 0});
  PutImagePnmPixel(im, 1, 4, 0, 0, 0);
  PutImageExtendedPixel(im, 0, 1, 0);
  EXPECT_EQ(snapshot(), before);
  // A write inside the buffer does take effect, so the unchanged snapshot is not the result of
  // writes that do nothing.
  PutImagePixel(im, 2, 3, 2, 7);
  EXPECT_EQ(GetImagePixel(im, 2, 3, 2), 7);
}

TEST(ImageTest, BufferOffsetsFollowTheRing) {
  Stream s(GreyImage(3, 5));
  Image im;
  InitializeImage(s.f, im, MODE_READ, BUFFER_CENTERED, 3);
  ScrollBuffer(im);
  ScrollBuffer(im);  // lines 1, 2, 3 at -1, 0, +1
  // Offsets outside the window wrap round the three slots when read: +2 is the same slot as -1,
  // and -2 the same as +1.
  EXPECT_EQ(LineAt(im, 2), 1);
  EXPECT_EQ(LineAt(im, -2), 3);
  // Writes do not wrap. The last two offsets would put 198 over 201 and 202 over 199 if they did;
  // the checks below find the first three values in place.
  for (int dy : {-1, 0, 1, -2, 2}) PutBufferPixel(im, 3, dy, 0, static_cast<unsigned char>(200 + dy));
  EXPECT_EQ(GetBufferPixel(im, 3, -1, 0), 199);
  EXPECT_EQ(GetBufferPixel(im, 3, 0, 0), 200);
  EXPECT_EQ(GetBufferPixel(im, 3, 1, 0), 201);
  EXPECT_EQ(BufferSlot(im, 0), im.currentline);

  Stream one(GreyImage(3, 2));
  Image line;
  InitializeImage(one.f, line, MODE_READ, BUFFER_CENTERED, 1);
  ScrollBuffer(line);
  // With a single slot each offset reads the same line, yet the two writes below, at +1 and -1,
  // are dropped.
  for (int dy : {-3, -1, 0, 1, 5}) EXPECT_EQ(GetBufferPixel(line, 2, dy, 0), Grey(2, 1));
  PutBufferPixel(line, 2, 1, 0, 0);
  PutBufferRGBPixel(line, 2, -1, RGBPixel{0, 0, 0});
  EXPECT_EQ(GetBufferPixel(line, 2, 0, 0), Grey(2, 1));
}

TEST(ImageTest, ColourAndSixteenBitValues) {
  Image ppm = Numbered(TYPE_PPM, 2, 1);
  PutBufferRGBPixel(ppm, 1, 0, RGBPixel{10, 20, 30});
  EXPECT_EQ(GetBufferPixel(ppm, 1, 0, 0), 10);
  EXPECT_EQ(GetBufferPixel(ppm, 1, 0, 1), 20);
  EXPECT_EQ(GetBufferPixel(ppm, 1, 0, 2), 30);
  EXPECT_EQ(SameColor(GetBufferRGBPixel(ppm, 1, 0), RGBPixel{10, 20, 30}), 1);
  EXPECT_EQ(SameColor(RGBPixel{1, 2, 3}, RGBPixel{1, 2, 4}), 0);
  EXPECT_EQ(SameColor(RGBPixel{1, 2, 3}, RGBPixel{0, 2, 3}), 0);
  EXPECT_EQ(SameColor(RGBPixel{1, 2, 3}, RGBPixel{1, 2, 3}), 1);

  Image ext = Numbered(TYPE_EXTENDEDPGM, 2, 1);
  // The high byte goes to plane 0 and the low byte to plane 1: 1000 = 3 * 256 + 232.
  PutImageExtendedPixel(ext, 1, 1, 1000);
  EXPECT_EQ(GetImagePixel(ext, 1, 1, 0), 3);
  EXPECT_EQ(GetImagePixel(ext, 1, 1, 1), 232);
  EXPECT_EQ(GetImageExtendedPixel(ext, 1, 1), 1000);
  PutBufferExtendedPixel(ext, 2, 0, 65535);
  EXPECT_EQ(GetBufferExtendedPixel(ext, 2, 0), 65535);

  Image pgm = Numbered(TYPE_PGM, 2, 1);
  // An 8-bit image has room for the low byte only, so 1000 is stored and read back as 232.
  PutImageExtendedPixel(pgm, 1, 1, 1000);
  EXPECT_EQ(GetImagePixel(pgm, 1, 1, 0), 232);
  EXPECT_EQ(GetImageExtendedPixel(pgm, 1, 1), 232);
}

TEST(ImageTest, PlanesTheTypeLacksReadAsPlaneZero) {
  Image pgm = Numbered(TYPE_PGM, 2, 1);
  // Only red finds a plane to go to; the colour read then repeats it three times.
  PutImageRGBPixel(pgm, 1, 1, RGBPixel{10, 20, 30});
  RGBPixel p = GetImageRGBPixel(pgm, 1, 1);
  EXPECT_EQ(SameColor(p, RGBPixel{10, 10, 10}), 1);
  PutImagePixel(pgm, 2, 1, 1, 99);
  EXPECT_EQ(GetImagePixel(pgm, 2, 1, 0), 12);
  EXPECT_EQ(GetImagePixel(pgm, 2, 1, 2), 12);

  Image ext = Numbered(TYPE_EXTENDEDPGM, 2, 1);
  PutImagePixel(ext, 1, 1, 2, 99);
  // Plane 2 of a two-plane image falls back to plane 0 (11), not to the nearest plane (111), and
  // the write of 99 to it is dropped.
  EXPECT_EQ(GetImagePixel(ext, 1, 1, 2), 11);
  EXPECT_EQ(GetImagePixel(ext, 1, 1, 1), 111);

  // Whole-pixel reads fill only the samples of the type.
  unsigned char a = 1, b = 1, c = 1;
  GetImagePnmPixel(pgm, 2, 1, a, b, c);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 1);
  a = b = c = 1;
  GetImagePnmPixel(ext, 2, 1, a, b, c);
  EXPECT_EQ(a, 12);   // plane 0 at (2, 1): 10 + 2
  EXPECT_EQ(b, 112);  // plane 1: 100 + 10 + 2
  EXPECT_EQ(c, 1);    // no plane 2: left as it was
}

// Each block runs in a child process, and the pattern is matched against what the child prints on
// stderr. The exit status must be 255 as well, so a crash with the right message would still fail.
TEST(ImageDeathTest, EndsTheProgramWithItsFailureMessages) {
  EXPECT_EXIT(
      {
        Stream s(GreyImage(2, 2048));
        Image im;
        InitializeImage(s.f, im, MODE_READ, BUFFER_WHOLE, 0);
      },
      testing::ExitedWithCode(255), "^ERROR: Image module supports image sizes up to 2048 lines only\\.\n$");
  // A whole buffer is filled by ReadWholeImage; scrolling it is refused.
  EXPECT_EXIT(
      {
        Stream s(GreyImage(2, 3));
        Image im;
        InitializeImage(s.f, im, MODE_READ, BUFFER_WHOLE, 0);
        ScrollBuffer(im);
      },
      testing::ExitedWithCode(255), "^ERROR: Initialize buffer\\.\n$");
  EXPECT_EXIT(
      {
        Stream s("P3\n2 2\n255\n");
        Image im;
        InitializeImage(s.f, im, MODE_READ, BUFFER_CENTERED, 1);
      },
      testing::ExitedWithCode(255),
      "^PPM-identification flag not supported\\. \\(P2, P4, P5 or P6 expected\\)\\.\n$");
  // A header that asks for more memory than there is.
  EXPECT_EXIT(
      {
        Stream s("P6\n715827882 2047\n255\n");
        Image im;
        InitializeImage(s.f, im, MODE_READ, BUFFER_WHOLE, 0);
      },
      testing::ExitedWithCode(255), "\nERROR: allocate image->data\n$");
  // At least one line is needed for a sliding window, whereas a whole buffer ignores the count.
  EXPECT_EXIT(
      {
        Stream s(GreyImage(2, 3));
        Image im;
        InitializeImage(s.f, im, MODE_READ, BUFFER_CENTERED, 0);
      },
      testing::ExitedWithCode(255), "^ERROR: Image window of 0 lines; at least 1 line is needed\\.\n$");
}

// Unlike the internal and fully read images widened above, this one has already sent its header to
// the stream.
TEST(ImageDeathTest, AnImageWhoseHeaderIsWrittenCannotBeWidened) {
  // Its header says 4 columns; lines of 5 would make the file longer than
  // the header promises.
  EXPECT_EXIT(
      {
        Stream out;
        Image im;
        im.width = 4;
        im.height = 1;
        im.maxvalue = 255;
        im.type = TYPE_PGM;
        InitializeImage(out.f, im, MODE_WRITE, BUFFER_CENTERED, 1);
        SetImageSize(im, 5, 1);
      },
      testing::ExitedWithCode(255),
      "^ERROR: Image header written with width 4; the image cannot be widened to 5\\.\n$");
}

// The _exit codes 3 (device cannot be opened) and 0 (write not noticed) both differ from the
// expected 255. _exit also skips the flush at normal exit, so an error appearing only then cannot
// pass for the one wanted. The stream is registered under a name because a FILE pointer does not
// carry one for the message.
TEST(ImageDeathTest, AFailedLineWriteEndsTheRunNamingTheFile) {
  // The header fits the buffer of a stream on a full device; the first line
  // that reaches the device ends the run, long before the close.
  EXPECT_EXIT(
      {
        FILE* f = fopen("/dev/full", "wb");
        if (f == nullptr) _exit(3);
        RegisterFileName(f, "out-1.pbm");
        Image im;
        im.width = 80000;  // 10000 bytes a line, more than the stream's buffer
        im.height = 2;
        im.maxvalue = 1;
        im.type = TYPE_PBM;
        InitializeImage(f, im, MODE_WRITE, BUFFER_CENTERED, 1);
        WriteCurrentLine(im);
        _exit(0);
      },
      testing::ExitedWithCode(255),
      std::string("^ERROR: Couldn't write the file: out-1\\.pbm\n") + strerror(ENOSPC) + "\n$");
}

// Reading forward from a pipe works, so the refusal comes from RewindImage alone. The text is
// small enough to fit in the pipe, which lets one process write it all before reading; closing the
// write end gives the reader an end of file.
TEST(ImageDeathTest, RewindNeedsASeekableStream) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(1);
        const std::string text = GreyImage(2, 2);
        if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
        close(fds[1]);
        FILE* f = fdopen(fds[0], "rb");
        Image im;
        InitializeImage(f, im, MODE_READ, BUFFER_CENTERED, 1);
        ScrollBuffer(im);
        RewindImage(im);
      },
      testing::ExitedWithCode(255), "^ERROR: Cannot rewind the image stream to its raster\\.\n$");
}

}  // namespace
