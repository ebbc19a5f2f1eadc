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
std::uint32_t Step(RandomState& s) {
  std::uint32_t b = ((s.i1 << 13) ^ s.i1) & 0x7FFFFFFFu;
  s.i1 = ((s.i1 << 12) ^ (b >> 19)) & 0x7FFFFFFFu;
  b = ((s.i2 << 2) ^ s.i2) & 0x1FFFFFFFu;
  s.i2 = ((s.i2 << 17) ^ (b >> 12)) & 0x1FFFFFFFu;
  return s.i1 ^ (s.i2 << 2);
}

// Uniform 0 .. n-1 for n in 1 .. 2147483647: each value owns exactly q raw
// values, and raw values at or above n * q are drawn again.
std::uint32_t Uniform(RandomState& s, std::uint32_t n) {
  std::uint32_t q = 2147483647u / n;
  std::uint32_t v;
  do {
    v = Step(s) / q;
  } while (v >= n);
  return v;
}

// The process-wide state as a record for the length of one call.
struct Global {
  RandomState s{static_cast<std::uint32_t>(I1), static_cast<std::uint32_t>(I2)};
  ~Global() {
    I1 = static_cast<int>(s.i1);
    I2 = static_cast<int>(s.i2);
  }
};

constexpr std::uint32_t kMask29 = 0x1FFFFFFFu;
// A seed's class is kept in i2 XOR (the complement of i1's low 29 bits): 0
// for the seeds initrandom maps to a valid state, kHigh for seeds of 2^31
// and above, kOther for the few seeds both rules would give a zero word.
constexpr std::uint32_t kHigh = 0x0AAAAAAAu;
constexpr std::uint32_t kOther = 0x15555555u;

}  // namespace

int CombTaus(RandomState& state) { return static_cast<int>(Step(state)); }

int irand(RandomState& state, int lo, int hi) {
  std::int64_t n = static_cast<std::int64_t>(hi) - lo + 1;
  // Below 1 or above 2^31 - 1 values the rejection bound n * q means nothing.
  if (n < 1 || n > 2147483647) {
    ErrorMessage("RANDOM::irand: Invalid range (%i .. %i).\n", lo, hi);
    ExitProcessing(-1);
  }
  return static_cast<int>(lo +
                          static_cast<std::int64_t>(Uniform(state, static_cast<std::uint32_t>(n))));
}

double drand(RandomState& state) { return static_cast<double>(Step(state)) * kScale; }

float frand(RandomState& state) {
  float v = static_cast<float>(Step(state)) * kScaleFloat;
  // Raw values near 2^31 round up to 2^31 as floats and the product to 1.0f;
  // the variate must stay below 1 (callers scale it to an index).
  constexpr float kBelowOne = 1.0f - 0x1p-24f;
  return v < 1.0f ? v : kBelowOne;
}

double dgauss(RandomState& state) {
  double u1 = drand(state);
  double rho = std::sqrt(-2.0 * std::log(u1));
  double u2 = drand(state);
  return rho * std::cos(6.283185307 * u2);
}

void ShuffleMemory(RandomState& state, void* base, int count, int size) {
  unsigned char* bytes = static_cast<unsigned char*>(base);
  for (int i = 0; i + 1 < count; ++i) {
    int j = i + static_cast<int>(Uniform(state, static_cast<std::uint32_t>(count - i)));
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

void SeedRandomState(uint32_t seed, RandomState& state) {
  const std::uint32_t low = seed & 0x7FFFFFFFu;
  const bool high = (seed & 0x80000000u) != 0;
  std::uint32_t i1 = low;
  std::uint32_t i2 = (~low & kMask29) ^ (high ? kHigh : 0u);
  if (i1 == 0 || i2 == 0) {
    // Ten seeds: 0, 2^31, four below 2^31 whose low 29 bits are all ones
    // and four above whose low 29 bits are ~kHigh; a state of its own each.
    const std::uint32_t top = (seed >> 29) & 3u;
    const std::uint32_t k = !high ? (seed == 0 ? 0u : 1u + top) : (low == 0 ? 5u : 6u + top);
    i1 = k + 1;
    i2 = (~i1 & kMask29) ^ kOther;
  }
  state.i1 = i1;
  state.i2 = i2;
}

int CombTaus() {
  Global g;
  return CombTaus(g.s);
}

int irand(int lo, int hi) {
  Global g;
  return irand(g.s, lo, hi);
}

double drand() {
  Global g;
  return drand(g.s);
}

float frand() {
  Global g;
  return frand(g.s);
}

double dgauss() {
  Global g;
  return dgauss(g.s);
}

void ShuffleMemory(void* base, int count, int size) {
  Global g;
  ShuffleMemory(g.s, base, count, size);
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
