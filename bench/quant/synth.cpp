// Images for the large-image and synthetic benchmarks, as raw PPMs (P6, maximum 255):
//
//   synth noise AMP SEED < in.ppm > out.ppm   adds a fixed noise in -AMP..AMP to every sample
//   synth twocolour W H > out.ppm             two colours (a disc on a ground), 1 % of the pixels
//                                             replaced by random colours
//   synth gradient > out.ppm                  1024 x 1024, exactly 65,536 colours in smooth ramps
//   synth random W H > out.ppm                W*H pixels of distinct pseudo-random colours
//                                             (W*H <= 2^24)
//   synth count < in.ppm                      prints the number of distinct colours
//
// Standalone on purpose: the harness does not depend on the code it measures. The noise
// is a hash of (x, y, channel, seed), so the same input gives the same output everywhere.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "synth: %s\n", what);
  std::exit(2);
}

long Parse(const char* s, long lo, long hi) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v < lo || v > hi) Fail("bad number");
  return v;
}

std::uint64_t Mix(std::uint64_t z) {  // splitmix64's finaliser
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int Number(FILE* f) {
  int c = std::fgetc(f);
  for (;;) {
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = std::fgetc(f);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::fgetc(f);
  }
  if (c < '0' || c > '9') return -1;
  long n = 0;
  while (c >= '0' && c <= '9' && n < 1000000) {
    n = n * 10 + (c - '0');
    c = std::fgetc(f);
  }
  return static_cast<int>(n);
}

// Reads a raw P6 of maximum 255 from stdin into pixels; ends the process when it is not one.
void ReadPpm(int& w, int& h, std::vector<unsigned char>& pixels) {
  if (std::fgetc(stdin) != 'P' || std::fgetc(stdin) != '6') Fail("input is not a raw PPM");
  w = Number(stdin);
  h = Number(stdin);
  if (w <= 0 || h <= 0 || Number(stdin) != 255) Fail("input is not a raw PPM of maximum 255");
  pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  if (std::fread(pixels.data(), 1, pixels.size(), stdin) != pixels.size()) Fail("short input");
}

void WritePpm(int w, int h, const std::vector<unsigned char>& pixels) {
  std::printf("P6\n%d %d\n255\n", w, h);
  if (std::fwrite(pixels.data(), 1, pixels.size(), stdout) != pixels.size() ||
      std::fflush(stdout) != 0)
    Fail("write failed");
}

void Noise(int amp, std::uint64_t seed) {
  int w, h;
  std::vector<unsigned char> p;
  ReadPpm(w, h, p);
  const unsigned span = 2u * static_cast<unsigned>(amp) + 1u;
  for (size_t i = 0; i < p.size(); i++) {
    const int d = static_cast<int>(Mix(seed * 0x9E3779B97F4A7C15ull + i) % span) - amp;
    const int v = p[i] + d;
    p[i] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  WritePpm(w, h, p);
}

void TwoColour(int w, int h) {
  std::vector<unsigned char> p(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  const double cx = w / 2.0, cy = h / 2.0, r = (w < h ? w : h) / 3.0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x));
      const double dx = x - cx, dy = y - cy;
      const bool in = dx * dx + dy * dy < r * r;
      unsigned char c[3] = {in ? static_cast<unsigned char>(200) : static_cast<unsigned char>(20),
                            in ? static_cast<unsigned char>(40) : static_cast<unsigned char>(60),
                            in ? static_cast<unsigned char>(30) : static_cast<unsigned char>(150)};
      const std::uint64_t z = Mix(0x5EEDull * 0x9E3779B97F4A7C15ull + i);
      if (z % 100 == 0) {  // 1 % of the pixels: a random colour
        c[0] = static_cast<unsigned char>(z >> 8);
        c[1] = static_cast<unsigned char>(z >> 16);
        c[2] = static_cast<unsigned char>(z >> 24);
      }
      std::memcpy(&p[i * 3], c, 3);
    }
  WritePpm(w, h, p);
}

void Gradient() {
  const int w = 1024, h = 1024;
  std::vector<unsigned char> p(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int r = x >> 2, g = y >> 2;  // 256 x 256 blocks of 4 x 4 pixels: 65,536 colours
      unsigned char* q = &p[(static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 3];
      q[0] = static_cast<unsigned char>(r);
      q[1] = static_cast<unsigned char>(g);
      q[2] = static_cast<unsigned char>(255 - (r + g) / 2);  // a function of (r, g)
    }
  WritePpm(w, h, p);
}

void Random(int w, int h) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (n > (1u << 24)) Fail("more pixels than 24-bit colours");
  std::vector<unsigned char> p(n * 3);
  for (size_t i = 0; i < n; i++) {
    // A bijection of the 24-bit numbers: odd multiplier and xor-shifts, each invertible.
    std::uint32_t v = static_cast<std::uint32_t>(i);
    v = (v * 0x9E3779u) & 0xFFFFFFu;
    v ^= v >> 11;
    v = (v * 0x5BD1E5u) & 0xFFFFFFu;
    v ^= v >> 13;
    p[i * 3] = static_cast<unsigned char>(v >> 16);
    p[i * 3 + 1] = static_cast<unsigned char>(v >> 8);
    p[i * 3 + 2] = static_cast<unsigned char>(v);
  }
  WritePpm(w, h, p);
}

void Count() {
  int w, h;
  std::vector<unsigned char> p;
  ReadPpm(w, h, p);
  std::vector<std::uint64_t> seen((1u << 24) / 64, 0);
  size_t distinct = 0;
  for (size_t i = 0; i < p.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint32_t>(p[i]) << 16) |
                            (static_cast<std::uint32_t>(p[i + 1]) << 8) | p[i + 2];
    const std::uint64_t bit = 1ull << (v & 63);
    if (!(seen[v >> 6] & bit)) {
      seen[v >> 6] |= bit;
      distinct++;
    }
  }
  std::printf("%zu\n", distinct);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "noise" && argc == 4)
    Noise(static_cast<int>(Parse(argv[2], 0, 127)), static_cast<std::uint64_t>(Parse(argv[3], 0, 1L << 30)));
  else if (mode == "twocolour" && argc == 4)
    TwoColour(static_cast<int>(Parse(argv[2], 1, 100000)), static_cast<int>(Parse(argv[3], 1, 100000)));
  else if (mode == "gradient" && argc == 2)
    Gradient();
  else if (mode == "random" && argc == 4)
    Random(static_cast<int>(Parse(argv[2], 1, 100000)), static_cast<int>(Parse(argv[3], 1, 100000)));
  else if (mode == "count" && argc == 2)
    Count();
  else
    Fail("usage: synth noise AMP SEED | twocolour W H | gradient | random W H | count");
  return 0;
}
