// The nearest-colour search the separation's exact lookup stands in for.
#include "separation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

vq::Codebook Colours(const std::vector<std::vector<int>>& colours) {
  vq::Codebook book;
  for (const auto& c : colours) {
    vq::BookNode node;
    node.Vector = c;
    book.Book.push_back(node);
  }
  book.BookSize = static_cast<int>(colours.size());
  return book;
}

TEST(SeparationTest, NearestColourIsFirstOfTheClosest) {
  const vq::Codebook book =
      Colours({{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 0, 0}, {255, 255, 255}});
  const struct {
    vq::RGBPixel pixel;
    int index;
  } cases[] = {
      {{0, 0, 0}, 0},        // exact, first entry
      {{10, 0, 0}, 1},       // exact, equal to a later entry too: first wins
      {{5, 5, 0}, 0},        // 50 from each of entries 0 to 3: the lowest index
      {{4, 0, 0}, 0},        // nearer the black than the red
      {{9, 9, 1}, 1},        // 83 from red and from green: the earlier
      {{200, 200, 250}, 4},  // far from all but white
      {{0, 12, 1}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindNearestColor(book, c.pixel), c.index)
        << int{c.pixel.red} << " " << int{c.pixel.green} << " " << int{c.pixel.blue};
  }
  EXPECT_EQ(FindNearestColor(Colours({}), {1, 2, 3}), 0);
}

}  // namespace
