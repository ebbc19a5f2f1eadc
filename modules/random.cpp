// Combined Tausworthe generator (31-bit and 29-bit components) and variates.
#include <vq/random.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <ctime>

#include <vq/interfc.h>

namespace vq {

static_assert(sizeof(int) == 4, "the state words are 32-bit ints");

int I1 = 12345;
int I2 = 67890;

namespace {

constexpr double kScale = 4.656612873e-10;
// As a float this constant is exactly 2^-31.
constexpr float kScaleFloat = 4.656612873e-10f;

// The shifts act on unsigned 32-bit words, so bits pushed past bit 31 are
// dropped before the masks apply.
std::uint32_t Step() {
  std::uint32_t i1 = static_cast<std::uint32_t>(I1);
  std::uint32_t i2 = static_cast<std::uint32_t>(I2);
  std::uint32_t b = ((i1 << 13) ^ i1) & 0x7FFFFFFFu;
  i1 = ((i1 << 12) ^ (b >> 19)) & 0x7FFFFFFFu;
  b = ((i2 << 2) ^ i2) & 0x1FFFFFFFu;
  i2 = ((i2 << 17) ^ (b >> 12)) & 0x1FFFFFFFu;
  I1 = static_cast<int>(i1);
  I2 = static_cast<int>(i2);
  return i1 ^ (i2 << 2);
}

// Uniform 0 .. n-1 for n in 1 .. 2147483647: each value owns exactly q raw
// values, and raw values at or above n * q are drawn again.
std::uint32_t Uniform(std::uint32_t n) {
  std::uint32_t q = 2147483647u / n;
  std::uint32_t v;
  do {
    v = Step() / q;
  } while (v >= n);
  return v;
}

}  // namespace

int CombTaus() { return static_cast<int>(Step()); }

int irand(int lo, int hi) {
  std::int64_t n = static_cast<std::int64_t>(hi) - lo + 1;
  // Below 1 or above 2^31 - 1 values the rejection bound n * q means nothing.
  if (n < 1 || n > 2147483647) {
    ErrorMessage("RANDOM::irand: Invalid range (%i .. %i).\n", lo, hi);
    ExitProcessing(-1);
  }
  return static_cast<int>(lo + static_cast<std::int64_t>(Uniform(static_cast<std::uint32_t>(n))));
}

double drand() { return static_cast<double>(Step()) * kScale; }

float frand() {
  float v = static_cast<float>(Step()) * kScaleFloat;
  // Raw values near 2^31 round up to 2^31 as floats and the product to 1.0f;
  // the variate must stay below 1 (callers scale it to an index).
  constexpr float kBelowOne = 1.0f - 0x1p-24f;
  return v < 1.0f ? v : kBelowOne;
}

double dgauss() {
  double u1 = drand();
  double rho = std::sqrt(-2.0 * std::log(u1));
  double u2 = drand();
  return rho * std::cos(6.283185307 * u2);
}

void ShuffleMemory(void* base, int count, int size) {
  unsigned char* bytes = static_cast<unsigned char*>(base);
  for (int i = 0; i + 1 < count; ++i) {
    int j = i + static_cast<int>(Uniform(static_cast<std::uint32_t>(count - i)));
    if (j == i || size <= 0) continue;
    unsigned char* a = bytes + static_cast<std::size_t>(i) * static_cast<std::size_t>(size);
    unsigned char* b = bytes + static_cast<std::size_t>(j) * static_cast<std::size_t>(size);
    for (int k = 0; k < size; ++k) {
      unsigned char t = a[k];
      a[k] = b[k];
      b[k] = t;
    }
  }
}

void initrandom(int seed) {
  std::uint32_t s = static_cast<std::uint32_t>(seed);
  if (s == 0) {
    s = static_cast<std::uint32_t>(std::time(nullptr)) ^
        (static_cast<std::uint32_t>(getpid()) << 2);
  }
  I1 = static_cast<int>(s & 0x7FFFFFFFu);
  I2 = static_cast<int>((s ^ 0x1FFFFFFFu) & 0x1FFFFFFFu);
}

void setrangen2(int a, int b) {
  I1 = static_cast<int>(static_cast<std::uint32_t>(a) & 0x7FFFFFFFu);
  I2 = static_cast<int>(static_cast<std::uint32_t>(b) & 0x1FFFFFFFu);
}

void getseeds2(int& a, int& b) {
  a = I1;
  b = I2;
}

}  // namespace vq
