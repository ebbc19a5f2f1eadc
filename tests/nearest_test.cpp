// The library's nearest-colour search against a brute-force search.
#include <vq/nearest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include <vq/cb.h>

namespace {

using vq::ColourVector;

// The rule written out: start (or entry 0) first, then every entry in index
// order replacing the best only when strictly nearer.
int BruteForce(const std::vector<ColourVector>& palette, const ColourVector& x, int start,
               int& distance) {
  auto dist = [&](const ColourVector& c) {
    const int dr = c.r - x.r, dg = c.g - x.g, db = c.b - x.b;
    return dr * dr + dg * dg + db * db;
  };
  int best = start >= 0 ? start : 0;
  int d = dist(palette[static_cast<size_t>(best)]);
  for (size_t i = 0; i < palette.size(); i++) {
    const int e = dist(palette[i]);
    if (e < d) {
      d = e;
      best = static_cast<int>(i);
    }
  }
  distance = d;
  return best;
}

// A palette full of ties: entries on a coarse grid, several of them twice,
// so that grid midpoints are equally near to two, four or eight entries.
std::vector<ColourVector> TiedPalette() {
  std::vector<ColourVector> p;
  for (int r : {0, 20, 40})
    for (int g : {0, 20, 40})
      for (int b : {0, 20, 40}) p.push_back({r, g, b});
  // Duplicates, out of order, and a far corner.
  p.push_back({20, 20, 20});
  p.push_back({0, 0, 0});
  p.push_back({40, 40, 0});
  p.push_back({255, 255, 255});
  p.push_back({20, 20, 20});
  p.push_back({255, 255, 255});
  return p;
}

// Inputs on a grid of half the palette's step (every midpoint a tie) and
// random colours, with random start entries.
void TiedInputs(size_t palette, std::vector<ColourVector>& x, std::vector<int>& start) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(0, 255), entry(0, static_cast<int>(palette) - 1);
  while (x.size() < 30000) {
    for (int r = 0; r <= 50; r += 10)
      for (int g = 0; g <= 50; g += 10)
        for (int b = 0; b <= 30; b += 10) x.push_back({r, g, b});
    for (int i = 0; i < 200; i++) x.push_back({sample(random), sample(random), sample(random)});
  }
  for (size_t v = 0; v < x.size(); v++) start.push_back(entry(random));
}

TEST(NearestTest, ManySearchesAgreeWithBruteForceAtEveryThreadCount) {
  const std::vector<ColourVector> palette = TiedPalette();
  ASSERT_GE(palette.size(), 32u);
  std::vector<ColourVector> x;
  std::vector<int> start;
  TiedInputs(palette.size(), x, start);
  vq::NearestColours nearest;
  vq::PrepareNearestColours(palette.data(), palette.size(), nearest);

  std::vector<int> withStart(x.size()), withStartDistance(x.size()), free(x.size()),
      freeDistance(x.size());
  for (size_t v = 0; v < x.size(); v++) {
    withStart[v] = BruteForce(palette, x[v], start[v], withStartDistance[v]);
    free[v] = BruteForce(palette, x[v], -1, freeDistance[v]);
  }
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    // Enough searches that the threads asked for are all used.
    EXPECT_EQ(vq::NearestSearchThreads(threads, x.size(), palette.size()), threads);
    std::vector<int> index(x.size(), -1), distance(x.size(), -1);
    vq::FindNearestColours(nearest, x.data(), x.size(), start.data(), index.data(),
                           distance.data(), threads);
    size_t wrong = 0;
    for (size_t v = 0; v < x.size(); v++)
      if (index[v] != withStart[v] || distance[v] != withStartDistance[v]) wrong++;
    EXPECT_EQ(wrong, 0u) << "with a start";
    // In place: the results overwrite the starts.
    std::vector<int> inPlace = start;
    vq::FindNearestColours(nearest, x.data(), x.size(), inPlace.data(), inPlace.data(), nullptr,
                           threads);
    EXPECT_EQ(inPlace, withStart);
    vq::FindNearestColours(nearest, x.data(), x.size(), nullptr, index.data(), distance.data(),
                           threads);
    wrong = 0;
    for (size_t v = 0; v < x.size(); v++)
      if (index[v] != free[v] || distance[v] != freeDistance[v]) wrong++;
    EXPECT_EQ(wrong, 0u) << "without a start";
  }
}

// Hand-picked cases on a small palette with a repeated entry.
TEST(NearestTest, FirstOfTheClosestWins) {
  const std::vector<ColourVector> palette = {
      {0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 0, 0}, {255, 255, 255}};
  vq::NearestColours nearest;
  vq::PrepareNearestColours(palette.data(), palette.size(), nearest);
  const struct {
    ColourVector x;
    int start, index, distance;
  } cases[] = {
      {{0, 0, 0}, -1, 0, 0},        // exact, first entry
      {{10, 0, 0}, -1, 1, 0},       // exact, equal to a later entry too: first wins
      {{10, 0, 0}, 3, 3, 0},        // ... unless the later one is the start
      {{5, 5, 0}, -1, 0, 50},       // 50 from each of entries 0 to 3: the lowest index
      {{5, 5, 0}, 2, 2, 50},        // the start among them is kept
      {{4, 0, 0}, -1, 0, 16},       // nearer the black than the red
      {{9, 9, 1}, -1, 1, 83},       // 83 from red and from green: the earlier
      {{9, 9, 1}, 4, 1, 83},        // a far start does not hold
      {{200, 200, 250}, -1, 4, 6075},
      {{0, 12, 1}, -1, 2, 5},
  };
  for (const auto& c : cases) {
    int distance = -1;
    EXPECT_EQ(vq::FindNearestColour(nearest, c.x, c.start, distance), c.index)
        << c.x.r << " " << c.x.g << " " << c.x.b << " from " << c.start;
    EXPECT_EQ(distance, c.distance) << c.x.r << " " << c.x.g << " " << c.x.b;
  }
}

// One record prepared again and again, for palettes whose entries move a
// little (the last order nearly holds), are reversed (it does not), gain
// duplicates, and change size: each time the order, ranks and nearest
// others are those of the palette (written out here), and the searches for
// the nearest two agree with a brute-force search.
TEST(NearestTest, PreparingAgainGivesWhatAFreshRecordGives) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> sample(0, 255), nudge(-3, 3);
  std::vector<ColourVector> palette(64);
  for (ColourVector& c : palette) c = {sample(random), sample(random), sample(random)};
  std::vector<std::vector<ColourVector>> palettes = {palette};
  for (int step = 0; step < 3; step++) {
    for (ColourVector& c : palette) {
      c.r = std::clamp(c.r + nudge(random), 0, 255);
      c.g = std::clamp(c.g + nudge(random), 0, 255);
      c.b = std::clamp(c.b + nudge(random), 0, 255);
    }
    palettes.push_back(palette);
  }
  palettes.push_back({palette.rbegin(), palette.rend()});
  palette[10] = palette[3];
  palette[40] = palette[3];
  palettes.push_back(palette);
  palettes.push_back(TiedPalette());
  palettes.push_back({{9, 9, 9}});

  auto dist = [](const ColourVector& a, const ColourVector& b) {
    const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
  };
  vq::NearestColours nearest;
  for (size_t at = 0; at < palettes.size(); at++) {
    SCOPED_TRACE(testing::Message() << "palette " << at);
    const std::vector<ColourVector>& p = palettes[at];
    vq::PrepareNearestColours(p.data(), p.size(), nearest);
    // Ascending r + g + b, then index; rank the inverse; apart by brute force.
    std::vector<int> order(p.size());
    for (size_t i = 0; i < p.size(); i++) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      const ColourVector &x = p[static_cast<size_t>(a)], &y = p[static_cast<size_t>(b)];
      const int ka = x.r + x.g + x.b, kb = y.r + y.g + y.b;
      return ka != kb ? ka < kb : a < b;
    });
    ASSERT_EQ(nearest.codes.size(), p.size());
    for (size_t q = 0; q < p.size(); q++) {
      const auto& c = nearest.codes[q];
      const ColourVector& want = p[static_cast<size_t>(order[q])];
      EXPECT_EQ(c.index, order[q]);
      EXPECT_EQ(c.r, want.r);
      EXPECT_EQ(c.g, want.g);
      EXPECT_EQ(c.b, want.b);
      EXPECT_EQ(c.key, want.r + want.g + want.b);
      EXPECT_EQ(nearest.rank[static_cast<size_t>(order[q])], static_cast<int>(q));
    }
    for (size_t i = 0; i < p.size(); i++) {
      int least = INT_MAX;
      for (size_t j = 0; j < p.size(); j++)
        if (j != i) least = std::min(least, dist(p[i], p[j]));
      EXPECT_EQ(nearest.apart[i], least) << "entry " << i;
    }
    size_t wrong = 0;
    for (int v = 0; v < 3000; v++) {
      const ColourVector x = {sample(random), sample(random), sample(random)};
      const int start = v % 2 ? static_cast<int>(static_cast<size_t>(v) % p.size()) : -1;
      int d = -1;
      const int want = BruteForce(p, x, start, d);
      int second = INT_MAX;
      for (size_t j = 0; j < p.size(); j++)
        if (static_cast<int>(j) != want) second = std::min(second, dist(p[j], x));
      int gotD = -1, gotSecond = -1;
      const int got = vq::FindNearestTwoColours(nearest, x, start, gotD, gotSecond);
      if (got != want || gotD != d || gotSecond != second) wrong++;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// The test for vectors the search serves.
TEST(NearestTest, ColourVectorsAreThreeBytes) {
  const std::vector<ColourVector> good = {{0, 0, 0}, {255, 255, 255}, {1, 2, 3}};
  EXPECT_TRUE(vq::AreColourVectors(good.data(), good.size()));
  for (ColourVector bad : {ColourVector{-1, 0, 0}, ColourVector{0, 256, 0}, ColourVector{0, 0, -7}}) {
    std::vector<ColourVector> v = good;
    v.push_back(bad);
    EXPECT_FALSE(vq::AreColourVectors(v.data(), v.size()));
  }
}

}  // namespace
