// Anymap headers, lines, pixels, PBM bit packing and the file-type probe.
#include <vq/pgm.h>

#include <vq/file.h>

#include <gtest/gtest.h>

#include "fixtures.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vq;
using namespace std::string_literals;
using Bytes = std::vector<unsigned char>;

using fixtures::Stream;

std::string Str(const Bytes& b) {
  std::string s;
  for (unsigned char c : b) s += static_cast<char>(c);
  return s;
}

// A -7 in a number field means that ReadPnmHeader left that argument as it was.
struct HeaderCase {
  const char* text;
  int result, width, height, maxvalue, type;
  int next;             // the byte read after the header, -1 for none
  const char* message;  // exact error text, "" for none
};

TEST(PgmTest, ReadsAndRejectsHeaders) {
  // Refused headers still hand back what was read before the error. An overflowing height leaves
  // width set but type at -7, while a missing maximum leaves type set: the type is stored once
  // both sizes are known. The level count is the maximum plus one, so 2147483647 must print as
  // 2147483648, more than an int holds. A P6 line takes three bytes per pixel: 715827882 * 3 =
  // 2147483646 fits, one pixel more makes 2147483649 and is refused.
  const HeaderCase cases[] = {
      {"P5\n3 2\n255\nabcdef", 1, 3, 2, 255, TYPE_PGM, 'a', ""},
      {"P6 4 4 255 x", 1, 4, 4, 255, TYPE_PPM, 'x', ""},
      // Decimal only: a leading 0 changes nothing, "0x" and signs are no numbers.
      {"P5 010 2 0255\n!", 1, 10, 2, 255, TYPE_PGM, '!', ""},
      {"P5 0x10 2 255\n!", 0, -7, -7, -7, -7, -1, "ERROR: Image header: the width is not a number.\n"},
      {"P5 +3 2 255\n!", 0, -7, -7, -7, -7, -1, "ERROR: Image header: the width is not a number.\n"},
      {"P5\t3\n2\n1023\n!", 1, 3, 2, 1023, TYPE_EXTENDEDPGM, '!', ""},
      {"P5 3 2 65535\n!", 1, 3, 2, 65535, TYPE_EXTENDEDPGM, '!', ""},
      {"P4\n10 1\n!", 1, 10, 1, 1, TYPE_PBM, '!', ""},
      {"P2 3 2 255\n1", 1, 3, 2, 255, TYPE_ASCIIPGM, '1', ""},
      {"P5 0 0 255\n", 1, 0, 0, 255, TYPE_PGM, -1, ""},
      {"P5 3 2 65536\n", 0, 3, 2, 65536, TYPE_PGM, -1,
       "This module supports from 8 to 16 bit gray components for PGM.The current image file "
       "has 65537 levels.\n"},
      {"P5 3 2 127\n", 0, 3, 2, 127, TYPE_PGM, -1,
       "This module supports from 8 to 16 bit gray components for PGM.The current image file "
       "has 128 levels.\n"},
      {"P5 3 2 2147483647\n", 0, 3, 2, 2147483647, TYPE_PGM, -1,
       "This module supports from 8 to 16 bit gray components for PGM.The current image file "
       "has 2147483648 levels.\n"},
      {"P2 3 2 15\n", 0, 3, 2, 15, TYPE_ASCIIPGM, -1,
       "This module supports 8-bit color components only.The current image file has 16 "
       "levels.\n"},
      {"P6 3 2 65535\n", 0, 3, 2, 65535, TYPE_PPM, -1,
       "This module supports 8-bit color components only.The current image file has 65536 "
       "levels.\n"},
      {"P1 3 2\n", 0, -7, -7, -7, -7, -1,
       "PPM-identification flag not supported. (P2, P4, P5 or P6 expected).\n"},
      {"P3 3 2 255\n", 0, -7, -7, -7, -7, -1,
       "PPM-identification flag not supported. (P2, P4, P5 or P6 expected).\n"},
      {"P5 99999999999 2 255\n", 0, -7, -7, -7, -7, -1,
       "ERROR: Image header: the width does not fit in an int.\n"},
      {"P5 2 2147483649 255\n", 0, 2, -7, -7, -7, -1,
       "ERROR: Image header: the height does not fit in an int.\n"},
      {"P5 x 2 255\n", 0, -7, -7, -7, -7, -1, "ERROR: Image header: the width is not a number.\n"},
      {"P6 3 2\n", 0, 3, 2, -7, TYPE_PPM, -1,
       "ERROR: Image header: the maximum value is not a number.\n"},
      {"P5 -3 2 255\n", 0, -7, -7, -7, -7, -1, "ERROR: Image header: the width is not a number.\n"},
      {"P6 715827883 1 255\n", 0, 715827883, 1, 255, TYPE_PPM, -1,
       "ERROR: Image header: width 715827883 makes a line of more than 2147483647 bytes.\n"},
      {"P6 715827882 1 255\n", 1, 715827882, 1, 255, TYPE_PPM, -1, ""},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.text);
    Stream s(c.text);
    int w = -7, h = -7, m = -7, t = -7;
    testing::internal::CaptureStderr();
    int result = ReadPnmHeader(s.f, w, h, m, t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(m, c.maxvalue);
    EXPECT_EQ(t, c.type);
    // The stream must stand on the first raster byte, with just one white-space byte taken after
    // the last number; taking one more would shift the samples. After a refusal the position is
    // not checked.
    if (c.result == 1) {
      EXPECT_EQ(getc(s.f), c.next == -1 ? EOF : c.next);
    }
  }
}

TEST(PgmTest, OlderHeaderReadersCheckTheirOwnFormat) {
  using Reader = int (*)(FILE*, int&, int&, int&);
  // ReadPbmHeader has no maximum argument; the wrapper gives it the common signature and leaves m
  // at 0, and the loop below does not compare m.
  auto pbm = [](FILE* f, int& w, int& h, int&) { return ReadPbmHeader(f, w, h); };
  struct Case {
    Reader read;
    const char* text;
    int result;
    const char* message;
  } cases[] = {
      {ReadPgmHeader, "P5 3 2 255\n", 1, ""},
      {ReadPgmHeader, "P6 3 2 255\n", 0, "PGM-identification flag not found\a. (P5 was expected).\n"},
      {ReadPgmHeader, "P5 3 2 1023\n", 0,
       "This module supports 256 gray scales only.The current image file has 1024 levels.\n"},
      {ReadASCIIPgmHeader, "P2 3 2 255\n", 1, ""},
      {ReadASCIIPgmHeader, "P5 3 2 255\n", 0,
       "PGM-identification flag not found\a. (P2 was expected).\n"},
      {ReadASCIIPgmHeader, "P2 3 2 15\n", 0,
       "This module supports 256 gray scales only.The current image file has 16 levels.\n"},
      {ReadPpmHeader, "P6 3 2 255\n", 1, ""},
      {ReadPpmHeader, "P5 3 2 255\n", 0, "PPM-identification flag not found\a. (P6 was expected).\n"},
      {ReadPpmHeader, "P6 3 2 15\n", 0,
       "This module supports 8-bit color components only.The current image file has 16 "
       "levels.\n"},
      {pbm, "P4 3 2\n", 1, ""},
      {pbm, "P5 3 2 255\n", 0, "PBM-identification flag not found\a. (P4 was expected).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The '#' stands for the first raster byte. It also opens comments in a header, so a reader
    // that looked for one after the last number would swallow it.
    Stream s(std::string(c.text) + "#");
    int w = 0, h = 0, m = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.read(s.f, w, h, m), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    if (c.result == 1) {
      EXPECT_EQ(w * 10 + h, 32);
      EXPECT_EQ(getc(s.f), '#');
    }
  }
}

TEST(PgmTest, WritesHeaders) {
  // The type picks the lines written: PBM has no maximum, so the 1 given for it does not appear;
  // 16-bit grey shares the magic P5 with 8-bit; TYPE_NONE leaves out the magic and starts with the
  // sizes.
  struct Case {
    int width, height, maxvalue, type;
    const char* text;
  } cases[] = {
      {3, 2, 255, TYPE_PGM, "P5\n3 2\n255\n"},   {3, 2, 1, TYPE_PBM, "P4\n3 2\n"},
      {3, 2, 255, TYPE_PPM, "P6\n3 2\n255\n"},   {4, 1, 255, TYPE_ASCIIPGM, "P2\n4 1\n255\n"},
      {3, 2, 1023, TYPE_EXTENDEDPGM, "P5\n3 2\n1023\n"}, {3, 2, 255, TYPE_NONE, "3 2\n255\n"},
  };
  for (const auto& c : cases) {
    Stream s;
    EXPECT_EQ(WritePnmHeader(s.f, c.width, c.height, c.maxvalue, c.type), 1);
    EXPECT_EQ(s.Contents(), c.text);
  }
  Stream a, b, c;
  WritePgmHeader(a.f, 3, 2, 255);
  WritePpmHeader(b.f, 3, 2, 255);
  WritePbmHeader(c.f, 3, 2);
  EXPECT_EQ(a.Contents(), "P5\n3 2\n255\n");
  EXPECT_EQ(b.Contents(), "P6\n3 2\n255\n");
  EXPECT_EQ(c.Contents(), "P4\n3 2\n");
}

TEST(PgmTest, PacksPbmLinesMostSignificantFirst) {
  // Worked by hand: 1011 0010 is 0xB2; a ninth bit of 1 opens a new byte as 1000 0000, which is
  // 0x80, the unused low bits being zero. With no bits at all the flush still writes one zero
  // byte.
  struct Case {
    Bytes bits;
    Bytes bytes;
  } cases[] = {
      {{1, 0, 1, 1, 0, 0, 1, 0}, {0xB2}},
      {{1, 0, 1, 1, 0, 0, 1, 0, 1}, {0xB2, 0x80}},
      {{0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0x7F, 0xC0}},
      {{}, {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits.size());
    Stream line, pixels, own;
    // WritePnmLine and WritePnmPixel leave the last byte pending in the shared bit buffer, so both
    // need the flush. WritePbmLine finishes its line itself and gets none.
    WritePnmLine(line.f, TYPE_PBM, c.bits.data(), nullptr, nullptr, static_cast<int>(c.bits.size()));
    FlushOutputBitBuffer(line.f);
    for (unsigned char b : c.bits) WritePnmPixel(pixels.f, TYPE_PBM, b, 0, 0);
    FlushOutputBitBuffer(pixels.f);
    WritePbmLine(own.f, c.bits.data(), static_cast<int>(c.bits.size()));
    EXPECT_EQ(line.Contents(), Str(c.bytes));
    EXPECT_EQ(pixels.Contents(), Str(c.bytes));
    EXPECT_EQ(own.Contents(), Str(c.bytes));
  }
  // A full byte waits in hand: it is written by the flush, and a second
  // flush writes one more zero byte.
  Stream s;
  const Bytes ones(8, 1);
  WritePnmLine(s.f, TYPE_PBM, ones.data(), nullptr, nullptr, 8);
  EXPECT_EQ(s.Contents(), "");
  FlushOutputBitBuffer(s.f);
  FlushOutputBitBuffer(s.f);
  EXPECT_EQ(s.Contents(), Str({0xFF, 0x00}));
}

TEST(PgmTest, BulkPbmLinesMatchBitByBitOnes) {
  std::mt19937 rng(7);
  // With the one extra pixel written first, 10007 bits make 10008, exactly 1251 bytes. The values
  // must be 0 or 1, because the writers assert it.
  Bytes bits(10007);
  for (auto& b : bits) b = static_cast<unsigned char>(rng() & 1);
  // The bit state is shared: each stream's line is finished before the next.
  Stream bulk, single;
  // An odd start puts the bulk writer off the byte boundary; a small scratch
  // buffer forces several fwrites.
  WritePnmPixel(bulk.f, TYPE_PBM, 1, 0, 0);
  unsigned char scratch[16];
  // Starting one bit into a byte, the bulk call ends after bit 5001, so the plain call for the
  // other 5007 also begins inside a byte.
  WritePnmLineBulk(bulk.f, TYPE_PBM, bits.data(), nullptr, nullptr, 5000, 0, scratch, sizeof scratch);
  WritePnmLine(bulk.f, TYPE_PBM, bits.data() + 5000, nullptr, nullptr, 5007);
  FlushOutputBitBuffer(bulk.f);
  WritePnmPixel(single.f, TYPE_PBM, 1, 0, 0);
  for (unsigned char b : bits) WritePnmPixel(single.f, TYPE_PBM, b, 0, 0);
  FlushOutputBitBuffer(single.f);
  ASSERT_TRUE(bulk.Contents() == single.Contents());
  ASSERT_EQ(bulk.Contents().size(), (10008u + 7) / 8);

  // Reading it back: a line of 3 bits, then the rest by bulk and by pixel.
  rewind(bulk.f);
  Bytes head(3), rest(10005), again(10005);
  // Bulk reads carry the bit position from call to call: after these 3 bits the next call goes on
  // with the fourth bit of the same byte. The plain line calls of the next test differ, as a
  // second line there starts on a new byte.
  ReadPnmLineBulk(bulk.f, TYPE_PBM, head.data(), nullptr, nullptr, 3, scratch, sizeof scratch);
  EXPECT_EQ(ReadPnmLineBulk(bulk.f, TYPE_PBM, rest.data(), nullptr, nullptr, 10005, scratch,
                            sizeof scratch),
            1);
  // The rewind knows nothing of the bit buffer; any bits still held would come ahead of the first
  // byte read again.
  FlushInputBitBuffer(bulk.f);
  rewind(bulk.f);
  unsigned char u, v;
  for (int i = 0; i < 3; i++) ReadPnmPixel(bulk.f, TYPE_PBM, head[i], u, v);
  for (auto& b : again) ReadPnmPixel(bulk.f, TYPE_PBM, b, u, v);
  FlushInputBitBuffer(bulk.f);
  EXPECT_EQ(head, Bytes({1, bits[0], bits[1]}));
  EXPECT_EQ(rest, again);
  EXPECT_EQ(rest, Bytes(bits.begin() + 2, bits.end()));
}

TEST(PgmTest, ReadsPbmLinesFromTheirOwnBytes) {
  // Width 10: ten bits from the first byte and the two high bits of the
  // second; its six low bits are ignored and line 2 starts with a new byte.
  Stream s(Str({0xB3, 0x7F, 0x40, 0xFF}));
  Bytes line(10);
  ReadPnmLine(s.f, TYPE_PBM, line.data(), nullptr, nullptr, 10);
  EXPECT_EQ(line, Bytes({1, 0, 1, 1, 0, 0, 1, 1, 0, 1}));
  ReadPbmLine(s.f, line.data(), 10);
  EXPECT_EQ(line, Bytes({0, 1, 0, 0, 0, 0, 0, 0, 1, 1}));
  // At the end of the stream every further bit is 255 with one message each.
  testing::internal::CaptureStderr();
  ReadPnmLine(s.f, TYPE_PBM, line.data(), nullptr, nullptr, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nUnexpected EOF in input file.\n\nUnexpected EOF in input file.\n"
            "\nUnexpected EOF in input file.\n");
  EXPECT_EQ(Bytes(line.begin(), line.begin() + 3), Bytes({255, 255, 255}));
}

TEST(PgmTest, RawLinesRoundTripAndReadEndOfFileAs255) {
  struct Case {
    // The number called bytes is the size of one pixel in the file; it is 0 for the plain format,
    // whose numbers differ in length, so its size is not checked. 16-bit grey uses two planes,
    // high bytes and low bytes.
    int type;
    int planes;
    int bytes;
  } cases[] = {{TYPE_PGM, 1, 1}, {TYPE_PPM, 3, 3}, {TYPE_EXTENDEDPGM, 2, 2}, {TYPE_ASCIIPGM, 1, 0}};
  std::mt19937 rng(3);
  const int count = 5000;  // wider than one stack chunk of the plain calls
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes in[3], out[3], pix[3];
    for (int p = 0; p < 3; p++) {
      in[p].resize(count);
      // The two places beyond the data take the samples missing at the end. They start at 0, so a
      // 255 found there must come from the reader.
      out[p].assign(count + 2, 0);
      pix[p].assign(count, 0);
      for (auto& b : in[p]) b = static_cast<unsigned char>(rng());
    }
    Stream s;
    WritePnmLine(s.f, c.type, in[0].data(), in[1].data(), in[2].data(), count);
    Stream single;
    for (int i = 0; i < count; i++) WritePnmPixel(single.f, c.type, in[0][i], in[1][i], in[2][i]);
    ASSERT_TRUE(s.Contents() == single.Contents());
    if (c.bytes > 0) {
      EXPECT_EQ(s.Contents().size(), static_cast<size_t>(count * c.bytes));
    }
    rewind(s.f);
    for (int i = 0; i < count; i++) ReadPnmPixel(s.f, c.type, pix[0][i], pix[1][i], pix[2][i]);
    rewind(s.f);
    // Two pixels more than the stream holds.
    unsigned char scratch[64];
    EXPECT_EQ(ReadPnmLineBulk(s.f, c.type, out[0].data(), out[1].data(), out[2].data(), count + 2,
                              scratch, sizeof scratch),
              0);
    for (int p = 0; p < c.planes; p++) {
      EXPECT_EQ(Bytes(out[p].begin(), out[p].begin() + count), in[p]);
      EXPECT_EQ(pix[p], in[p]);
      // The binary formats fill missing samples with 255. The plain one shows 0, which is also
      // what the buffer began with.
      const unsigned char eof = c.type == TYPE_ASCIIPGM ? 0 : 255;
      EXPECT_EQ(out[p][count], eof);
      EXPECT_EQ(out[p][count + 1], eof);
    }
  }
}

TEST(PgmTest, PlainPgmWritesNumbersWithBlanksAndReadsTokens) {
  Stream s;
  // A blank follows the last number too, so lines can be written one after another without two
  // numbers running together.
  const Bytes samples = {0, 17, 255};
  WritePnmLine(s.f, TYPE_ASCIIPGM, samples.data(), nullptr, nullptr, 3);
  EXPECT_EQ(s.Contents(), "0 17 255 ");

  // Decimal samples of 0..255, white space and comments between them.
  Stream t("12 007\n255\t# a comment 9 9\n0 5#x\n1");
  // Six samples come from four lines of text: the count ends the read, not a line break. The 9s in
  // the comment are passed over, and "#" ends the 5 with no blank between.
  Bytes got(6);
  EXPECT_EQ(ReadASCIIPgmLine(t.f, got.data(), 6), 1);
  EXPECT_EQ(got, Bytes({12, 7, 255, 0, 5, 1}));
}

struct SampleCase {
  const char* what;
  const char* text;  // a line of plain samples
  int maxvalue;
  int result;        // of ReadPnmSamples
  int kind, column;
  const char* token;
};

// The first fault in reading order is reported, as "abc 300 -1" shows: column 1, not 2 or 3.
// Columns count samples from 1, not characters. 300 is a number above the maximum, while -1 and
// 0x10 are no numbers at all. A huge number also counts as above, and its token comes back cut
// short. An early end is no fault but the result 0.
TEST(PgmTest, PlainSamplesAreDecimalNumbersUpToTheMaximum) {
  // Each case: three samples of a P2 line; a refused one names its column.
  const SampleCase cases[] = {
      {"fine", "1 2 3", 255, 1, 0, 0, ""},
      {"at the maximum", "0 15 015", 15, 1, 0, 0, ""},
      {"above 255", "12 300 1", 255, -1, PNM_SAMPLE_ABOVE, 2, "300"},
      {"above a low maximum", "1 2 16", 15, -1, PNM_SAMPLE_ABOVE, 3, "16"},
      {"a sign", "1 -1 2", 255, -1, PNM_SAMPLE_NOT_A_NUMBER, 2, "-1"},
      {"a plus", "+4 1 2", 255, -1, PNM_SAMPLE_NOT_A_NUMBER, 1, "+4"},
      {"hexadecimal", "1 2 0x10", 255, -1, PNM_SAMPLE_NOT_A_NUMBER, 3, "0x10"},
      {"a word", "abc 300 -1", 255, -1, PNM_SAMPLE_NOT_A_NUMBER, 1, "abc"},
      {"digits then letters", "1 12ab 3", 255, -1, PNM_SAMPLE_NOT_A_NUMBER, 2, "12ab"},
      {"a huge number", "1 2 99999999999999999999", 65535, -1, PNM_SAMPLE_ABOVE, 3,
       "999999999999999"},
      {"ends early", "1 2", 255, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s(c.text);
    Bytes got(3, 99);
    unsigned char scratch[64];
    PnmSampleFault fault;
    EXPECT_EQ(ReadPnmSamples(s.f, TYPE_ASCIIPGM, c.maxvalue, got.data(), nullptr, nullptr, 3,
                             scratch, sizeof scratch, &fault),
              c.result);
    if (c.result < 0) {
      EXPECT_EQ(fault.kind, c.kind);
      EXPECT_EQ(fault.column, c.column);
      EXPECT_STREQ(fault.token, c.token);
      EXPECT_EQ(fault.maxvalue, c.maxvalue);
    }
  }
  // The message names the file, the line and the column.
  PnmSampleFault above;
  above.kind = PNM_SAMPLE_ABOVE;
  above.column = 2;
  above.maxvalue = 255;
  std::snprintf(above.token, sizeof above.token, "300");
  testing::internal::CaptureStderr();
  ReportPnmSampleFault("a.pgm", 4, above);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: a.pgm: raster line 4, column 2: sample 300 is above the maximum value 255.\n");
  PnmSampleFault word = above;
  word.kind = PNM_SAMPLE_NOT_A_NUMBER;
  std::snprintf(word.token, sizeof word.token, "abc");
  testing::internal::CaptureStderr();
  ReportPnmSampleFault("a.pgm", 1, word);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: a.pgm: raster line 1, column 2: \"abc\" is not a sample (a decimal number of "
            "0 to 255).\n");
}

TEST(PgmTest, SixteenBitSamplesAboveTheMaximumAreRefused) {
  // 1023 levels: 0x03FF is the largest sample, 0x0400 the first refused.
  Stream s("\x03\xFF\x00\x01\x04\x00"s);
  // High and low bytes go to separate planes: 0x03FF gives 0x03 and 0xFF. The format has no third
  // plane, so null is passed for it.
  Bytes hi(3), lo(3);
  unsigned char scratch[64];
  PnmSampleFault fault;
  EXPECT_EQ(ReadPnmSamples(s.f, TYPE_EXTENDEDPGM, 1023, hi.data(), lo.data(), nullptr, 3, scratch,
                           sizeof scratch, &fault),
            -1);
  EXPECT_EQ(fault.kind, PNM_SAMPLE_ABOVE);
  EXPECT_EQ(fault.column, 3);
  // The stream holds no text for this sample, so the token is its value in decimal: 4 * 256 + 0 =
  // 1024.
  EXPECT_STREQ(fault.token, "1024");
}

TEST(PgmTest, OlderLineCallsMoveTheirFormat) {
  const Bytes r = {1, 2}, g = {3, 4}, b = {5, 6}, packed = {0xA5, 0x0F};
  Stream s;
  WritePpmLine(s.f, r.data(), g.data(), b.data(), 2);
  WritePpmPixel(s.f, 7, 8, 9);
  WritePgmLine(s.f, r.data(), 2);
  // The count here is in bytes, not pixels: 2 takes both packed bytes, which hold 16 pixels.
  WritePbmBitLine(s.f, packed.data(), 2);
  EXPECT_EQ(s.Contents(), Str({1, 3, 5, 2, 4, 6, 7, 8, 9, 1, 2, 0xA5, 0x0F}));
  rewind(s.f);
  Bytes x(2), y(2), z(2), grey(2), bits(2);
  unsigned char p, q, w;
  // No header or separator stands between the parts, so they must be read in the order written and
  // with the same counts.
  ReadPpmLine(s.f, x.data(), y.data(), z.data(), 2);
  ReadPpmPixel(s.f, p, q, w);
  ReadPgmLine(s.f, grey.data(), 2);
  ReadPbmBitLine(s.f, bits.data(), 2);
  EXPECT_EQ(x, r);
  EXPECT_EQ(y, g);
  EXPECT_EQ(z, b);
  EXPECT_EQ(Bytes({p, q, w}), Bytes({7, 8, 9}));
  EXPECT_EQ(grey, r);
  EXPECT_EQ(bits, packed);
}

using PgmFileTest = fixtures::TempDirTest;

TEST_F(PgmFileTest, AnalyzeFileTypeProbesTheMagicAndP5Maximum) {
  // P5 covers both 8-bit and 16-bit grey, so the probe reads on to its maximum: 255 gives
  // TYPE_PGM, 1023 the extended type, and 7 is refused with a message. For P6, P4 and P2 the two
  // characters are enough. P1 and P3 yield TYPE_NONE without a message.
  struct Case {
    const char* text;
    int type;
    const char* message;
  } cases[] = {
      {"P6", TYPE_PPM, ""},
      {"P4", TYPE_PBM, ""},
      {"P2", TYPE_ASCIIPGM, ""},
      {"P5 3 2 255\n", TYPE_PGM, ""},
      {"P5 3 2 1023\n", TYPE_EXTENDEDPGM, ""},
      {"P5 3 2 7\n", TYPE_NONE,
       "This module supports from 8 to 16 bit gray components for PGM.The current image file "
       "has 8 levels.\n"},
      {"P1 3 2\n", TYPE_NONE, ""},
      {"P3 3 2 255\n", TYPE_NONE, ""},
      {"", TYPE_NONE, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = Put("f" + std::to_string(n++), c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(AnalyzeFileType(path), c.type);
    // A message names the file probed on a line of its own.
    const std::string named = *c.message != '\0' ? "Image file: " + path + "\n" : "";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + named);
    // Closed on every path: the file can be removed and the name reused.
    EXPECT_TRUE(std::filesystem::remove(path));
  }
  // A file that does not exist gives TYPE_NONE as well, but silently, so the result alone does not
  // tell it from an unsupported one.
  testing::internal::CaptureStderr();
  EXPECT_EQ(AnalyzeFileType(Path("missing")), TYPE_NONE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PgmFileTest, DetermineFileFormatTriesTheExtensions) {
  Put("pic.pgm", "P5 1 1 255\n");
  Put("other.ppm", "P6");
  // "pic" does not exist under that name; it is found as "pic.pgm", and "other" as "other.ppm". A
  // name that already carries its extension is found as it stands.
  EXPECT_EQ(DetermineFileFormat(Path("pic")), TYPE_PGM);
  EXPECT_EQ(DetermineFileFormat(Path("other")), TYPE_PPM);
  EXPECT_EQ(DetermineFileFormat(Path("other.ppm")), TYPE_PPM);
  EXPECT_EQ(DetermineFileFormat(Path("none")), TYPE_NONE);
}

TEST(PgmTest, FileFormatNameGivesTheExtension) {
  const std::pair<int, const char*> cases[] = {
      {TYPE_PBM, "pbm"}, {TYPE_PPM, "ppm"}, {TYPE_PGM, "pgm"},
      {TYPE_ASCIIPGM, "pgm"}, {TYPE_EXTENDEDPGM, "pgm"}, {TYPE_NONE, "pgm"}};
  for (const auto& [type, name] : cases) EXPECT_STREQ(FileFormatName(type), name);
}

TEST(PgmTest, LineReadersReportAShortRead) {
  // Each reader is given its whole line, then the same with one byte (one
  // token) missing; the samples it could not read keep the end-of-file value.
  using Reader = std::function<int(FILE*, Bytes&)>;
  // Turns a format and a count into a reader of the common shape. The returned lambda copies type
  // and count, since it is called after this one has ended; b and c take the planes that the test
  // does not look at.
  auto generic = [](int type, int count) {
    return [type, count](FILE* f, Bytes& a) {
      Bytes b(count), c(count);
      return ReadPnmLine(f, type, a.data(), b.data(), c.data(), count);
    };
  };
  const struct {
    const char* what;
    std::string whole;  // exactly one line
    Reader read;
  } cases[] = {
      {"P4 10 px", Str({0xFF, 0xC0}), generic(TYPE_PBM, 10)},
      {"P5 3 px", "abc", generic(TYPE_PGM, 3)},
      {"P6 2 px", "abcdef", generic(TYPE_PPM, 2)},
      {"P5/16 2 px", "abcd", generic(TYPE_EXTENDEDPGM, 2)},
      {"P2 3 px", "1 2 3", generic(TYPE_ASCIIPGM, 3)},
      {"ReadPgmLine", "abc", [](FILE* f, Bytes& a) { return ReadPgmLine(f, a.data(), 3); }},
      {"ReadASCIIPgmLine", "7 8", [](FILE* f, Bytes& a) { return ReadASCIIPgmLine(f, a.data(), 2); }},
      {"ReadPpmLine", "abcdef",
       [](FILE* f, Bytes& a) {
         Bytes g(2), b(2);
         return ReadPpmLine(f, a.data(), g.data(), b.data(), 2);
       }},
      {"ReadPbmLine", Str({0xAA}), [](FILE* f, Bytes& a) { return ReadPbmLine(f, a.data(), 8); }},
      {"ReadPbmBitLine", "xyz", [](FILE* f, Bytes& a) { return ReadPbmBitLine(f, a.data(), 3); }},
      {"ReadPnmPixel P6", "abc",
       [](FILE* f, Bytes& a) { return ReadPnmPixel(f, TYPE_PPM, a[0], a[1], a[2]); }},
      {"ReadPnmPixel P4", Str({0x80}),
       [](FILE* f, Bytes& a) { return ReadPnmPixel(f, TYPE_PBM, a[0], a[1], a[2]); }},
      {"ReadPpmPixel", "abc", [](FILE* f, Bytes& a) { return ReadPpmPixel(f, a[0], a[1], a[2]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(16, 0);
    Stream whole(c.whole);
    EXPECT_EQ(c.read(whole.f, out), 1);
    // A single P4 pixel uses one bit of its byte; the other seven are dropped here so that they
    // are not taken for the start of the next stream.
    FlushInputBitBuffer(whole.f);
    // Cutting one character removes the last sample: "1 2 3" becomes "1 2 ", and the one-byte P4
    // pixel leaves an empty stream.
    Stream shorter(c.whole.substr(0, c.whole.size() - 1));
    testing::internal::CaptureStderr();  // PBM bits past the end say so
    EXPECT_EQ(c.read(shorter.f, out), 0);
    testing::internal::GetCapturedStderr();
    FlushInputBitBuffer(shorter.f);
  }
}

// A stream on a device that takes no byte, unbuffered so that every stdio
// call reaches it, and known by name.
FILE* FullDevice(const char* name, bool buffered = false) {
  // On Linux a write to /dev/full fails with ENOSPC, the disk-full error. Opening it works as
  // usual, so the failure shows up in the writers under test.
  FILE* f = fopen("/dev/full", "wb");
  if (f == nullptr) return nullptr;
  if (!buffered) setvbuf(f, nullptr, _IONBF, 0);
  RegisterFileName(f, name);
  return f;
}

TEST(PgmDeathTest, EveryWriterEndsTheRunAtItsFirstFailedWrite) {
  // Nine bits matter for the P4 cases: a full byte waits in hand until the ninth bit arrives, so
  // eight would not reach the device before a flush.
  const Bytes bits = {1, 0, 1, 1, 0, 0, 1, 0, 1}, samples = {1, 2, 3};
  const Bytes& b = bits;
  const Bytes& p = samples;
  const struct {
    const char* what;
    std::function<void(FILE*)> write;
  } cases[] = {
      {"header P5", [](FILE* f) { WritePnmHeader(f, 3, 2, 255, TYPE_PGM); }},
      {"header none", [](FILE* f) { WritePnmHeader(f, 3, 2, 255, TYPE_NONE); }},
      {"WritePgmHeader", [](FILE* f) { WritePgmHeader(f, 3, 2, 255); }},
      {"WritePpmHeader", [](FILE* f) { WritePpmHeader(f, 3, 2, 255); }},
      {"WritePbmHeader", [](FILE* f) { WritePbmHeader(f, 3, 2); }},
      {"line P4", [&](FILE* f) { WritePnmLine(f, TYPE_PBM, b.data(), b.data(), b.data(), 9); }},
      {"line P5", [&](FILE* f) { WritePnmLine(f, TYPE_PGM, p.data(), p.data(), p.data(), 3); }},
      {"line P6", [&](FILE* f) { WritePnmLine(f, TYPE_PPM, p.data(), p.data(), p.data(), 3); }},
      {"line P5/16", [&](FILE* f) { WritePnmLine(f, TYPE_EXTENDEDPGM, p.data(), p.data(), p.data(), 3); }},
      {"line P2", [&](FILE* f) { WritePnmLine(f, TYPE_ASCIIPGM, p.data(), p.data(), p.data(), 3); }},
      {"pixels P4",
       [&](FILE* f) {
         for (unsigned char bit : b) WritePnmPixel(f, TYPE_PBM, bit, 0, 0);
       }},
      {"flush P4", [](FILE* f) { FlushOutputBitBuffer(f); }},
      {"pixel P5", [](FILE* f) { WritePnmPixel(f, TYPE_PGM, 9, 0, 0); }},
      {"pixel P6", [](FILE* f) { WritePnmPixel(f, TYPE_PPM, 9, 8, 7); }},
      {"pixel P5/16", [](FILE* f) { WritePnmPixel(f, TYPE_EXTENDEDPGM, 9, 8, 0); }},
      {"pixel P2", [](FILE* f) { WritePnmPixel(f, TYPE_ASCIIPGM, 9, 0, 0); }},
      {"WritePgmLine", [&](FILE* f) { WritePgmLine(f, p.data(), 3); }},
      {"WritePpmLine", [&](FILE* f) { WritePpmLine(f, p.data(), p.data(), p.data(), 3); }},
      {"WritePpmPixel", [](FILE* f) { WritePpmPixel(f, 1, 2, 3); }},
      {"WritePbmLine", [&](FILE* f) { WritePbmLine(f, b.data(), 9); }},
      {"WritePbmBitLine", [&](FILE* f) { WritePbmBitLine(f, p.data(), 3); }},
  };
  // The pattern is anchored at both ends, so a second message would fail the match: the run must
  // end at the first failed write. strerror supplies the system's own wording, and the dot is
  // escaped because this is a regular expression.
  const std::string expected =
      std::string("^ERROR: Couldn't write the file: plane-2\\.pbm\n") + strerror(ENOSPC) + "\n$";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The child's exit code tells the outcomes apart: 255 is the expected end, 0 means that the
    // failed write went unnoticed, and 3 that the device could not be opened.
    EXPECT_EXIT(
        {
          FILE* f = FullDevice("plane-2.pbm");
          if (f == nullptr) _exit(3);
          c.write(f);
          _exit(0);
        },
        testing::ExitedWithCode(255), expected);
  }
  // Buffered as usual, a line longer than the stream's buffer is refused
  // within the call that writes it, not at the close.
  const Bytes wide(100000, 7);
  EXPECT_EXIT(
      {
        FILE* f = FullDevice("wide.pgm", true);
        if (f == nullptr) _exit(3);
        WritePnmLine(f, TYPE_PGM, wide.data(), nullptr, nullptr, 100000);
        _exit(0);
      },
      testing::ExitedWithCode(255), "^ERROR: Couldn't write the file: wide\\.pgm\n");
}

TEST(PgmDeathTest, PbmBitOtherThanZeroOrOneIsAsserted) {
  const Bytes bad = {1, 0, 1, 2, 0, 0, 0, 0};
  EXPECT_DEATH(
      {
        Stream s;
        WritePnmPixel(s.f, TYPE_PBM, 2, 0, 0);
      },
      "bit == 0 \\|\\| bit == 1");
  EXPECT_DEATH(
      {
        Stream s;
        WritePbmLine(s.f, bad.data(), 8);
      },
      "bit == 0 \\|\\| bit == 1");
  // Index 21 lies in the second group of sixteen, 16 to 31. 255 is also what the readers give for
  // a bit past the end of the file, so such a pixel is stopped when written out.
  Bytes wide(40, 1);
  wide[21] = 255;  // inside the sixteen-at-a-time packing
  EXPECT_DEATH(
      {
        Stream s;
        WritePnmLine(s.f, TYPE_PBM, wide.data(), nullptr, nullptr, 40);
      },
      "bit == 0 \\|\\| bit == 1");
}

// ---- The one reader against netpbm --------------------------------------

// What netpbm makes of a file: pamfile's width, height and maximum value,
// and the samples of `pamtopnm -plain`, in file order.
struct Netpbm {
  int width = -1, height = -1, maxvalue = -1;
  std::vector<unsigned> samples;
};

std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char block[4096];
  for (size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;) text.append(block, n);
  // pclose waits for the command and returns its status, so a tool that is missing or fails shows
  // up here with its command line.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return text;
}

Netpbm AskNetpbm(const std::string& path) {
  Netpbm n;
  // "NAME:\tPPM raw, 100 by 100  maxval 255" (no maxval for PBM).
  const std::string info = Output("pamfile '" + path + "'");
  // In "PPM raw, 100 by 100  maxval 255" the width starts two characters after the last comma
  // before " by ", the height four after the start of " by "; stoi stops at the first non-digit.
  // The search takes the first " by ", so the path must not contain one.
  const size_t by = info.find(" by ");
  const size_t comma = info.rfind(", ", by);
  if (by == std::string::npos || comma == std::string::npos) {
    ADD_FAILURE() << "pamfile said: " << info;
    return n;
  }
  n.width = std::stoi(info.substr(comma + 2));
  n.height = std::stoi(info.substr(by + 4));
  const size_t max = info.find("maxval ");
  // Where pamfile names no maximum the value is 1, which is also what ReadPnmHeader gives for P4.
  n.maxvalue = max == std::string::npos ? 1 : std::stoi(info.substr(max + 7));
  const std::string plain = Output("pamtopnm -plain '" + path + "'");
  // Its header holds no comments: magic, width, height, maximum value but
  // for P1, then the samples (P1 digits may stand without separators).
  size_t at = 0;
  // Returns "" once the text is used up, which is what ends the sample loop below.
  auto word = [&]() {
    while (at < plain.size() && isspace(static_cast<unsigned char>(plain[at]))) at++;
    const size_t start = at;
    while (at < plain.size() && !isspace(static_cast<unsigned char>(plain[at]))) at++;
    return plain.substr(start, at - start);
  };
  const std::string magic = word();
  word();
  word();
  if (magic != "P1") word();
  for (;;) {
    if (magic == "P1") {
      while (at < plain.size() && isspace(static_cast<unsigned char>(plain[at]))) at++;
      if (at == plain.size()) break;
      // pamtopnm writes a grey image of 2 levels as a PBM, where 1 is black.
      const bool grey = info.find("PGM") != std::string::npos;
      // In a true PBM '1' is black and is stored as 1. In a grey image of 2 levels black is level
      // 0, so the digit is reversed: samples 0 1 1 arrive as "1 0 0" and are stored as 0 1 1
      // again.
      n.samples.push_back((plain[at++] == '1') != grey ? 1 : 0);
    } else {
      const std::string w = word();
      if (w.empty()) break;
      n.samples.push_back(static_cast<unsigned>(std::stoul(w)));
    }
  }
  return n;
}

// The 8-bit value of a sample, worked out here: v * 255 / max, rounded half up.
unsigned char Eight(unsigned v, int max) {
  // The cast cuts off the fraction, so adding 0.5 first makes it round: 1 of 100 gives 2.55 + 0.5
  // = 3.05, which becomes 3, and 5 of 15 gives 85.
  return static_cast<unsigned char>(v * 255.0 / max + 0.5);
}

using PnmReaderTest = fixtures::TempDirTest;

TEST_F(PnmReaderTest, ReadsWhatNetpbmReads) {
  std::string wide;  // 100 x 100 colour pixels of a fixed pattern
  // At 3 bytes for each of 100 pixels, i / 300 is the row. It shifts the pattern from one row to
  // the next, so rows read twice or out of order would show.
  for (int i = 0; i < 30000; i++) wide += static_cast<char>((i * 37 + i / 300) & 0xFF);
  // The suffix s keeps the zero bytes in the binary samples. Read as octal, 0100 would be 64
  // instead of 100, and the sizes would differ from netpbm's.
  const std::pair<const char*, std::string> cases[] = {
      {"sizes written with a leading zero", "P6\n0100 0100\n255\n" + wide},
      {"comments in every gap", "P5\n# a\n3 # b\n2\n# c\n255\n\x01\x02\x03\xfd\xfe\xff"s},
      {"16-bit grey", "P5 3 1 1023\n\x03\xff\x00\x00\x02\x00"s},
      {"16-bit colour", "P6 2 1 65535\n\xff\xff\x00\x00\x80\x00\x00\x01\x7f\xff\x12\x34"s},
      {"grey of 16 levels", "P5 4 1 15\n\x00\x05\x0a\x0f"s},
      {"colour of 101 levels", "P6 1 2 100\n\x00\x32\x64\x01\x02\x03"s},
      {"colour of 2 levels", "P6 2 1 1\n\x00\x01\x01\x00\x00\x01"s},
      {"plain grey, leading zeros and comments", "P2\n3 2\n255\n007 0 255\n# c\n1 2 3\n"},
      {"plain grey of 2 levels", "P2 3 1 1\n0 1 1\n"},
      {"plain colour of 65536 levels", "P3 2 1 65535\n65535 0 1 2 32768 65534\n"},
      {"plain colour, comments between samples", "P3 # a\n2 1\n#max\n15\n1 2 3 # first\n13 14 15\n"},
      {"plain bits without separators", "P1\n# c\n5 2\n01101\n1 0 0 1 1\n"},
      {"raw bits", "P4\n10 2\n\xa5\xc0\x0f\xff"s},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    const std::string path = Put("in.pnm", text);
    const Netpbm expected = AskNetpbm(path);
    FileHandle file(fopen(path.c_str(), "rb"));
    ASSERT_TRUE(file);
    PnmHeader header;
    ASSERT_EQ(ReadPnmHeaderFields(file.get(), "123456", header), PNM_HEADER_OK);
    EXPECT_EQ(header.width, expected.width);
    EXPECT_EQ(header.height, expected.height);
    EXPECT_EQ(header.maxvalue, expected.maxvalue);
    const bool bits = header.format == 1 || header.format == 4;
    const int channels = header.format == 3 || header.format == 6 ? 3 : 1;
    // This has to stop the test on failure, because the loops below index samples by position and
    // would run past the end of a shorter list.
    ASSERT_EQ(expected.samples.size(),
              static_cast<size_t>(expected.width) * expected.height * channels);
    PnmReader reader;
    StartPnmReader(reader, file.get(), header);
    const size_t w = static_cast<size_t>(header.width);
    Bytes r(w), g(w), b(w);
    for (int y = 0; y < header.height; y++) {
      PnmSampleFault fault;
      ASSERT_EQ(ReadPnmRgbLine(reader, r.data(), g.data(), b.data(), fault), 1) << "line " << y;
      for (size_t x = 0; x < w; x++) {
        // Samples lie row after row with the channels of a pixel together: in the 100-wide colour
        // file, row 1, column 2 starts at (100 + 2) * 3 = 306.
        const unsigned* v = &expected.samples[(static_cast<size_t>(y) * w + x) * channels];
        // Bits run opposite to grey levels: 1 is black and becomes 0, while 0 is white and becomes
        // 255.
        const unsigned char er = bits ? (v[0] != 0 ? 0 : 255) : Eight(v[0], header.maxvalue);
        const unsigned char eg = channels == 3 ? Eight(v[1], header.maxvalue) : er;
        const unsigned char eb = channels == 3 ? Eight(v[2], header.maxvalue) : er;
        ASSERT_EQ(r[x], er) << "line " << y << " column " << x;
        ASSERT_EQ(g[x], eg) << "line " << y << " column " << x;
        ASSERT_EQ(b[x], eb) << "line " << y << " column " << x;
      }
    }
    // The kinds the image object holds read the same samples through it.
    rewind(file.get());
    int width = 0, height = 0, maxvalue = 0, type = 0;
    testing::internal::CaptureStderr();
    const int held = ReadPnmHeader(file.get(), width, height, maxvalue, type);
    testing::internal::GetCapturedStderr();
    // Passes over P1, P3 and the maxima that ReadPnmHeader refuses, such as 15 or 100; those files
    // have already been checked through PnmReader.
    if (!held) continue;
    EXPECT_EQ(width, expected.width);
    EXPECT_EQ(height, expected.height);
    EXPECT_EQ(maxvalue, expected.maxvalue);
    std::vector<Bytes> planes(3, Bytes(w));
    unsigned char scratch[256];
    for (int y = 0; y < height; y++) {
      PnmSampleFault fault;
      // These samples come unscaled, as they stand in the file, and PBM bits are not reversed: 1
      // stays 1.
      ASSERT_EQ(ReadPnmSamples(file.get(), type, maxvalue, planes[0].data(), planes[1].data(),
                               planes[2].data(), width, scratch, sizeof scratch, &fault),
                1);
      // A PBM row of 10 pixels leaves six padding bits; dropping them lets the next row start on
      // its own byte.
      FlushInputBitBuffer(file.get());
      for (size_t x = 0; x < w; x++) {
        const unsigned* v = &expected.samples[(static_cast<size_t>(y) * w + x) * channels];
        if (type == TYPE_EXTENDEDPGM) {
          EXPECT_EQ(planes[0][x] * 256u + planes[1][x], v[0]);
        } else {
          for (int k = 0; k < channels; k++) EXPECT_EQ(planes[static_cast<size_t>(k)][x], v[k]);
        }
      }
    }
  }
}

}  // namespace
