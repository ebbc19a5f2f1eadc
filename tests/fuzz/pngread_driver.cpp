// Decodes one PNG file of any colour type, bit depth and interlace whole
// (up to a bounded area) over two backgrounds, and checks what the reader
// promises for every pixel: the header's type and depth are PNG's own
// pairs, grey files give grey pixels, composition over a black background
// never gives more than over a white one (equal where the file is opaque),
// and rows past the last repeat it.
// Usage: fuzz_pngread FILE. Bad files are refused with status 255.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vq/png.h>

#include "persistent.h"

namespace {

struct Decoded {
  int width = 0, height = 0, colourType = 0, bitDepth = 0, interlaced = 0;
  std::vector<unsigned char> r, g, b;  // rows kept, columns kept
  std::vector<unsigned char> extraR;   // the row read past the last
};

// The fuzzer's inputs are small; a huge image of few bytes is only decoded in part.
constexpr int kRows = 256;
constexpr size_t kColumns = 1024;

Decoded Decode(const std::string& path, unsigned char level) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};
  const unsigned char background[3] = {level, level, level};
  vq::PngReader reader;
  vq::OpenPngReader(file, path, background, reader);
  Decoded d;
  d.width = reader.width;
  d.height = reader.height;
  d.colourType = reader.colourType;
  d.bitDepth = reader.bitDepth;
  d.interlaced = reader.interlaced;
  fuzz::Require(d.width > 0 && d.height > 0, "a decoded image has pixels");
  const int rows = d.height < kRows ? d.height : kRows;
  const size_t w = static_cast<size_t>(d.width) < kColumns ? static_cast<size_t>(d.width) : kColumns;
  std::vector<unsigned char> r(static_cast<size_t>(d.width)), g(r.size()), b(r.size());
  for (int y = 0; y < rows; y++) {
    vq::ReadPngRow(reader, r.data(), g.data(), b.data());
    d.r.insert(d.r.end(), r.begin(), r.begin() + static_cast<long>(w));
    d.g.insert(d.g.end(), g.begin(), g.begin() + static_cast<long>(w));
    d.b.insert(d.b.end(), b.begin(), b.begin() + static_cast<long>(w));
  }
  if (rows == d.height) {
    vq::ReadPngRow(reader, r.data(), g.data(), b.data());
    d.extraR.assign(r.begin(), r.begin() + static_cast<long>(w));
  }
  vq::ClosePngReader(reader);
  return d;
}

}  // namespace

void fuzz::Check(const std::string& path, const std::string&) {
  const Decoded black = Decode(path, 0);
  const Decoded white = Decode(path, 255);
  fuzz::Require(black.width == white.width && black.height == white.height && black.r.size() == white.r.size(),
          "the size does not depend on the background");
  const int t = black.colourType, depth = black.bitDepth;
  const bool pair = (t == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                    (t == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                    ((t == 2 || t == 4 || t == 6) && (depth == 8 || depth == 16));
  fuzz::Require(pair, "colour type and bit depth as PNG pairs them");
  fuzz::Require(black.interlaced == 0 || black.interlaced == 1, "interlace 0 or 1");
  const bool grey = t == 0 || t == 4;
  const bool alpha = t == 4 || t == 6;
  for (size_t i = 0; i < black.r.size(); i++) {
    if (grey) {
      fuzz::Require(black.r[i] == black.g[i] && black.g[i] == black.b[i], "grey pixels over black");
      fuzz::Require(white.r[i] == white.g[i] && white.g[i] == white.b[i], "grey pixels over white");
    }
    fuzz::Require(black.r[i] <= white.r[i] && black.g[i] <= white.g[i] && black.b[i] <= white.b[i],
            "over black at most over white");
  }
  // Without an alpha channel only a tRNS colour is transparent, and that
  // colour is one per file: grey files compose nothing else.
  if (!alpha && t != 3 && !grey) {
    for (size_t i = 0; i < black.r.size(); i++)
      if (black.r[i] != white.r[i] || black.g[i] != white.g[i] || black.b[i] != white.b[i]) {
        // A transparent pixel shows the background whole.
        fuzz::Require(black.r[i] == 0 && black.g[i] == 0 && black.b[i] == 0, "a transparent pixel is the background");
        fuzz::Require(white.r[i] == 255 && white.g[i] == 255 && white.b[i] == 255, "a transparent pixel is the background");
      }
  }
  if (!black.extraR.empty()) {
    const size_t w = black.extraR.size();
    const size_t last = black.r.size() - w;
    for (size_t x = 0; x < w; x++) fuzz::Require(black.extraR[x] == black.r[last + x], "rows past the last repeat it");
  }
}

int main(int argc, char** argv) { return fuzz::Main(argc, argv, "fuzz_pngread FILE"); }
