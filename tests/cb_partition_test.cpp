// Partitionings and their text files.
#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <vq/cb.h>
#include "cb_fixtures.h"
#include "fixtures.h"

namespace {

using fixtures::Consistent;
using fixtures::TrainingSet;
using vq::Codebook;
using vq::Partitioning;
using fixtures::ReadFile;

// Collects the list of partition q from its head to the -1 end mark. The order is part of what the
// tests check, since moves and joins have defined list orders. A looping chain would never end
// here.
std::vector<int> Members(const Partitioning& p, int q) {
  std::vector<int> out;
  for (int v = p.First[q]; v != -1; v = p.Next[v]) out.push_back(v);
  return out;
}

// Five two-element vectors.
Codebook Five() {
  // Each vector has a different frequency, 1 to 5, so a total built with the wrong weight comes
  // out different. The negative elements make the sums rise and fall as vectors are added.
  return TrainingSet({{1, 2}, {3, -4}, {5, 6}, {-7, 8}, {9, 10}}, {1, 2, 3, 4, 5});
}

TEST(CbPartitionTest, CreatesEverythingInPartitionZero) {
  Codebook set = Five();
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 3);
  EXPECT_EQ(p.VersionString, "VQ PARTITIONING 2.0");
  EXPECT_EQ(p.GenerationMethod, "");
  EXPECT_EQ(p.Dimension, 2);
  EXPECT_EQ(p.TrainingSetSize, 5);
  EXPECT_EQ(p.AllocatedPartitions, 3);
  // The single list runs through the vectors in ascending order. -1 serves both as the end of a
  // chain in Next and as the head of an empty list in First.
  EXPECT_EQ(p.First, (std::vector<int>{0, -1, -1}));
  EXPECT_EQ(p.Next, (std::vector<int>{1, 2, 3, 4, -1}));
  EXPECT_EQ(p.Map, (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(p.PartitionSize, (std::vector<int>{5, 0, 0}));
  EXPECT_EQ(p.CC[0].Freq, 15);
  // Sums are weighted by frequency: the first element gives 1*1 + 2*3 + 3*5 + 4*(-7) + 5*9 = 39,
  // the second 94. They are 64-bit, while vector elements are int.
  EXPECT_EQ(p.CC[0].Sum, (std::vector<int64_t>{1 + 6 + 15 - 28 + 45,
                                                2 - 8 + 18 + 32 + 50}));
  EXPECT_TRUE(Consistent(set, p));
  vq::FreePartitioning(p);
  EXPECT_TRUE(p.Map.empty() && p.CC.empty() && p.First.empty());
}

// Each case starts from a fresh partitioning with the list 0, 1, 2, 3, 4 in partition 0 and moves
// one vector. Unlinking at the head, in the middle and at the end touches different links, so each
// position has its own case. Members compares the order as well, because Consistent accepts a list
// in whatever order.
TEST(CbPartitionTest, ChangePartitionKeepsListsAndSums) {
  struct Case {
    int vector, target;
    std::vector<int> zero, target_list;  // members of 0 and target after
  };
  const Case cases[] = {
      {0, 1, {1, 2, 3, 4}, {0}},     // head
      {2, 1, {0, 1, 3, 4}, {2}},     // middle
      {4, 1, {0, 1, 2, 3}, {4}},     // last
      {3, 0, {3, 0, 1, 2, 4}, {}},   // own partition: to the head
      {1, -1, {0, 2, 3, 4}, {}},     // no partition
  };
  Codebook set = Five();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "vector " << c.vector << " to " << c.target);
    Partitioning p;
    vq::CreateNewPartitioning(p, set, 2);
    vq::ChangePartition(set, p, c.target, c.vector);
    EXPECT_TRUE(Consistent(set, p));
    EXPECT_EQ(Members(p, 0), c.zero);
    if (c.target > 0) {
      EXPECT_EQ(Members(p, c.target), c.target_list);
    }
    // A vector in no partition has -1 in both Map and Next. A leftover Next link would make
    // Consistent fail.
    if (c.target == -1) {
      EXPECT_EQ(p.Map[c.vector], -1);
      EXPECT_EQ(p.Next[c.vector], -1);
    }
  }
  // Leaving and re-entering restores exact zero sums.
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 2);
  // Every vector moves to the head of partition 1, so the ascending loop leaves the list
  // descending. Integer sums return to exactly zero when all the weighted vectors have been taken
  // off again, with no rounding residue.
  for (int v = 0; v < 5; v++) vq::ChangePartition(set, p, 1, v);
  EXPECT_EQ(p.CC[0].Sum, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(p.CC[0].Freq, 0);
  EXPECT_EQ(Members(p, 1), (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(CbPartitionTest, JoinPartitionsClosesTheGap) {
  // Partitions: 0 = {0}, 1 = {1, 4}, 2 = {2}, 3 = {5, 3} (lists as built).
  Codebook set = TrainingSet({{1}, {2}, {3}, {4}, {5}, {6}}, {1, 1, 1, 1, 1, 1});
  // Moved vectors go to the head of the target list, so the order of these calls fixes the lists:
  // 4 then 1 gives {1, 4}, and 3 then 5 gives {5, 3}. The expected lists below depend on it.
  auto build = [&](Partitioning& p) {
    vq::CreateNewPartitioning(p, set, 4);
    vq::ChangePartition(set, p, 1, 4);
    vq::ChangePartition(set, p, 1, 1);
    vq::ChangePartition(set, p, 2, 2);
    vq::ChangePartition(set, p, 3, 3);
    vq::ChangePartition(set, p, 3, 5);
  };
  struct Case {
    int d, s;
    std::vector<std::vector<int>> lists;
  };
  // The list of s is appended to that of d, then the last partition takes the free number s with
  // its list reversed. For d = 3, s = 1 the joined list is 5, 3, 1, 4; partition 3 is also the
  // last, so it lands in 1 as 4, 1, 3, 5. When s is itself the last, nothing has to move.
  const Case cases[] = {
      {0, 1, {{0, 1, 4}, {3, 5}, {2}}},  // last partition moved reversed
      {0, 3, {{0, 5, 3}, {1, 4}, {2}}},  // joining the last: count drops
      {3, 1, {{0}, {4, 1, 3, 5}, {2}}},  // into the last: lands at s
      {2, 0, {{3, 5}, {1, 4}, {2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "join " << c.s << " into " << c.d);
    Partitioning p;
    build(p);
    vq::JoinPartitions(set, p, c.d, c.s);
    EXPECT_EQ(p.PartitionCount, 3);
    EXPECT_TRUE(Consistent(set, p));
    for (int q = 0; q < 3; q++) EXPECT_EQ(Members(p, q), c.lists[q]) << q;
  }
}

// Follows the difference between PartitionCount, the partitions in use, and AllocatedPartitions,
// the capacity. Growing the capacity leaves the count alone, growing the count past the capacity
// raises both, and lowering the count keeps the capacity.
TEST(CbPartitionTest, CountsAndCapacityChange) {
  Codebook set = Five();
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 2);
  vq::ChangePartition(set, p, 1, 3);
  vq::SetNumberOfAllocatedPartitions(p, 1 + 1);  // not larger: no change
  EXPECT_EQ(p.AllocatedPartitions, 2);
  vq::SetNumberOfAllocatedPartitions(p, 6);
  EXPECT_EQ(p.AllocatedPartitions, 6);
  EXPECT_EQ(p.PartitionCount, 2);
  // Vector 3 is {-7, 8} with frequency 4, so partition 1 must still hold {-28, 32} after its
  // arrays have grown.
  EXPECT_EQ(p.CC[1].Sum, (std::vector<int64_t>{-28, 32}));
  EXPECT_TRUE(Consistent(set, p));
  vq::IncreaseNumberOfPartitions(p, 8);  // beyond the capacity
  EXPECT_EQ(p.AllocatedPartitions, 8);
  // Partition 6 is the highest that survives a count of 7, so its member must not hinder the drop
  // from 8 to 7.
  vq::ChangePartition(set, p, 6, 0);
  vq::ChangeNumberOfPartitions(p, 7);
  EXPECT_EQ(p.PartitionCount, 7);
  // An unchanged count is accepted here, although IncreaseNumberOfPartitions and
  // DecreaseNumberOfPartitions each end the program when given the current count.
  vq::ChangeNumberOfPartitions(p, 7);
  EXPECT_EQ(p.PartitionCount, 7);
  // Vector 0 has to leave partition 6 first, because lowering the count over a partition with
  // members ends the program.
  vq::ChangePartition(set, p, 0, 0);
  vq::DecreaseNumberOfPartitions(p, 2);
  EXPECT_EQ(p.PartitionCount, 2);
  EXPECT_EQ(p.AllocatedPartitions, 8);
  EXPECT_TRUE(Consistent(set, p));
  // The count rises from 2 to 5, one partition per vector, and the earlier membership of vector 3
  // in partition 1 is replaced.
  vq::PutAllInOwnPartition(set, p);
  EXPECT_EQ(p.PartitionCount, 5);
  for (int q = 0; q < 5; q++) EXPECT_EQ(Members(p, q), std::vector<int>{q});
  EXPECT_TRUE(Consistent(set, p));
}

// With weights 1 and 3 the elements are 43/4 = 10.75, 80/4 = 20 and 121/4 = 30.25, which round to
// 11, 20 and 30. The mean of these, 61/3, gives 20. The node's Freq is the total weight of the
// partition, not its number of vectors.
TEST(CbPartitionTest, CentroidRoundsHalfUp) {
  Codebook set = TrainingSet({{10, 20, 31}, {11, 20, 30}}, {1, 3});
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 1);
  vq::BookNode node = vq::CreateEmptyNode(3);
  vq::PartitionCentroid(p, 0, node);
  EXPECT_EQ(node.Vector, (std::vector<int>{11, 20, 30}));
  EXPECT_EQ(node.Freq, 4);
  EXPECT_EQ(node.VectorMean, 20);
}

// An empty partition receives the vector with the largest squared error times frequency, and that
// vector becomes its code vector. Vectors 1 and 3 both have 2 * 2^2 = 8; the tie goes to the lower
// vector, which fills the lower empty partition. Vector 4 has only 3 * 1 = 3 and stays.
TEST(CbPartitionTest, FillEmptyPartitionsTakesWorstVectorsFirst) {
  // Code vector 0 is 0; vectors 1 and 3 share the largest weighted error 8,
  // vector 2 follows with 4.
  Codebook set = TrainingSet({{0}, {2}, {2}, {-2}, {1}}, {1, 2, 1, 2, 3});
  Codebook book;
  vq::CreateNewCodebook(book, 4, set);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 4);
  vq::ChangePartition(set, p, 2, 0);  // partition 2 holds vector 0 only
  // Only partitions 0 and 2 have members, so only their code vectors serve to measure errors.
  // Entries 1 and 3 are filled by the call.
  book.Book[0].Vector = {0};
  book.Book[2].Vector = {0};
  vq::FillEmptyPartitions(set, book, p);
  EXPECT_TRUE(Consistent(set, p));
  EXPECT_EQ(Members(p, 1), std::vector<int>{1});
  EXPECT_EQ(Members(p, 3), std::vector<int>{3});
  EXPECT_EQ(book.Book[1].Vector, std::vector<int>{2});
  EXPECT_EQ(book.Book[1].Freq, 2);
  EXPECT_EQ(book.Book[3].Vector, std::vector<int>{-2});
  // Partition 0 keeps vectors 2 and 4: centroid (2 + 3) / 4 rounded.
  EXPECT_EQ(book.Book[0].Vector, std::vector<int>{1});
  // The partition that gave vectors away gets its code vector and Freq renewed too: vector 2 has
  // weight 1 and vector 4 weight 3, together 4.
  EXPECT_EQ(book.Book[0].Freq, 4);

  // More empty partitions than vectors: the surplus stays empty, and a
  // partition emptied on the way gets Freq 0.
  Codebook two = TrainingSet({{5}, {9}}, {1, 1});
  Codebook small;
  vq::CreateNewCodebook(small, 4, two);
  Partitioning q;
  vq::CreateNewPartitioning(q, two, 4);
  // Both vectors start in partition 0 and three partitions are empty. Vector 1 goes to partition 1
  // and vector 0 to partition 2, which leaves partition 0 empty and nothing for partition 3.
  vq::FillEmptyPartitions(two, small, q);
  EXPECT_TRUE(Consistent(two, q));
  EXPECT_EQ(Members(q, 1), std::vector<int>{1});
  EXPECT_EQ(Members(q, 2), std::vector<int>{0});
  EXPECT_EQ(Members(q, 0), std::vector<int>{});
  EXPECT_EQ(Members(q, 3), std::vector<int>{});
  EXPECT_EQ(small.Book[0].Freq, 0);
  EXPECT_EQ(small.Book[2].Vector, std::vector<int>{5});
}

// The difference INT_MIN - INT_MAX is -(2^32 - 1), whose square exceeds INT64_MAX even before the
// weight is applied. Wrapped to 64 bits it would be negative and rank vector 0 below vector 1, so
// the wrong vector would move. Saturation keeps the ranking.
TEST(CbPartitionTest, FillEmptyPartitionsWeighsSaturatedErrors) {
  // Against code vector INT_MAX, vector 0 (INT_MIN, weight 2) has the
  // saturated error INT64_MAX; vector 1 (0, weight 1) has (2^31 - 1)^2.
  // The empty partition 1 takes vector 0, the worst.
  Codebook set = TrainingSet({{INT_MIN}, {0}}, {2, 1});
  Codebook book = TrainingSet({{INT_MAX}, {7}}, {}, 255, vq::CBFILE);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 2);
  vq::FillEmptyPartitions(set, book, p);
  EXPECT_EQ(p.Map, (std::vector<int>{1, 0}));
  EXPECT_EQ(book.Book[1].Vector, (vq::Vector{INT_MIN}));
  EXPECT_EQ(book.Book[0].Vector, (vq::Vector{0}));  // partition 0's new centroid
  EXPECT_TRUE(Consistent(set, p));
}

// The destination starts with members in partitions 2 to 4, which the source does not have. After
// the copy these must be empty with zero totals, which Consistent verifies up to the capacity. The
// capacity stays at 5, so a destination may be larger than its source.
TEST(CbPartitionTest, CopyEmptiesExtraPartitions) {
  Codebook set = Five();
  Partitioning s, d;
  vq::CreateNewPartitioning(s, set, 2);
  vq::ChangePartition(set, s, 1, 2);
  s.GenerationMethod = "split";
  vq::CreateNewPartitioning(d, set, 5);
  vq::PutAllInOwnPartition(set, d);
  vq::CopyPartitioning(s, d);
  EXPECT_EQ(d.PartitionCount, 2);
  EXPECT_EQ(d.AllocatedPartitions, 5);
  EXPECT_EQ(d.GenerationMethod, "split");
  EXPECT_EQ(d.Map, s.Map);
  EXPECT_EQ(Members(d, 0), Members(s, 0));
  EXPECT_TRUE(Consistent(set, d));
}

TEST(CbPartitionTest, RandomOperationsKeepInvariants) {
  // The fixed seed lets a failing step be repeated with the same build. Two pick calls in one
  // argument list may be evaluated in either order, so another compiler can produce a different
  // sequence.
  std::mt19937 random(12345);
  std::vector<std::vector<int>> vectors;
  std::vector<int> freqs;
  for (int i = 0; i < 12; i++) {
    vectors.push_back({static_cast<int>(random() % 201) - 100,
                       static_cast<int>(random() % 256),
                       static_cast<int>(random() % 7)});
    // With frequency 0 a partition can have members and yet a total Freq of 0, so emptiness must
    // be judged by the list or the size and not by Freq.
    freqs.push_back(static_cast<int>(random() % 4));  // some frequencies 0
  }
  Codebook set = TrainingSet(vectors, freqs);
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 3);
  Codebook book;
  // Counts start at 3 and are set to at most 10 below, so 16 entries give every partition a code
  // vector.
  vq::CreateNewCodebook(book, 16, set);
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  for (int step = 0; step < 400; step++) {
    int op = pick(5);
    if (op <= 1) {
      vq::ChangePartition(set, p, pick(p.PartitionCount), pick(12));
    } else if (op == 2 && p.PartitionCount > 1) {
      int d = pick(p.PartitionCount), s = pick(p.PartitionCount);
      // Joining a partition with itself is left out, as the operation is exercised only for two
      // different ones.
      if (d != s) vq::JoinPartitions(set, p, d, s);
    } else if (op == 3) {
      int n = 1 + pick(10);
      // Reducing the count over a partition with members would end the whole test program, so such
      // a step is skipped. When n is not below the current count, the loop does not run and the
      // change goes ahead.
      bool dropsFull = false;
      for (int q = n; q < p.PartitionCount; q++) dropsFull |= p.First[q] != -1;
      if (!dropsFull) vq::ChangeNumberOfPartitions(p, n);
    } else if (op == 4 && p.PartitionCount <= book.BookSize) {
      vq::FillEmptyPartitions(set, book, p);
    }
    // Stops at the first broken state, since later steps would walk damaged lists and hide which
    // operation caused it.
    ASSERT_TRUE(Consistent(set, p)) << "after step " << step << " op " << op;
  }
}

// ---- files ----

using CbPartitionFileTest = fixtures::TempDirTest;

// The line that separates the header from the per-vector lines; reader and writer tests share it.
const std::string kDashes(37, '-');

// The header holds the version, the partition count and the vector count, then the generation
// method if there is one; here it is empty and has no line. After the dashes comes one line per
// vector in index order, with the partition counted from 1 and the vector's name if it has one.
// Vector 1 in partition 1 is thus written as "2 sky".
TEST_F(CbPartitionFileTest, WritesTheDocumentedLayout) {
  Codebook set = TrainingSet({{1}, {2}, {3}, {4}}, {1, 1, 1, 1});
  vq::ChangeVectorName(set.Book[1], "sky");
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 2);
  vq::ChangePartition(set, p, 1, 1);
  vq::ChangePartition(set, p, 1, 2);
  vq::WritePartitioning(Path("a.pa"), p, set, 0);
  EXPECT_EQ(ReadFile(Path("a.pa")),
            "VQ PARTITIONING 2.0\n2\n4\n" + kDashes + "\n1\n2 sky\n2\n1\n");
}

// Six rounds combine sets with and without names with an empty method, one with leading blanks and
// one of 79 characters. One generator runs through all rounds, so each gets its own assignment.
TEST_F(CbPartitionFileTest, RoundTripsWithAndWithoutTexts) {
  std::mt19937 random(7);
  std::vector<std::vector<int>> vectors;
  for (int i = 0; i < 9; i++) vectors.push_back({i, 2 * i});
  Codebook plain = TrainingSet(vectors, {1, 2, 3, 1, 2, 3, 1, 2, 3});
  Codebook named = plain;
  for (int i = 0; i < 9; i += 2)
    vq::ChangeVectorName(named.Book[i], "v" + std::to_string(i));
  std::string longMethod(79, 'm');
  int round = 0;
  for (const Codebook* set : {&plain, &named}) {
    for (std::string method : {std::string(""), std::string("  split 9"),
                               longMethod}) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      Partitioning p;
      vq::CreateNewPartitioning(p, *set, 4);
      for (int v = 0; v < 9; v++)
        vq::ChangePartition(*set, p, static_cast<int>(random() % 4), v);
      p.GenerationMethod = method;
      std::string path = Path("r" + std::to_string(round++) + ".pa");
      vq::WritePartitioning(path, p, *set, 0);
      Partitioning back;
      // The file stores only partition numbers, so the reader needs the training set to rebuild
      // the sums and frequencies.
      vq::ReadPartitioning(path, back, *set);
      EXPECT_TRUE(Consistent(*set, back));
      EXPECT_EQ(back.VersionString, "VQ PARTITIONING 2.0");
      std::string expect = method;
      // Leading blanks are lost on reading, so "  split 9" comes back as "split 9". For the empty
      // method the search returns npos, and erasing from an empty string does nothing.
      expect.erase(0, expect.find_first_not_of(' '));  // "%i\n" eats them
      EXPECT_EQ(back.GenerationMethod, expect);
      EXPECT_EQ(back.PartitionCount, 4);
      EXPECT_EQ(back.TrainingSetSize, 9);
      EXPECT_EQ(back.Map, p.Map);
      for (int q = 0; q < 4; q++) {
        EXPECT_EQ(back.CC[q].Sum, p.CC[q].Sum);
        EXPECT_EQ(back.CC[q].Freq, p.CC[q].Freq);
        EXPECT_EQ(back.PartitionSize[q], p.PartitionSize[q]);
        // List order is not stored in the file. Reading takes vectors in ascending order and puts
        // each at the head, so the lists come back descending.
        std::vector<int> list = Members(back, q);  // descending order
        EXPECT_TRUE(std::is_sorted(list.rbegin(), list.rend()));
      }
    }
  }
}

TEST_F(CbPartitionFileTest, ReadsLooseNumbersAndIgnoresExtraLines) {
  Codebook set = TrainingSet({{1}, {2}, {3}}, {1, 1, 1});
  std::string path = Put("loose.pa", "anything\n  0x2 \n\n 03\nmade by hand\n" +
                                         kDashes + "\n+2 name here\n0x1\n"
                                         "02 tail\n1\ngarbage\n");
  Partitioning p;
  vq::ReadPartitioning(path, p, set);
  EXPECT_EQ(p.Map, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(p.GenerationMethod, "made by hand");
  EXPECT_EQ(Members(p, 1), (std::vector<int>{2, 0}));
  EXPECT_TRUE(Consistent(set, p));
}

TEST_F(CbPartitionFileTest, WriteKeepsAnExistingFileWithoutOverwrite) {
  Codebook set = TrainingSet({{1}}, {1});
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 1);
  std::string path = Put("keep.pa", "old");
  // Without the overwrite flag the call returns normally and the file stays as it was. Output to
  // stderr is captured only to keep it out of the test log; its text is not checked.
  testing::internal::CaptureStderr();
  vq::WritePartitioning(path, p, set, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(path), "old");
  vq::WritePartitioning(path, p, set, 1);
  EXPECT_EQ(ReadFile(path), "VQ PARTITIONING 2.0\n1\n1\n" + kDashes + "\n1\n");
}

using CbPartitionFileDeathTest = CbPartitionFileTest;

// Each case damages one part of the file and expects exit code 255 with a message naming that
// part.
TEST_F(CbPartitionFileDeathTest, RefusesBrokenFiles) {
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // A valid header for two partitions and three vectors, so the cases built on it can fail only in
  // the body.
  const std::string head = "VQ PARTITIONING 2.0\n2\n3\n" + kDashes + "\n";
  // The texts with a zero byte pass their length explicitly, since a plain literal would end at
  // that byte. The count must lie within 1 and the number of vectors, so two billion partitions
  // are refused by the range check. An index must lie within 1 and the count, which makes 3 too
  // large here.
  const Case cases[] = {
      {"empty file", "", "^ERROR: empty header \\(NULL\\)\n$"},
      {"zero byte version", std::string("\0x\n2\n3\n", 7),
       "^ERROR: empty header \\(0x00\\)\n$"},
      {"zero byte method", std::string("VQ\n2\n3\n\0\n", 9),
       "^ERROR: empty header \\(0x00\\)\n$"},
      {"method runs out", "VQ\n2\n3\n", "^ERROR: empty header \\(NULL\\)\n$"},
      {"method with dash", "VQ\n2\n3\n-made\n" + kDashes + "\n1\n1\n1\n",
       "^ERROR reading partitioning\\.\n$"},
      {"other set", "VQ\n2\n5\n" + kDashes + "\n1\n1\n1\n1\n1\n",
       "^ERROR: Partitioning is not for this training set \\(5 != 3\\)\\.\n$"},
      {"short body", head + "1\n2\n", "^ERROR reading partitioning\\.\n$"},
      {"not a number", head + "1\nx\n1\n", "^ERROR reading partitioning\\.\n$"},
      {"huge number", head + "1\n99999999999\n1\n",
       "^ERROR reading partitioning\\.\n$"},
      {"index zero", head + "1\n0\n1\n",
       "^ERROR: Invalid partition index \\(0\\) found\\.\n$"},
      {"index negative", head + "1\n-4\n1\n",
       "^ERROR: Invalid partition index \\(-4\\) found\\.\n$"},
      {"index above count", head + "1\n3\n1\n",
       "^ERROR: Invalid partition index \\(3\\) found\\.\n$"},
      {"count zero", "VQ\n0\n3\n" + kDashes + "\n",
       "^ERROR: partition count \\(0\\) of partitioning file .* is not within "
       "1 \\.\\. 3\\.\n$"},
      {"count huge", "VQ\n2000000000\n3\n" + kDashes + "\n",
       "^ERROR: partition count \\(2000000000\\) .* not within 1 \\.\\. 3"},
      {"count missing", "VQ\nabc\n",
       "^ERROR: partition count of partitioning file .* is missing or out of "
       "range\\.\n$"},
      {"vectors missing", "VQ\n2\n",
       "^ERROR: vector count of partitioning file .* is missing"},
      {"vectors negative", "VQ\n2\n-3\n",
       "^ERROR: Partitioning is not for this training set \\(-3 != 3\\)"},
  };
  Codebook set = TrainingSet({{1}, {2}, {3}}, {1, 1, 1});
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case its own file. The file is written in the parent, and the child
    // process started by EXPECT_EXIT reads it.
    std::string path = Put("bad" + std::to_string(i++) + ".pa", c.text);
    EXPECT_EXIT(
        {
          Partitioning p;
          vq::ReadPartitioning(path, p, set);
        },
        testing::ExitedWithCode(255), c.message);
  }
  // The empty pattern matches whatever is printed, so only the exit code counts for a file that
  // does not exist.
  EXPECT_EXIT(
      {
        Partitioning p;
        vq::ReadPartitioning(Path("missing.pa"), p, set);
      },
      testing::ExitedWithCode(255), "");
}

// The file goes through a temporary: a refused write leaves the name as it was.
TEST_F(CbPartitionFileDeathTest, WriteRefusesAnotherTrainingSetAndKeepsTheName) {
  Codebook set = TrainingSet({{1}, {2}, {3}}, {1, 1, 1});
  Codebook other = TrainingSet({{1}, {2}}, {1, 1});
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 1);
  std::string path = Path("w.pa");
  // The child shares the file system with the parent, so whatever the refused write leaves behind
  // can be checked afterwards.
  EXPECT_EXIT(vq::WritePartitioning(path, p, other, 0),
              testing::ExitedWithCode(255),
              "^ERROR: Partitioning is not for this training set \\(3 != "
              "2\\)\\.\n$");
  EXPECT_FALSE(std::filesystem::exists(path));
  Put("w.pa", "old");
  // Overwriting is allowed this time, so the refusal comes from the differing vector counts and
  // not from the existing file.
  EXPECT_EXIT(vq::WritePartitioning(path, p, other, 1),
              testing::ExitedWithCode(255), "is not for this training set");
  EXPECT_EQ(ReadFile(path), "old");
  // The directory may hold only w.pa: a temporary left over from either refused write would raise
  // the number.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()),
                          std::filesystem::directory_iterator{}),
            1);
}

// Partitions are written as index plus 1, so -1 becomes 0. Writing accepts this, but reading
// refuses 0, so such a file cannot be read back.
TEST_F(CbPartitionFileDeathTest, VectorInNoPartitionIsWrittenAsZero) {
  Codebook set = TrainingSet({{1}, {2}}, {1, 1});
  Partitioning p;
  vq::CreateNewPartitioning(p, set, 1);
  vq::ChangePartition(set, p, -1, 1);
  std::string path = Path("none.pa");
  vq::WritePartitioning(path, p, set, 0);
  EXPECT_EQ(ReadFile(path), "VQ PARTITIONING 2.0\n1\n2\n" + kDashes + "\n1\n0\n");
  EXPECT_EXIT(
      {
        Partitioning back;
        vq::ReadPartitioning(path, back, set);
      },
      testing::ExitedWithCode(255),
      "^ERROR: Invalid partition index \\(0\\) found\\.\n$");
}

TEST(CbPartitionDeathTest, ReportsEveryRefusal) {
  Codebook set = Five();
  Codebook none = Five();
  // Only the count is cleared while the entries of Book stay, so the refusal must rest on
  // BookSize.
  none.BookSize = 0;
  struct Case {
    const char* what;
    std::function<void(Partitioning&)> run;
    const char* message;
  };
  // Every case runs in its own child on a new partitioning of Five with three partitions, all
  // vectors in partition 0. The numbers in the messages follow from that start.
  const Case cases[] = {
      {"capacity below count",
       [&](Partitioning& p) { vq::SetNumberOfAllocatedPartitions(p, 2); },
       "^CB::SetNumberOfAllocatedPartitions: New allocated size of partitions "
       "\\(2\\) < logical partition count \\(3\\)\\.\n$"},
      {"increase to equal",
       [&](Partitioning& p) { vq::IncreaseNumberOfPartitions(p, 3); },
       "^CB::IncreaseNumberOfPartitions: New partition count \\(3\\) less or "
       "equal to old \\(3\\)\\.\n$"},
      {"decrease to equal",
       [&](Partitioning& p) { vq::DecreaseNumberOfPartitions(p, 3); },
       "^CB::DecreaseNumberOfPartitions: New partition count \\(3\\) greater "
       "or equal to old \\(3\\)\\.\n$"},
      {"decrease to zero",
       [&](Partitioning& p) { vq::ChangeNumberOfPartitions(p, 0); },
       "^CB::DecreaseNumberOfPartitions: New partition count \\(0\\) less than "
       "or equal to zero\\.\n$"},
      {"decrease over members",
       [&](Partitioning& p) {
         // Partitions 1 and 2 both have members when the count is to drop to 1; the message names
         // the lower one, although partition 2 was filled first.
         vq::ChangePartition(set, p, 2, 4);
         vq::ChangePartition(set, p, 1, 3);
         vq::ChangeNumberOfPartitions(p, 1);
       },
       "^CB::DecreaseNumberOfPartitions: Partition 1 not empty\\.\n$"},
      {"own partitions over members",
       [&](Partitioning& p) {
         vq::IncreaseNumberOfPartitions(p, 7);
         vq::ChangePartition(set, p, 6, 0);
         // Five vectors need five partitions, so the count must fall from 7 to 5. The member of
         // partition 6 prevents it, even though every vector is about to be reassigned.
         vq::PutAllInOwnPartition(set, p);
       },
       "^CB::DecreaseNumberOfPartitions: Partition 6 not empty\\.\n$"},
      {"centroid of empty",
       [&](Partitioning& p) {
         // Partition 2 has no members, so its total frequency, the divisor of the centroid, is 0.
         vq::BookNode node = vq::CreateEmptyNode(2);
         vq::PartitionCentroid(p, 2, node);
       },
       "^ERROR: PartitionCentroid Pindex=2 CCFreq=0\n$"},
      {"copy too small",
       [&](Partitioning& p) {
         Partitioning d;
         vq::CreateNewPartitioning(d, set, 2);
         vq::CopyPartitioning(p, d);
       },
       "^ERROR: Destination partitioning is too small \\(3 -> 2\\)\\.\n$"},
      {"copy other set",
       [&](Partitioning& p) {
         // Dimension and partition count match those of the source, so only the number of vectors,
         // 4 against 5, can cause the refusal.
         Codebook four = TrainingSet({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {1, 1, 1, 1});
         Partitioning d;
         vq::CreateNewPartitioning(d, four, 3);
         vq::CopyPartitioning(p, d);
       },
       "^ERROR: Partitionings are not for same training set\\.\n$"},
      {"create without vectors",
       [&](Partitioning& p) { vq::CreateNewPartitioning(p, none, 1); },
       "^ERROR: CreateNewPartitioning: training set without vectors "
       "\\(BookSize 0\\)\\.\n$"},
      {"create without partitions",
       [&](Partitioning& p) { vq::CreateNewPartitioning(p, set, 0); },
       "^ERROR: CreateNewPartitioning: partition count \\(0\\) below 1\\.\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          Partitioning p;
          vq::CreateNewPartitioning(p, set, 3);
          c.run(p);
        },
        testing::ExitedWithCode(255), c.message);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(CbPartitionDeathTest, OutOfMemoryEndsWithItsMessage) {
  // The dying child gets a small address space, so the arrays cannot fit.
  auto limit = [] { fixtures::LimitAddressSpace(256u << 20); };
  Codebook set = Five();
  // The limit is set inside the child, so the parent and later tests keep their memory. INT_MAX /
  // 2 partitions need about 4 GiB for a single int array, far beyond the 256 MiB allowed.
  EXPECT_EXIT(
      {
        Partitioning p;
        limit();
        vq::CreateNewPartitioning(p, set, INT_MAX / 2);
      },
      testing::ExitedWithCode(255), "^ERROR: allocate partitioning\n$");
  // The partitioning is created before the limit applies, so here it is the growth of existing
  // arrays that fails, with the same message as creation.
  EXPECT_EXIT(
      {
        Partitioning p;
        vq::CreateNewPartitioning(p, set, 1);
        limit();
        vq::IncreaseNumberOfPartitions(p, INT_MAX / 2);
      },
      testing::ExitedWithCode(255), "^ERROR: allocate partitioning\n$");
}
#endif

}  // namespace
