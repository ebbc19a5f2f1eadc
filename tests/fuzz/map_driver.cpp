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

}  // namespace

void fuzz::Check(const std::string& path, const std::string&) {
  const unsigned char white[3] = {255, 255, 255};
  const std::vector<uint32_t> palette = LoadMapPalette(path.c_str(), white, 256);
  fuzz::Require(!palette.empty() && palette.size() <= 256, "1 to 256 entries");
  std::vector<uint32_t> sorted = palette;
  std::sort(sorted.begin(), sorted.end());
  fuzz::Require(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), "distinct");
  for (uint32_t c : palette) fuzz::Require(c <= 0xFFFFFF, "8-bit colours");

  vq::ColourTable table;
  vq::InitColourTable(table);
  for (uint32_t c = 0; c < 0x1000000; c += 0x0F1F2F) vq::AddColour(table, c, 1 + c % 7);
  const std::vector<uint8_t> map = vq::MapColours(table, palette, 1);
  for (size_t s = 0; s < table.keys.size(); s++) {
    if (table.keys[s] == vq::NO_COLOUR) continue;
    fuzz::Require(map[s] < palette.size(), "index in range");
    // The nearest entry; among equally near ones the first in the map.
    size_t best = 0;
    for (size_t i = 1; i < palette.size(); i++)
      if (fuzz::ColourDistance(palette[i], table.keys[s]) <
          fuzz::ColourDistance(palette[best], table.keys[s]))
        best = i;
    fuzz::Require(map[s] == best, "nearest entry, ties to the lowest index");
  }
}

int main(int argc, char** argv) { return fuzz::Main(argc, argv, "fuzz_map FILE"); }
