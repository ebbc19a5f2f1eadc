// Clustering steps and error measures.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <vq/cb.h>
#include "cb_fixtures.h"

namespace {

using fixtures::Consistent;
using fixtures::TrainingSet;
using vq::Codebook;
using vq::Partitioning;

// Entry i of this codebook holds 10 x i. The start entry counts as the best so far and gives way
// only to a strictly smaller distance; among entries that beat it equally, the lowest index wins.
// Input 25 shows both halves: from start 3 it stays, although entry 2 is as near, and from start 0
// (distance 625) it goes to 2, not 3.
TEST(CbClusterTest, NearestSearchTieRules) {
  Codebook book = TrainingSet({{0}, {10}, {20}, {30}, {40}, {50}, {60}}, {});
  struct Case {
    int input, start, index;
    int64_t distance;
  };
  const Case cases[] = {
      {50, 2, 5, 0},    // equal to code 5: found from start 2
      {25, 3, 3, 25},   // start 3 ties with 2: start kept
      {25, 0, 2, 25},   // 20 and 30 beat the start: lowest index
      {15, 6, 1, 25},   // 10 and 20 both beat the start: lowest index
      {-5, 4, 0, 25},
      {60, 6, 6, 0},    // start already exact
  };
  for (const Case& c : cases) {
    vq::BookNode node = vq::CreateEmptyNode(1);
    node.Vector[0] = c.input;
    int64_t distance = -1;
    EXPECT_EQ(vq::FindNearestVector(node, book, distance, c.start,
                                    vq::DIST_SQUARED_EUCLIDEAN),
              c.index)
        << c.input << " from " << c.start;
    EXPECT_EQ(distance, c.distance) << c.input << " from " << c.start;
  }
}

// Colour codebooks go through the library's colour search: the partition
// step and the fast measure must place every vector as the rule says (ties
// keep the current partition, else the lowest index), on a set full of ties,
// and a codebook of other vectors (an element past 255) still takes the
// general search with the same rule.
TEST(CbClusterTest, ColourPartitionStepKeepsTheTieRule) {
  std::vector<std::vector<int>> codes;
  for (int r : {0, 20, 40})
    for (int g : {0, 20})
      for (int b : {0, 20}) codes.push_back({r, g, b});
  codes.push_back({20, 0, 20});  // a duplicate of entry 5
  std::vector<std::vector<int>> vectors;
  std::vector<int> freqs;
  // Steps of 10 against codes 20 apart put coordinates of 10 or 30 midway between two codes, which
  // makes the ties: (10, 0, 0) is at 100 from both (0, 0, 0) and (20, 0, 0). The frequencies vary
  // with r, so an unweighted sum would not match.
  for (int r = 0; r <= 40; r += 10)
    for (int g = 0; g <= 20; g += 10)
      for (int b = 0; b <= 20; b += 10) {
        vectors.push_back({r, g, b});
        freqs.push_back(1 + r % 3);
      }
  for (int far : {255, 256}) {
    SCOPED_TRACE(far);
    std::vector<std::vector<int>> book = codes;
    book.push_back({far, far, far});
    Codebook set = TrainingSet(vectors, freqs);
    Codebook cb = TrainingSet(book, {}, 255, vq::CBFILE);
    Partitioning p;
    vq::CreateNewPartitioning(p, set, static_cast<int>(book.size()));
    // Spread the starts so that some sit on one of several equal nearest.
    for (int v = 0; v < set.BookSize; v++)
      vq::ChangePartition(set, p, (v * 7) % static_cast<int>(book.size()), v);
    std::vector<int> expected(vectors.size());
    int64_t sum = 0;
    for (size_t v = 0; v < vectors.size(); v++) {
      auto dist = [&](const std::vector<int>& c) {
        int64_t d = 0;
        for (int k = 0; k < 3; k++) d += int64_t{c[k] - vectors[v][k]} * (c[k] - vectors[v][k]);
        return d;
      };
      // The expected place has to be found before the partition step overwrites p.Map, since the
      // rule depends on where a vector starts. Vector 12, (10, 10, 0), starts in 12 x 7 % 14 = 0
      // and stays, as entries 0, 2, 4 and 6 all lie at 200. Vector 9, (10, 0, 0), starts in 7 at
      // distance 900 and moves to 0, the lower of 0 and 4 at 100.
      int best = p.Map[v];
      int64_t d = dist(book[best]);
      for (size_t i = 0; i < book.size(); i++)
        if (dist(book[i]) < d) {
          d = dist(book[i]);
          best = static_cast<int>(i);
        }
      expected[v] = best;
      sum += d * freqs[v];
    }
    const double fast = vq::AverageErrorCBFast(set, cb, &p, vq::EF_MSE);
    const double error = vq::GenerateOptimalPartitioningGeneral(set, cb, p, vq::EF_MSE);
    EXPECT_EQ(p.Map, expected);
    EXPECT_TRUE(Consistent(set, p));
    EXPECT_DOUBLE_EQ(error, static_cast<double>(sum) / (3.0 * set.TotalFreq));
    // Training set against codebook: weighted by Freq, the same distances.
    EXPECT_DOUBLE_EQ(fast, error);
  }
}

TEST(CbClusterTest, PartitionStepAfterCreationSpreadsTheVectors) {
  Codebook set = TrainingSet({{0, 0}, {9, 9}, {1, 0}, {5, 6}, {10, 8}, {4, 4}},
                             {1, 2, 3, 1, 1, 2});
  Codebook book = TrainingSet({{0, 0}, {10, 10}, {5, 5}, {20, 0}}, {},
                              255, vq::CBFILE);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 4);
  double error = vq::GenerateOptimalPartitioningGeneral(set, book, p, vq::EF_MSE);
  EXPECT_EQ(p.Map, (std::vector<int>{0, 1, 0, 2, 1, 2}));
  EXPECT_TRUE(Consistent(set, p));
  // Distances 0, 2, 1, 1, 4, 2 weighted by 1, 2, 3, 1, 1, 2 over 2 x 10.
  EXPECT_DOUBLE_EQ(error, (0 + 4 + 3 + 1 + 4 + 4) / 20.0);
  // A second pass moves nothing and measures the same.
  EXPECT_DOUBLE_EQ(vq::GenerateOptimalPartitioningGeneral(set, book, p, vq::EF_MSE),
                   error);
}

// A partition with a total frequency of 0 has no centroid, since the mean divides by that total.
// The step must then keep the old code vector and only set its Freq to 0. Partitions 1 and 4 have
// no members; partition 3 has one of frequency 0 and counts as empty too.
TEST(CbClusterTest, CodebookStepLeavesEmptyPartitionVector) {
  Codebook set = TrainingSet({{1, 2}, {3, 4}, {10, 10}, {7, 0}}, {1, 1, 2, 0});
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 5);
  vq::ChangePartition(set, p, 2, 2);
  vq::ChangePartition(set, p, 3, 3);  // members without frequency only
  // The centroid does not depend on the error function. The codebook is rebuilt each round because
  // the step overwrites it, and its starting Freq of 3 differs from every expected value, so a
  // skipped write shows.
  for (int ef : {vq::EF_MSE, vq::EF_SC, vq::EF_MSE2, vq::EF_JACCARD, vq::EF_DICE}) {
    Codebook book = TrainingSet({{9, 9}, {8, 8}, {7, 7}, {6, 6}, {5, 5}}, {3, 3, 3, 3, 3},
                                255, vq::CBFILE);
    vq::GenerateOptimalCodebookGeneral(set, book, p, ef);
    EXPECT_EQ(book.Book[0].Vector, (std::vector<int>{2, 3})) << ef;
    EXPECT_EQ(book.Book[0].Freq, 2);
    EXPECT_EQ(book.Book[0].VectorMean, 3);  // 5 / 2 + 0.5
    EXPECT_EQ(book.Book[2].Vector, (std::vector<int>{10, 10}));
    EXPECT_EQ(book.Book[2].Freq, 2);
    for (int empty : {1, 3, 4}) {
      EXPECT_EQ(book.Book[empty].Freq, 0) << empty;
      EXPECT_EQ(book.Book[empty].Vector, std::vector<int>(2, 9 - empty)) << empty;
    }
  }
}

// Members of partition 0 are matched against the whole codebook. Vector 5 ties between codes 4 and
// 6 at distance 1 and takes the lower index 2; 9 goes to code 10 at index 1. Vector 10 sits in
// partition 3 and stays, although code 10 would match it exactly.
TEST(CbClusterTest, LocalRepartitioningMovesOnlyThatPartition) {
  Codebook set = TrainingSet({{0}, {5}, {9}, {10}}, {});
  Codebook book = TrainingSet({{0}, {10}, {4}, {6}}, {}, 255, vq::CBFILE);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 4);
  vq::ChangePartition(set, p, 3, 3);
  vq::LocalRepartitioningGeneral(set, book, p, 0, vq::DIST_SQUARED_EUCLIDEAN);
  EXPECT_EQ(p.Map, (std::vector<int>{0, 2, 1, 3}));  // 10 is not examined
  EXPECT_TRUE(Consistent(set, p));
}

// Each vector is compared only with its current code and the listed ones. With the list {1},
// vector 5 is at 25 from both its code 0 and the new code 10 and stays, while 9 and 10 move. Ties
// between new codes go by the order of the list, not by index: {3, 2} sends 5 to partition 3.
TEST(CbClusterTest, RepartitionAgainstNewVectorsOnly) {
  Codebook set = TrainingSet({{0}, {5}, {9}, {10}}, {});
  Codebook book = TrainingSet({{0}, {10}, {4}, {6}}, {}, 255, vq::CBFILE);
  struct Case {
    std::vector<int> list;
    std::vector<int> map;
  };
  const Case cases[] = {
      {{}, {0, 0, 0, 0}},
      {{2, 3}, {0, 2, 3, 3}},  // 5 ties 4 and 6: earlier wins; 10 unlisted
      {{3, 2}, {0, 3, 3, 3}},
      {{1}, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    Partitioning p;
    vq::CreateNewPartitioning(p, set, 4);
    vq::RepartitionDueToNewVectorsGeneral(set, book, p, c.list,
                                          static_cast<int>(c.list.size()), 0);
    EXPECT_EQ(p.Map, c.map);
    EXPECT_TRUE(Consistent(set, p));
  }
  // The current partition listed again, or a tie with it, keeps the vector.
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 4);
  vq::ChangePartition(set, p, 2, 1);
  vq::RepartitionDueToNewVectorGeneral(set, book, p, 3, 0);
  vq::RepartitionDueToNewVectorGeneral(set, book, p, 2, 0);
  EXPECT_EQ(p.Map, (std::vector<int>{0, 2, 3, 3}));
}

// Codes 0 and 2 share one result. Having a distance does not make 2 valid everywhere: the
// partition step ends the program on it, as the death test below checks.
TEST(CbClusterTest, DistTypeMapsKnownCodes) {
  const int pairs[][2] = {{0, 0}, {1, 1}, {2, 0}, {11, 11}, {12, 12}};
  for (const auto& pair : pairs) EXPECT_EQ(vq::DistType(pair[0]), pair[1]);
}

TEST(CbClusterTest, SolutionErrorOfWorkedExample) {
  Codebook set = TrainingSet({{0}, {2}, {4}}, {1, 1, 2});
  Codebook book = TrainingSet({{2}}, {}, 255, vq::CBFILE);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 1);
  EXPECT_DOUBLE_EQ(vq::AverageErrorForSolution(set, book, p, vq::EF_MSE), 3.0);
  // Under its own centroid (10 / 4 + 0.5 = 3): (9 + 1 + 2 x 1) / 4.
  EXPECT_DOUBLE_EQ(vq::AverageErrorForPartitioning(set, p, vq::EF_MSE), 3.0);
  // The set distances count differing elements: 0 against 2 differs fully.
  Codebook bits = TrainingSet({{0, 1}, {1, 1}}, {1, 3}, 1);
  Codebook code = TrainingSet({{1, 1}}, {}, 1, vq::CBFILE);
  Partitioning q;
  vq::CreateNewPartitioning(q, bits, 1);
  // (0,1) against (1,1): one element differs, one is shared and set, so
  // Jaccard 1 / 2 and Dice 1 / 3 of 10^6; (1,1) matches. Over 2 elements
  // and a total frequency of 4: distance / 8.
  EXPECT_DOUBLE_EQ(vq::AverageErrorForSolution(bits, code, q, vq::EF_JACCARD), 500000 / 8.0);
  EXPECT_DOUBLE_EQ(vq::AverageErrorForSolution(bits, code, q, vq::EF_DICE), 333333 / 8.0);
}

// The fast measure finds the nearest codes itself. Between a training set and a codebook it
// weights each distance by Freq and divides by the total frequency, giving 3 / 4; between two
// codebooks it counts each vector once and divides by their number, giving 2 / 3.
TEST(CbClusterTest, FastMeasureWeightsOnlyAcrossKinds) {
  Codebook set = TrainingSet({{0}, {2}, {4}}, {1, 1, 2});
  Codebook book = TrainingSet({{0}, {3}, {10}}, {}, 255, vq::CBFILE);
  Codebook asBook = TrainingSet({{0}, {2}, {4}}, {1, 1, 2}, 255, vq::CBFILE);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 3);
  // Vector 0 is filed under the far code 10. This must not change the result, because the measure
  // looks for the nearest code and not for the assigned one.
  vq::ChangePartition(set, p, 2, 0);
  // Nearest distances 0, 1, 1.
  EXPECT_DOUBLE_EQ(vq::AverageErrorCBFast(set, book, nullptr, vq::EF_MSE),
                   (0 + 1 + 2 * 1) / 4.0);
  EXPECT_DOUBLE_EQ(vq::AverageErrorCBFast(set, book, &p, vq::EF_MSE), 0.75);
  EXPECT_DOUBLE_EQ(vq::AverageErrorCBFast(asBook, book, nullptr, vq::EF_MSE),
                   2.0 / 3.0);
  EXPECT_EQ(p.Map, (std::vector<int>{2, 0, 0}));  // not changed
}

TEST(CbClusterTest, SaturatedDistancesSaturateTheWeightedSums) {
  // INT_MIN against INT_MAX differs by 2^32 - 1, whose square is beyond
  // int64_t: the distance saturates at INT64_MAX, and so must every sum
  // that weighs it by a frequency or adds further distances to it.
  const double most = static_cast<double>(INT64_MAX);
  Codebook set = TrainingSet({{INT_MIN}, {INT_MAX}}, {2, 1});
  Codebook book = TrainingSet({{INT_MAX}}, {}, 255, vq::CBFILE);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 1);
  EXPECT_EQ(vq::VectorDistance(book.Book[0].Vector, set.Book[0].Vector, 1, INT64_MAX,
                               vq::DIST_SQUARED_EUCLIDEAN),
            INT64_MAX);
  // 2 x INT64_MAX + 0 saturates; divided by 1 element x TotalFreq 3.
  EXPECT_DOUBLE_EQ(vq::AverageErrorForSolution(set, book, p, vq::EF_MSE), most / 3);
  EXPECT_DOUBLE_EQ(vq::AverageErrorCBFast(set, book, &p, vq::EF_MSE), most / 3);
  EXPECT_DOUBLE_EQ(vq::GenerateOptimalPartitioningGeneral(set, book, p, vq::EF_MSE), most / 3);
  // Two records of one kind: each vector once, INT64_MAX twice saturates.
  Codebook twice = TrainingSet({{INT_MIN}, {INT_MIN}}, {5, 5}, 255, vq::CBFILE);
  EXPECT_DOUBLE_EQ(vq::AverageErrorCBFast(twice, book, nullptr, vq::EF_MSE), most / 2);

  // The result is sum + distance x weight, held within int64_t at both ends. Saturation is not
  // sticky: a sum of INT64_MAX with INT64_MAX x -1 comes back to 0. A product of INT64_MAX also
  // counts in full, so with a sum of -1 it gives INT64_MAX - 1.
  const struct {
    int64_t sum, distance, weight, result;
  } cases[] = {
      {0, 3, 4, 12},
      {-5, 3, 4, 7},
      {0, INT64_MAX, 2, INT64_MAX},
      {0, INT64_MAX, -2, INT64_MIN},
      {INT64_MAX - 1, 1, 1, INT64_MAX},
      {INT64_MAX, 5, 1, INT64_MAX},
      {INT64_MIN, 5, -1, INT64_MIN},
      {-1, INT64_MAX, 1, INT64_MAX - 1},
      {INT64_MAX, INT64_MAX, -1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vq::AddWeightedDistance(c.sum, c.distance, c.weight), c.result)
        << c.sum << " + " << c.distance << " x " << c.weight;
}

// The measures divide by a total frequency or a vector count, which is 0 here. They must return
// 0.0 without dividing, since 0.0 / 0 is NaN and would fail these comparisons.
TEST(CbClusterTest, EmptyFrequencyMeasuresZero) {
  Codebook set = TrainingSet({{0}, {2}}, {0, 0}, 1);
  Codebook book = TrainingSet({{1}}, {}, 1, vq::CBFILE);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 1);
  EXPECT_EQ(vq::AverageErrorForSolution(set, book, p, vq::EF_MSE), 0.0);
  EXPECT_EQ(vq::AverageErrorForSolution(set, book, p, vq::EF_SC), 0.0);
  EXPECT_EQ(vq::AverageErrorCBFast(set, book, nullptr, vq::EF_MSE), 0.0);
  EXPECT_EQ(vq::AverageErrorCBFast(set, book, nullptr, vq::EF_SC), 0.0);
  EXPECT_EQ(vq::GenerateOptimalPartitioningGeneral(set, book, p, vq::EF_MSE), 0.0);
  Codebook none = TrainingSet({{0}}, {}, 1, vq::CBFILE);
  none.BookSize = 0;
  EXPECT_EQ(vq::AverageErrorCBFast(none, book, nullptr, vq::EF_MSE), 0.0);
}

// Base-2 logarithm as a quotient of natural logarithms. The exact comparison in
// ScValueEqualsTermByTermSums depends on how this rounds, so std::log2 in its place could break
// that test in the last bit.
double Lg(int i) { return std::log(static_cast<double>(i)) / std::log(2.0); }

// The SC value with every LF summed afresh term by term.
double ScByTerms(const Codebook& set, const Partitioning& p, int m,
                 bool intoRunningSum) {
  auto lf = [](int n) {
    double s = 0.0;
    for (int i = 2; i <= n; i++) s += Lg(i);
    return s;
  };
  // Each term straight into the running value, the other reading of "term
  // by term".
  auto sub = [&](double& acc, int n, int sign) {
    if (intoRunningSum)
      for (int i = 2; i <= n; i++) acc += sign * Lg(i);
    else
      acc += sign * lf(n);
  };
  // The first part depends only on the partition sizes: lg of n! over the product of each Freq!,
  // plus lg of n x (n + 1) x ... x (n + m - 1), minus lg of (m - 1)!. For n = 4 split into 3 and 1
  // it is lg(24 / 6) + lg(4 x 5) - lg(1) = lg(80), about 6.32.
  int n = set.TotalFreq, d = set.BlockSizeX * set.BlockSizeY;
  double a = 0.0;
  sub(a, n, 1);
  for (int j = 0; j < m; j++) sub(a, p.CC[j].Freq, -1);
  for (int i = n; i <= n + m - 1; i++) a += Lg(i);
  sub(a, m - 1, -1);
  // The second part adds lg of (nj + 1)! / (s! (nj - s)!) for each partition and element, where s
  // is the frequency of members with that element above 0. For nj = 4 and s = 1 this is lg(120 /
  // 6) = lg(20). An empty partition adds lg(1) = 0.
  double b = 0.0;
  for (int j = 0; j < m; j++) {
    int nj = p.CC[j].Freq;
    for (int k = 0; k < d; k++) {
      int s = 0;
      for (int v = p.First[j]; v != -1; v = p.Next[v])
        if (set.Book[v].Vector[k] > 0) s += set.Book[v].Freq;
      if (intoRunningSum) {
        sub(b, nj + 1, 1);
        sub(b, s, -1);
        sub(b, nj - s, -1);
      } else {
        // The three sums are combined before they reach b. Adding them one by one is equal in
        // exact arithmetic but may round differently, so the caller compares this grouping exactly
        // and the other within a tolerance.
        b += lf(nj + 1) - lf(s) - lf(nj - s);
      }
    }
  }
  return (a + b) / n;
}

TEST(CbClusterTest, ScValueEqualsTermByTermSums) {
  // A fixed seed with plain remainders gives the same data on every platform: the standard fixes
  // the output of mt19937, but not that of the distribution classes.
  std::mt19937 random(99);
  std::vector<std::vector<int>> vectors;
  std::vector<int> freqs;
  for (int i = 0; i < 40; i++) {
    std::vector<int> v;
    for (int k = 0; k < 6; k++) v.push_back(random() % 3 ? 0 : 1000000);
    vectors.push_back(v);
    freqs.push_back(1 + static_cast<int>(random() % 9));
  }
  Codebook set = TrainingSet(vectors, freqs, 1);
  Codebook book;
  // The codebook is created but not trained. ScByTerms never looks at it, so equality also shows
  // that the SC value rests on the set and the partitioning alone.
  vq::CreateNewCodebook(book, 5, set);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 5);
  for (int v = 0; v < 40; v++) vq::ChangePartition(set, p, v % 4, v);  // 4 empty
  double sc = vq::AverageErrorForSolution(set, book, p, vq::EF_SC);
  EXPECT_EQ(sc, ScByTerms(set, p, 5, false));
  EXPECT_NEAR(sc, ScByTerms(set, p, 5, true), 1e-13 * sc);

  // One partition holding all N: the first part reduces to lg(N).
  Partitioning one;
  vq::CreateNewPartitioning(one, set, 1);
  Codebook single;
  vq::CreateNewCodebook(single, 1, set);
  int n = set.TotalFreq;
  double rest = 0.0;
  for (int k = 0; k < 6; k++) {
    int s = 0;
    for (int v = 0; v < 40; v++) s += vectors[v][k] > 0 ? freqs[v] : 0;
    // lgamma(x + 1) is ln(x!), so these are lf(n + 1), lf(s) and lf(n - s) by another route.
    // Multiplying the measure by n and subtracting rest leaves the first part alone.
    rest += (std::lgamma(n + 2.0) - std::lgamma(s + 1.0) -
             std::lgamma(n - s + 1.0)) / std::log(2.0);
  }
  EXPECT_NEAR(vq::AverageErrorForSolutionSC(set, single, one) * n - rest,
              std::log2(n), 1e-9);
}

// The step returns the error of the partitioning it leaves behind, so measuring that again, or
// searching afresh without one, must give exactly the same number. Only vectors 0 and 2 are
// pinned: (1000000, 1000000) differs from both codes by the same amounts.
TEST(CbClusterTest, ScPartitionStepAndFastMeasureAgree) {
  Codebook set = TrainingSet({{0, 1000000}, {0, 1000000}, {1000000, 0}, {1000000, 1000000}},
                             {2, 1, 3, 1}, 1);
  Codebook book = TrainingSet({{100000, 900000}, {900000, 100000}}, {}, 1, vq::CBFILE);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 2);
  double sc = vq::GenerateOptimalPartitioningGeneral(set, book, p, vq::EF_SC);
  EXPECT_EQ(p.Map[0], 0);
  EXPECT_EQ(p.Map[2], 1);
  EXPECT_GT(sc, 0.0);
  EXPECT_EQ(sc, vq::AverageErrorForSolution(set, book, p, vq::EF_SC));
  EXPECT_EQ(vq::AverageErrorCBFast(set, book, nullptr, vq::EF_SC), sc);
}

// For binary data the average per element is multiplied by the 8 elements, 0.25 x 8 = 2; grey data
// keeps the average per element.
TEST(CbClusterTest, PrintableErrorScalesBinaryData) {
  Codebook binary = TrainingSet({{0, 0, 0, 0, 0, 0, 0, 0}}, {}, 1);
  Codebook grey = TrainingSet({{0, 0, 0, 0, 0, 0, 0, 0}}, {}, 255);
  EXPECT_EQ(vq::PrintableError(0.25, binary), 2.0);
  EXPECT_EQ(vq::PrintableError(0.25, grey), 0.25);
}

// Alternates the two steps until a round changes neither. The partition step comes first because
// the centroids are taken from its result, so each error is measured against the codebook of the
// round before. The third round moves nothing and ends the loop; the limit of 20 stops a run that
// does not settle.
TEST(CbClusterTest, TrainingConvergesToTheClusters) {
  Codebook set = TrainingSet({{0, 0}, {2, 0}, {0, 2}, {2, 2},   // around (1, 1)
                              {10, 10}, {12, 10}, {10, 13},     // around (11, 11)
                              {20, 0}, {22, 2}},                // around (21, 1)
                             {1, 1, 1, 1, 2, 1, 1, 3, 1});
  Codebook book = TrainingSet({{0, 0}, {2, 2}, {20, 0}}, {}, 255, vq::CBFILE);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 3);
  std::vector<double> errors;
  for (int round = 0; round < 20; round++) {
    std::vector<int> map = p.Map;
    Codebook before = book;
    errors.push_back(vq::GenerateOptimalPartitioningGeneral(set, book, p, vq::EF_MSE));
    ASSERT_TRUE(Consistent(set, p));
    vq::GenerateOptimalCodebookGeneral(set, book, p, vq::EF_MSE);
    bool same = p.Map == map;
    for (int i = 0; i < 3; i++) same = same && book.Book[i].Vector == before.Book[i].Vector;
    if (same) break;
  }
  // Rounding the centroids cannot make the error rise: the whole number nearest to a mean is also
  // the best whole-number code for squared distances.
  for (size_t i = 1; i < errors.size(); i++) EXPECT_LE(errors[i], errors[i - 1]);
  // By hand: ties with (0,0) keep (2,0) and (0,2) in partition 0 at first;
  // the centroids (1,1), (9,9), (21,1) then pull (2,2) back.
  EXPECT_EQ(errors, (std::vector<double>{621 / 24.0, 47 / 24.0, 27 / 24.0}));
  EXPECT_EQ(p.Map, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 2, 2}));
  const std::vector<int> expect[] = {{1, 1}, {11, 11}, {21, 1}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(book.Book[i].Vector, expect[i]) << i;
    EXPECT_EQ(book.Book[i].Freq, 4) << i;
  }
  EXPECT_DOUBLE_EQ(vq::AverageErrorForPartitioning(set, p, vq::EF_MSE), 27 / 24.0);
}

// EXPECT_EXIT runs its block in a child process and matches the child's stderr against the
// pattern. The patterns are anchored at both ends, so nothing else may be printed. A call that
// returned would fail its case, since the block would end without an exit.
TEST(CbClusterDeathTest, RejectsUnknownErrorFunctions) {
  Codebook set = TrainingSet({{0}, {2}, {4}}, {1, 1, 2});
  Codebook book = TrainingSet({{2}}, {}, 255, vq::CBFILE);
  const char* unknown = "^ERROR: Unknown error function\\.\n$";
  struct Case {
    const char* what;
    std::function<void(Partitioning&)> run;
    const char* message;
  };
  const Case cases[] = {
      {"partition step 2",
       [&](Partitioning& p) { vq::GenerateOptimalPartitioningGeneral(set, book, p, 2); },
       unknown},
      {"partition step 7",
       [&](Partitioning& p) { vq::GenerateOptimalPartitioningGeneral(set, book, p, 7); },
       unknown},
      {"partition step -1",
       [&](Partitioning& p) { vq::GenerateOptimalPartitioningGeneral(set, book, p, -1); },
       unknown},
      {"codebook step 3",
       [&](Partitioning& p) { vq::GenerateOptimalCodebookGeneral(set, book, p, 3); },
       "^cb::GenerateOptimalCodebookGeneral: Unknown error function\\.\n$"},
      {"codebook step -1",
       [&](Partitioning& p) { vq::GenerateOptimalCodebookGeneral(set, book, p, -1); },
       "^cb::GenerateOptimalCodebookGeneral: Unknown error function\\.\n$"},
      {"solution 2",
       [&](Partitioning& p) { vq::AverageErrorForSolution(set, book, p, 2); }, unknown},
      {"partitioning 2",
       [&](Partitioning& p) { vq::AverageErrorForPartitioning(set, p, 2); }, unknown},
      {"fast 13",
       [&](Partitioning& p) { vq::AverageErrorCBFast(set, book, &p, 13); }, unknown},
      {"dist type 3", [&](Partitioning&) { vq::DistType(3); },
       "^ERROR: Unknown error function 3 \\(DistType\\)\\.\n$"},
      {"dist type -1", [&](Partitioning&) { vq::DistType(-1); },
       "^ERROR: Unknown error function -1 \\(DistType\\)\\.\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          Partitioning p;
          vq::CreateNewPartitioning(p, set, 1);
          c.run(p);
        },
        testing::ExitedWithCode(255), c.message);
  }
}

}  // namespace
