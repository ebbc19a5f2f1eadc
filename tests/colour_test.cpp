// Colour tables and the run scan of image lines.
#include <vq/colour.h>
#include <vq/threads.h>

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

namespace {

// The census of interleaved pixels against a std::map of the same pixels,
// and the table made from it against one grown by AddColour: every colour
// at a slot FindColour finds, with its count, in as many slots as growing
// would give, the same for any thread count.
struct CensusCase {
  const char* name;
  int colours;     // distinct colours drawn from
  int longestRun;  // pixels of one colour in a row, 1 ..
  int pixels;
  int crowded;     // colours whose home slot is a region's last or the table's last
};

// Colours whose home slot in a table of mask + 1 slots is `slot`.
std::vector<uint32_t> ColoursAt(size_t slot, size_t mask, int count, uint32_t from) {
  std::vector<uint32_t> found;
  for (uint32_t c = from; c < (1u << 24) && static_cast<int>(found.size()) < count; c++)
    if (vq::ColourSlot(c, mask) == slot) found.push_back(c);
  return found;
}

TEST(ColourCensusTest, CountsLikeAMapAndFillsATableAsAddColourWould) {
  const CensusCase cases[] = {
      {"few colours in long runs", 40, 300, 200000, 0},
      {"many colours, single pixels", 1 << 24, 1, 300000, 0},
      {"a few hundred, crowded at region ends and the table's end", 300, 3, 20000, 60},
  };
  for (const CensusCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(5);
    std::vector<uint32_t> palette;
    for (int i = 0; i < c.colours && c.colours < (1 << 24); i++) palette.push_back(random() & 0xFFFFFFu);
    if (c.crowded > 0) {
      // 300 + 60 colours give a table of 1024 slots in 64 regions of 16.
      for (uint32_t colour : ColoursAt(1023, 1023, c.crowded / 2, 1)) palette.push_back(colour);
      for (uint32_t colour : ColoursAt(15, 1023, c.crowded / 2, 1)) palette.push_back(colour);
    }
    std::vector<unsigned char> rgb;
    std::map<uint32_t, uint64_t> expected;
    while (static_cast<int>(rgb.size()) < 3 * c.pixels) {
      const uint32_t colour = palette.empty() ? random() & 0xFFFFFFu : palette[random() % palette.size()];
      const int run = 1 + static_cast<int>(random() % static_cast<uint32_t>(c.longestRun));
      for (int k = 0; k < run && static_cast<int>(rgb.size()) < 3 * c.pixels; k++) {
        rgb.push_back(static_cast<unsigned char>(colour >> 16));
        rgb.push_back(static_cast<unsigned char>(colour >> 8));
        rgb.push_back(static_cast<unsigned char>(colour));
        expected[colour]++;
      }
    }
    if (c.crowded > 0) {
      // Every crowded colour occurs.
      for (size_t i = palette.size() - static_cast<size_t>(c.crowded); i < palette.size(); i++) {
        const uint32_t colour = palette[i];
        rgb.insert(rgb.end(), {static_cast<unsigned char>(colour >> 16),
                               static_cast<unsigned char>(colour >> 8), static_cast<unsigned char>(colour)});
        expected[colour]++;
      }
    }
    const size_t n = rgb.size() / 3;
    vq::ColourTable grown;
    vq::InitColourTable(grown);
    for (const auto& [colour, count] : expected) vq::AddColour(grown, colour, count);

    std::vector<std::vector<uint32_t>> keys;
    std::vector<std::vector<uint64_t>> counts;
    for (int threads : {1, 3, 7}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      vq::ColourCensus census;
      vq::OpenColourCensus(census);
      // Uneven shares, counted at once.
      const size_t shares = static_cast<size_t>(threads) * 5;
      vq::RunParallel(shares, threads, [&](int, size_t k) {
        const size_t first = n * k * k / (shares * shares), end = n * (k + 1) * (k + 1) / (shares * shares);
        vq::CountColourPixels(census, rgb.data() + 3 * first, end - first);
      });
      vq::ColourTable table;
      vq::CensusToTable(census, table, threads);
      EXPECT_EQ(census.counts, nullptr);
      EXPECT_EQ(table.used, expected.size());
      EXPECT_EQ(table.keys.size(), grown.keys.size());
      size_t held = 0;
      for (size_t s = 0; s < table.keys.size(); s++) {
        if (table.keys[s] == vq::NO_COLOUR) continue;
        held++;
        // Reachable from its home slot, as a probe goes.
        EXPECT_EQ(vq::FindColour(table, table.keys[s]), s);
      }
      EXPECT_EQ(held, expected.size());
      for (const auto& [colour, count] : expected) {
        const size_t slot = vq::FindColour(table, colour);
        ASSERT_NE(slot, SIZE_MAX) << colour;
        EXPECT_EQ(table.counts[slot], count) << colour;
      }
      keys.push_back(table.keys);
      counts.push_back(table.counts);
      vq::FreeColourTable(table);
    }
    for (size_t k = 1; k < keys.size(); k++) {
      EXPECT_EQ(keys[k], keys[0]);
      EXPECT_EQ(counts[k], counts[0]);
    }
    vq::FreeColourTable(grown);
  }
}

// The direct index holds 1 + the mapped entry of every colour of the table
// and 0 for every other colour.
TEST(ColourCensusTest, IndexHoldsTheEntryOfEveryColourAndNoOther) {
  std::mt19937 random(8);
  vq::ColourTable table;
  vq::InitColourTable(table);
  std::map<uint32_t, unsigned> entry;
  for (int i = 0; i < 100000; i++) vq::AddColour(table, random() & 0xFFFFFFu, 1);
  std::vector<uint8_t> map(table.keys.size());
  for (size_t s = 0; s < map.size(); s++) {
    map[s] = static_cast<uint8_t>(random());
    if (table.keys[s] != vq::NO_COLOUR) entry[table.keys[s]] = map[s];
  }
  vq::ColourIndex index;
  vq::FillColourIndex(table, map, index);
  size_t nonzero = 0;
  for (uint32_t c = 0; c < (1u << 24); c++) {
    const unsigned e = index.entry[c];
    if (e == 0) continue;
    nonzero++;
    const auto it = entry.find(c);
    ASSERT_NE(it, entry.end()) << c;
    EXPECT_EQ(e, it->second + 1u) << c;
  }
  EXPECT_EQ(nonzero, entry.size());
  vq::FreeColourIndex(index);
  EXPECT_EQ(index.entry, nullptr);
  vq::FreeColourTable(table);
}

}  // namespace
