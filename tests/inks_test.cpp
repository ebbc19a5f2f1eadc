// Ink maps: their set-up, the count of each ink and the list of planes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vq/inks.h>

#include "fixtures.h"

namespace {

TEST(InksTest, NewMapIsAllTransparent) {
  vq::InkMap map;
  vq::InitInkMap(map, 7, 3, {0x112233, 0x445566});
  EXPECT_EQ(map.width, 7);
  EXPECT_EQ(map.height, 3);
  // 7 x 3 pixels give 21 entries; a wrong size ends the test here, before the entries are looked
  // at.
  ASSERT_EQ(map.ink.size(), 21u);
  for (uint16_t v : map.ink) EXPECT_EQ(v, vq::NO_PLANE);
  // The counts have one entry per palette colour, even when no pixel uses it.
  EXPECT_EQ(vq::CountInks(map), (std::vector<uint64_t>{0, 0}));
}

TEST(InksTest, CountsEachInkAndSkipsTransparency) {
  vq::InkMap map;
  vq::InitInkMap(map, 4, 2, {1, 2, 3});
  // Ink 0 occurs twice, ink 1 never and ink 2 four times; the two transparent pixels enter no
  // count, so the sum is 6 of 8.
  map.ink = {0, 2, 2, vq::NO_PLANE, 2, vq::NO_PLANE, 0, 2};
  EXPECT_EQ(vq::CountInks(map), (std::vector<uint64_t>{2, 0, 4}));
}

// Counts and shares worked out by hand: of 3000 pixels 1500 are 50.00 %,
// 1499 are 49.967 % and 1 is 0.033 %.
TEST(InksTest, ListsEveryPlaneWithCountAndShare) {
  fixtures::Stream out;
  // No map is passed, so shares are of the counts' sum and leave transparent pixels out.
  vq::WriteInkList({0xff8000, 0x000000, 0x0a0b0c, 0xffffff}, {1500, 1499, 0, 1}, out.f);
  EXPECT_EQ(out.Contents(),
            "1 #ff8000 255 128 0 1500 50.00%\n"
            "2 #000000 0 0 0 1499 49.97%\n"
            "3 #0a0b0c 10 11 12 0 0.00%\n"
            "4 #ffffff 255 255 255 1 0.03%\n");
}

TEST(InksTest, NoOpaquePixelsGiveZeroShares) {
  fixtures::Stream out;
  // The counts sum to 0, so a plain division would be 0/0.
  vq::WriteInkList({0x010203, 0x040506}, {0, 0}, out.f);
  EXPECT_EQ(out.Contents(), "1 #010203 1 2 3 0 0.00%\n2 #040506 4 5 6 0 0.00%\n");
}

TEST(InksDeathTest, RefusesMoreThan256Inks) {
  // One entry past the limit; all are the same colour, so entries count, not distinct colours.
  std::vector<uint32_t> palette(257, 0);
  vq::InkMap map;
  EXPECT_EXIT(vq::InitInkMap(map, 2, 2, palette), testing::ExitedWithCode(255), "257 inks");
}

}  // namespace
