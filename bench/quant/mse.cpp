// Mean squared error over all pixels and channels of two raw PPM images of
// one size (maximum 255, '#' comments allowed): mse A.ppm B.ppm prints it.
// Independent of the library, so that one tool measures every quantizer.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int Number(FILE* f) {
  int c = std::fgetc(f);
  for (;;) {
    while (c != EOF && std::isspace(c)) c = std::fgetc(f);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::fgetc(f);
  }
  int n = 0;
  if (c == EOF || !std::isdigit(c)) return -1;
  while (c != EOF && std::isdigit(c)) {
    n = n * 10 + (c - '0');
    c = std::fgetc(f);
  }
  return n;  // the one whitespace byte after the number is consumed
}

bool Read(const char* name, int& w, int& h, std::vector<unsigned char>& pixels) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  bool ok = std::fgetc(f) == 'P' && std::fgetc(f) == '6';
  w = ok ? Number(f) : -1;
  h = ok ? Number(f) : -1;
  const int max = ok ? Number(f) : -1;
  ok = ok && w > 0 && h > 0 && max == 255;
  if (ok) {
    pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    ok = std::fread(pixels.data(), 1, pixels.size(), f) == pixels.size();
  }
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mse A.ppm B.ppm\n");
    return 2;
  }
  int w1, h1, w2, h2;
  std::vector<unsigned char> a, b;
  if (!Read(argv[1], w1, h1, a) || !Read(argv[2], w2, h2, b) || w1 != w2 || h1 != h2) {
    std::fprintf(stderr, "mse: %s and %s are not raw PPMs (maximum 255) of one size\n", argv[1],
                 argv[2]);
    return 1;
  }
  unsigned long long sum = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const int d = a[i] - b[i];
    sum += static_cast<unsigned long long>(d * d);
  }
  std::printf("%.4f\n", static_cast<double>(sum) / static_cast<double>(a.size()));
  return 0;
}
