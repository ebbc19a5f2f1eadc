// Colour tables and the run scan of image lines.
#include <vq/colour.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <random>
#include <vector>

namespace {

int NaiveRunEnd(const std::vector<unsigned char>& r, const std::vector<unsigned char>& g,
                const std::vector<unsigned char>& b, int start, int width) {
  int x = start + 1;
  while (x < width && r[x] == r[start] && g[x] == g[start] && b[x] == b[start]) x++;
  return x;
}

// Lines of short and long runs where a run may end by a change in only one
// plane, at any place within an eight-pixel word and at the line's end.
TEST(ColourTest, RunEndsMatchAPixelByPixelScan) {
  std::mt19937 random(7);
  for (int width = 1; width <= 70; width++) {
    for (int trial = 0; trial < 20; trial++) {
      std::vector<unsigned char> r(width), g(width), b(width);
      unsigned char cr = 0, cg = 0, cb = 0;
      for (int x = 0; x < width; x++) {
        if (random() % 6 == 0) {
          switch (random() % 3) {
            case 0: cr = static_cast<unsigned char>(cr + 1 + random() % 255); break;
            case 1: cg = static_cast<unsigned char>(cg + 1 + random() % 255); break;
            default: cb = static_cast<unsigned char>(cb + 1 + random() % 255); break;
          }
        }
        r[x] = cr;
        g[x] = cg;
        b[x] = cb;
      }
      for (int start = 0; start < width; start++) {
        ASSERT_EQ(vq::ColourRunEnd(r.data(), g.data(), b.data(), start, width),
                  NaiveRunEnd(r, g, b, start, width))
            << "width " << width << " start " << start;
      }
    }
  }
}

}  // namespace

namespace {

// Growth from the initial slots to many thousand colours, merging and the
// sorted listing, against std::map as the reference count.
TEST(ColourTest, TableCountsLikeAMap) {
  std::mt19937 random(11);
  vq::ColourTable a, b;
  vq::InitColourTable(a);
  vq::InitColourTable(b);
  std::map<uint32_t, uint64_t> expected;
  for (int i = 0; i < 60000; i++) {
    uint32_t colour = random() % 9000 * 1861u & 0xFFFFFFu;
    uint64_t count = 1 + random() % 5;
    vq::AddColour(i % 2 ? a : b, colour, count);
    expected[colour] += count;
  }
  vq::MergeColourTable(b, a);
  for (auto [colour, count] : expected) {
    size_t slot = vq::FindColour(a, colour);
    ASSERT_NE(slot, SIZE_MAX) << colour;
    EXPECT_EQ(a.keys[slot], colour);
    EXPECT_EQ(a.counts[slot], count);
  }
  // 9000 * 1861 stays below 2^24, so no multiple of 1861 past it was added.
  EXPECT_EQ(vq::FindColour(a, 9001u * 1861u), SIZE_MAX);
  EXPECT_EQ(vq::FindColour(a, 1u), SIZE_MAX);
  auto sorted = vq::SortedColours(a);
  ASSERT_EQ(sorted.size(), expected.size());
  size_t k = 0;
  for (auto [colour, count] : expected) {
    EXPECT_EQ(sorted[k].colour, colour);
    EXPECT_EQ(sorted[k].count, count);
    k++;
  }
  // The keys alone, in the same order.
  const std::vector<uint32_t> keys = vq::SortedColourKeys(a);
  ASSERT_EQ(keys.size(), expected.size());
  k = 0;
  for (auto [colour, count] : expected) EXPECT_EQ(keys[k++], colour);
  vq::FreeColourTable(a);
  EXPECT_EQ(a.used, 0u);
}

}  // namespace

namespace {

// The interleaved scan ends every run where a pixel-by-pixel scan of the
// same line does, at any byte of a 24-byte block and at the line's end.
TEST(ColourTest, InterleavedRunEndsMatchAPixelByPixelScan) {
  std::mt19937 random(9);
  for (int width = 1; width <= 70; width++) {
    for (int trial = 0; trial < 20; trial++) {
      std::vector<unsigned char> rgb(3 * static_cast<size_t>(width));
      unsigned char c[3] = {0, 0, 0};
      for (int x = 0; x < width; x++) {
        if (random() % 6 == 0) {
          int k = static_cast<int>(random() % 3);
          c[k] = static_cast<unsigned char>(c[k] + 1 + random() % 255);
        }
        for (int k = 0; k < 3; k++) rgb[3 * static_cast<size_t>(x) + static_cast<size_t>(k)] = c[k];
      }
      for (int start = 0; start < width; start++) {
        int end = start + 1;
        while (end < width && std::equal(&rgb[3 * static_cast<size_t>(end)], &rgb[3 * static_cast<size_t>(end) + 3],
                                         &rgb[3 * static_cast<size_t>(start)]))
          end++;
        ASSERT_EQ(vq::PixelRunEnd(rgb.data(), start, width), end) << "width " << width << " start " << start;
      }
    }
  }
}

// Long runs: one pixel of a line of one colour differs in one channel, at
// every column and every channel, so that the run ends at each byte of the
// wide blocks the scan compares at once; the end is where a pixel-by-pixel
// look finds the first other pixel.
TEST(ColourTest, InterleavedRunEndsAtEveryByteOfALongRun) {
  for (int width : {15, 16, 17, 31, 32, 33, 47, 48, 49, 64, 97, 130}) {
    for (int at = 0; at < width; at++) {
      for (int channel = 0; channel < 3; channel++) {
        std::vector<unsigned char> rgb(3 * static_cast<size_t>(width));
        for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<unsigned char>(0x40 + i % 3);
        rgb[3 * static_cast<size_t>(at) + static_cast<size_t>(channel)] ^= 0x80;
        for (int start : {0, 1, 2, 5, 16, 17, at - 1, at, at + 1}) {
          if (start < 0 || start >= width) continue;
          int end = start + 1;
          while (end < width && std::equal(&rgb[3 * static_cast<size_t>(end)], &rgb[3 * static_cast<size_t>(end) + 3],
                                           &rgb[3 * static_cast<size_t>(start)]))
            end++;
          ASSERT_EQ(vq::PixelRunEnd(rgb.data(), start, width), end)
              << "width " << width << " odd pixel " << at << " channel " << channel << " start " << start;
        }
      }
    }
    // No pixel differs: the run reaches the line's end.
    std::vector<unsigned char> same(3 * static_cast<size_t>(width), 0xA5);
    EXPECT_EQ(vq::PixelRunEnd(same.data(), 0, width), width);
  }
}

// The bitmap holds and lists exactly the colours marked, in ascending order.
TEST(ColourTest, BitmapListsItsColoursInOrder) {
  std::mt19937 random(13);
  vq::ColourBitmap bitmap;
  vq::InitColourBitmap(bitmap);
  std::set<uint32_t> expected = {0u, 63u, 64u, 0xFFFFFFu};
  for (int i = 0; i < 5000; i++) expected.insert(random() & 0xFFFFFFu);
  for (uint32_t c : expected) {
    vq::MarkColour(bitmap, c);
    vq::MarkColour(bitmap, c);  // twice: still one colour
  }
  vq::ColourTable table;
  vq::InitColourTable(table);
  vq::AddColour(table, 0x123456u, 2);
  vq::MarkColourTable(table, bitmap);
  expected.insert(0x123456u);
  EXPECT_EQ(vq::CountColours(bitmap), expected.size());
  std::vector<uint32_t> listed;
  vq::ForEachColour(bitmap, [&](uint32_t c) { listed.push_back(c); });
  EXPECT_EQ(listed, std::vector<uint32_t>(expected.begin(), expected.end()));
}

}  // namespace
