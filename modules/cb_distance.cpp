// Distances between vectors and their lexicographic order.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

#include <vq/cb.h>
#include <vq/interfc.h>

namespace vq {

namespace {

constexpr double kScale = 1000000.0;
constexpr int kOne = 1000000;
constexpr int kFloor = 1000;     // 0.001: no outcome costs more than ~10 bits
// Mirrors kFloor for an input of 0: 1 - 0.999 leaves the same 0.001, so neither outcome reaches
// log(0).
constexpr int kCeiling = 999000;

// Partial-distance search: stop as soon as the sum cannot beat the bound. The
// square of one difference may exceed the signed 64-bit range, so it is taken
// unsigned and the sum saturates at the largest value instead of wrapping.
int64_t SquaredEuclidean(const int* code, const int* input, int dimension,
                         int64_t bound) {
  int64_t sum = 0;
  for (int i = 0; i < dimension; i++) {
    // Widened before subtracting, since two ints can lie up to 2^32 - 1 apart.
    int64_t d = static_cast<int64_t>(code[i]) - input[i];
    uint64_t ud = d < 0 ? static_cast<uint64_t>(-d) : static_cast<uint64_t>(d);
    uint64_t square = ud * ud;
    if (square > static_cast<uint64_t>(INT64_MAX - sum))
      sum = INT64_MAX;
    else
      sum += static_cast<int64_t>(square);
    // A result at or above bound only means "no better": with bound 10 and differences 3, 2, 5 the
    // loop stops at 9 + 4 = 13, not 38.
    if (sum >= bound) break;
  }
  return sum;
}

int64_t CrossEntropy(const int* code, const int* input, int dimension,
                     int64_t bound) {
  // The bound comes in millionths of a bit, while sum is kept in bits.
  const double limit = static_cast<double>(bound) / kScale;
  const double ln2 = std::log(2.0);
  double sum = 0.0;
  for (int i = 0; i < dimension; i++) {
    int x = input[i];
    if (x != 0 && x != kOne) {
      ErrorMessage(
          "ERROR: input vector elements should be either 0 or 1000000 (was "
          "%d).\n",
          x);
      ExitProcessing(-1);
    }
    int p = code[i];
    // The code element is the probability of a 1 in millionths. For 250000, an input of 1 costs
    // -log2(0.25) = 2 bits, returned as 2000000; an input of 0 costs -log2(0.75), about 0.415
    // bits.
    double q = x == 0 ? 1.0 - std::min(p, kCeiling) / kScale
                      : std::max(p, kFloor) / kScale;
    sum -= std::log(q) / ln2;
    if (sum >= limit) break;
  }
  return static_cast<int64_t>(sum * kScale + 0.5);
}

// Positions where both hold the same nonzero value are shared, and unequal ones count once
// whatever their gap. Code 1 1 0 0 against input 1 0 1 0 gives differ 2 and common 1: Jaccard 2/3
// becomes 666667, Dice 2/4 becomes 500000.
int64_t SetDistance(const int* code, const int* input, int dimension,
                    bool dice) {
  int64_t differ = 0;
  int64_t common = 0;
  for (int i = 0; i < dimension; i++) {
    if (code[i] != input[i])
      differ++;
    else if (code[i] != 0)
      common++;
  }
  int64_t denominator = differ + (dice ? 2 * common : common);
  // Nothing differs and nothing is shared: the vectors are equal.
  if (denominator == 0) return 0;
  double r = static_cast<double>(differ) / static_cast<double>(denominator);
  return static_cast<int64_t>(r * kScale + 0.5);
}

}  // namespace

// Results compare only within one metric: squared Euclidean is a plain sum, the others are scaled
// by 1000000. The two set metrics ignore bound and always return the full distance.
int64_t VectorDistance(const Vector& code, const Vector& input, int dimension,
                       int64_t bound, int metric) {
  assert(dimension >= 1);
  assert(code.size() >= static_cast<size_t>(dimension) &&
         input.size() >= static_cast<size_t>(dimension));
  switch (static_cast<unsigned>(metric)) {
    case DIST_SQUARED_EUCLIDEAN:
      return SquaredEuclidean(code.data(), input.data(), dimension, bound);
    case DIST_CROSS_ENTROPY:
      return CrossEntropy(code.data(), input.data(), dimension, bound);
    case DIST_JACCARD:
      return SetDistance(code.data(), input.data(), dimension, false);
    case DIST_DICE:
      return SetDistance(code.data(), input.data(), dimension, true);
    default:
      ErrorMessage("ERROR: unsupported vector distance metric %d\n", metric);
      ExitProcessing(-1);
  }
}

int64_t AddWeightedDistance(int64_t sum, int64_t distance, int64_t weight) {
  int64_t product = 0;
  // On overflow product holds the wrapped value, so the sign of the saturated result is taken from
  // the operands.
  if (__builtin_mul_overflow(distance, weight, &product))
    product = (distance < 0) != (weight < 0) ? INT64_MIN : INT64_MAX;
  int64_t total = 0;
  // A sum overflows only when both terms have the same sign, so the sign of product tells which
  // end to clamp to.
  if (__builtin_add_overflow(sum, product, &total))
    total = product < 0 ? INT64_MIN : INT64_MAX;
  return total;
}

// The first unequal element decides. Both vectors need at least n elements; n of 0 compares equal.
// Comparing instead of subtracting avoids int overflow.
int CompareVectors(const Vector& a, const Vector& b, int n) {
  for (int i = 0; i < n; i++) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

}  // namespace vq
