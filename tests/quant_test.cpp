// Colour quantization: palette training, mapping, error, palette codebooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <vq/cb.h>
#include <vq/colour.h>
#include <vq/quant.h>
#include <vq/random.h>
#include "cb_fixtures.h"

namespace {

using vq::Codebook;
using vq::ColourTable;
using vq::PackColour;
using vq::Partitioning;

struct Pixels {
  uint32_t colour;
  uint64_t count;
};

ColourTable Table(const std::vector<Pixels>& colours) {
  ColourTable table;
  vq::InitColourTable(table);
  for (const Pixels& p : colours) vq::AddColour(table, p.colour, p.count);
  return table;
}

int Squared(uint32_t a, uint32_t b) {
  int s = 0;
  for (int shift : {16, 8, 0}) {
    const int d = static_cast<int>(a >> shift & 0xFF) - static_cast<int>(b >> shift & 0xFF);
    s += d * d;
  }
  return s;
}

// Colours scattered around a few centres, as a photo's are, with counts.
std::vector<Pixels> Photo(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> spread(0.0, 18.0);
  std::uniform_int_distribution<int> centre(0, 5), count(1, 40);
  const int centres[6][3] = {{30, 40, 50},  {200, 180, 150}, {90, 160, 60},
                             {230, 60, 40}, {120, 120, 230}, {250, 250, 240}};
  auto clamp = [](double v) { return static_cast<unsigned>(std::clamp(v, 0.0, 255.0)); };
  std::vector<Pixels> out;
  for (size_t i = 0; i < n; i++) {
    const int* c = centres[centre(gen)];
    out.push_back({PackColour(clamp(c[0] + spread(gen)), clamp(c[1] + spread(gen)),
                              clamp(c[2] + spread(gen))),
                   static_cast<uint64_t>(count(gen))});
  }
  return out;
}

TEST(QuantTest, TableWithFewColoursGivesExactlyItsColours) {
  const std::vector<Pixels> colours = {{PackColour(255, 0, 0), 7},   {PackColour(0, 0, 255), 1},
                                       {PackColour(0, 255, 0), 300}, {PackColour(1, 1, 1), 2},
                                       {PackColour(0, 0, 0), 9}};
  const ColourTable table = Table(colours);
  const std::vector<uint32_t> expected = {PackColour(0, 0, 0), PackColour(0, 0, 255),
                                          PackColour(0, 255, 0), PackColour(1, 1, 1),
                                          PackColour(255, 0, 0)};
  for (int n : {5, 6, 256}) {
    vq::QuantSettings settings;
    settings.colours = n;
    int calls = 0;
    settings.onIteration = [&](int, double) { calls++; };
    vq::QuantReport report{};
    EXPECT_EQ(vq::TrainPalette(table, settings, &report), expected) << n;
    EXPECT_EQ(calls, 0) << "no training for " << n;
    EXPECT_EQ(report.iterations, 0);
    EXPECT_EQ(report.distinctColours, 5u);
    EXPECT_EQ(report.mse, 0.0);
  }
}

TEST(QuantTest, SeparatedClustersGiveTheirCentroids) {
  // Three clusters far apart; the centroids by hand:
  // (10*1 + 14*3) / 4 = 13; (200*2 + 202*2) / 4 = 201, (100*2 + 104*2) / 4 = 102;
  // (50*1 + 53*2) / 3 = 52.
  const ColourTable table = Table({{PackColour(10, 20, 30), 1},
                                   {PackColour(14, 20, 30), 3},
                                   {PackColour(200, 100, 50), 2},
                                   {PackColour(202, 104, 50), 2},
                                   {PackColour(50, 220, 240), 1},
                                   {PackColour(53, 220, 240), 2}});
  // However few the iterations allowed (0 still runs one).
  for (int iterations : {0, 1, 100}) {
    vq::QuantSettings settings;
    settings.colours = 3;
    settings.iterations = iterations;
    std::vector<double> mses;
    settings.onIteration = [&](int it, double mse) {
      EXPECT_EQ(it, static_cast<int>(mses.size()) + 1);
      mses.push_back(mse);
    };
    vq::QuantReport report{};
    const std::vector<uint32_t> palette = vq::TrainPalette(table, settings, &report);
    EXPECT_EQ(palette, (std::vector<uint32_t>{PackColour(13, 20, 30), PackColour(52, 220, 240),
                                              PackColour(201, 102, 50)}))
        << iterations;
    // Errors 1*9 + 3*1, 2*(1+4) + 2*(1+4), 1*4 + 2*1 over 3 channels x 11 pixels.
    EXPECT_DOUBLE_EQ(report.mse, 38.0 / 33.0);
    EXPECT_EQ(report.trainingSize, 6u);
    ASSERT_FALSE(mses.empty());
    EXPECT_EQ(report.iterations, static_cast<int>(mses.size()));
    EXPECT_DOUBLE_EQ(mses.back(), 38.0 / 33.0);
  }
}

// A training set of colour vectors with repeated values (ties) and a few
// vectors without frequency, and a codebook with a duplicate entry and
// entries that attract nothing (empty partitions).
void RandomSetAndBook(std::mt19937& gen, Codebook& set, Codebook& book) {
  std::uniform_int_distribution<int> value(0, 12), freq(0, 6);
  std::vector<std::vector<int>> vectors, codes;
  std::vector<int> freqs;
  for (int v = 0; v < 20000; v++) {
    vectors.push_back({value(gen) * 20, value(gen) * 20, value(gen) * 20});
    freqs.push_back(v % 17 == 0 ? 0 : freq(gen) + 1);
  }
  for (int i = 0; i < 12; i++) codes.push_back({value(gen) * 20, value(gen) * 20, value(gen) * 20});
  codes[7] = codes[3];
  codes[9] = {255, 0, 255};  // farther than any vector's nearest: stays empty
  set = fixtures::TrainingSet(vectors, freqs);
  book = fixtures::TrainingSet(codes, {}, 255, vq::CBFILE);
}

TEST(QuantTest, LloydIterationEqualsTheLibrarySteps) {
  std::mt19937 gen(15);
  int filled = 0;  // iterations that met an empty partition
  for (int round = 0; round < 4; round++) {
    Codebook set, reference;
    RandomSetAndBook(gen, set, reference);
    Partitioning expected;
    vq::CreateNewPartitioning(expected, set, reference.BookSize);
    for (int threads : {1, 3, 8}) {
      // Each iteration starts from the same records on both paths.
      Codebook fast;
      vq::CreateNewCodebook(fast, reference.BookSize, reference);
      vq::CopyCodebook(reference, fast);
      Partitioning p;
      vq::CreateNewPartitioning(p, set, reference.BookSize);
      vq::CopyPartitioning(expected, p);

      Codebook slow;
      vq::CreateNewCodebook(slow, reference.BookSize, reference);
      vq::CopyCodebook(reference, slow);
      Partitioning q;
      vq::CreateNewPartitioning(q, set, reference.BookSize);
      vq::CopyPartitioning(expected, q);
      for (int it = 0; it < 3; it++) {
        const double want = vq::GenerateOptimalPartitioningGeneral(set, slow, q, vq::EF_MSE);
        for (int i = 0; i < q.PartitionCount; i++)
          if (q.CC[i].Freq == 0) {
            filled++;
            break;
          }
        vq::FillEmptyPartitions(set, slow, q);
        vq::GenerateOptimalCodebookGeneral(set, slow, q, vq::EF_MSE);
        const double got = vq::PerformLloydIteration(set, fast, p, threads);
        EXPECT_EQ(got, want) << round << " " << threads << " " << it;
        EXPECT_EQ(p.Map, q.Map) << round << " " << threads << " " << it;
        EXPECT_TRUE(fixtures::Consistent(set, p));
        for (int i = 0; i < slow.BookSize; i++) {
          EXPECT_EQ(fast.Book[i].Vector, slow.Book[i].Vector) << i;
          EXPECT_EQ(fast.Book[i].Freq, slow.Book[i].Freq) << i;
          EXPECT_EQ(fast.Book[i].VectorMean, slow.Book[i].VectorMean) << i;
          EXPECT_EQ(p.CC[i].Sum, q.CC[i].Sum) << i;
          EXPECT_EQ(p.CC[i].Freq, q.CC[i].Freq) << i;
        }
      }
    }
  }
  EXPECT_GT(filled, 0);
}

// The plain partition step: every vector to a nearest code vector, its own
// partition where that is one of the nearest, else the lowest index; all
// distances measured. Returns the Freq-weighted sum of the distances.
int64_t BruteForcePartition(const Codebook& set, const Codebook& book, Partitioning& p) {
  int64_t sum = 0;
  for (int v = 0; v < set.BookSize; v++) {
    const std::vector<int>& x = set.Book[v].Vector;
    auto distance = [&](int j) {
      int d = 0;
      for (int e = 0; e < 3; e++) d += (x[e] - book.Book[j].Vector[e]) * (x[e] - book.Book[j].Vector[e]);
      return d;
    };
    int best = p.Map[v], least = distance(best);
    for (int j = 0; j < book.BookSize; j++)
      if (distance(j) < least) {
        least = distance(j);
        best = j;
      }
    if (best != p.Map[v]) vq::ChangePartition(set, p, best, v);
    sum += static_cast<int64_t>(least) * set.Book[v].Freq;
  }
  return sum;
}

// A case of bounded iterations: training vectors, a codebook, and a code
// vector that jumps onto a training vector before some iterations (as a swap
// trial moves one), then back.
struct BoundsCase {
  std::string name;
  std::vector<std::vector<int>> vectors;
  std::vector<int> freqs;
  std::vector<std::vector<int>> codes;
  int jumper = -1;  // code vector moved before iterations 2 and 4
};

std::vector<BoundsCase> BoundsCases() {
  std::vector<BoundsCase> cases;
  std::mt19937 gen(25);
  {
    // A coarse grid: many vectors exactly as far from two code vectors.
    BoundsCase c{"ties on a grid", {}, {}, {}, 2};
    for (int r = 0; r < 256; r += 32)
      for (int g = 0; g < 256; g += 32)
        for (int b = 0; b < 256; b += 64) {
          c.vectors.push_back({r, g, b});
          c.freqs.push_back(1 + (r + g + b) % 3);
        }
    c.codes = {{0, 0, 0}, {64, 64, 0}, {128, 0, 128}, {0, 128, 64}, {192, 192, 192}, {64, 192, 0}};
    cases.push_back(c);
  }
  {
    BoundsCase c{"duplicate code vectors", {}, {}, {}, 1};
    std::uniform_int_distribution<int> value(0, 255);
    for (int v = 0; v < 3000; v++) {
      c.vectors.push_back({value(gen), value(gen), value(gen)});
      c.freqs.push_back(1 + v % 5);
    }
    c.codes = {{40, 40, 40}, {200, 30, 90}, {40, 40, 40}, {120, 220, 10}, {200, 30, 90}, {40, 40, 40}};
    cases.push_back(c);
  }
  {
    // Code vectors far from every vector: partitions left empty and filled.
    BoundsCase c{"empty partitions", {}, {}, {}, 0};
    std::uniform_int_distribution<int> value(0, 60);
    for (int v = 0; v < 2000; v++) {
      c.vectors.push_back({value(gen), value(gen), value(gen)});
      c.freqs.push_back(v % 13 == 0 ? 0 : 1 + v % 4);
    }
    c.codes = {{10, 10, 10}, {255, 255, 255}, {50, 20, 40}, {255, 0, 255}, {0, 255, 255}};
    cases.push_back(c);
  }
  {
    BoundsCase c{"one colour", {}, {}, {}, 1};
    for (int v = 0; v < 50; v++) {
      c.vectors.push_back({90, 12, 200});
      c.freqs.push_back(1 + v % 3);
    }
    c.codes = {{90, 12, 200}, {0, 0, 0}, {255, 255, 255}};
    cases.push_back(c);
  }
  {
    BoundsCase c{"one code vector", {{1, 2, 3}, {200, 100, 0}, {5, 5, 5}}, {1, 2, 3}, {{0, 0, 0}}, 0};
    cases.push_back(c);
  }
  {
    // Many code vectors, as at 256 colours, among clustered vectors.
    BoundsCase c{"many code vectors", {}, {}, {}, 17};
    std::uniform_int_distribution<int> centre(0, 255), noise(-6, 6);
    std::vector<std::vector<int>> blobs;
    for (int b = 0; b < 40; b++) blobs.push_back({centre(gen), centre(gen), centre(gen)});
    for (int v = 0; v < 8000; v++) {
      const std::vector<int>& at = blobs[static_cast<size_t>(v) % blobs.size()];
      std::vector<int> x;
      for (int e = 0; e < 3; e++) x.push_back(std::clamp(at[e] + noise(gen), 0, 255));
      c.vectors.push_back(x);
      c.freqs.push_back(1 + v % 7);
    }
    for (int j = 0; j < 120; j++) c.codes.push_back({centre(gen), centre(gen), centre(gen)});
    cases.push_back(c);
  }
  // Up to 8 code vectors every distance is measured: the cases above with
  // duplicate code vectors and empty partitions again, with more code
  // vectors (duplicates and far ones), so that the bounds meet them too.
  for (size_t at : {size_t{1}, size_t{2}}) {
    BoundsCase c = cases[at];
    c.name = at == 1 ? "duplicate code vectors, bounded" : "empty partitions, bounded";
    const std::vector<std::vector<int>> more = {
        {40, 40, 40}, {255, 128, 0}, {128, 255, 0}, {200, 30, 90}, {0, 200, 200}};
    c.codes.insert(c.codes.end(), more.begin(), more.end());
    cases.push_back(c);
  }
  // Enough vectors that a step visits them in chunks on several threads:
  // every distance measured (3 and 7 code vectors; with AVX-512 up to 128),
  // bounds without per-partition tracking (16), and with it (80, and 200
  // where AVX-512 measures 80).
  for (const int codes : {3, 7, 16, 80, 200}) {
    BoundsCase c{"many vectors, " + std::to_string(codes) + " code vectors", {}, {}, {}, codes / 2};
    std::uniform_int_distribution<int> value(0, 255), skew(0, 3);
    for (int v = 0; v < 40000; v++) {
      // Half the vectors on a coarse grid, for ties; the rest anywhere.
      const int step = v % 2 == 0 ? 16 : 1;
      c.vectors.push_back(
          {value(gen) / step * step, value(gen) / step * step, value(gen) / step * step});
      c.freqs.push_back(1 + skew(gen) * (v % 9));
    }
    for (int j = 0; j < codes; j++) c.codes.push_back({value(gen), value(gen), value(gen)});
    cases.push_back(c);
  }
  return cases;
}

TEST(QuantTest, BoundedLloydIterationsEqualTheBruteForceStep) {
  for (const BoundsCase& c : BoundsCases()) {
    for (int threads : {1, 4}) {
      Codebook set = fixtures::TrainingSet(c.vectors, c.freqs);
      Codebook slow = fixtures::TrainingSet(c.codes, {}, 255, vq::CBFILE);
      Codebook fast;
      vq::CreateNewCodebook(fast, slow.BookSize, slow);
      vq::CopyCodebook(slow, fast);
      Partitioning q, p;
      vq::CreateNewPartitioning(q, set, slow.BookSize);
      vq::CreateNewPartitioning(p, set, slow.BookSize);
      vq::LloydBounds bounds;
      std::vector<int> home;  // where the jumper was before it jumped
      for (int it = 0; it < 8; it++) {
        if (c.jumper >= 0 && (it == 2 || it == 4)) {
          std::vector<int>& moved = slow.Book[c.jumper].Vector;
          if (it == 2) {
            home = moved;
            moved = c.vectors[c.vectors.size() / 2];
          } else {
            moved = home;
          }
          fast.Book[c.jumper].Vector = moved;
        }
        const int64_t sum = BruteForcePartition(set, slow, q);
        const double want = static_cast<double>(sum) / (3.0 * static_cast<double>(set.TotalFreq));
        vq::FillEmptyPartitions(set, slow, q);
        vq::GenerateOptimalCodebookGeneral(set, slow, q, vq::EF_MSE);
        const double got = vq::PerformLloydIteration(set, fast, p, threads, &bounds);
        const std::string where = std::string(c.name) + ", threads " + std::to_string(threads) +
                                  ", iteration " + std::to_string(it);
        EXPECT_EQ(got, want) << where;
        EXPECT_EQ(p.Map, q.Map) << where;
        EXPECT_TRUE(fixtures::Consistent(set, p)) << where;
        for (int i = 0; i < slow.BookSize; i++) {
          EXPECT_EQ(fast.Book[i].Vector, slow.Book[i].Vector) << where << ", code " << i;
          EXPECT_EQ(fast.Book[i].Freq, slow.Book[i].Freq) << where << ", code " << i;
        }
        EXPECT_EQ(bounds.map, p.Map) << where;
      }
    }
  }
}

TEST(QuantTest, MapColoursEqualsBruteForceNearest) {
  std::mt19937 gen(7);
  for (int round = 0; round < 6; round++) {
    // Coarse values make many equal distances; colours in blocks mimic photos.
    const int step = round % 2 == 0 ? 17 : 1;
    std::uniform_int_distribution<int> value(0, 255 / step);
    std::vector<Pixels> colours;
    const size_t count = round < 2 ? 50 : 20000;
    for (size_t i = 0; i < count; i++)
      colours.push_back({PackColour(value(gen) * step, value(gen) * step, value(gen) * step), 1});
    const ColourTable table = Table(colours);
    std::uniform_int_distribution<int> size(1, 256);
    std::vector<uint32_t> palette;
    const int n = round == 0 ? 1 : round == 5 ? 256 : size(gen);
    for (int i = 0; i < n; i++)
      palette.push_back(PackColour(value(gen) * step, value(gen) * step, value(gen) * step));
    if (n > 3) palette[2] = palette[n - 1];  // a duplicate entry: the lower index wins
    std::vector<uint8_t> expected(table.keys.size(), 0);
    for (size_t s = 0; s < table.keys.size(); s++) {
      if (table.keys[s] == vq::NO_COLOUR) continue;
      int best = 0;
      for (int i = 1; i < n; i++)
        if (Squared(palette[i], table.keys[s]) < Squared(palette[best], table.keys[s])) best = i;
      expected[s] = static_cast<uint8_t>(best);
    }
    for (int threads : {1, 2, 5, 0}) {
      const std::vector<uint8_t> map = vq::MapColours(table, palette, threads);
      ASSERT_EQ(map.size(), table.keys.size());
      size_t wrong = 0;
      for (size_t s = 0; s < table.keys.size(); s++)
        if (table.keys[s] != vq::NO_COLOUR && map[s] != expected[s]) wrong++;
      EXPECT_EQ(wrong, 0u) << "round " << round << ", " << n << " entries, threads " << threads;
    }
  }
}

TEST(QuantTest, MappedErrorIsTheCountWeightedMeanOverChannels) {
  // By hand: (10,0,0) x1 to (4,3,0): 36 + 9 = 45; (0,0,0) x2 to itself: 0;
  // (0,0,9) x3 to (4,3,0): 16 + 9 + 81 = 106 each. (45 + 318) / (3 x 6).
  const ColourTable table =
      Table({{PackColour(10, 0, 0), 1}, {PackColour(0, 0, 0), 2}, {PackColour(0, 0, 9), 3}});
  const std::vector<uint32_t> palette = {PackColour(0, 0, 0), PackColour(4, 3, 0)};
  std::vector<uint8_t> map(table.keys.size(), 0);
  for (uint32_t c : {PackColour(10, 0, 0), PackColour(0, 0, 9)}) {
    const size_t slot = vq::FindColour(table, c);
    ASSERT_LT(slot, map.size());
    map[slot] = 1;
  }
  EXPECT_DOUBLE_EQ(vq::MappedError(table, palette, map), 363.0 / 18.0);
  // The nearest mapping sends (0,0,9) to black (81) and (10,0,0) to (4,3,0).
  EXPECT_DOUBLE_EQ(vq::MappedError(table, palette, vq::MapColours(table, palette, 1)),
                   (45.0 + 3 * 81.0) / 18.0);
}

TEST(QuantTest, TrainingIsReproducibleWhateverTheThreads) {
  // Enough colours for the cell histogram, and a small table trained exactly;
  // several starts (16 colours) and one (64), each with swap trials, which
  // run side by side on more than one thread.
  for (const auto& [size, colours] :
       {std::pair<size_t, int>{3000, 64}, {150000, 64}, {150000, 16}}) {
    const ColourTable table = Table(Photo(size, 3));
    std::vector<uint32_t> first;
    std::vector<double> firstMses;
    vq::QuantReport firstReport{};
    for (int threads : {1, 2, 7, 0}) {
      vq::QuantSettings settings;
      settings.colours = colours;
      settings.threads = threads;
      std::vector<double> mses;
      settings.onIteration = [&](int, double mse) { mses.push_back(mse); };
      vq::QuantReport report{};
      const std::vector<uint32_t> palette = vq::TrainPalette(table, settings, &report);
      ASSERT_EQ(palette.size(), static_cast<size_t>(colours));
      EXPECT_TRUE(std::is_sorted(palette.begin(), palette.end()));
      EXPECT_EQ(std::adjacent_find(palette.begin(), palette.end()), palette.end());
      // The reported error is the exact colours' error under the nearest mapping.
      EXPECT_DOUBLE_EQ(report.mse,
                       vq::MappedError(table, palette, vq::MapColours(table, palette, 1)));
      if (first.empty()) {
        first = palette;
        firstMses = mses;
        firstReport = report;
        continue;
      }
      EXPECT_EQ(palette, first) << size << " colours, threads " << threads;
      EXPECT_EQ(mses, firstMses);
      EXPECT_EQ(report.mse, firstReport.mse);
      EXPECT_EQ(report.trainingSize, firstReport.trainingSize);
    }
    EXPECT_EQ(firstReport.distinctColours, table.used);
    if (table.used > 65536) {
      EXPECT_LT(firstReport.trainingSize, table.used);
    }
    // Lloyd iterations never raise the training error (on cells, the last
    // iterations measure the exact colours instead).
    if (firstReport.trainingSize == table.used) {
      for (size_t i = 1; i < firstMses.size(); i++) EXPECT_LE(firstMses[i], firstMses[i - 1]);
    }
  }
}

// A table of more than 65,536 colours trains on the mean colours of the
// cells of the finest grid (2 to 7 low bits dropped) whose cells holding
// pixels number at most 65,536; cells of colours counted 0 times hold none.
TEST(QuantTest, LargeTablesTrainOnTheFinestGridThatFits) {
  auto cellsHolding = [](const std::vector<Pixels>& colours, int drop) {
    std::vector<bool> seen(size_t{1} << 24, false);
    size_t n = 0;
    for (const Pixels& p : colours) {
      if (p.count == 0) continue;
      const uint32_t cell = ((p.colour >> 16 & 0xFF) >> drop) << 16 |
                            ((p.colour >> 8 & 0xFF) >> drop) << 8 | ((p.colour & 0xFF) >> drop);
      if (!seen[cell]) n++;
      seen[cell] = true;
    }
    return n;
  };
  // Exactly 65,536 cells of 4 x 4 x 4 with pixels, two colours in each, and
  // colours counted 0 times in 50 cells of their own: the finest grid fits.
  std::vector<Pixels> full;
  for (unsigned r = 0; r < 64; r++)
    for (unsigned g = 0; g < 64; g++)
      for (unsigned b = 0; b < 16; b++) {
        full.push_back({PackColour(4 * r, 4 * g, 4 * b), 1 + (r + g + b) % 5});
        full.push_back({PackColour(4 * r + 3, 4 * g + 1, 4 * b + 2), 2});
      }
  for (unsigned i = 0; i < 50; i++) full.push_back({PackColour(5 * i, 7, 200), 0});
  // A million random colours: the finest grid has too many cells, the next fits.
  std::vector<Pixels> random;
  std::mt19937 gen(11);
  for (size_t i = 0; i < 1000000; i++)
    random.push_back({static_cast<uint32_t>(gen() & 0xFFFFFF), 1 + gen() % 3});
  struct Case {
    const std::vector<Pixels>* colours;
    int drop;
  };
  for (const Case& c : {Case{&full, 2}, Case{&random, 3}}) {
    const ColourTable table = Table(*c.colours);
    const size_t expected = cellsHolding(*c.colours, c.drop);
    ASSERT_LE(expected, 65536u);
    if (c.drop > 2) {
      ASSERT_GT(cellsHolding(*c.colours, c.drop - 1), 65536u);
    }
    std::vector<uint32_t> first;
    for (int threads : {1, 0}) {
      vq::QuantSettings settings;
      settings.colours = 2;
      settings.threads = threads;
      vq::QuantReport report{};
      const std::vector<uint32_t> palette = vq::TrainPalette(table, settings, &report);
      EXPECT_EQ(report.trainingSize, expected) << "drop " << c.drop << ", threads " << threads;
      if (first.empty()) first = palette;
      EXPECT_EQ(palette, first) << "drop " << c.drop;
    }
  }
}

// Colours counted 0 times weigh nothing: with fewer counted colours than
// palette entries the seedings repeat entries, partitions run empty and are
// filled (the training set's record made on the way, by whichever start
// needs it first), and every counted colour ends in the palette.
TEST(QuantTest, EmptyPartitionsAreFilledWhateverTheThreads) {
  std::vector<Pixels> colours = {{PackColour(250, 10, 10), 500}, {PackColour(10, 250, 10), 300},
                                 {PackColour(10, 10, 250), 200}};
  std::mt19937 gen(2);
  while (colours.size() < 3000) colours.push_back({static_cast<uint32_t>(gen() & 0xFFFFFF), 0});
  const ColourTable table = Table(colours);
  std::vector<uint32_t> first;
  for (int threads : {1, 4, 0}) {
    vq::QuantSettings settings;
    settings.colours = 8;
    settings.threads = threads;
    vq::QuantReport report{};
    const std::vector<uint32_t> palette = vq::TrainPalette(table, settings, &report);
    for (size_t i = 0; i < 3; i++)
      EXPECT_TRUE(std::binary_search(palette.begin(), palette.end(), colours[i].colour))
          << "colour " << i << ", threads " << threads;
    EXPECT_EQ(report.mse, 0.0);
    if (first.empty()) first = palette;
    EXPECT_EQ(palette, first) << "threads " << threads;
  }
}

TEST(QuantTest, PaletteCodebookRoundTripsThroughTheFile) {
  const std::vector<uint32_t> palette = {PackColour(250, 1, 2), PackColour(0, 0, 0),
                                         PackColour(17, 34, 51), PackColour(0, 0, 0)};
  Codebook book;
  vq::PaletteToCodebook(palette, {5, 0, 70000, 3}, book);
  EXPECT_EQ(book.BookSize, 4);
  EXPECT_EQ(book.GenerationMethod, "vqquant");
  EXPECT_EQ(vq::RecognizeVersionstr(book.VersionString), vq::CBFILE);
  const std::string name = "quant_test_" + std::to_string(getpid()) + ".cb";
  vq::WriteCodebook(name, book, 1);
  Codebook read;
  vq::ReadCodebook(name, read);
  std::remove(name.c_str());
  EXPECT_EQ(read.BookSize, 4);
  EXPECT_EQ(read.BlockSizeX * read.BlockSizeY, 3);
  EXPECT_EQ(read.MaxValue, 255);
  EXPECT_EQ(read.TotalFreq, 70008);
  EXPECT_EQ(read.GenerationMethod, "vqquant");
  EXPECT_EQ(read.Book[0].Vector, (std::vector<int>{250, 1, 2}));
  EXPECT_EQ(read.Book[2].Vector, (std::vector<int>{17, 34, 51}));
  EXPECT_EQ(read.Book[2].Freq, 70000);
  EXPECT_EQ(read.Book[1].Freq, 0);
  // The palette in the codebook's order, the repeated black at its first place.
  EXPECT_EQ(vq::CodebookToPalette(read, name),
            (std::vector<uint32_t>{PackColour(250, 1, 2), PackColour(0, 0, 0),
                                   PackColour(17, 34, 51)}));
  // Without frequencies every entry counts 0.
  Codebook bare;
  vq::PaletteToCodebook(palette, {}, bare);
  for (int i = 0; i < 4; i++) EXPECT_EQ(bare.Book[i].Freq, 0);
}

TEST(QuantTest, CodebookThatIsNoPaletteIsRefused) {
  struct Case {
    std::vector<std::vector<int>> vectors;
    const char* message;
  };
  const Case cases[] = {
      {{{0, 0, 0}, {256, 0, 0}}, "ERROR: grey.cb: a colour element is outside 0..255 \\(256\\)"},
      {{{0, -1, 0}}, "ERROR: grey.cb: a colour element is outside 0..255 \\(-1\\)"},
      {{{1, 2}, {3, 4}}, "ERROR: grey.cb: a colour needs 3 elements"},
      // Four elements (a 2x2 block) are no colour: the fourth is not dropped.
      {{{9, 8, 7, 30}}, "ERROR: grey.cb: a colour needs 3 elements, the codebook's vectors have 4\\."},
      {{}, "ERROR: grey.cb: the codebook holds no colours"},
  };
  for (const Case& c : cases) {
    Codebook book = fixtures::TrainingSet(c.vectors, {}, 255, vq::CBFILE);
    EXPECT_EXIT(vq::CodebookToPalette(book, "grey.cb"), testing::ExitedWithCode(255), c.message);
  }
  Codebook colours = fixtures::TrainingSet({{9, 8, 7}}, {}, 255, vq::CBFILE);
  EXPECT_EQ(vq::CodebookToPalette(colours, "rgb.cb"), (std::vector<uint32_t>{PackColour(9, 8, 7)}));
}

// A codebook's palette keeps the entries' order, each colour at its first
// place; 256 distinct colours are taken however often each is listed (a
// training set repeats them), 257 are refused.
TEST(QuantTest, CodebookPaletteKeepsTheEntriesOrder) {
  struct Case {
    std::vector<std::vector<int>> vectors;
    std::vector<uint32_t> palette;
  };
  std::vector<std::vector<int>> repeated;
  for (int i = 0; i < 600; i++) repeated.push_back({i % 3 == 0 ? 90 : i % 3 == 1 ? 5 : 200, 7, 7});
  std::vector<std::vector<int>> wide;
  std::vector<uint32_t> wideColours;
  for (int i = 255; i >= 0; i--) {
    wide.push_back({i, 255 - i, 3});
    wide.push_back({i, 255 - i, 3});
    wideColours.push_back(PackColour(static_cast<unsigned>(i), static_cast<unsigned>(255 - i), 3));
  }
  const Case cases[] = {
      {{{255, 255, 255}, {128, 0, 0}, {0, 0, 0}},
       {PackColour(255, 255, 255), PackColour(128, 0, 0), PackColour(0, 0, 0)}},
      {{{1, 2, 3}, {9, 9, 9}, {1, 2, 3}, {0, 0, 0}, {9, 9, 9}},
       {PackColour(1, 2, 3), PackColour(9, 9, 9), PackColour(0, 0, 0)}},
      {repeated, {PackColour(90, 7, 7), PackColour(5, 7, 7), PackColour(200, 7, 7)}},
      {wide, wideColours},
  };
  for (const Case& c : cases) {
    Codebook book = fixtures::TrainingSet(c.vectors, {}, 255, vq::CBFILE);
    EXPECT_EQ(vq::CodebookToPalette(book, "order.cb"), c.palette) << c.vectors.size() << " vectors";
  }
  wide.push_back({0, 0, 0});
  Codebook tooMany = fixtures::TrainingSet(wide, {}, 255, vq::CBFILE);
  EXPECT_EXIT(vq::CodebookToPalette(tooMany, "wide.cb"), testing::ExitedWithCode(255),
              "ERROR: wide\\.cb: a palette holds at most 256 colours, the codebook 257\\.");
}

// The palette TrainPalette gives in a new process (its own pid and clock).
std::vector<uint32_t> PaletteInChild(const ColourTable& table, const vq::QuantSettings& settings) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::vector<uint32_t> palette = vq::TrainPalette(table, settings, nullptr);
    const size_t bytes = palette.size() * sizeof(uint32_t);
    const bool ok = write(fds[1], palette.data(), bytes) == static_cast<ssize_t>(bytes);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::vector<uint32_t> palette(static_cast<size_t>(settings.colours));
  size_t got = 0;
  const size_t want = palette.size() * sizeof(uint32_t);
  while (got < want) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(palette.data()) + got, want - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != want || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return palette;
}

TEST(QuantTest, EverySeedZeroIncludedGivesThePaletteOfEveryRun) {
  const ColourTable table = Table(Photo(3000, 5));
  vq::QuantSettings settings;
  settings.colours = 8;
  settings.threads = 1;
  // The draws matter for this table: two seeds give two palettes.
  settings.seed = 1;
  const std::vector<uint32_t> one = vq::TrainPalette(table, settings, nullptr);
  settings.seed = 2;
  ASSERT_NE(vq::TrainPalette(table, settings, nullptr), one);
  for (uint32_t seed : {0u, 1u, 0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    settings.seed = seed;
    const std::vector<uint32_t> here = vq::TrainPalette(table, settings, nullptr);
    EXPECT_EQ(PaletteInChild(table, settings), here);
    if (seed == 0x80000001u) {
      EXPECT_NE(here, one) << "2^31 + 1 gives the palette of 1";
    }
  }
}

TEST(QuantTest, TrainingLeavesTheProcessWideGeneratorAlone) {
  const ColourTable table = Table(Photo(3000, 6));
  vq::setrangen2(97531, 86420);
  vq::QuantSettings settings;
  settings.colours = 8;
  settings.seed = 1;
  const std::vector<uint32_t> first = vq::TrainPalette(table, settings, nullptr);
  int a = 0, b = 0;
  vq::getseeds2(a, b);
  EXPECT_EQ(a, 97531);
  EXPECT_EQ(b, 86420);
  // Nor does the process-wide state move the palette.
  vq::setrangen2(5, 6);
  vq::CombTaus();
  EXPECT_EQ(vq::TrainPalette(table, settings, nullptr), first);
}

}  // namespace
