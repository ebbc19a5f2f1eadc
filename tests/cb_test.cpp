// Vectors, entries and codebooks in memory; vector distances and order.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <vq/cb.h>
#include "cb_fixtures.h"
#include "fixtures.h"

namespace {

using fixtures::TrainingSet;
using vq::Codebook;
using vq::Vector;

// Reads up to BookSize, not Book.size(), so slots that are allocated beyond the logical size stay
// out of the comparisons.
std::vector<Vector> VectorsOf(const Codebook& cb) {
  std::vector<Vector> out;
  for (int i = 0; i < cb.BookSize; i++) out.push_back(cb.Book[i].Vector);
  return out;
}

TEST(CbTest, VersionLinesNameTheirKind) {
  const struct {
    int type;
    const char* line;
  } kinds[] = {{vq::TSFILE, "VQ TRAINING SET 2.0"},
               {vq::CBFILE, "VQ CODEBOOK 2.0"},
               {vq::PAFILE, "VQ PARTITIONING 2.0"}};
  for (const auto& k : kinds) {
    // Starting from "old" shows that SetVerString replaces the text instead of appending to it.
    // The result then goes through RecognizeVersionstr, so writer and reader have to agree on the
    // three lines.
    std::string text = "old";
    vq::SetVerString(text, k.type);
    EXPECT_EQ(text, k.line);
    EXPECT_EQ(vq::RecognizeVersionstr(text), k.type);
  }
  // Recognition goes by prefix and is case-sensitive: "VQ CODEBOOKxyz 9" still counts as a
  // codebook because nothing after the kind is looked at, while "VQ PARTITIONIN" is one letter
  // short and gives NOFILETYPE.
  const struct {
    const char* text;
    int type;
  } prefixes[] = {{"VQ CODEBOOKxyz 9", vq::CBFILE},
                  {"VQ TRAINING SET", vq::TSFILE},
                  {"VQ PARTITIONIN", vq::NOFILETYPE},
                  {"VQ TRAINING", vq::NOFILETYPE},
                  {"vq codebook 2.0", vq::NOFILETYPE},
                  {"", vq::NOFILETYPE}};
  for (const auto& p : prefixes)
    EXPECT_EQ(vq::RecognizeVersionstr(p.text), p.type) << p.text;
}

TEST(CbTest, AddStringKeepsAtMostLimitCharacters) {
  const std::string x78(78, 'x');
  const struct {
    std::string destination, source;
    // The limit applies to the joined text, not to the source. "abc" plus "de" with limit 4 has
    // room for one more character and gives "abcd"; 78 characters plus "++" with limit 79 keep one
    // plus.
    int limit;
    std::string result;
  } cases[] = {{"abc", "de", 79, "abcde"},
               {"abc", "de", 4, "abcd"},
               {"", "", 5, ""},
               {x78, "++", 79, x78 + "+"}};
  for (const auto& c : cases) {
    std::string d = c.destination;
    vq::AddString(d, c.source, c.limit);
    EXPECT_EQ(d, c.result) << c.destination << " + " << c.source;
  }
  std::string text = "abc";
  vq::ClearString(text);
  EXPECT_EQ(text, "");
}

// EXPECT_EXIT runs its statement in a child process, so text, small and big are unchanged here
// after each expected exit.
TEST(CbDeathTest, TextAndVectorErrorsEndTheProgram) {
  std::string text;
  // Here the source alone is longer than the limit (4 against 3), which ends the program. In the
  // cutting cases above the source fits by itself and just the sum is too long.
  EXPECT_EXIT(vq::AddString(text, "abcd", 3), testing::ExitedWithCode(255),
              "^ERROR: string too long:\nabcd\n$");
  EXPECT_EXIT(vq::SetVerString(text, 4), testing::ExitedWithCode(255),
              "^ERROR: Unknown file type \\(SetVersionString\\)\n$");
  // One of the two vectors has two elements, so a copy of three cannot be carried out. The pattern
  // leaves open what is printed after source= and dest=.
  Vector small(2), big(3);
  EXPECT_EXIT(vq::CopyVector(small, big, 3), testing::ExitedWithCode(255),
              "^ERROR: CopyVector source=.* dest=.*\n$");
}

#if !defined(__SANITIZE_ADDRESS__)
// Caps the address space of the dying child, so that allocations fail.
void LimitMemory() { fixtures::LimitAddressSpace(256u << 20); }

// AddressSanitizer reserves far more address space than the 256 MiB cap for its shadow memory, so
// this test is compiled only without it.
TEST(CbDeathTest, OutOfMemoryEndsWithItsMessage) {
  // The comma operator puts the cap and the call into one statement, so both happen in the child
  // and the test process keeps its own limit. INT_MAX / 2 ints take about 4 GiB, sixteen times the
  // cap.
  EXPECT_EXIT((LimitMemory(), vq::CreateEmptyVector(INT_MAX / 2)),
              testing::ExitedWithCode(255),
              "^ERROR: Not enough memory for new vector element\\.\n$");
  // A 1 x 1 block keeps the template small; what has to fail is the allocation of Book for
  // 1073741823 nodes, as the expected message says.
  Codebook templ;
  templ.BlockSizeX = 1;
  templ.BlockSizeY = 1;
  Codebook cb;
  EXPECT_EXIT((LimitMemory(), vq::CreateNewCodebook(cb, INT_MAX / 2, templ)),
              testing::ExitedWithCode(255), "^ERROR: allocate CB->Book\n$");
}
#endif

TEST(CbTest, NodesAreCreatedEmptyAndCopiedWithTheirNames) {
  vq::BookNode node = vq::CreateEmptyNode(3);
  EXPECT_EQ(node.Vector.size(), 3u);
  EXPECT_EQ(node.Freq, 0);
  EXPECT_EQ(node.VectorMean, 0);
  EXPECT_TRUE(node.Name.empty());

  vq::BookNode named = vq::CreateEmptyNode(3);
  named.Vector = {7, 8, 9};
  named.Freq = 4;
  named.VectorMean = 8;
  vq::ChangeVectorName(named, "red");
  // The destination was created with zeros and no name, so the values checked below can come only
  // from the source node.
  vq::CopyNode(named, node, 3);
  EXPECT_EQ(node.Vector, (Vector{7, 8, 9}));
  EXPECT_EQ(node.Freq, 4);
  EXPECT_EQ(node.VectorMean, 8);
  EXPECT_EQ(node.Name, "red");

  // A nameless source leaves the destination nameless.
  vq::BookNode plain = vq::CreateEmptyNode(3);
  // The destination still carries "red" from the copy before, so an empty name proves that
  // CopyNode clears it and does not just skip a missing name.
  vq::CopyNode(plain, node, 3);
  EXPECT_TRUE(node.Name.empty());
  // Source and destination are the same object here. A copy that cleared the destination's name
  // before reading the source would lose "red".
  vq::CopyNode(named, named, 3);
  EXPECT_EQ(named.Name, "red");
  vq::FreeNode(named);
  EXPECT_TRUE(named.Vector.empty());
  EXPECT_TRUE(named.Name.empty());
}

TEST(CbTest, PrintVectorListsElementsOnOneLine) {
  // The capture has to be closed by GetCapturedStdout before another one can start. Each element
  // takes a field of three characters and a space, so the line ends in a space before the newline.
  testing::internal::CaptureStdout();
  vq::PrintVector(Vector{1, 22, 333, -4}, 2, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  1  22 333  -4 \n");
}

TEST(CbTest, NewRecordsTakeTheirHeaderValues) {
  Codebook ts;
  vq::CreateNewTrainingSet(ts, 4, 3, 2, 2, 6, 1023, 8, "census 1.0");
  EXPECT_EQ(ts.VersionString, "VQ TRAINING SET 2.0");
  EXPECT_EQ(ts.GenerationMethod, "census 1.0");
  EXPECT_EQ(ts.BookSize, 4);
  EXPECT_EQ(ts.AllocatedSize, 4);
  EXPECT_EQ(ts.TotalFreq, 0);
  ASSERT_EQ(ts.Book.size(), 4u);
  EXPECT_EQ(ts.Book[3].Vector.size(), 6u);
  // A new training set starts with a total of 0, so 17 is set by hand to make the inherited value
  // below recognizable.
  ts.TotalFreq = 17;

  Codebook cb;
  // The block sizes, header values and TotalFreq come from the template, but the number of entries
  // comes from the argument (2, not 4), the version line is that of a codebook, and "census 1.0"
  // is not carried over.
  vq::CreateNewCodebook(cb, 2, ts);
  EXPECT_EQ(cb.VersionString, "VQ CODEBOOK 2.0");
  EXPECT_EQ(cb.GenerationMethod, "");
  EXPECT_EQ(cb.BlockSizeX, 3);
  EXPECT_EQ(cb.BlockSizeY, 2);
  EXPECT_EQ(cb.BytesPerElement, 2);
  EXPECT_EQ(cb.HeaderValue6, 6);
  EXPECT_EQ(cb.MaxValue, 1023);
  EXPECT_EQ(cb.HeaderValue8, 8);
  EXPECT_EQ(cb.TotalFreq, 17);
  EXPECT_EQ(cb.BookSize, 2);
  EXPECT_EQ(cb.AllocatedSize, 2);
  EXPECT_EQ(cb.Book[1].Vector.size(), 6u);
  EXPECT_TRUE(cb.Book[1].Name.empty());
  vq::FreeCodebook(cb);
  EXPECT_TRUE(cb.Book.empty());
  EXPECT_EQ(cb.AllocatedSize, 0);
}

TEST(CbTest, ChangeCodebookSizeGrowsExactlyAndNeverShrinks) {
  // Each case starts again from three entries. Going to 1 or 0 lowers BookSize and leaves the
  // allocation at 3; going to 5 raises both to exactly 5, with no spare room.
  const struct {
    int to, size, allocated;
  } cases[] = {{3, 3, 3}, {1, 1, 3}, {0, 0, 3}, {5, 5, 5}};
  for (const auto& c : cases) {
    Codebook cb = TrainingSet({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, {1, 2, 3});
    vq::ChangeCodebookSize(cb, c.to);
    EXPECT_EQ(cb.BookSize, c.size) << c.to;
    EXPECT_EQ(cb.AllocatedSize, c.allocated) << c.to;
    EXPECT_EQ(cb.Book.size(), static_cast<size_t>(c.allocated)) << c.to;
    // Just three original vectors exist, hence the cap at 3 when the book has grown to 5.
    // Vector(3, i + 1) with parentheses means three elements of value i + 1; braces would make a
    // vector of two elements.
    for (int i = 0; i < std::min(c.size, 3); i++)
      EXPECT_EQ(cb.Book[i].Vector, Vector(3, i + 1)) << c.to;
    if (c.allocated > 3) {
      // Slots added by growing already hold vectors of the same length as the old ones.
      EXPECT_EQ(cb.Book[4].Vector.size(), 3u);
    }
  }
  // Between BookSize and the allocation nothing changes.
  Codebook cb = TrainingSet({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, {1, 2, 3});
  vq::DecreaseCodebookSize(cb, 1);
  // Slot 2 is now beyond BookSize but still allocated. Its data pointer serves as a witness: if
  // the next call reallocated the vector, the address could change.
  const int* kept = cb.Book[2].Vector.data();
  vq::SetAllocatedCodebookSize(cb, 3);
  EXPECT_EQ(cb.AllocatedSize, 3);
  EXPECT_EQ(cb.Book[2].Vector.data(), kept);
  // Growing back within the allocation reuses the old slots, so the third vector reappears with
  // its former contents.
  vq::IncreaseCodebookSize(cb, 3);
  EXPECT_EQ(cb.BookSize, 3);
  EXPECT_EQ(cb.Book[2].Vector, Vector(3, 3));
}

TEST(CbDeathTest, BadSizesEndTheProgram) {
  Codebook cb = TrainingSet({{1, 1, 1}, {2, 2, 2}}, {1, 1});
  // The new allocation has to exceed the logical size, so a request equal to it (2 against 2) is
  // already refused.
  EXPECT_EXIT(vq::SetAllocatedCodebookSize(cb, 2),
              testing::ExitedWithCode(255),
              "^CB::SetAllocatedCodebookSize: New allocated size \\(2\\) <= "
              "logical booksize \\(2\\)\\.\n$");
  // Increase and decrease refuse the present size, although ChangeCodebookSize accepts it (3 to 3
  // above). The pattern ^$ demands that the program ends without a word on standard error.
  EXPECT_EXIT(vq::IncreaseCodebookSize(cb, 2), testing::ExitedWithCode(255),
              "^$");
  EXPECT_EXIT(vq::DecreaseCodebookSize(cb, 2), testing::ExitedWithCode(255),
              "^$");
  EXPECT_EXIT(vq::DecreaseCodebookSize(cb, -1), testing::ExitedWithCode(255),
              "^$");
  // A codebook without entries cannot be appended; this too ends the program silently.
  Codebook empty = TrainingSet({}, {});
  EXPECT_EXIT(vq::AddCodebook(cb, empty), testing::ExitedWithCode(255), "^$");
}

TEST(CbTest, CopyCodebookFillsACodebookOf256) {
  std::vector<Vector> colours;
  // The first component differs for each i, so the 256 vectors are distinct and a misplaced entry
  // shows up in the comparison.
  for (int i = 0; i < 256; i++) colours.push_back({i, 255 - i, i / 2});
  Codebook ts = TrainingSet(colours, std::vector<int>(256, 2));
  ts.GenerationMethod = "census";
  Codebook cb;
  vq::CreateNewCodebook(cb, 256, ts);
  vq::CopyCodebook(ts, cb);
  // The copy takes over the version line as well: the destination was created as a codebook and
  // now calls itself a training set.
  EXPECT_EQ(cb.VersionString, "VQ TRAINING SET 2.0");
  EXPECT_EQ(cb.GenerationMethod, "census");
  EXPECT_EQ(cb.TotalFreq, 512);
  EXPECT_EQ(VectorsOf(cb), colours);

  // A smaller source leaves a larger allocation and the rest untouched.
  Codebook two = TrainingSet({{9, 9, 9}, {8, 8, 8}}, {5, 6});
  // Only the first two entries are overwritten and BookSize drops to 2. The total becomes 5 + 6 =
  // 11 instead of being added to the former 512.
  vq::CopyCodebook(two, cb);
  EXPECT_EQ(cb.BookSize, 2);
  EXPECT_EQ(cb.AllocatedSize, 256);
  EXPECT_EQ(cb.TotalFreq, 11);
  EXPECT_EQ(cb.Book[1].Vector, (Vector{8, 8, 8}));
  EXPECT_EQ(cb.Book[2].Vector, colours[2]);
}

TEST(CbDeathTest, CopyCodebookRefuses257Into256) {
  // The vectors are equal on purpose: the check counts entries and not distinct vectors, so 257
  // copies of one colour are still one too many.
  std::vector<Vector> colours(257, Vector{1, 2, 3});
  Codebook ts = TrainingSet(colours, std::vector<int>(257, 1));
  Codebook cb;
  vq::CreateNewCodebook(cb, 256, ts);
  EXPECT_EXIT(vq::CopyCodebook(ts, cb), testing::ExitedWithCode(255),
              "^ERROR: Destination codebook is too small \\(257 -> 256\\)\\.\n$");
}

TEST(CbTest, AddCodebookAppendsAndMarksOnce) {
  // The mark "++" is added if the result fits in 79 characters and the method does not already end
  // in it. With 77 characters it just fits; with 78 it is left out whole, not cut to a single
  // plus.
  const struct {
    std::string method, first, second;
  } cases[] = {{"abc", "abc++", "abc++"},
               {"", "++", "++"},
               {std::string(77, 'm'), std::string(77, 'm') + "++",
                std::string(77, 'm') + "++"},
               {std::string(78, 'm'), std::string(78, 'm'),
                std::string(78, 'm')},
               {std::string(79, 'm'), std::string(79, 'm'),
                std::string(79, 'm')}};
  for (const auto& c : cases) {
    Codebook cb = TrainingSet({{1, 2, 3}}, {4});
    Codebook other = TrainingSet({{5, 6, 7}, {8, 9, 10}}, {1, 2});
    vq::ChangeVectorName(other.Book[1], "late");
    cb.GenerationMethod = c.method;
    vq::AddCodebook(cb, other);
    EXPECT_EQ(cb.GenerationMethod, c.first);
    vq::AddCodebook(cb, other);
    EXPECT_EQ(cb.GenerationMethod, c.second);
    // One entry plus two appended twice makes 5, and the frequencies 4 + 3 + 3 make 10.
    EXPECT_EQ(cb.BookSize, 5);
    EXPECT_EQ(cb.AllocatedSize, 5);
    EXPECT_EQ(cb.TotalFreq, 10);
    EXPECT_EQ(VectorsOf(cb), (std::vector<Vector>{{1, 2, 3}, {5, 6, 7},
                                                 {8, 9, 10}, {5, 6, 7},
                                                 {8, 9, 10}}));
    // Entry 4 comes from the second append, so names and frequencies travel with the vectors each
    // time.
    EXPECT_EQ(cb.Book[4].Name, "late");
    EXPECT_EQ(cb.Book[4].Freq, 2);
  }
}

TEST(CbTest, StatisticsOfACodebook) {
  Codebook dup = TrainingSet({{1, 2, 3}, {1, 2, 3}, {4, 5, 6}, {1, 2, 3}},
                             {1, 1, 1, 1});
  // Counted are the repeats after the first occurrence, adjacent or not: three copies of {1, 2, 3}
  // give 2, where counting pairs would give 3.
  EXPECT_EQ(vq::DuplicatesInCodebook(dup), 2);
  EXPECT_EQ(vq::DuplicatesInCodebook(TrainingSet({{1, 2, 3}}, {1})), 0);

  Codebook two = TrainingSet({{0, 0, 0}, {3, 3, 3}}, {1, 2});
  Vector centre(3, -7);
  // The centroid is weighted by frequency: (0 x 1 + 3 x 2) / 3 = 2 in each component, where a
  // plain mean would be 1.5.
  vq::CodebookCentroid(two, centre);
  EXPECT_EQ(centre, (Vector{2, 2, 2}));
  // With a total of zero there is nothing to divide by, and the output vector is left as the
  // caller filled it. The -7 makes an unwanted write visible.
  two.TotalFreq = 0;
  centre.assign(3, -7);
  vq::CodebookCentroid(two, centre);
  EXPECT_EQ(centre, (Vector{-7, -7, -7}));

  const struct {
    Vector v;
    // Means are rounded to the nearest integer with halves going up: 1.5 gives 2, one third gives
    // 0, and 11 / 4 = 2.75 gives 3.
    int mean;
  } means[] = {{{1, 2}, 2}, {{0, 0, 1}, 0}, {{5}, 5}, {{2, 3, 3, 3}, 3}};
  for (const auto& m : means) {
    Codebook cb = TrainingSet({m.v}, {1});
    vq::CalculateVectorMeans(cb);
    EXPECT_EQ(cb.Book[0].VectorMean, m.mean);
  }
}

TEST(CbTest, UnrollTrainingSetRepeatsEachVectorFreqTimes) {
  const struct {
    // This value decides the size of the new array, whatever the frequencies add up to. They are
    // 2, 0 and 1, so 3 fits exactly, 2 cuts off the last vector, and 4 leaves a zero entry with
    // frequency 0.
    int total;  // TotalFreq as the caller left it
    std::vector<Vector> result;
    std::vector<int> freqs;
  } cases[] = {
      {3, {{1, 1, 1}, {1, 1, 1}, {3, 3, 3}}, {1, 1, 1}},
      {2, {{1, 1, 1}, {1, 1, 1}}, {1, 1}},  // never past the new array
      {4, {{1, 1, 1}, {1, 1, 1}, {3, 3, 3}, {0, 0, 0}}, {1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    Codebook ts = TrainingSet({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, {2, 0, 1});
    vq::ChangeVectorName(ts.Book[0], "first");
    ts.TotalFreq = c.total;
    vq::UnrollTrainingSet(ts);
    EXPECT_EQ(ts.BookSize, c.total);
    EXPECT_EQ(ts.AllocatedSize, c.total);
    EXPECT_EQ(ts.TotalFreq, c.total);
    EXPECT_EQ(VectorsOf(ts), c.result) << c.total;
    for (int i = 0; i < ts.BookSize; i++)
      EXPECT_EQ(ts.Book[i].Freq, c.freqs[i]) << c.total << " " << i;
    // Entry 1 is the second copy of the first vector, so the name is given to the repeats too.
    EXPECT_EQ(ts.Book[1].Name, "first");
    EXPECT_EQ(ts.VersionString, "VQ TRAINING SET 2.0");
  }
}

TEST(CbTest, VectorDistanceUnderEachMetric) {
  const int64_t all = INT64_MAX;
  const struct {
    Vector code, input;
    // The sum stops once it is greater than the bound. For the terms 9 and 16, bound 10 lets 9
    // pass and returns 25, while bound 5 returns 9. A result above the bound can therefore be
    // partial. The Jaccard row with bound 1 still gives the full distance.
    int64_t bound;
    // Jaccard and Dice compare nonzero positions: {1, 0, 1, 1} and {1, 1, 0, 1} share 2 of 4,
    // giving 1 - 2/4 and 1 - 2 x 2 / (3 + 3). Two vectors of zeros count as equal, which avoids a
    // division by zero.
    int metric;
    // Apart from the Euclidean rows, 1000000 stands for 1. Cross entropy adds bits: a code value
    // of 250000 against an input of 1000000 costs 2 bits, or 2000000. A flat contradiction costs
    // log2(1000), about 9.965784 bits, and not infinity.
    int64_t distance;
  } cases[] = {
      {{0, 0, 0}, {3, 4, 0}, all, vq::DIST_SQUARED_EUCLIDEAN, 25},
      {{0, 0, 0}, {3, 4, 0}, 10, vq::DIST_SQUARED_EUCLIDEAN, 25},
      {{0, 0, 0}, {3, 4, 0}, 5, vq::DIST_SQUARED_EUCLIDEAN, 9},
      {{0, 0, 0}, {3, 4, 0}, 0, vq::DIST_SQUARED_EUCLIDEAN, 9},
      {{5}, {5}, all, vq::DIST_SQUARED_EUCLIDEAN, 0},
      // Squares beyond the 64-bit range saturate instead of wrapping.
      {{INT_MAX, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MIN}, all,
       vq::DIST_SQUARED_EUCLIDEAN, INT64_MAX},
      {{500000, 500000}, {1000000, 0}, all, vq::DIST_CROSS_ENTROPY, 2000000},
      {{0}, {1000000}, all, vq::DIST_CROSS_ENTROPY, 9965784},
      {{1000000}, {0}, all, vq::DIST_CROSS_ENTROPY, 9965784},
      {{250000, 250000}, {1000000, 1000000}, all, vq::DIST_CROSS_ENTROPY,
       4000000},
      {{250000, 250000}, {1000000, 1000000}, 1000000, vq::DIST_CROSS_ENTROPY,
       2000000},
      // The stop comes before the invalid second element is reached.
      {{250000, 250000}, {1000000, 500}, 1000000, vq::DIST_CROSS_ENTROPY,
       2000000},
      {{1, 0, 1, 1}, {1, 1, 0, 1}, all, vq::DIST_JACCARD, 500000},
      {{1, 0, 1, 1}, {1, 1, 0, 1}, 1, vq::DIST_JACCARD, 500000},
      {{1, 0, 1, 1}, {1, 1, 0, 1}, all, vq::DIST_DICE, 333333},
      {{0, 0, 0}, {0, 0, 0}, all, vq::DIST_JACCARD, 0},
      {{0, 0, 0}, {0, 0, 0}, all, vq::DIST_DICE, 0},
      {{0, 0}, {1, 2}, all, vq::DIST_DICE, 1000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vq::VectorDistance(c.code, c.input,
                                 static_cast<int>(c.code.size()), c.bound,
                                 c.metric),
              c.distance)
        << "metric " << c.metric << " bound " << c.bound;
}

TEST(CbDeathTest, VectorDistanceRefusesBadInput) {
  // The second input element is neither 0 nor 1000000. The unlimited bound makes sure the sum gets
  // that far, unlike the bounded row above.
  Vector code{250000, 250000}, input{1000000, 500};
  EXPECT_EXIT(vq::VectorDistance(code, input, 2, INT64_MAX,
                                 vq::DIST_CROSS_ENTROPY),
              testing::ExitedWithCode(255),
              "^ERROR: input vector elements should be either 0 or 1000000 "
              "\\(was 500\\)\\.\n$");
  for (int metric : {5, 2, 10, 13, -1})
    EXPECT_EXIT(vq::VectorDistance(code, code, 2, INT64_MAX, metric),
                testing::ExitedWithCode(255),
                "^ERROR: unsupported vector distance metric " +
                    std::to_string(metric) + "\n$");
}

TEST(CbTest, RoundedQuotientAddsAHalfAndSaturates) {
  // A half is added and the fraction is cut towards zero, which is not symmetric: 5 / 2 becomes 3,
  // -3 / 2 becomes -1, and -4 / 3 becomes -0.83 and so 0. For the same reason -2147483648 / 1
  // gives -2147483647.
  const struct {
    int64_t sum;
    // A count of zero is allowed: the sign of the sum picks the largest or smallest int, and 0 / 0
    // gives 0.
    double count;
    int result;
  } cases[] = {
      {5, 2, 3},     {-3, 2, -1},  {-4, 3, 0},   {-5, 2, -2},  {7, 7, 1},
      {2147483647, 1, INT_MAX},   {-2147483647LL - 1, 1, -2147483647},
      // Beyond int: the largest or smallest int instead of an undefined
      // conversion.
      {INT64_MAX, 1, INT_MAX},    {INT64_MIN, 1, INT_MIN},
      {4294967296LL, 2, INT_MAX}, {-4294967298LL, 2, INT_MIN},
      {1, 0, INT_MAX},            {-1, 0, INT_MIN},  {0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vq::RoundedQuotient(c.sum, c.count), c.result) << c.sum << " / " << c.count;
  // A weighted centroid over a total set by hand far below the frequencies.
  Codebook cb = TrainingSet({{2000000000}, {2000000000}}, {1000, 1000});
  // The weighted sum is 4000000000000, which needs 64 bits; divided by 1 it is far beyond int, so
  // the component saturates.
  cb.TotalFreq = 1;
  Vector centre(1, 0);
  vq::CodebookCentroid(cb, centre);
  EXPECT_EQ(centre, (Vector{INT_MAX}));
}

TEST(CbTest, CompareVectorsOrdersLexicographically) {
  const struct {
    Vector a, b;
    // Just the first n elements count: {1, 2, 9} and {1, 2, 0} are equal for n = 2, and with n = 0
    // even different vectors are.
    int n, result;
  } cases[] = {{{1, 2, 3}, {1, 3, 0}, 3, -1}, {{2, 0, 0}, {1, 9, 9}, 3, 1},
               {{4, 5, 6}, {4, 5, 6}, 3, 0},  {{1, 2, 3}, {9, 9, 9}, 0, 0},
               {{1, 2, 9}, {1, 2, 0}, 2, 0},  {{-1, 0, 0}, {0, 0, 0}, 3, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(vq::CompareVectors(c.a, c.b, c.n), c.result);
    // Swapping the arguments has to flip the sign exactly, which a sort needs for a consistent
    // order.
    EXPECT_EQ(vq::CompareVectors(c.b, c.a, c.n), -c.result);
  }
}

}  // namespace
