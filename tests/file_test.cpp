// File opening rules, file-name rules, binary integers and the bit stream.
#include <vq/file.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::Contents;
using fixtures::ReadFile;
using fixtures::Stream;

// Shows raw bytes as text such as "FF 0A ", so that a mismatch in binary output can be read in the
// test log. The cast matters where char is signed: without it 0xFF would widen to FFFFFFFF and no
// longer fit the four bytes of b, which hold two digits, a space and the terminator.
std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (char ch : s) {
    snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(ch));
    out += b;
  }
  return out;
}

using FileTest = fixtures::TempDirTest;

// An extension counts only when its dot stands in the last component, and a backslash separates
// components as a slash does: "dir.d/pic" and "..\\pic" both get one added. A bare final dot, or
// an extension other than the one asked for ("out.x-1" with pbm), is enough to leave the name
// alone.
TEST_F(FileTest, CheckFileNameAddsMissingExtension) {
  const std::string longName(200, 'p');
  const struct {
    std::string name, extension, result;
  } cases[] = {
      {"pic", "PPM", "pic.PPM"},
      {"pic.ppm", "PPM", "pic.ppm"},
      {"pic.", "PPM", "pic."},
      {"dir.d/pic", "pbm", "dir.d/pic.pbm"},
      {"..\\pic", "PPM", "..\\pic.PPM"},
      {"out.x-1", "pbm", "out.x-1"},
      {"dir/", "ppm", "dir/.ppm"},
      {"", "PPM", ".PPM"},
      {longName, "pbm", longName + ".pbm"},
      {"a/" + longName + "-Q", "ppm", "a/" + longName + "-Q.ppm"},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    // The name is changed in place, hence the copy of the constant table row.
    vq::CheckFileName(name, c.extension);
    EXPECT_EQ(name, c.result) << c.name;
  }
}

// The cut is at the first dot of the whole string, directories included, unlike the rule of
// CheckFileName: "dir.d/pic.ppm" gives "dir", and ".hidden" gives an empty name.
TEST_F(FileTest, PickFileNameCutsAtFirstDot) {
  const std::string longName(150, 'q');
  const struct {
    std::string source, result;
  } cases[] = {
      {"PIC.PPM", "PIC"},      {"a.b.c", "a"},       {"dir.d/pic.ppm", "dir"},
      {"plain", "plain"},      {".hidden", ""},      {"", ""},
      {longName, longName},    {longName + ".ppm", longName},
  };
  for (const auto& c : cases) {
    // A destination that is not empty at the start shows that the result replaces the old text,
    // even where the result is the empty string.
    std::string destination = "old contents";
    vq::PickFileName(c.source, destination);
    EXPECT_EQ(destination, c.result) << c.source;
  }
  // Source and destination may be the same string; clearing the destination before reading the
  // source would give "" here.
  std::string same = "in.place.ppm";
  vq::PickFileName(same, same);
  EXPECT_EQ(same, "in");
}

// The pairs "[" and "{", "@" and "`", and 0xE9 and 0xC9 differ by 0x20 just as the two cases of a
// letter do (0x5B against 0x7B). Folding by that bit alone would call them equal, so the
// comparison has to test for the ASCII letters first.
TEST_F(FileTest, EqualFileNamesFoldsOnlyLetters) {
  const struct {
    std::string a, b;
    int equal;
  } cases[] = {
      {"pic.ppm", "PIC.PPM", 1}, {"Dir/Pic", "dIR/pIC", 1}, {"", "", 1},
      {"pic", "pic.ppm", 0},     {"pic.ppm", "pic", 0},     {"a", "", 0},
      {"pic1", "pic2", 0},       {"[", "{", 0},             {"@", "`", 0},
      {"\xe9", "\xc9", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vq::EqualFileNames(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST_F(FileTest, ExistFileNeedsAReadableFile) {
  Put("there", "x");
  // The link itself is there but its target is not; the probe follows it and must answer 0.
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  EXPECT_EQ(vq::ExistFile(Path("there")), 1);
  EXPECT_EQ(vq::ExistFile(Path("absent")), 0);
  EXPECT_EQ(vq::ExistFile(Path("dangling")), 0);
  // A FIFO with no writer is there: the probe must not wait for one.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  // The probe runs in a child, because alarm ends the whole process: a blocked probe dies by
  // SIGALRM, which is not an exit with code 0, and the suite goes on.
  EXPECT_EXIT(
      {
        alarm(5);  // a probe that waits fails the case instead of hanging
        _exit(vq::ExistFile(Path("fifo")) == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A failed FileOpen returns null and prints one line with the path, then a second line with the
// system's reason where the table gives a cause. Overwrite 2 is refused like 0 on an existing
// file, so callers must pass exactly 1 to replace one.
TEST_F(FileTest, FileOpenReportsEachFailure) {
  Put("old", "keep");
  fs::create_symlink(Path("target"), Path("dangling"));
  fs::create_directory(Path("sub"));
  // The two links point at each other, so resolving either of them ends in ELOOP.
  fs::create_symlink(Path("loop2"), Path("loop1"));
  fs::create_symlink(Path("loop1"), Path("loop2"));
  const std::string tooLong(300, 'n');  // one name component over NAME_MAX
  const struct {
    std::string name;
    int mode, overwrite;
    std::string message;  // the name follows each prefix
    int cause;            // the reason on the next line; 0: none
  } cases[] = {
      // Nothing there: the message says all, no reason follows.
      {"absent", vq::FILE_READ, 0, "ERROR: Cannot find the file: ", 0},
      {"loop1", vq::FILE_READ, 0, "ERROR: Cannot find the file: ", ELOOP},
      {tooLong, vq::FILE_READ, 0, "ERROR: Cannot find the file: ", ENAMETOOLONG},
      {"old/x", vq::FILE_READ, 0, "ERROR: Cannot find the file: ", ENOTDIR},
      {"old", vq::FILE_WRITE, 0, "ERROR: File already exists: ", 0},
      {"old", vq::FILE_WRITE, 2, "ERROR: File already exists: ", 0},
      {"nodir/new", vq::FILE_WRITE, 0, "ERROR: Couldn't open the file: ", ENOENT},
      {"nodir/new", vq::FILE_WRITE, 1, "ERROR: Couldn't open the file: ", ENOENT},
      {tooLong, vq::FILE_WRITE, 1, "ERROR: Couldn't open the file: ", ENAMETOOLONG},
      // Present but unreadable entries count as absent; creating through a
      // link that points nowhere is refused, and a directory is not removed.
      {"dangling", vq::FILE_WRITE, 0, "ERROR: Couldn't open the file: ", EEXIST},
      {"sub", vq::FILE_WRITE, 1, "ERROR: Couldn't open the file: ", EISDIR},
      {"loop1", vq::FILE_WRITE, 1, "ERROR: Couldn't open the file: ", ELOOP},
  };
  // The expected text is compared whole, so an extra line, a missing newline or a reason where
  // none belongs fails the case as well.
  for (const auto& c : cases) {
    std::string path = Path(c.name);
    std::string expected = c.message + path + "\n";
    if (c.cause != 0) expected += std::string(strerror(c.cause)) + "\n";
    testing::internal::CaptureStderr();
    FILE* f = vq::FileOpen(path, c.mode, c.overwrite);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected) << c.name;
    EXPECT_EQ(f, nullptr) << c.name;
    if (f != nullptr) fclose(f);
  }
  // The refused opens must leave no trace: the old file keeps its data, nothing was created
  // through the dangling link, and the directory survived the attempt with overwrite 1.
  EXPECT_EQ(ReadFile(Path("old")), "keep");
  EXPECT_FALSE(fs::exists(Path("target")));
  EXPECT_TRUE(fs::is_directory(Path("sub")));

  // This message ends right after the number, with neither the file's name nor a newline.
  // Overwrite is 1 here, so the check after the loop shows that a bad mode is turned down before a
  // file is created.
  for (int mode : {2, -1}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vq::FileOpen(Path("x"), mode, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Invalid file mode:" + std::to_string(mode));
  }
  EXPECT_FALSE(fs::exists(Path("x")));
}

TEST_F(FileTest, FileOpenCreatesReadsAndReplaces) {
  const std::string longName = Path(std::string(120, 'L') + ".pbm");
  // On an absent file both overwrite values must give the same silent success. The remove at the
  // top of the loop clears what the first round left, so that the second has nothing to replace
  // either.
  for (int overwrite : {0, 1}) {
    fs::remove(longName);
    testing::internal::CaptureStderr();
    FILE* f = vq::FileOpen(longName, vq::FILE_WRITE, overwrite);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    EXPECT_EQ(Contents(f), "abc");  // open for reading back too
    fclose(f);
  }
  FILE* r = vq::FileOpen(longName, vq::FILE_READ, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Contents(r), "abc");
  EXPECT_EQ(putc('x', r), EOF);  // read only
  fclose(r);

  // Replacing removes the old file first: another link to it keeps the data.
  fs::create_hard_link(longName, Path("link"));
  FILE* w = vq::FileOpen(longName, vq::FILE_WRITE, 1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Contents(w), "");
  fclose(w);
  // Both names shared one inode until the open. Truncating it in place would have emptied the link
  // too, instead of leaving "abc" here and 0 bytes under the long name.
  EXPECT_EQ(ReadFile(Path("link")), "abc");
  EXPECT_EQ(fs::file_size(longName), 0u);
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so keep that ending:
// forking for a child is more reliable before other tests have had a chance to start threads.
class FileDeathTest : public FileTest {};

// OpenFile prints what FileOpen prints and then ends the program with status 255, so its callers
// get a usable stream or do not get control back. The patterns are anchored at both ends to rule
// out further output.
TEST_F(FileDeathTest, OpenFileEndsWhereFileOpenFails) {
  Put("old", "keep");
  EXPECT_EXIT(vq::OpenFile(Path("absent"), vq::FILE_READ, 0), testing::ExitedWithCode(255),
              "^ERROR: Cannot find the file: .*absent\n$");
  EXPECT_EXIT(vq::OpenFile(Path("old"), vq::FILE_WRITE, 0), testing::ExitedWithCode(255),
              "^ERROR: File already exists: .*old\n$");
  EXPECT_EXIT(vq::OpenFile(Path("x"), 3, 0), testing::ExitedWithCode(255), "^ERROR: Invalid file mode:3$");
  FILE* f = vq::OpenFile(Path("old"), vq::FILE_READ, 0);
  ASSERT_NE(f, nullptr);
  fclose(f);
}

TEST_F(FileDeathTest, FailedOpensSayWhyWhereTheMessageCannot) {
  // Each case runs in a child of its own: one without the right to read the
  // file (root drops to nobody first), one out of file descriptors.
  std::string secret = Put("secret", "x");
  chmod(secret.c_str(), 0);
  // The exit codes keep the outcomes apart: 3 means the child could not be set up, 4 that the file
  // was opened after all. Root has to give up its identity because permission bits do not stop it
  // from reading.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
        FILE* f = vq::FileOpen(secret, vq::FILE_READ, 0);
        _exit(f == nullptr ? 0 : 4);
      },
      testing::ExitedWithCode(0),
      "^ERROR: Cannot find the file: .*secret\n" + std::string(strerror(EACCES)) + "\n$");
  std::string fresh = Path("fresh");
  // A limit of zero stops new descriptors but leaves the open ones working, so the message can
  // still reach standard error while the open fails with EMFILE.
  EXPECT_EXIT(
      {
        rlimit none = {};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(3);
        FILE* f = vq::FileOpen(fresh, vq::FILE_WRITE, 1);
        _exit(f == nullptr ? 0 : 4);
      },
      testing::ExitedWithCode(0),
      "^ERROR: Couldn't open the file: .*fresh\n" + std::string(strerror(EMFILE)) + "\n$");
}

// The stream the exit handler below reports.
FILE* lateStream = nullptr;

// An atexit handler takes no argument, so the stream reaches it through the global.
void ReportLateStream() {
  fprintf(stderr, "closing %s\n", vq::FileNameOf(lateStream).c_str());
  vq::CloseFile(lateStream);
}

TEST_F(FileDeathTest, NamesOutliveTheProgramsExitHandlers) {
  // A fresh process runs the child, so that nothing but this test has used
  // the names yet: a handler registered before the first open must still
  // find the name when the program ends.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child runs this test again from its start, and so puts a file of
  // its own; the pattern below therefore fixes only the end of the path.
  std::string path = Put("kept.ppm", "P6");
  // Exit handlers and the destructors of static objects run in reverse order of registration. A
  // name table first built by OpenFile, after the atexit call, and destroyed at exit would be gone
  // before the handler asks for the name.
  EXPECT_EXIT(
      {
        std::atexit(ReportLateStream);
        lateStream = vq::OpenFile(path, vq::FILE_READ, 0);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^closing .*kept\\.ppm\n$");
}

TEST_F(FileTest, OpenedStreamsAreKnownByName) {
  std::string written = Path("w.pbm"), read = Put("r.ppm", "P6");
  FILE* w = vq::FileOpen(written, vq::FILE_WRITE, 0);
  FILE* r = vq::OpenFile(read, vq::FILE_READ, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vq::FileNameOf(w), written);
  EXPECT_EQ(vq::FileNameOf(r), read);
  EXPECT_EQ(vq::FileNameOf(stdout), "standard output");
  // A registered name hides the built-in one of a standard stream, and forgetting it brings the
  // built-in one back.
  vq::RegisterFileName(stdout, "listing");
  EXPECT_EQ(vq::FileNameOf(stdout), "listing");
  vq::ForgetFileName(stdout);
  EXPECT_EQ(vq::FileNameOf(stdout), "standard output");
  EXPECT_EQ(vq::CloseFile(w), 0);
  {
    // The end of this scope closes r through the handle, so no CloseFile call follows for it.
    vq::FileHandle owned(r);
  }
  // A stream the library never opened; a later stream may reuse an address,
  // so a closed one must not keep its old name.
  Stream other;
  EXPECT_EQ(vq::FileNameOf(other.f), "(unnamed)");
  FILE* again = vq::FileOpen(read, vq::FILE_READ, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(vq::FileNameOf(again), read);
  vq::CloseFile(again);
  // The closed pointer is used here as a key to look up: "(unnamed)" shows that CloseFile dropped
  // the entry along with the stream.
  EXPECT_EQ(vq::FileNameOf(again), "(unnamed)");
}

TEST_F(FileDeathTest, WriteFailureNamesTheFileAndTheCause) {
  FILE* full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  vq::RegisterFileName(full, "plane-1.pbm");
  std::string expected = std::string("^ERROR: Couldn't write the file: plane-1\\.pbm\n") + strerror(ENOSPC) + "\n$";
  // Nothing is written here. The reason in the message comes from errno, so it is set right before
  // the call, in the child. The parent still holds its own copy of the stream and closes it
  // afterwards.
  EXPECT_EXIT(
      {
        errno = ENOSPC;
        vq::ExitWriteFailure(full);
      },
      testing::ExitedWithCode(255), expected);
  vq::CloseFile(full);
}

// Bytes go out most significant first: 70000 is 0x00011170 and gives 00 01 11 70. A value is
// refused from 256 to the power n upwards, so 65535 would fit two bytes and 65536 does not. A
// refusal writes nothing and returns 0. Negative values keep their low bytes: -300 is 0xFFFFFED4
// and leaves D4 in one byte.
TEST_F(FileTest, WriteIntegerBytesAndRange) {
  const std::string tooBig = "ERROR: Vector element value is too big (%d). Increase bytes/elem ratio.\n";
  const struct {
    int value, n;
    std::string bytes;
    bool refused;
  } cases[] = {
      {300, 1, "", true},
      {255, 1, "\xFF", false},
      {256, 2, std::string("\x01\x00", 2), false},
      {-1, 2, "\xFF\xFF", false},
      {70000, 4, std::string("\x00\x01\x11\x70", 4), false},
      {65536, 2, "", true},
      {16777215, 3, "\xFF\xFF\xFF", false},
      {16777216, 3, "", true},
      {-300, 1, "\xD4", false},  // negative values pass the range test
      {-2147483647 - 1, 4, std::string("\x80\x00\x00\x00", 4), false},
      // Outside 1..4 bytes: wider fields hold the sign's extension.
      {0, 0, "", false},
      {5, 0, "", true},
      {-2, 5, "\xFF\xFF\xFF\xFF\xFE", false},
      {1, 6, std::string("\x00\x00\x00\x00\x00\x01", 6), false},
  };
  for (const auto& c : cases) {
    Stream out;
    testing::internal::CaptureStderr();
    int written = vq::WriteIntegerToFile(out.f, c.value, c.n);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Hex(out.Contents()), Hex(c.bytes)) << c.value << "/" << c.n;
    EXPECT_EQ(written, static_cast<int>(c.bytes.size())) << c.value;
    char expected[128] = "";
    if (c.refused) snprintf(expected, sizeof expected, tooBig.c_str(), c.value);
    EXPECT_EQ(err, expected) << c.value;
  }
}

TEST_F(FileDeathTest, WritersEndTheRunAtTheFirstFailedWrite) {
  // A read-only stream refuses every byte at once; so does an unbuffered
  // stream on a device without room. Either way the run ends at that byte
  // with the file's name and the system's reason.
  const struct {
    const char* what;
    bool full;  // /dev/full, else a read-only stream
    int cause;
    // The call that must end the run. A bit stream writes a byte when its eighth bit arrives, so
    // OutputValue meets the full device by itself; three bits stay in the buffer, and there
    // FlushOutput is the one to fail.
    std::function<void(FILE*)> write;
  } cases[] = {
      {"integer, read-only", false, EBADF, [](FILE* f) { vq::WriteIntegerToFile(f, 258, 2); }},
      {"integer, full", true, ENOSPC, [](FILE* f) { vq::WriteIntegerToFile(f, -1, 4); }},
      {"eighth bit", true, ENOSPC,
       [](FILE* f) {
         vq::BitStream s;
         vq::InitializeBitStream(s, f);
         vq::OutputValue(s, 0xA5, 8);
       }},
      {"flush", true, ENOSPC,
       [](FILE* f) {
         vq::BitStream s;
         vq::InitializeBitStream(s, f);
         vq::OutputValue(s, 5, 3);
         vq::FlushOutput(s);
       }},
  };
  Stream backing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected =
        std::string("^ERROR: Couldn't write the file: options\\.dat\n") + strerror(c.cause) + "\n$";
    // Buffering is switched off before the first write, or a full device would go unnoticed until
    // a later flush. If the writer returns, the child exits with 0 and the case fails.
    EXPECT_EXIT(
        {
          FILE* f = c.full ? fopen("/dev/full", "wb") : fdopen(dup(fileno(backing.f)), "rb");
          if (f == nullptr) _exit(3);
          setvbuf(f, nullptr, _IONBF, 0);
          vq::RegisterFileName(f, "options.dat");
          c.write(f);
          _exit(0);
        },
        testing::ExitedWithCode(255), expected);
  }
  // The read-only streams shared this file through a duplicated descriptor, so a byte that slipped
  // through would show up here.
  EXPECT_EQ(backing.Contents(), "");
}

// The result is 1 for a number, 0 when there is none and -1 when it does not fit an int. The
// prefix picks the base: "0779" reads octal 77, which is 63, and stops at the 9. "0xg" gives 0
// with the x already consumed. A number out of range is still read to its last digit, so the comma
// after 2147483648 comes next.
TEST_F(FileTest, ReadTextIntegerFollowsPercentIWithinAnInt) {
  const struct {
    std::string text;
    int result, value;  // value -7: left unchanged
    int next;           // the character read next, EOF at the end
  } cases[] = {
      {"  42 x", 1, 42, ' '},         {"\n\t-17\n", 1, -17, '\n'},
      {"+0x1fZ", 1, 31, 'Z'},         {"0X7FFFFFFF", 1, INT_MAX, EOF},
      {"-2147483648", 1, INT_MIN, EOF}, {"0779", 1, 63, '9'},
      {"08", 1, 0, '8'},              {"0xg", 1, 0, 'g'},
      {"2147483648,", -1, -7, ','},   {"-2147483649", -1, -7, EOF},
      {"99999999999999999999999 1", -1, -7, ' '},
      {"0x100000000", -1, -7, EOF},  {"- 5", 0, -7, ' '},
      {"abc", 0, -7, 'a'},           {"", 0, -7, EOF},
  };
  for (const auto& c : cases) {
    Stream s(c.text);
    int value = -7;
    EXPECT_EQ(vq::ReadTextInteger(s.f, value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    // The character that ended the number must still be in the stream, since the caller goes on
    // reading from there.
    EXPECT_EQ(getc(s.f), c.next) << c.text;
  }
}

// Big-endian reading shifts the value by one byte before it adds the next, and a short read stops
// after one such shift: 12 34 with n = 4 gives 0x123400, not 0x12340000. Little-endian reading
// puts each byte at its own place, so there the missing ones simply stay zero. The count returned
// is that of the bytes really read.
TEST_F(FileTest, ReadIntegersBothByteOrders) {
  const std::string eof = "ERROR: unable to read from file.\n";
  const struct {
    std::string bytes;
    int n;
    int big, bigCount, little, littleCount;
  } cases[] = {
      {"\x12\x34\x56\x78", 4, 305419896, 4, 0x78563412, 4},
      {"\xFF\xFF\xFF\xFF", 4, -1, 4, -1, 4},
      {std::string("\x01\x00", 2), 2, 256, 2, 1, 2},
      {"\x80", 1, 128, 1, 128, 1},  // bytes are unsigned
      {"\x12\x34\x56", 3, 0x123456, 3, 0x563412, 3},
      // Short reads keep the bytes so far (big-endian: then one zero byte).
      {"\x12", 2, 4608, 1, 0x12, 1},
      {"\x12\x34", 4, 0x123400, 2, 0x3412, 2},
      {"", 1, 0, 0, 0, 0},
      // Wider than 32 bits: the last four bytes, or the first four.
      {"\x01\x02\x03\x04\x05", 5, 0x02030405, 5, 0x04030201, 5},
  };
  for (const auto& c : cases) {
    for (bool little : {false, true}) {
      Stream s(c.bytes);
      // A start value other than 0 shows that the variable is set even when the file is empty.
      int value = 12345;
      testing::internal::CaptureStderr();
      int count = little ? vq::ReadLittleEndianIntegerFromFile(s.f, value, c.n)
                         : vq::ReadIntegerFromFile(s.f, value, c.n);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(value, little ? c.little : c.big) << Hex(c.bytes) << little;
      EXPECT_EQ(count, little ? c.littleCount : c.bigCount) << Hex(c.bytes) << little;
      EXPECT_EQ(err, count < c.n ? eof : "") << Hex(c.bytes) << little;
    }
  }
}

// The fields lie back to back without separators, so they must be read in the order and with the
// widths they were written in. The negative value needs all four bytes: bytes are read as
// unsigned, and -5 in two bytes would come back as 65531.
TEST_F(FileTest, IntegersRoundTripInSequence) {
  const struct {
    int value, n;
  } cases[] = {{0, 1}, {200, 1}, {513, 2}, {65535, 2}, {1193046, 3}, {-5, 4}, {2147483647, 4}};
  Stream s;
  for (const auto& c : cases) EXPECT_EQ(vq::WriteIntegerToFile(s.f, c.value, c.n), c.n);
  // A stream used in both directions needs a reposition between writing and reading.
  rewind(s.f);
  for (const auto& c : cases) {
    int value = 0;
    EXPECT_EQ(vq::ReadIntegerFromFile(s.f, value, c.n), c.n);
    EXPECT_EQ(value, c.value);
  }
}

// The bits of a value go out lowest first and fill each byte from its top bit down. So 0x8D,
// binary 10001101, appears mirrored as 10110001, which is B1. Of the ten bits of 0x2B1 the first
// eight make 8D, and the last two, 0 and 1, make 40 once padded with zeros.
TEST_F(FileTest, BitStreamWritesMostSignificantFirst) {
  const struct {
    int value, bits;
    std::string bytes;
  } cases[] = {
      {5, 3, "\xA0"},
      {0, 0, ""},  // nothing collected: the flush writes nothing
      {0x8D, 8, "\xB1"},
      {0x2B1, 10, std::string("\x8D\x40", 2)},
      {-1, 12, "\xFF\xF0"},
  };
  for (const auto& c : cases) {
    Stream out;
    vq::BitStream s{};
    vq::InitializeBitStream(s, out.f);
    EXPECT_EQ(s.File, out.f);
    vq::OutputValue(s, c.value, c.bits);
    // Full bytes have been written by now; the remainder waits in the buffer for the flush, which
    // must also reset the stream for further use.
    EXPECT_EQ(s.BitCount, c.bits % 8);
    vq::FlushOutput(s);
    EXPECT_EQ(s.BitCount, 0);
    EXPECT_EQ(s.Buffer, 0);
    EXPECT_EQ(Hex(out.Contents()), Hex(c.bytes)) << c.value;
  }
}

// While reading, BitCount tells how many bits of the current byte are still unread: after one bit
// of the byte 80 it is 7. FlushInput moves on to the next byte boundary.
TEST_F(FileTest, BitStreamReadsBitsAndValues) {
  Stream in("\xA0\xB1\x80");
  vq::BitStream s{};
  vq::InitializeBitStream(s, in.f);
  EXPECT_EQ(vq::InputValue(s, 3), 5);
  vq::FlushInput(s);  // the rest of A0 is dropped
  int bits[8];
  for (int& b : bits) b = vq::InputBit(s);
  const int b1[8] = {1, 0, 1, 1, 0, 0, 0, 1};
  for (int i = 0; i < 8; i++) EXPECT_EQ(bits[i], b1[i]) << i;
  EXPECT_EQ(vq::InputValue(s, 1), 1);
  EXPECT_EQ(s.BitCount, 7);

  // Seven zero bits remain; the value then meets the end and stops at once.
  testing::internal::CaptureStderr();
  // The message must appear once although five of the twelve bits are missing, so the read has to
  // give up at the first bit it cannot get. The bits already taken are lost.
  EXPECT_EQ(vq::InputValue(s, 12), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected EOF in input file.\n");
  EXPECT_EQ(s.BitCount, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vq::InputBit(s), -1);  // each call tries again
  EXPECT_EQ(vq::InputBit(s), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unexpected EOF in input file.\nUnexpected EOF in input file.\n");
}

TEST_F(FileDeathTest, OutputBitRejectsNonBits) {
  Stream out;
  vq::BitStream s{};
  vq::InitializeBitStream(s, out.f);
  // The pattern is the text of the failed condition itself, with its bars escaped for the regular
  // expression, so rewording the condition in OutputBit means changing it here too.
  EXPECT_DEATH(vq::OutputBit(s, 2), "bit == 0 \\|\\| bit == 1");
}

}  // namespace
