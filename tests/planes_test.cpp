// Bit planes written from per-pixel plane indices.
#include <vq/planes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <vq/output.h>

#include "fixtures.h"

namespace {

class PlanesTest : public fixtures::TempDirTest {};

constexpr uint16_t N = vq::NO_PLANE;

// 10 x 3 pixels over 3 planes: plane 2 has no pixel, line 1 none at all
// (transparent), and index 7 names no plane either.
const int kWidth = 10, kHeight = 3;
const std::vector<uint16_t> kIndex = {
    0, 0, 0, 1, 1, N, N, 0, 0, 1,  //
    N, N, N, N, N, N, N, N, N, N,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 7,  //
};

// Worked out bit by bit (first pixel in the high bit, 2 bytes a line, pad
// bits 0).
const std::string kHeader = "P4\n10 3\n";
const std::string kExpected[3] = {
    kHeader + std::string("\xE1\x80" "\x00\x00" "\x00\x00", 6),
    kHeader + std::string("\x18\x40" "\x00\x00" "\xFF\x80", 6),
    kHeader + std::string(6, '\0'),
};

// Writes the planes of kIndex in bands of bandlines lines, the last band
// first, and commits them as names.
void WritePlanes(const std::vector<std::string>& names, int bandlines) {
  vq::OutputSet set;
  vq::PrepareOutputs(set, names, 0, -1);
  vq::OpenOutputs(set);
  vq::PlaneFiles planes;
  vq::StartPlaneFiles(set, 0, names.size(), kWidth, kHeight, planes);
  vq::PlaneBand band;
  vq::InitPlaneBand(planes, bandlines, band);
  const int bands = (kHeight + bandlines - 1) / bandlines;
  for (int b = bands - 1; b >= 0; b--) {
    const int first = b * bandlines;
    const int lines = std::min(bandlines, kHeight - first);
    vq::MarkPlaneIndices(planes, band, kIndex.data() + static_cast<size_t>(first) * kWidth, first,
                         lines);
  }
  vq::CloseOutputs(set);
  vq::CommitOutputs(set);
}

TEST_F(PlanesTest, IndexImageGivesOnePbmPerPlane) {
  for (int bandlines : {1, 2, 3}) {
    SCOPED_TRACE(bandlines);
    std::vector<std::string> names;
    for (int i = 1; i <= 3; i++) {
      std::string name = "p";
      name += std::to_string(bandlines);
      name += '-';
      name += std::to_string(i);
      name += ".pbm";
      names.push_back(Path(name));
    }
    WritePlanes(names, bandlines);
    for (size_t i = 0; i < names.size(); i++)
      EXPECT_EQ(fixtures::ReadFile(names[i]), kExpected[i]) << "plane " << i + 1;
  }
}

// A run marked directly, and a band that writes only its inked span: the
// file still reads as the whole plane once the last band is written.
TEST_F(PlanesTest, RunsAndSparseBandsReadBackWhole) {
  const std::vector<std::string> names = {Path("r-1.pbm"), Path("r-2.pbm")};
  vq::OutputSet set;
  vq::PrepareOutputs(set, names, 0, -1);
  vq::OpenOutputs(set);
  vq::PlaneFiles planes;
  vq::StartPlaneFiles(set, 0, 2, 20, 4, planes);
  vq::PlaneBand band;
  vq::InitPlaneBand(planes, 2, band);
  vq::MarkPlaneRun(band, 1, 1, 3, 13);   // line 1, pixels 3 .. 12
  vq::WritePlaneBand(planes, band, 0, 2, false, 1);
  vq::MarkPlaneRun(band, 0, 0, 19, 20);  // line 2, the last pixel
  vq::WritePlaneBand(planes, band, 2, 2, true);
  vq::CloseOutputs(set);
  vq::CommitOutputs(set);
  const std::string header = "P4\n20 4\n";
  EXPECT_EQ(fixtures::ReadFile(names[0]),
            header + std::string(6, '\0') + std::string("\x00\x00\x10", 3) + std::string(3, '\0'));
  EXPECT_EQ(fixtures::ReadFile(names[1]),
            header + std::string(3, '\0') + std::string("\x1F\xF8\x00", 3) + std::string(6, '\0'));
}

// Runs kept per plane and drawn one plane at a time: a band written with
// fewer lines than its runs reach leaves the later lines' runs out, and
// nothing of it is left for the next band; the last band gives every file
// its full size, a plane without ink too.
TEST_F(PlanesTest, RunBandsWriteOnlyTheLinesAskedFor) {
  const std::vector<std::string> names = {Path("u-1.pbm"), Path("u-2.pbm"), Path("u-3.pbm")};
  vq::OutputSet set;
  vq::PrepareOutputs(set, names, 0, -1);
  vq::OpenOutputs(set);
  vq::PlaneFiles planes;
  vq::StartPlaneFiles(set, 0, 3, 20, 4, planes);
  vq::PlaneRunBand band;
  vq::InitPlaneRunBand(planes, 2, band);
  vq::AddPlaneRun(band, 0, 0, 0, 1);     // image line 0, pixel 0
  vq::AddPlaneRun(band, 0, 0, 9, 17);    // image line 0, pixels 9 .. 16
  vq::AddPlaneRun(band, 1, 1, 3, 13);    // line 1: left out below
  vq::AddPlaneRun(band, 2, 1, 19, 20);   // line 1: left out below
  vq::WritePlaneRunBand(planes, band, 0, 1, false, 2);
  vq::AddPlaneRun(band, 0, 1, 19, 20);   // image line 3, the last pixel
  vq::WritePlaneRunBand(planes, band, 2, 2, true, 1);
  vq::CloseOutputs(set);
  vq::CommitOutputs(set);
  // 3 bytes a line, the first pixel in the high bit.
  const std::string header = "P4\n20 4\n";
  EXPECT_EQ(fixtures::ReadFile(names[0]), header + std::string("\x80\x7F\x80", 3) + std::string(6, '\0') +
                                              std::string("\x00\x00\x10", 3));
  EXPECT_EQ(fixtures::ReadFile(names[1]), header + std::string(12, '\0'));
  EXPECT_EQ(fixtures::ReadFile(names[2]), header + std::string(12, '\0'));
}

}  // namespace
