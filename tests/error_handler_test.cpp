// Library failures caught through the throwing error handler: each bad file
// is refused with its message and status, and the process goes on to read a
// good file of the same kind correctly.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vq/cb.h>
#include <vq/file.h>
#include <vq/image.h>
#include <vq/interfc.h>
#include <vq/output.h>
#include <vq/pgm.h>

#include "cb_fixtures.h"
#include "fixtures.h"

namespace {

using namespace std::string_literals;

struct Caught {
  bool thrown = false;
  int status = 0;
  std::string what;
  std::string err;  // what went to standard error meanwhile
};

// Runs call with standard error captured; records a vq::Error it throws.
Caught Catch(const std::function<void()>& call) {
  Caught c;
  testing::internal::CaptureStderr();
  try {
    call();
  } catch (const vq::Error& e) {
    c.thrown = true;
    c.status = e.status();
    c.what = e.what();
  }
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

class ErrorHandlerTest : public fixtures::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    vq::SetErrorHandler(vq::ThrowError);
  }
  void TearDown() override {
    vq::SetErrorHandler(nullptr);
    TempDirTest::TearDown();
  }
};

TEST_F(ErrorHandlerTest, RefusedImageThenAGoodOne) {
  const std::string bad = Put("bad.ppm", "P3\n2 2\n255\n1 2 3 4 5 6 7 8 9 10 11 12\n");
  const std::string expected =
      "PPM-identification flag not supported. (P2, P4, P5 or P6 expected).\n"
      "Image file: " + bad + "\n";
  FILE* file = vq::OpenFile(bad, vq::FILE_READ, 0);
  {
    vq::Image image;
    Caught c = Catch([&] { vq::InitializeImage(file, bad, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1); });
    EXPECT_TRUE(c.thrown);
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.what, expected);
    // The message still goes to standard error.
    EXPECT_EQ(c.err, expected);
  }
  fclose(file);

  // Two pixels (1, 2, 3) and (40, 50, 60) on one line, then a second line.
  const std::string good = Put("good.ppm", "P6\n2 2\n255\n\x01\x02\x03\x28\x32\x3c"
                                           "\x07\x08\x09\x0a\x0b\x0c"s);
  file = vq::OpenFile(good, vq::FILE_READ, 0);
  vq::Image image;
  vq::InitializeImage(file, good, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
  ASSERT_EQ(image.width, 2);
  ASSERT_EQ(image.height, 2);
  vq::ScrollBuffer(image);
  vq::RGBPixel first = vq::GetBufferRGBPixel(image, 1, 0);
  vq::RGBPixel second = vq::GetBufferRGBPixel(image, 2, 0);
  EXPECT_EQ(first.red, 1);
  EXPECT_EQ(first.green, 2);
  EXPECT_EQ(first.blue, 3);
  EXPECT_EQ(second.red, 40);
  EXPECT_EQ(second.green, 50);
  EXPECT_EQ(second.blue, 60);
  vq::ScrollBuffer(image);
  EXPECT_EQ(vq::GetBufferRGBPixel(image, 2, 0).blue, 12);
  vq::FreeImage(image);
  fclose(file);
}

TEST_F(ErrorHandlerTest, SizeCheckRefusesAShortFileAndLeavesAGoodOneWhereItWas) {
  // 2 x 1 grey pixels need 2 raster bytes; the file has 1.
  const std::string cut = Put("cut.pgm", "P5\n2 1\n255\n\x07"s);
  FILE* file = vq::OpenFile(cut, vq::FILE_READ, 0);
  Caught c = Catch([&] { vq::CheckRasterSize(file, cut); });
  fclose(file);
  EXPECT_TRUE(c.thrown);
  EXPECT_EQ(c.what, "ERROR: Input file " + cut +
                        " is truncated: its raster needs 2 bytes, the file has 1.\n");

  const std::string good = Put("good.pgm", "P5\n2 1\n255\n\x07\x09"s);
  file = vq::OpenFile(good, vq::FILE_READ, 0);
  vq::CheckRasterSize(file, good);
  EXPECT_EQ(ftell(file), 0);  // back at the header for InitializeImage
  fclose(file);
}

// A codebook of two 1-element entries without names: element 7 with Freq 5,
// element 8 with Freq 7 (one byte per element, Freq in four bytes).
const std::string kCodebookHead = "VQ CODEBOOK 2.0\n1\n1\n2\n12\n1\n0\n255\n0\n----\n";
const std::string kEntry7 = "\0\x07\0\0\0\x05"s;
const std::string kEntry8 = "\0\x08\0\0\0\x07"s;

TEST_F(ErrorHandlerTest, TruncatedCodebookThenAGoodOne) {
  // The second entry is cut after two of its six bytes: 8 bytes are left
  // for two entries of at least 6 bytes each.
  const std::string cut = Put("cut.cb", kCodebookHead + kEntry7 + kEntry8.substr(0, 2));
  vq::Codebook cb;
  Caught c = Catch([&] { vq::ReadCodebook(cut, cb); });
  EXPECT_TRUE(c.thrown);
  EXPECT_EQ(c.status, -1);
  const std::string expected = "ERROR: " + cut + " holds 8 bytes of vectors, too few for 2 vectors.\n";
  EXPECT_EQ(c.what, expected);
  EXPECT_EQ(c.err, expected);

  const std::string whole = Put("whole.cb", kCodebookHead + kEntry7 + kEntry8);
  vq::ReadCodebook(whole, cb);
  ASSERT_EQ(cb.BookSize, 2);
  EXPECT_EQ(cb.Book[0].Vector, (vq::Vector{7}));
  EXPECT_EQ(cb.Book[0].Freq, 5);
  EXPECT_EQ(cb.Book[1].Vector, (vq::Vector{8}));
  EXPECT_EQ(cb.Book[1].Freq, 7);
  EXPECT_EQ(cb.TotalFreq, 12);
}

TEST_F(ErrorHandlerTest, BadPartitioningThenAGoodOne) {
  // Vectors 10, 20, 30 (Freq 1, 2, 3) in two partitions.
  vq::Codebook set = fixtures::TrainingSet({{10}, {20}, {30}}, {1, 2, 3});
  const std::string head = "VQ PARTITIONING 2.0\n2\n3\n" + std::string(37, '-') + "\n";
  const std::string bad = Put("bad.pa", head + "1\n0\n1\n");
  vq::Partitioning p;
  Caught c = Catch([&] { vq::ReadPartitioning(bad, p, set); });
  EXPECT_TRUE(c.thrown);
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.what, "ERROR: Invalid partition index (0) found.\n");

  const std::string good = Put("good.pa", head + "2\n1\n2\n");
  vq::ReadPartitioning(good, p, set);
  EXPECT_EQ(p.PartitionCount, 2);
  EXPECT_EQ(p.Map, (std::vector<int>{1, 0, 1}));
  ASSERT_EQ(p.PartitionSize.size(), 2u);
  EXPECT_EQ(p.PartitionSize[0], 1);
  EXPECT_EQ(p.PartitionSize[1], 2);
  // Partition 1 holds 10 x 1 + 30 x 3, partition 0 holds 20 x 2.
  EXPECT_EQ(p.CC[0].Sum, (std::vector<int64_t>{40}));
  EXPECT_EQ(p.CC[0].Freq, 2);
  EXPECT_EQ(p.CC[1].Sum, (std::vector<int64_t>{100}));
  EXPECT_EQ(p.CC[1].Freq, 4);
  EXPECT_TRUE(fixtures::Consistent(set, p));
}

// A PBM line left half-way when a failure is caught must not leak its bits
// into the next image's first line.
TEST_F(ErrorHandlerTest, PbmBitStateIsResetBeforeTheHandler) {
  fixtures::Stream half("");
  for (int i = 0; i < 3; i++) vq::WritePnmPixel(half.f, vq::TYPE_PBM, 1, 0, 0);
  Caught c = Catch([&] { vq::OpenFile(Path("missing.ppm"), vq::FILE_READ, 0); });
  EXPECT_TRUE(c.thrown);
  EXPECT_EQ(c.what, "ERROR: Cannot find the file: " + Path("missing.ppm") + "\n");

  fixtures::Stream out("");
  const unsigned char line[] = {1, 0, 1, 1, 0, 0, 0, 0, 1};
  vq::WritePbmLine(out.f, line, 9);
  // 1011 0000, then 1 and seven zero bits.
  EXPECT_EQ(fixtures::Contents(out.f), "\xb0\x80"s);
}

// A throw out of an open output set unwinds it: its temporaries and
// descriptors go with it, and nothing of it is left for the exit hook (a
// dangling set there reads freed memory, which AddressSanitizer reports).
// Each stage fails once, in a child that then writes a good set and exits
// through the normal exit, hooks and all.
TEST_F(ErrorHandlerTest, ThrowFromEachOutputStageLeavesNothingBehind) {
  namespace fs = std::filesystem;
  Put("old.pbm", "old");
  fs::create_directory(Path("sub"));
  auto listing = [this] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(Path("old.pbm")).parent_path()))
      names.push_back(e.path().filename().string() + (e.is_regular_file() ? ":" + fixtures::ReadFile(e.path()) : ""));
    std::sort(names.begin(), names.end());
    return names;
  };
  const struct {
    const char* stage;
    std::function<void(vq::OutputSet&)> run;
    const char* message;
  } stages[] = {
      {"prepare", [this](vq::OutputSet& set) { vq::PrepareOutputs(set, {Path("a.pbm"), Path("old.pbm")}, 0, -1); },
       "File already exists"},
      {"open",
       [this](vq::OutputSet& set) {
         vq::PrepareOutputs(set, {Path("a.pbm"), Path("sub/b.pbm")}, 1, -1);
         fs::remove(Path("sub"));  // the second temporary has no folder now
         vq::OpenOutputs(set);
       },
       "Couldn't open the file"},
      {"write",
       [this](vq::OutputSet& set) {
         vq::PrepareOutputs(set, {Path("a.pbm"), Path("old.pbm")}, 1, -1);
         vq::OpenOutputs(set);
         std::string big(10000, 'w');
         vq::WriteOutputAt(set, 0, "x", 1, 0);
         vq::WriteOutputAt(set, 1, big.data(), big.size(), 0);
       },
       "File too large"},
      {"close",
       [this](vq::OutputSet& set) {
         vq::PrepareOutputs(set, {Path("a.pbm"), Path("old.pbm")}, 1, -1);
         vq::OpenOutputs(set);
         std::string big(10000, 'c');
         // The stream's error is found when the set closes it.
         fwrite(big.data(), 1, big.size(), vq::OutputStream(set, 1));
         vq::CloseOutputs(set);
       },
       "Couldn't write the file"},
      {"commit",
       [this](vq::OutputSet& set) {
         vq::PrepareOutputs(set, {Path("a.pbm"), Path("c.pbm")}, 0, -1);
         vq::OpenOutputs(set);
         vq::WriteOutput(set, 0, "new", 3);
         Put("c.pbm", "theirs");  // appears before the move, which must not replace it
         vq::CommitOutputs(set);
       },
       "File already exists"},
  };
  const auto before = listing();
  for (const auto& s : stages) {
    SCOPED_TRACE(s.stage);
    EXPECT_EXIT(
        {
          rlimit limit;
          limit.rlim_cur = limit.rlim_max = 4096;  // above every message, below the big writes
          setrlimit(RLIMIT_FSIZE, &limit);
          bool thrown = false;
          try {
            vq::OutputSet set;
            s.run(set);
          } catch (const vq::Error& e) {
            thrown = e.status() == -1 && std::string(e.what()).find(s.message) != std::string::npos;
          }
          if (!thrown) _exit(3);
          fs::remove(Path("c.pbm"));
          fs::create_directories(Path("sub"));
          if (listing() != before) _exit(4);
          // The library goes on: a good set after the failed one.
          vq::OutputSet good;
          vq::PrepareOutputs(good, {Path("good.pbm")}, 1, -1);
          vq::OpenOutputs(good);
          vq::WriteOutput(good, 0, "good", 4);
          vq::CommitOutputs(good);
          std::exit(fixtures::ReadFile(Path("good.pbm")) == "good" ? 0 : 5);
        },
        testing::ExitedWithCode(0), s.message);
    fs::remove(Path("good.pbm"));
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
