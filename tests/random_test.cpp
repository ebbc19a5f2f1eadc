/*
 * Checks the random generator behind vq/random.h in both forms: calls on one process-wide state of
 * two words, and calls on a RandomState the caller owns. Expected values come from fixed numbers,
 * from recurrences written out by hand, or from statistics over many draws after a fixed seed, so
 * those results repeat from run to run. The process-wide words persist between tests, so a test
 * whose numbers depend on them sets them first. Where the number of steps matters, StateAfter
 * predicts the state before the call under test, and State reads it afterwards.
 */
#include <vq/random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace {

std::pair<int, int> State() {
  int a = 0, b = 0;
  vq::getseeds2(a, b);
  return {a, b};
}

// Read before any test draws: the state the program starts with. The state
// words are constant-initialized, so this sees them untouched.
const std::pair<int, int> kStartState = State();

// Back to the program's initial state, whatever earlier tests drew.
void Restart() { vq::setrangen2(12345, 67890); }

// The state after `steps` raw draws from the current state; the current
// state is kept.
std::pair<int, int> StateAfter(int steps) {
  // Peeks ahead by drawing on the live state and then putting it back. Call it before the draw
  // being checked; called afterwards it would predict from the state already advanced.
  auto saved = State();
  for (int i = 0; i < steps; ++i) vq::CombTaus();
  auto after = State();
  vq::setrangen2(saved.first, saved.second);
  return after;
}

TEST(RandomTest, StartsFromFixedState) {
  EXPECT_EQ(kStartState, std::make_pair(12345, 67890));
}

TEST(RandomTest, FirstRawValuesFromInitialState) {
  Restart();
  for (int expected : {1251185032, 1000010531, 987937737}) EXPECT_EQ(vq::CombTaus(), expected);
}

TEST(RandomTest, IrandFromInitialState) {
  Restart();
  // The first raw value, 1251185032, times 6 / 2^31 is about 3.49, which gives offset 3 and result
  // 4; the second, 1000010531, gives about 2.79 and so 3. A remainder by 6 would give 5 and 6
  // instead, so this pins how raw values map to the range.
  EXPECT_EQ(vq::irand(1, 6), 4);
  EXPECT_EQ(vq::irand(1, 6), 3);
}

// A range of one value needs no randomness, yet the call must still consume one step, or later
// draws from the same seed would shift.
TEST(RandomTest, IrandSingleValueRangeStillSteps) {
  Restart();
  for (int i = 1; i <= 5; ++i) {
    auto expected = StateAfter(1);
    EXPECT_EQ(vq::irand(5, 5), 5);
    EXPECT_EQ(State(), expected) << "draw " << i;
  }
}

TEST(RandomTest, IrandStaysInRangeAtTheLimits) {
  struct Case {
    int lo, hi;
  };
  // The widest accepted span is hi - lo = 2147483646, which is 2^31 - 1 values. Three cases sit
  // exactly there, at zero, at INT_MIN and at INT_MAX, where careless int arithmetic would
  // overflow.
  const Case cases[] = {
      {-3, 3}, {0, 2147483646}, {INT_MIN, INT_MIN + 2147483646}, {1, INT_MAX}, {-1000, 1000000}};
  vq::setrangen2(987654321, 123456789);
  for (const Case& c : cases) {
    for (int i = 0; i < 2000; ++i) {
      int v = vq::irand(c.lo, c.hi);
      ASSERT_GE(v, c.lo) << c.lo << ".." << c.hi;
      ASSERT_LE(v, c.hi) << c.lo << ".." << c.hi;
    }
  }
}

// Chi-square over ten cells, 9 degrees of freedom: 27.88 is the 0.999 point.
TEST(RandomTest, IrandIsUniformOverTenValues) {
  vq::setrangen2(20240601, 424242);
  constexpr int kDraws = 100000;
  std::array<int, 10> cells{};
  // A negative result would turn into a huge index, so at() throws on values outside 0..9 on
  // either side. Each cell expects 10000 hits.
  for (int i = 0; i < kDraws; ++i) cells.at(static_cast<size_t>(vq::irand(0, 9)))++;
  double chi2 = 0;
  for (int n : cells) chi2 += (n - kDraws / 10.0) * (n - kDraws / 10.0) / (kDraws / 10.0);
  EXPECT_LT(chi2, 27.88);
}

TEST(RandomTest, InitrandomSeedsBothComponents) {
  struct Case {
    int seed, i1, i2;
  };
  // i1 is the seed's low 31 bits and i2 the low 29 bits of its complement. Seed 1 gives ~1 =
  // 0xFFFFFFFE, masked to 0x1FFFFFFE; a seed whose low 29 bits are all ones gives i2 = 0.
  const Case cases[] = {
      {1, 1, 0x1FFFFFFE},
      {0x1FFFFFFF, 0x1FFFFFFF, 0},
      {-1, 0x7FFFFFFF, 0},
      {0x40000000, 0x40000000, 0x1FFFFFFF},
  };
  for (const Case& c : cases) {
    vq::initrandom(c.seed);
    EXPECT_EQ(State(), std::make_pair(c.i1, c.i2)) << "seed " << c.seed;
  }
}

// The clock value can't be predicted, so only the relation between the two words is checked.
TEST(RandomTest, InitrandomZeroSeedsFromClock) {
  vq::initrandom(0);
  auto [i1, i2] = State();
  EXPECT_GE(i1, 0);
  EXPECT_EQ(i2, ~i1 & 0x1FFFFFFF);
}

// A zero word stays zero under shifts and xor, so the raw value i1 ^ (i2 << 2) reduces to i1
// alone.
TEST(RandomTest, ZeroSecondComponentContributesNothing) {
  vq::initrandom(0x1FFFFFFF);
  // The 31-bit component alone, by its own recurrence.
  unsigned i1 = 0x1FFFFFFF;
  for (int i = 0; i < 10; ++i) {
    unsigned b = ((i1 << 13) ^ i1) & 0x7FFFFFFFu;
    i1 = ((i1 << 12) ^ (b >> 19)) & 0x7FFFFFFFu;
    EXPECT_EQ(static_cast<unsigned>(vq::CombTaus()), i1);
    EXPECT_EQ(State().second, 0);
  }
}

TEST(RandomTest, SetrangenMasksTheWords) {
  vq::setrangen2(-1, -1);
  EXPECT_EQ(State(), std::make_pair(0x7FFFFFFF, 0x1FFFFFFF));
}

// With both words zero the generator is stuck: irand returns its lower bound, and dgauss takes the
// logarithm of 0, giving an infinite radius times cos(0) = 1.
TEST(RandomTest, ZeroStateDrawsZeroForever) {
  vq::setrangen2(0, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vq::CombTaus(), 0);
    EXPECT_EQ(vq::irand(-7, 100), -7);
    EXPECT_EQ(vq::drand(), 0.0);
    EXPECT_EQ(vq::frand(), 0.0f);
    double g = vq::dgauss();
    EXPECT_TRUE(std::isinf(g)) << g;
  }
  EXPECT_EQ(State(), std::make_pair(0, 0));
}

TEST(RandomTest, SavedStateReproducesDraws) {
  vq::setrangen2(31337, 271828);
  // One draw moves the state off the seed, so the words saved below come from mid-stream. Exact
  // equality after restoring them shows that the two words are all the state there is, with no
  // second Gaussian value held back.
  vq::CombTaus();
  int a = 0, b = 0;
  vq::getseeds2(a, b);
  auto draw = [] {
    return std::make_tuple(vq::CombTaus(), vq::irand(-50, 50), vq::drand(), vq::frand(),
                           vq::dgauss());
  };
  auto first = std::make_tuple(draw(), draw(), draw());
  vq::setrangen2(a, b);
  EXPECT_EQ(std::make_tuple(draw(), draw(), draw()), first);
}

TEST(RandomTest, RealVariatesScaleTheRawValue) {
  Restart();
  EXPECT_DOUBLE_EQ(vq::drand(), 1251185032 * 4.656612873e-10);
  Restart();
  // The raw value is rounded to float first; scaling by 2^-31 is then exact.
  EXPECT_EQ(vq::frand(), std::ldexp(static_cast<float>(1251185032), -31));
}

// 524287 in the 31-bit component and 0 in the other step to the largest raw
// value; as a float product it would round to exactly 1.
TEST(RandomTest, RealVariatesStayBelowOneAtLargestRawValue) {
  // By the recurrence, 524287 << 12 sets bits 12 to 30, and b >> 19 is 0xFFF, which fills bits 0
  // to 11. Together they make 0x7FFFFFFF, and the zero word adds nothing.
  vq::setrangen2(524287, 0);
  ASSERT_EQ(vq::CombTaus(), 2147483647);
  vq::setrangen2(524287, 0);
  float f = vq::frand();
  EXPECT_LT(f, 1.0f);
  // The float nearest to 2147483647 is 2^31, so the scaled value has to be held at the largest
  // float below 1.
  EXPECT_EQ(f, std::nextafter(1.0f, 0.0f));
  vq::setrangen2(524287, 0);
  double d = vq::drand();
  EXPECT_LT(d, 1.0);
  EXPECT_GT(d, 0.9999999);
}

TEST(RandomTest, DgaussUsesTwoStepsCosineBranch) {
  Restart();
  auto expected = StateAfter(2);
  double u1 = 1251185032 * 4.656612873e-10;
  double u2 = 1000010531 * 4.656612873e-10;
  // Box-Muller: the first draw sets the radius and the second the angle. The order matters, since
  // swapping u1 and u2 gives another value.
  EXPECT_DOUBLE_EQ(vq::dgauss(), std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307 * u2));
  EXPECT_EQ(State(), expected);
}

TEST(RandomTest, DgaussHasUnitMoments) {
  vq::setrangen2(777, 888);
  constexpr int kDraws = 200000;
  double sum = 0, squares = 0;
  for (int i = 0; i < kDraws; ++i) {
    double g = vq::dgauss();
    sum += g;
    squares += g * g;
  }
  double mean = sum / kDraws;
  // Over 200000 draws the standard error is about 0.0022 for the mean and 0.0032 for the variance,
  // so both tolerances are more than six standard errors wide.
  EXPECT_NEAR(mean, 0.0, 0.015);
  EXPECT_NEAR(squares / kDraws - mean * mean, 1.0, 0.02);
}

TEST(RandomTest, ShuffleDrawsOncePerElementButLast) {
  struct Case {
    int count, size, steps;
  };
  // The number of steps depends on count alone: seven elements of size 0 or -1 still take six
  // steps, though the data must stay as it was.
  const Case cases[] = {{0, 4, 0}, {1, 4, 0}, {2, 4, 1}, {7, 4, 6}, {7, 0, 6}, {7, -1, 6}};
  for (const Case& c : cases) {
    vq::setrangen2(4242, 2424);
    // Fisher-Yates with n = count - i draws once per position, each a single
    // step whenever the rejection zone is missed, as here.
    auto expected = StateAfter(c.steps);
    int data[7] = {0, 1, 2, 3, 4, 5, 6};
    vq::ShuffleMemory(data, c.count, c.size);
    EXPECT_EQ(State(), expected) << c.count << " x " << c.size;
    if (c.size <= 0 || c.count < 2) {
      for (int i = 0; i < 7; ++i) EXPECT_EQ(data[i], i) << c.count << " x " << c.size;
    }
  }
}

TEST(RandomTest, ShuffleKeepsElementsWhole) {
  struct Triple {
    unsigned char b[3];
  };
  Triple items[50];
  // Each element carries its index twice, as i and as 200 - i, around a fixed middle byte. Bytes
  // mixed between elements would break that link.
  for (int i = 0; i < 50; ++i) items[i] = {{static_cast<unsigned char>(i), 'x', static_cast<unsigned char>(200 - i)}};
  vq::setrangen2(99, 1);
  vq::ShuffleMemory(items, 50, 3);
  std::array<int, 50> seen{};
  int moved = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_LT(items[i].b[0], 50);
    EXPECT_EQ(items[i].b[1], 'x');
    EXPECT_EQ(items[i].b[2], 200 - items[i].b[0]);
    seen.at(items[i].b[0])++;
    if (items[i].b[0] != i) moved++;
  }
  for (int n : seen) EXPECT_EQ(n, 1);
  // A random permutation leaves about one element in place on average, so about 49 of 50 should
  // move; 30 is a loose bound that mainly catches a shuffle doing little or nothing.
  EXPECT_GT(moved, 30);
}

// All six orders of three elements equally often: chi-square with 5 degrees
// of freedom, 20.52 is the 0.999 point. Two elements swap half the time.
TEST(RandomTest, ShuffleOrdersAreUniform) {
  vq::setrangen2(55555, 66666);
  constexpr int kTrials = 60000;
  std::map<std::array<char, 3>, int> orders;
  int swaps = 0;
  for (int t = 0; t < kTrials; ++t) {
    std::array<char, 3> v = {'a', 'b', 'c'};
    vq::ShuffleMemory(v.data(), 3, 1);
    orders[v]++;
    char pair[2] = {'a', 'b'};
    vq::ShuffleMemory(pair, 2, 1);
    if (pair[0] == 'b') swaps++;
  }
  // The sum below covers only orders that occurred, so a missing one would add nothing to chi2.
  // This check has to come first.
  ASSERT_EQ(orders.size(), 6u);
  double chi2 = 0;
  for (const auto& [order, n] : orders) chi2 += (n - kTrials / 6.0) * (n - kTrials / 6.0) / (kTrials / 6.0);
  EXPECT_LT(chi2, 20.52);
  // The standard deviation of the swap count is about 122, so 600 is nearly five of them.
  EXPECT_NEAR(swaps, kTrials / 2, 600);
}

// Covers a reversed range and spans too wide by one or more: 0..INT_MAX holds 2^31 values, one
// above the limit. EXPECT_EXIT runs the call in a child process, so the exit doesn't end the test
// program.
TEST(RandomDeathTest, IrandRefusesRangesOutsideItsLimits) {
  struct Case {
    int lo, hi;
    const char* message;
  };
  const Case cases[] = {
      {6, 1, "RANDOM::irand: Invalid range \\(6 \\.\\. 1\\)\\.\n"},
      {0, INT_MAX, "RANDOM::irand: Invalid range \\(0 \\.\\. 2147483647\\)\\.\n"},
      {INT_MIN, INT_MAX, "RANDOM::irand: Invalid range \\(-2147483648 \\.\\. 2147483647\\)\\.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(vq::irand(c.lo, c.hi), testing::ExitedWithCode(255), c.message);
  }
}

// ---- The caller's own generator ---------------------------------------------

// The recurrences written out by hand for the record form.
std::pair<unsigned, unsigned> HandStep(unsigned i1, unsigned i2) {
  unsigned b = ((i1 << 13) ^ i1) & 0x7FFFFFFFu;
  i1 = ((i1 << 12) ^ (b >> 19)) & 0x7FFFFFFFu;
  b = ((i2 << 2) ^ i2) & 0x1FFFFFFFu;
  i2 = ((i2 << 17) ^ (b >> 12)) & 0x1FFFFFFFu;
  return {i1, i2};
}

TEST(RandomStateTest, RecordDrawsMatchTheProcessWideOnesAndLeaveThemAlone) {
  vq::setrangen2(4711, 815);
  vq::RandomState r{4711, 815};
  const auto before = State();
  // The same draws from a record, with the process-wide state untouched.
  std::vector<double> own;
  // Both lists must make the same calls in the same order, since each draw moves the state on. The
  // int and float results convert to double exactly, so the lists can be compared for equality.
  own.push_back(vq::CombTaus(r));
  own.push_back(vq::irand(r, -3, 1000));
  own.push_back(vq::drand(r));
  own.push_back(vq::frand(r));
  own.push_back(vq::dgauss(r));
  char deck[9] = "abcdefgh";
  // Only the eight letters are shuffled; the terminating null stays in the ninth byte, which
  // EXPECT_STREQ below needs.
  vq::ShuffleMemory(r, deck, 8, 1);
  EXPECT_EQ(State(), before);
  std::vector<double> global;
  global.push_back(vq::CombTaus());
  global.push_back(vq::irand(-3, 1000));
  global.push_back(vq::drand());
  global.push_back(vq::frand());
  global.push_back(vq::dgauss());
  char deck2[9] = "abcdefgh";
  vq::ShuffleMemory(deck2, 8, 1);
  EXPECT_EQ(own, global);
  EXPECT_STREQ(deck, deck2);
  EXPECT_EQ(State(), std::make_pair(static_cast<int>(r.i1), static_cast<int>(r.i2)));
  // From the program's start values, the first raw values by hand.
  vq::RandomState fresh;
  unsigned i1 = 12345, i2 = 67890;
  for (int i = 0; i < 5; i++) {
    std::tie(i1, i2) = HandStep(i1, i2);
    // The 29-bit word shifted by two fills bits 2 to 30, so the raw value stays within 31 bits and
    // is never negative as an int.
    EXPECT_EQ(static_cast<unsigned>(vq::CombTaus(fresh)), i1 ^ (i2 << 2));
  }
}

TEST(RandomStateTest, EverySeedClassGivesAValidDistinctReproducibleState) {
  struct Case {
    uint32_t seed;
    const char* what;
  };
  // These seeds are where plain masking would go wrong. It would give 0x80000001 the words 1 and
  // 0x1FFFFFFE, the same as seed 1, and would give 0x80000000 a zero i1.
  const Case classes[] = {
      {0, "zero (was the clock)"},
      {1, "the default"},
      {2, "small"},
      {0x1FFFFFFF, "low 29 bits all ones (zeroed i2)"},
      {0x3FFFFFFF, "low 29 bits all ones (zeroed i2)"},
      {0x5FFFFFFF, "low 29 bits all ones (zeroed i2)"},
      {0x7FFFFFFF, "low 29 bits all ones, largest below 2^31"},
      {0x80000000u, "2^31 (zeroed i1, aliased 0)"},
      {0x80000001u, "2^31 + 1 (aliased 1)"},
      {0x9FFFFFFFu, "aliased a zeroed-i2 seed"},
      {0xFFFFFFFFu, "largest (aliased 0x7FFFFFFF)"},
      {0x95555555u, "above 2^31, low bits 0x15555555"},
      {0xB5555555u, "above 2^31, low bits 0x15555555"},
      {0xD5555555u, "above 2^31, low bits 0x15555555"},
      {0xF5555555u, "above 2^31, low bits 0x15555555"},
      {0x15555555u, "below 2^31, low bits 0x15555555"},
      {0x0AAAAAAAu, "below 2^31"},
      {0x8AAAAAAAu, "above 2^31"},
  };
  std::set<std::pair<uint32_t, uint32_t>> states;
  // Distinct states could still begin with equal draws, so the first eight raw values of each seed
  // are compared as well.
  std::set<std::vector<int>> streams;
  for (const Case& c : classes) {
    SCOPED_TRACE(testing::Message() << std::hex << c.seed << " " << c.what);
    vq::RandomState a, b;
    vq::SeedRandomState(c.seed, a);
    // The second record only shows that seeding is repeatable; the steps below advance the first
    // one alone.
    vq::SeedRandomState(c.seed, b);
    EXPECT_EQ(a.i1, b.i1);
    EXPECT_EQ(a.i2, b.i2);
    EXPECT_GE(a.i1, 1u);
    EXPECT_LE(a.i1, 0x7FFFFFFFu);
    EXPECT_GE(a.i2, 1u);
    EXPECT_LE(a.i2, 0x1FFFFFFFu);
    EXPECT_TRUE(states.insert({a.i1, a.i2}).second) << "state shared with another seed";
    // Both components live on: neither word reaches 0 in many steps (the
    // step is invertible on non-zero words, so it never does).
    std::vector<int> stream;
    for (int i = 0; i < 20000; i++) {
      const int v = vq::CombTaus(a);
      if (i < 8) stream.push_back(v);
      ASSERT_NE(a.i1, 0u);
      ASSERT_NE(a.i2, 0u);
    }
    EXPECT_TRUE(streams.insert(stream).second) << "the same first draws as another seed";
  }
}

TEST(RandomStateTest, OrdinarySeedsKeepInitrandomsState) {
  // Below 2^31, with low 29 bits not all ones: i1 = seed, i2 = ~seed's low
  // 29 bits, so palettes made with these seeds stay what they were.
  for (uint32_t seed : {1u, 2u, 12345u, 0x1FFFFFFEu, 0x40000000u, 0x7FFFFFFEu}) {
    vq::RandomState r;
    vq::SeedRandomState(seed, r);
    EXPECT_EQ(r.i1, seed);
    EXPECT_EQ(r.i2, ~seed & 0x1FFFFFFFu);
    vq::initrandom(static_cast<int>(seed));
    EXPECT_EQ(State(), std::make_pair(static_cast<int>(r.i1), static_cast<int>(r.i2)));
  }
}

TEST(RandomStateTest, NoTwoSeedsShareAState) {
  // Every seed near the class borders, and a large random sample.
  std::vector<uint32_t> seeds;
  for (uint32_t base : {0u, 0x1FFFFFFFu, 0x20000000u, 0x3FFFFFFFu, 0x5FFFFFFFu, 0x7FFFFFFFu,
                        0x80000000u, 0x95555555u, 0xB5555555u, 0xD5555555u, 0xF5555555u,
                        0xFFFFFFFFu, 0x15555555u})
    for (uint32_t d = 0; d < 64; d++) {
      seeds.push_back(base + d);
      // Unsigned arithmetic wraps, so 0 - 1 gives 0xFFFFFFFF and the neighbourhood of 0 continues
      // at the top of the range.
      seeds.push_back(base - d);
    }
  std::mt19937 gen(20261225);
  for (int i = 0; i < 200000; i++) seeds.push_back(static_cast<uint32_t>(gen()));
  std::sort(seeds.begin(), seeds.end());
  // Duplicates do occur: d = 0 adds each base twice and the sample may repeat a value. Left in,
  // they would fail the insert below as if two seeds shared a state.
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  std::set<uint64_t> states;
  for (uint32_t seed : seeds) {
    vq::RandomState r;
    vq::SeedRandomState(seed, r);
    ASSERT_NE(r.i1, 0u) << seed;
    ASSERT_NE(r.i2, 0u) << seed;
    // Packs both words into one key, i1 in the upper 32 bits. The cast must come before the shift,
    // as shifting a 32-bit value by 32 is undefined.
    ASSERT_TRUE(states.insert(static_cast<uint64_t>(r.i1) << 32 | r.i2).second) << seed;
  }
}

// The form that takes a record must end the process with the same message and exit code as the
// process-wide one.
TEST(RandomStateDeathTest, IrandOnARecordRefusesRangesOutsideItsLimits) {
  vq::RandomState r;
  EXPECT_EXIT(vq::irand(r, 6, 1), testing::ExitedWithCode(255),
              "RANDOM::irand: Invalid range \\(6 \\.\\. 1\\)\\.\n");
}

}  // namespace
