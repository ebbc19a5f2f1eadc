// The raster read in bands: a mapped raster gives the bytes a read gives, a
// file that shrinks under its mapping ends a scan early instead of ending
// the process, and each pass sees the file as it is then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vq/image.h>
#include <vq/raster.h>

#include "fixtures.h"

namespace {

constexpr int kWidth = 1531;  // 4593 bytes a line: no page size divides it
constexpr int kHeight = 1009;  // a raster of 4.6 MB, large enough to be mapped

// Byte i of the raster, a pattern no shift of a line repeats.
unsigned char RasterByte(size_t i) { return static_cast<unsigned char>((i * 2654435761u) >> 13); }

class RasterTest : public fixtures::TempDirTest {
 protected:
  void SetUp() override {
    fixtures::TempDirTest::SetUp();
    path_ = Path("in.ppm");
    std::string ppm = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    header_ = ppm.size();
    for (size_t i = 0; i < vq::RasterLineBytes(kWidth) * kHeight; i++) ppm += static_cast<char>(RasterByte(i));
    fixtures::WriteFile(path_, ppm);
    file_ = fopen(path_.c_str(), "rb");
    ASSERT_NE(file_, nullptr);
    vq::InitializeImage(file_, image_, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
    ASSERT_TRUE(vq::DirectRaster(image_));
  }
  void TearDown() override {
    vq::FreeImage(image_);
    if (file_ != nullptr) fclose(file_);
    fixtures::TempDirTest::TearDown();
  }

  // The lines first .. first + count - 1 as ScanRasterLines gives them
  // (copied out while the scan runs), with its counts.
  vq::BandScan Scan(const vq::RasterMap& map, int first, int count, std::string& bytes) {
    const size_t line = vq::RasterLineBytes(kWidth);
    std::vector<unsigned char> space(line * static_cast<size_t>(count));
    // The scan only copies into room made before it: a fault leaves it
    // where it stood, and nothing may be allocated there.
    bytes.assign(line * static_cast<size_t>(count), '\0');
    const vq::BandScan scan =
        vq::ScanRasterLines(image_, map, first, count, space.data(), [&](const unsigned char* lines, int n) {
          std::memcpy(bytes.data(), lines, line * static_cast<size_t>(n));
          return n;
        });
    bytes.resize(line * static_cast<size_t>(scan.lines));
    return scan;
  }

  // The bytes of lines first .. first + count - 1 as the file was written.
  static std::string Expected(int first, int count) {
    std::string s;
    const size_t line = vq::RasterLineBytes(kWidth);
    for (size_t i = line * first; i < line * (first + count); i++) s += static_cast<char>(RasterByte(i));
    return s;
  }

  std::filesystem::path path_;
  size_t header_ = 0;
  FILE* file_ = nullptr;
  vq::Image image_;
};

TEST_F(RasterTest, MappedAndReadBandsHoldTheFilesBytes) {
  vq::RasterMap map;
  ASSERT_TRUE(vq::MapRaster(image_, map));
  EXPECT_EQ(map.count, kHeight);
  const vq::RasterMap none;  // no mapping: the lines are read
  struct Band {
    int first, count, present;
  };
  // The first band, one across page boundaries, the last (short) band and one past the end.
  for (const Band b : {Band{0, 7, 7}, Band{311, 100, 100}, Band{kHeight - 5, 9, 5}, Band{kHeight, 3, 0}}) {
    SCOPED_TRACE(b.first);
    for (const vq::RasterMap* m : std::vector<const vq::RasterMap*>{&map, &none}) {
      std::string bytes;
      const vq::BandScan scan = Scan(*m, b.first, b.count, bytes);
      EXPECT_EQ(scan.lines, b.present);
      EXPECT_EQ(scan.good, b.present);
      EXPECT_EQ(bytes, Expected(b.first, b.present));
    }
  }
}

TEST_F(RasterTest, AFileShrunkUnderItsMappingEndsTheScanNotTheProcess) {
  vq::RasterMap map;
  ASSERT_TRUE(vq::MapRaster(image_, map));
  // Cut in the middle of line 500, then scan as a pass that mapped the
  // whole file would: the pages past the end fault.
  const size_t line = vq::RasterLineBytes(kWidth);
  ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(header_ + line * 500 + line / 2)), 0);
  std::string bytes;
  EXPECT_EQ(Scan(map, 0, 100, bytes).lines, 100);  // before the cut, all there
  EXPECT_EQ(bytes, Expected(0, 100));
  const vq::BandScan cut = Scan(map, 400, 200, bytes);
  EXPECT_EQ(cut.lines, 0);
  EXPECT_EQ(cut.good, 0);
  EXPECT_EQ(Scan(map, 900, 50, bytes).lines, 0);
  // Scanning goes on working after a fault.
  EXPECT_EQ(Scan(map, 100, 10, bytes).lines, 10);
  EXPECT_EQ(bytes, Expected(100, 10));
  // The next pass sees the file as it is now: its whole lines only.
  vq::RasterMap again;
  ASSERT_TRUE(vq::MapRaster(image_, again));
  EXPECT_EQ(again.count, 500);
  const vq::BandScan last = Scan(again, 450, 100, bytes);
  EXPECT_EQ(last.lines, 50);
  EXPECT_EQ(bytes, Expected(450, 50));
}

TEST_F(RasterTest, ARewriteInPlaceIsSeenByTheNextPass) {
  vq::RasterMap map;
  ASSERT_TRUE(vq::MapRaster(image_, map));
  std::string before;
  Scan(map, 20, 1, before);
  // Same size, other bytes: the mapping is kept and shows them.
  FILE* w = fopen(path_.c_str(), "r+b");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(fseek(w, static_cast<long>(header_ + vq::RasterLineBytes(kWidth) * 20), SEEK_SET), 0);
  const std::string other(vq::RasterLineBytes(kWidth), 'x');
  ASSERT_EQ(fwrite(other.data(), 1, other.size(), w), other.size());
  ASSERT_EQ(fclose(w), 0);
  vq::RasterMap again;
  ASSERT_TRUE(vq::MapRaster(image_, again));
  std::string after;
  EXPECT_EQ(Scan(again, 20, 1, after).lines, 1);
  EXPECT_EQ(after, other);
  EXPECT_NE(before, after);
}

TEST_F(RasterTest, ABusErrorOutsideAGuardedReadStillEndsTheProcess) {
  vq::RasterMap map;
  ASSERT_TRUE(vq::MapRaster(image_, map));
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  // The handler catches faults inside a guard only.
  EXPECT_EXIT(
      {
        volatile unsigned char sink = map.lines[vq::RasterLineBytes(kWidth) * 800];
        (void)sink;
        _exit(0);
      },
      testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
