// Reads one --map file of vqquant (a codebook file or a palette image),
// checks the palette it gives, and maps a fixed set of colours onto it,
// checking each against a brute-force nearest search.
// Usage: fuzz_map FILE. Bad files end the process with 255 (the readers'
// refusal), which is a clean outcome.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <vq/colour.h>
#include <vq/quant.h>

#include "palette.h"
#include "persistent.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_map: broken promise: %s\n", what);
    std::abort();
  }
}

int64_t Distance(uint32_t a, uint32_t b) {
  int64_t d = 0;
  for (int shift : {16, 8, 0}) {
    const int64_t e = int64_t(a >> shift & 255) - int64_t(b >> shift & 255);
    d += e * e;
  }
  return d;
}

}  // namespace

void fuzz::Check(const std::string& path, const std::string&) {
  const unsigned char white[3] = {255, 255, 255};
  const std::vector<uint32_t> palette = LoadMapPalette(path.c_str(), white, 256);
  Require(!palette.empty() && palette.size() <= 256, "1 to 256 entries");
  for (size_t i = 1; i < palette.size(); i++) Require(palette[i - 1] < palette[i], "ascending, distinct");
  for (uint32_t c : palette) Require(c <= 0xFFFFFF, "8-bit colours");

  vq::ColourTable table;
  vq::InitColourTable(table);
  for (uint32_t c = 0; c < 0x1000000; c += 0x0F1F2F) vq::AddColour(table, c, 1 + c % 7);
  const std::vector<uint8_t> map = vq::MapColours(table, palette, 1);
  for (size_t s = 0; s < table.keys.size(); s++) {
    if (table.keys[s] == vq::NO_COLOUR) continue;
    Require(map[s] < palette.size(), "index in range");
    int64_t best = Distance(palette[0], table.keys[s]);
    for (uint32_t p : palette) best = std::min(best, Distance(p, table.keys[s]));
    Require(Distance(palette[map[s]], table.keys[s]) == best, "nearest entry");
  }
}

int main(int argc, char** argv) { return fuzz::Main(argc, argv, "fuzz_map FILE"); }
