// Codebook and training-set files: round trips, the old layout, header
// errors, listing and finding VQ files.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <vq/cb.h>
#include <vq/file.h>
#include "fixtures.h"

namespace {

using vq::Codebook;
using vq::Vector;
namespace fs = std::filesystem;
using namespace std::string_literals;
using fixtures::ReadFile;

using CbFileTest = fixtures::TempDirTest;
using CbFileDeathTest = CbFileTest;

// A record of two entries with the given header values; elements are chosen
// to fit the element width (and to be negative for 4 bytes).
Codebook Sample(int bx, int by, int width, const std::string& kind,
                const std::string& method, bool names) {
  Codebook cb;
  // This makes a training set with HeaderValue6 -6, MaxValue 255 and HeaderValue8 8; the version
  // string set next decides which kind of file is written.
  vq::CreateNewTrainingSet(cb, 2, bx, by, width, -6, 255, 8, method);
  cb.VersionString = kind;
  // Largest element the width can hold: 255 for 1 byte, 2^24 - 1 for 3. Four bytes take INT_MAX,
  // because elements are ints and shifting an int by 32 is undefined.
  int top = width == 4 ? INT_MAX : (1 << (8 * width)) - 1;
  for (int i = 0; i < 2; i++) {
    for (int k = 0; k < bx * by; k++)
      cb.Book[i].Vector[k] = width == 4 && k == 1 ? -1 - i : (top - k - i);
    cb.Book[i].Freq = 3 + i;
    // The longest name the reader takes has 79 characters; 80 end the program, as
    // BrokenFilesEndTheProgram checks.
    if (names) vq::ChangeVectorName(cb.Book[i], i ? std::string(79, 'n') : "a");
  }
  return cb;
}

// The first record is the one written, the second the one read. VectorMean is checked on the
// second only, as it is not stored in the file and has to be computed on reading. The size check
// returns at once on a mismatch, since the loop indexes both books.
void ExpectSameEntries(const Codebook& a, const Codebook& b) {
  ASSERT_EQ(a.BookSize, b.BookSize);
  int d = a.BlockSizeX * a.BlockSizeY;
  for (int i = 0; i < a.BookSize; i++) {
    EXPECT_EQ(a.Book[i].Vector, b.Book[i].Vector) << i;
    EXPECT_EQ(a.Book[i].Freq, b.Book[i].Freq) << i;
    EXPECT_EQ(a.Book[i].Name, b.Book[i].Name) << i;
    // The mean rounded half up, in exact integers: floor((2 sum + d) / 2d)
    // for the non-negative sums of these samples.
    int64_t sum = 0;
    for (int k = 0; k < d; k++) sum += b.Book[i].Vector[k];
    // Integer division truncates towards zero, so the formula below is a floor only from 0
    // upwards. For {1, 2} it gives (2 x 3 + 2) / 4 = 2, the mean 1.5 rounded up.
    ASSERT_GE(sum, 0);
    EXPECT_EQ(b.Book[i].VectorMean, (2 * sum + d) / (2 * d));
  }
}

// Two vectors of dimension 2 whose file bytes are written out by hand below:
// a frequency above one byte, an element of 255, and a name.
void TwoVectorSet(Codebook& cb) {
  vq::CreateNewTrainingSet(cb, 2, 2, 1, 1, 6, 255, 8, "");
  cb.Book[0].Vector = {1, 255};
  cb.Book[0].Freq = 258;
  cb.Book[1].Vector = {0, 16};
  cb.Book[1].Freq = 1;
  vq::ChangeVectorName(cb.Book[1], "ab");
}

TEST_F(CbFileTest, WritesTheCurrentLayoutByteForByte) {
  Codebook cb;
  TwoVectorSet(cb);
  vq::WriteCodebook(Path("t.ts"), cb, 0);
  EXPECT_EQ(cb.TotalFreq, 259);
  // After the text header each entry is its name with a zero byte, the elements, and a four-byte
  // Freq with the high byte first: 258 is 00 00 01 02. The literal is broken before "ab" because
  // those letters are hex digits and would be read as part of the \x02 escape; the s suffix keeps
  // the embedded zero bytes.
  EXPECT_EQ(ReadFile(Path("t.ts")),
            "VQ TRAINING SET 2.0\n2\n1\n2\n259\n1\n6\n255\n8\n"
            "-------------------------------------\n"
            "\0\x01\xff\0\0\x01\x02"
            "ab\0\0\x10\0\0\0\x01"s);
}

// The stream writer puts the same hand-made bytes as the file writer after
// what the stream already holds, leaves it open, and writes nothing for a
// record it refuses.
TEST_F(CbFileTest, WritesIntoAnOpenStreamAfterItsContent) {
  Codebook cb;
  TwoVectorSet(cb);
  FILE* f = fopen(Path("s.ts").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fputs("head|", f), 1);
  EXPECT_TRUE(vq::WriteCodebookFile(f, "shown.ts", cb));
  EXPECT_EQ(cb.TotalFreq, 259);
  // Still open and at the end of what was written.
  EXPECT_EQ(fputs("|tail", f), 1);
  ASSERT_EQ(fclose(f), 0);
  EXPECT_EQ(ReadFile(Path("s.ts")),
            "head|VQ TRAINING SET 2.0\n2\n1\n2\n259\n1\n6\n255\n8\n"
            "-------------------------------------\n"
            "\0\x01\xff\0\0\x01\x02"
            "ab\0\0\x10\0\0\0\x01|tail"s);

  // This is the last element of the last vector, so the empty file below shows that the whole
  // record is checked before the first header byte goes out.
  cb.Book[1].Vector[1] = 256;  // too big for one byte per element
  f = fopen(Path("r.ts").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vq::WriteCodebookFile(f, "shown.ts", cb));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Vector element value is too big (256). Increase bytes/elem ratio.\n");
  ASSERT_EQ(fclose(f), 0);
  EXPECT_EQ(ReadFile(Path("r.ts")), "");
}

// On Linux, writes to /dev/full fail as if the disk were full. A record this small may wait in the
// stdio buffer, so the writer has to notice the failure before it returns; otherwise the child
// exits with 0. Exit code 3 marks a system without the device.
TEST_F(CbFileDeathTest, StreamWriteFailureNamesTheGivenName) {
  Codebook cb = Sample(3, 1, 1, "VQ CODEBOOK 2.0", "", true);
  EXPECT_EXIT(
      {
        FILE* full = fopen("/dev/full", "w");
        if (full == nullptr) std::exit(3);
        vq::WriteCodebookFile(full, "final.cb", cb);
        std::exit(0);
      },
      testing::ExitedWithCode(255), "^ERROR: unable to write to file final\\.cb\\.\n$");
}

// Names are raw bytes ended by a zero, so values above 127 must pass both ways unchanged. Byte
// 0xFF is the hard one: in a signed char it equals -1, the usual EOF, and a reader that mixed the
// two would stop there.
TEST_F(CbFileTest, NamesKeepBytesAbove127) {
  Codebook cb;
  vq::CreateNewTrainingSet(cb, 1, 1, 1, 1, 0, 255, 0, "");
  cb.Book[0].Vector = {7};
  cb.Book[0].Freq = 1;
  vq::ChangeVectorName(cb.Book[0], "\xE9t\xE9\xFF\x80");
  vq::WriteCodebook(Path("n.ts"), cb, 0);
  EXPECT_EQ(ReadFile(Path("n.ts")),
            "VQ TRAINING SET 2.0\n1\n1\n1\n1\n1\n0\n255\n0\n"
            "-------------------------------------\n"
            "\xE9t\xE9\xFF\x80\0\x07\0\0\0\x01"s);
  Codebook in;
  vq::ReadCodebook(Path("n.ts"), in);
  EXPECT_EQ(in.Book[0].Name, "\xE9t\xE9\xFF\x80");
}

TEST_F(CbFileTest, RoundTripKeepsHeaderNamesAndElements) {
  const struct {
    int width;
    std::string method, methodRead;
    bool names;
  } cases[] = {{1, "LBG 10 iterations", "LBG 10 iterations", true},
               {1, "", "", false},
               {2, "   lead", "lead", true},
               {3, std::string(79, 'g'), std::string(79, 'g'), false},
               {4, "x", "x", true}};
  for (const auto& c : cases) {
    Codebook out = Sample(3, 2, c.width, "VQ CODEBOOK 2.0", c.method, c.names);
    vq::WriteCodebook(Path("r.cb"), out, 1);
    Codebook in;
    testing::internal::CaptureStdout();
    vq::ReadCodebook(Path("r.cb"), in);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(in.VersionString, "VQ CODEBOOK 2.0");
    EXPECT_EQ(in.GenerationMethod, c.methodRead);
    EXPECT_EQ(in.BlockSizeX, 3);
    EXPECT_EQ(in.BlockSizeY, 2);
    EXPECT_EQ(in.BytesPerElement, c.width);
    EXPECT_EQ(in.HeaderValue6, -6);
    EXPECT_EQ(in.MaxValue, 255);
    EXPECT_EQ(in.HeaderValue8, 8);
    EXPECT_EQ(in.TotalFreq, 7);
    EXPECT_EQ(in.AllocatedSize, 2);
    ExpectSameEntries(out, in);
    if (c.method.empty()) {
      EXPECT_NE(ReadFile(Path("r.cb")).find("\n8\n-----"), std::string::npos);
    }
  }
}

// The writer refuses values too big for the width, not negative ones: -1 goes out as its low byte
// 0xFF and reads back as 255.
TEST_F(CbFileTest, NarrowElementsLoseTheirSign) {
  Codebook out = Sample(2, 1, 1, "VQ CODEBOOK 2.0", "", false);
  out.Book[0].Vector = {255, -1};
  vq::WriteCodebook(Path("s.cb"), out, 0);
  Codebook in;
  vq::ReadCodebook(Path("s.cb"), in);
  EXPECT_EQ(in.Book[0].Vector, (Vector{255, 255}));
}

// Every header a caller can set is written so that it reads back, or is
// refused before any file exists.
TEST_F(CbFileTest, EveryWritableHeaderReadsBack) {
  const char* kinds[] = {"VQ TRAINING SET 2.0", "VQ CODEBOOK 1.0",
                         "VQ PARTITIONING 2.0"};
  const char* expectedKinds[] = {"VQ TRAINING SET 2.0", "VQ CODEBOOK 2.0",
                                 "VQ PARTITIONING 2.0"};
  const std::string methods[] = {"", "\t two", std::string(79, 'z'), " -x"};
  const int triples[][3] = {{INT_MIN, 0, INT_MAX}, {0, -1, 0}, {7, 255, -9}};
  int written = 0, refused = 0;
  for (int bx : {1, 2})
    for (int by : {1, 3})
      for (int width : {1, 2, 3, 4})
        for (int kind = 0; kind < 3; kind++)
          for (const std::string& method : methods)
            for (const auto& t : triples)
              for (int size : {0, 2}) {
                Codebook out = Sample(bx, by, width, kinds[kind], method, true);
                out.HeaderValue6 = t[0];
                out.MaxValue = t[1];
                out.HeaderValue8 = t[2];
                vq::ChangeCodebookSize(out, size);
                testing::internal::CaptureStderr();
                vq::WriteCodebook(Path("all.cb"), out, 1);
                std::string errors = testing::internal::GetCapturedStderr();
                // Leading blanks are dropped on reading, which would leave "-x", a line that looks
                // like the dashes ending the header. The method is therefore refused although it
                // begins with a space.
                if (method == " -x") {
                  EXPECT_FALSE(vq::ExistFile(Path("all.cb")));
                  EXPECT_EQ(errors.rfind("ERROR: ", 0), 0u);
                  refused++;
                  continue;
                }
                EXPECT_EQ(errors, "");
                Codebook in;
                vq::ReadCodebook(Path("all.cb"), in);
                EXPECT_EQ(in.VersionString, expectedKinds[kind]);
                EXPECT_EQ(in.BlockSizeX, bx);
                EXPECT_EQ(in.BlockSizeY, by);
                EXPECT_EQ(in.BytesPerElement, width);
                EXPECT_EQ(in.HeaderValue6, t[0]);
                EXPECT_EQ(in.MaxValue, t[1]);
                EXPECT_EQ(in.HeaderValue8, t[2]);
                EXPECT_EQ(in.TotalFreq, out.TotalFreq);
                size_t lead = method.find_first_not_of(" \t");
                EXPECT_EQ(in.GenerationMethod,
                          lead == std::string::npos ? "" : method.substr(lead));
                ExpectSameEntries(out, in);
                // The file has to go before the next round, or a refused method would still find
                // it and fail the ExistFile check.
                fs::remove(Path("all.cb"));
                written++;
              }
  // The factors are the loop lengths, with 3 of the 4 methods accepted: 864 written and 288
  // refused. Without these counts, a loop that skipped its cases would pass unnoticed.
  EXPECT_EQ(written, 2 * 2 * 4 * 3 * 3 * 3 * 2);
  EXPECT_EQ(refused, 2 * 2 * 4 * 3 * 3 * 2);
}

// The first three values are the smallest that do not fit their width: 256, 65536 and 2^24 for 1,
// 2 and 3 bytes. A newline in the method would add a header line, and a leading dash would pass
// for the end of the header. The value goes into the last element, so a check of the first vector
// alone would miss it.
TEST_F(CbFileTest, WriterRefusesWhatWouldNotReadBack) {
  const struct {
    int width, value;
    const char* method;
    const char* message;
  } cases[] = {
      {1, 256, "", "ERROR: Vector element value is too big (256). "
                   "Increase bytes/elem ratio.\n"},
      {2, 65536, "", "ERROR: Vector element value is too big (65536)."},
      {3, 1 << 24, "", "ERROR: Vector element value is too big (16777216)."},
      {5, 1, "", "ERROR: Invalid bytes per element (5)"},
      {1, 1, "-dash", "ERROR: Generation method"},
      {1, 1, "two\nlines", "ERROR: Generation method"},
  };
  for (const auto& c : cases) {
    Codebook cb = Sample(3, 1, 1, "VQ CODEBOOK 2.0", c.method, false);
    cb.BytesPerElement = c.width;
    cb.Book[1].Vector[2] = c.value;
    testing::internal::CaptureStderr();
    vq::WriteCodebook(Path("no.cb"), cb, 1);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind(c.message, 0), 0u) << errors;
    EXPECT_FALSE(vq::ExistFile(Path("no.cb")));
  }
  // An existing file is kept unless replacing is allowed.
  Put("old.cb", "keep");
  Codebook cb = Sample(3, 1, 1, "VQ CODEBOOK 2.0", "", false);
  testing::internal::CaptureStderr();
  vq::WriteCodebook(Path("old.cb"), cb, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: File already exists: " + Path("old.cb") + "\n");
  EXPECT_EQ(ReadFile(Path("old.cb")), "keep");
}

// The old header has no TotalFreq or BytesPerElement: after BookSize come HeaderValue8, three
// numbers that reach none of the checked fields, and MaxValue, which may be hexadecimal. Entries
// have no name, one byte per element and a two-byte Freq with the low byte first, so 05 01 is 5 +
// 256 = 261.
TEST_F(CbFileTest, ReadsTheOldLayout) {
  const struct {
    std::string header, version, method;
  } cases[] = {
      {"VQ CODEBOOK 1.0\n3\n1\n2\n7\n4\n5\n6\n255\nold way\n---------\n",
       "VQ CODEBOOK 1.0", "old way"},
      {"VQ TRAINING SET 0.5\n3\n1\n2\n7\n4\n5\n6\n0x0ff\n---------\n",
       "VQ TRAINING SET 0.5", ""},
  };
  for (const auto& c : cases) {
    std::string name = Put("old", c.header + "\x01\x02\x03\x05\x01\xfa\x05\x06\x02\x00"s);
    Codebook cb;
    // A leftover value here shows that the reader replaces TotalFreq with the sum 261 + 2 and does
    // not add to it.
    cb.TotalFreq = 99;
    testing::internal::CaptureStdout();
    vq::ReadCodebook(name, cb);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cb.VersionString, c.version);
    EXPECT_EQ(cb.GenerationMethod, c.method);
    EXPECT_EQ(cb.BlockSizeX, 3);
    EXPECT_EQ(cb.BlockSizeY, 1);
    EXPECT_EQ(cb.BookSize, 2);
    EXPECT_EQ(cb.HeaderValue8, 7);
    EXPECT_EQ(cb.MaxValue, 255);
    EXPECT_EQ(cb.BytesPerElement, 1);
    EXPECT_EQ(cb.HeaderValue6, 0);
    EXPECT_EQ(cb.TotalFreq, 263);
    EXPECT_EQ(cb.Book[0].Vector, (Vector{1, 2, 3}));
    EXPECT_EQ(cb.Book[0].Freq, 261);
    EXPECT_EQ(cb.Book[0].VectorMean, 2);
    EXPECT_EQ(cb.Book[1].Vector, (Vector{250, 5, 6}));
    EXPECT_EQ(cb.Book[1].Freq, 2);
    EXPECT_EQ(cb.Book[1].VectorMean, 87);
    EXPECT_TRUE(cb.Book[1].Name.empty());

    // Written back, the record carries the current version of its kind.
    vq::WriteCodebook(Path("new"), cb, 1);
    Codebook again;
    vq::ReadCodebook(Path("new"), again);
    EXPECT_EQ(again.VersionString.substr(0, c.version.size() - 3),
              c.version.substr(0, c.version.size() - 3));
    EXPECT_EQ(again.VersionString.substr(again.VersionString.size() - 3),
              "2.0");
    EXPECT_EQ(again.GenerationMethod, c.method);
    ExpectSameEntries(cb, again);
  }
}

TEST_F(CbFileTest, WarnsOfAWrongTotalFreqAndKeepsTheSum) {
  std::string name = Put(
      "w.cb", "VQ CODEBOOK 2.0\n1\n1\n2\n10\n1\n0\n255\n0\n"
                "----\n"
                "\0\x07\0\0\0\x05"
                "\0\x08\0\0\0\x07"s);
  Codebook cb;
  testing::internal::CaptureStdout();
  vq::ReadCodebook(name, cb);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: TotalFreq header field = 10 but calculated totalfreq = "
            "12.\n");
  EXPECT_EQ(cb.TotalFreq, 12);
  EXPECT_EQ(cb.Book[1].Vector, (Vector{8}));
}

// With 2 bytes per element an entry takes at least 1 + 2 + 4 = 7 bytes, and the body has exactly
// 14, of which the first entry uses 12. The second is left with an empty name and one element
// byte: 0x12 counts as the high byte, giving 0x1200 = 4608, and Freq becomes 0. Each of these two
// numbers costs one error line.
TEST_F(CbFileTest, ShortNumbersAreReportedAndReadingGoesOn) {
  // The size check admits this file: the first entry's name takes the room
  // of the second entry's Freq.
  std::string name = Put("short.cb",
                         "VQ CODEBOOK 2.0\n1\n1\n2\n0\n2\n0\n9\n0\n"
                         "---\n"
                         "abcde\0\x01\x02\0\0\0\x03"
                         "\0\x12"s);
  Codebook cb;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  vq::ReadCodebook(name, cb);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: unable to read from file.\n"
            "ERROR: unable to read from file.\n");
  EXPECT_EQ(cb.Book[0].Name, "abcde");
  EXPECT_EQ(cb.Book[0].Vector, (Vector{258}));
  EXPECT_EQ(cb.Book[1].Vector, (Vector{4608}));
  EXPECT_EQ(cb.Book[1].Freq, 0);
  EXPECT_EQ(cb.TotalFreq, 3);
}

// Printing shows the stored fields and computes nothing: TotalFreq stays 7 and the second mean 0,
// though the entries would give other values. Freq is padded to four columns, and the five digits
// of 12345 widen the field instead of being cut.
TEST_F(CbFileTest, PrintCodebookListsEveryEntry) {
  Codebook cb = Sample(3, 1, 1, "VQ CODEBOOK 2.0", "LBG", false);
  cb.Book[0].Vector = {1, 2, 30};
  cb.Book[0].VectorMean = 11;
  cb.Book[1].Vector = {255, 0, 7};
  cb.Book[1].Freq = 12345;
  cb.TotalFreq = 7;
  testing::internal::CaptureStdout();
  vq::PrintCodebook(cb);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Codebook generated: LBG\n"
            "Vectors=2, Totalfreq=7 \n"
            "0  : (f=3   , vm=11 )    1   2  30 \n"
            "1  : (f=12345, vm=0  )  255   0   7 \n");
}

// Each digit of the order names a type to try, from left to right: 1 for .ts, 2 for .cb, 3 for
// .pa. So 213 finds pic.cb before pic.ts, and 31 finds no pic.pa and takes pic.ts. A name that is
// itself a VQ file is taken as it is, even with an order of 0. The type comes from the first line,
// not the extension: other.cb has no VQ header, so nothing is found and the name stays as given.
TEST_F(CbFileTest, FindsVqFilesByPriorityOrder) {
  Codebook cb = Sample(3, 1, 1, "VQ CODEBOOK 2.0", "", false);
  vq::WriteCodebook(Path("pic.cb"), cb, 0);
  cb.VersionString = "VQ TRAINING SET 2.0";
  vq::WriteCodebook(Path("pic.ts"), cb, 0);
  Put("part.pa", "VQ PARTITIONING 2.0\n");
  Put("plain", "VQ CODEBOOK 2.0\n");
  Put("other.cb", "not a VQ file\n");
  const struct {
    std::string name;
    int order, type;
    std::string found;
  } cases[] = {{"pic", 213, vq::CBFILE, "pic.cb"},
               {"pic", 123, vq::TSFILE, "pic.ts"},
               {"pic", 31, vq::TSFILE, "pic.ts"},
               {"part", 213, vq::PAFILE, "part.pa"},
               {"plain", 0, vq::CBFILE, "plain"},
               {"pic.cb", 0, vq::CBFILE, "pic.cb"},
               {"other", 213, vq::NOFILETYPE, "other"},
               {"none", 3, vq::NOFILETYPE, "none"}};
  for (const auto& c : cases) {
    std::string name = Path(c.name);
    EXPECT_EQ(vq::DetermineCBFileTypeConsideringOrder(name, c.order), c.type)
        << c.name << " " << c.order;
    EXPECT_EQ(name, Path(c.found));
  }
}

// No such file exists, so the search has to use the order. Digits outside 1 to 3 are invalid, even
// after a good one, as in 24.
TEST_F(CbFileDeathTest, InvalidPriorityOrderEnds) {
  const struct {
    int order;
    const char* value;
  } cases[] = {{0, "0"}, {24, "24"}, {-2, "-2"}};
  for (const auto& c : cases) {
    std::string name = Path("none");
    EXPECT_EXIT(vq::DetermineCBFileTypeConsideringOrder(name, c.order),
                testing::ExitedWithCode(255),
                std::string("^ERROR: invalid priority order in "
                            "DetermineCBFileTypeConsideringOrder: ") +
                    c.value + "\n$");
  }
}

TEST_F(CbFileDeathTest, BrokenFilesEndTheProgram) {
  // One entry under this header needs at least 1 + 1 + 4 = 6 bytes. The 7 letters pass that size
  // check, but no zero byte ends the name, so the reader runs into the end of the file.
  const std::string header = "VQ CODEBOOK 2.0\n1\n1\n1\n1\n1\n0\n9\n0\n---\n";
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", "^ERROR: empty header \\(NULL\\)\n$"},
      {"\0VQ CODEBOOK 2.0\n"s,
       "^ERROR: empty header \\(0x00\\)\n$"},
      {"VQ CODEBOOK\n1\n", "^ERROR: No version number found in header\\.\n$"},
      {"VQ CODEBOOK 3.0\n1\n",
       "^ERROR: Unknown file version number \\(3\\)\\.\n$"},
      {"VQ CODEBOOK 2.0\n1\n1\n1\n1\n1\n0\n9\n0\n",
       "^ERROR: empty header \\(NULL\\)\n$"},
      {header + "abcdefg", "^ERROR: premature end of file\n$"},
      {header + std::string(80, 'n') + std::string(6, '\0'),
       "^ERROR: Too long vector name:\n" + std::string(80, 'n') +
           "\nMaximum is 80 characters\\.\n$"},
      {"VQ CODEBOOK 2.0\n1\nx\n", "^ERROR: header field BlockSizeY"},
  };
  for (const auto& c : cases) {
    std::string name = Put("bad.cb", c.bytes);
    Codebook cb;
    EXPECT_EXIT(vq::ReadCodebook(name, cb), testing::ExitedWithCode(255),
                c.message)
        << c.bytes;
  }
  Codebook cb;
  EXPECT_EXIT(vq::ReadCodebook(Path("missing.cb"), cb),
              testing::ExitedWithCode(255),
              "^ERROR: Cannot find the file: .*missing\\.cb\n$");
}

// These counts must be refused before they size or index anything. -1 x -1 gives a plausible 1,
// 65536 x 65536 is 2^32 and wraps to 0 in 32 bits, and 2000000000 entries of 9 bytes exceed an
// int. Others ask for more than the body holds: the old layout needs 3 x (3 + 2) = 15 bytes and
// gets 10.
TEST_F(CbFileDeathTest, ImplausibleHeaderCountsAreRefused) {
  const std::string entry = "\0\x01\0\0\0\x01"s;
  const struct {
    std::string header, body;
  } cases[] = {
      {"VQ CODEBOOK 2.0\n1\n1\n-1\n0\n1\n0\n9\n0\n---\n", entry},
      {"VQ CODEBOOK 2.0\n0\n1\n1\n1\n1\n0\n9\n0\n---\n", entry},
      {"VQ CODEBOOK 2.0\n-1\n-1\n1\n1\n1\n0\n9\n0\n---\n", entry},
      {"VQ CODEBOOK 2.0\n65536\n65536\n1\n1\n1\n0\n9\n0\n---\n", entry},
      {"VQ CODEBOOK 2.0\n1\n1\n1\n1\n0\n0\n9\n0\n---\n", entry},
      {"VQ CODEBOOK 2.0\n1\n1\n1\n1\n5\n0\n9\n0\n---\n", entry},
      {"VQ CODEBOOK 2.0\n1\n1\n2\n1\n1\n0\n9\n0\n---\n", entry},
      {"VQ CODEBOOK 2.0\n1\n1\n2000000000\n1\n4\n0\n9\n0\n---\n", entry},
      {"VQ CODEBOOK 2.0\n4000\n4000\n1\n1\n4\n0\n9\n0\n---\n", entry},
      {"VQ CODEBOOK 1.0\n3\n1\n3\n0\n0\n0\n0\n9\ng\n---\n",
       std::string(10, '\x01')},
  };
  for (const auto& c : cases) {
    std::string name = Put("bad.cb", c.header + c.body);
    Codebook cb;
    EXPECT_EXIT(vq::ReadCodebook(name, cb), testing::ExitedWithCode(255),
                "^ERROR: [^\n]*\n$")
        << c.header;
  }
}

// Freq is stored in four unsigned bytes but kept in an int, so a set top bit must be refused: FF
// FF FF FF would otherwise become -1. The sum has the same limit, and 2147483647 + 1 passes it
// although each entry fits.
TEST_F(CbFileDeathTest, FrequenciesBeyondAnIntAreRefused) {
  const std::string header = "VQ CODEBOOK 2.0\n1\n1\n2\n0\n1\n0\n9\n0\n---\n";
  const struct {
    std::string body, message;
  } cases[] = {
      {"\0\x01\x80\0\0\0" "\0\x01\0\0\0\x01"s,
       "^ERROR: Frequency 2147483648 of vector 0 in .*bad\\.cb is above 2147483647\\.\n$"},
      {"\0\x01\0\0\0\x01" "\0\x01\xFF\xFF\xFF\xFF"s,
       "^ERROR: Frequency 4294967295 of vector 1 in .*bad\\.cb is above 2147483647\\.\n$"},
      {"\0\x01\x7F\xFF\xFF\xFF" "\0\x01\0\0\0\x01"s,
       "^ERROR: Frequencies in .*bad\\.cb add up to more than 2147483647\\.\n$"},
  };
  for (const auto& c : cases) {
    std::string name = Put("bad.cb", header + c.body);
    Codebook cb;
    EXPECT_EXIT(vq::ReadCodebook(name, cb), testing::ExitedWithCode(255), c.message);
  }
  // The largest frequency an int holds reads as it is.
  std::string name = Put("max.cb", "VQ CODEBOOK 2.0\n1\n1\n1\n2147483647\n1\n0\n9\n0\n---\n"
                                   "\0\x01\x7F\xFF\xFF\xFF"s);
  Codebook cb;
  vq::ReadCodebook(name, cb);
  EXPECT_EQ(cb.Book[0].Freq, INT_MAX);
  EXPECT_EQ(cb.TotalFreq, INT_MAX);
}

TEST_F(CbFileDeathTest, HeaderNumbersAreReadWithinAnInt) {
  // HeaderValue6 is carried unchanged, so it shows the number as read.
  auto header = [](const std::string& value) {
    return "VQ CODEBOOK 2.0\n1\n1\n0\n0\n1\n" + value + "\n9\n0\n---\n";
  };
  // C number prefixes apply: 017 is octal, 8 + 7 = 15, and the long number with leading zeros is
  // octal 42, which is 34. In 0x no digit follows, so the value is the leading 0, and the x left
  // on the line must not spill into MaxValue.
  const struct {
    std::string text;
    int value;
  } good[] = {
      {"-2147483648", INT_MIN}, {"2147483647", INT_MAX}, {"0x7fffffff", INT_MAX},
      {"-0X80000000", INT_MIN}, {"017", 15},             {"+9", 9},
      {"0x", 0},                {"00000000000000000000042", 34},
  };
  for (const auto& c : good) {
    std::string name = Put("good.cb", header(c.text));
    Codebook cb;
    vq::ReadCodebook(name, cb);
    EXPECT_EQ(cb.HeaderValue6, c.value) << c.text;
    EXPECT_EQ(cb.MaxValue, 9) << c.text;  // the next field still in step
  }
  // One past each end of int, then 2^32 in two notations, which would wrap to 0 in 32 bits, a
  // number too long for 64 bits, and a sign without digits.
  for (const std::string text : {"2147483648", "-2147483649", "4294967296", "0x100000000",
                                 "99999999999999999999999999", "-"}) {
    std::string name = Put("bad.cb", header(text));
    Codebook cb;
    EXPECT_EXIT(vq::ReadCodebook(name, cb), testing::ExitedWithCode(255),
                "^ERROR: header field HeaderValue6 of .*bad\\.cb is missing or out of range\\.\n$")
        << text;
  }
}

}  // namespace
