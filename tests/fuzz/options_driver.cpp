// vqquant's palette options on one file: --map reads it as a palette (a
// codebook file or a palette image), --palette and --codebook write that
// palette out, and each written file, read again through --map, must give
// the same palette (the --palette image ascending, the codebook in the
// map's order); the codebook keeps the frequencies of a fixed colour
// set mapped onto the palette, recounted here by a brute-force search.
// Usage: fuzz_options FILE. Bad files are refused with status 255.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vq/cb.h>
#include <vq/colour.h>
#include <vq/quant.h>

#include "palette.h"
#include "persistent.h"

namespace {

struct Closer {
  FILE* f;
  ~Closer() { std::fclose(f); }
};

}  // namespace

void fuzz::Check(const std::string& path, const std::string&) {
  const unsigned char white[3] = {255, 255, 255};
  const std::vector<uint32_t> palette = LoadMapPalette(path, white, 256);
  fuzz::Require(!palette.empty() && palette.size() <= 256, "1 to 256 entries");

  // --palette: a one-line image of the entries, ascending.
  const std::string image = "palette-copy.ppm";
  {
    FILE* f = std::fopen(image.c_str(), "wb");
    if (f == nullptr) std::abort();
    Closer closer{f};
    WritePaletteImage(palette, f);
  }
  std::vector<uint32_t> ascending = palette;
  std::sort(ascending.begin(), ascending.end());
  fuzz::Require(LoadMapPalette(image, white, 256) == ascending,
                "the palette image reads back as the palette, ascending");
  std::remove(image.c_str());

  // --codebook: the entries with the pixel counts of a fixed colour set.
  vq::ColourTable table;
  vq::InitColourTable(table);
  for (uint32_t c = 0; c < 0x1000000; c += 0x0B1D2F) vq::AddColour(table, c, 1 + c % 5);
  const std::vector<uint8_t> map = vq::MapColours(table, palette, 1);
  const std::vector<uint64_t> freq = PaletteFrequencies(table, palette, map);
  fuzz::Require(freq.size() == palette.size(), "a count per entry");
  std::vector<uint64_t> recount(palette.size(), 0);
  for (size_t s = 0; s < table.keys.size(); s++) {
    if (table.keys[s] == vq::NO_COLOUR) continue;
    int64_t best = fuzz::ColourDistance(palette[0], table.keys[s]);
    for (uint32_t p : palette) best = std::min(best, fuzz::ColourDistance(p, table.keys[s]));
    fuzz::Require(map[s] < palette.size() && fuzz::ColourDistance(palette[map[s]], table.keys[s]) == best, "nearest entry");
    recount[map[s]] += table.counts[s];
  }
  fuzz::Require(recount == freq, "counts per entry");
  const std::string book = "palette-copy.cb";
  {
    FILE* f = std::fopen(book.c_str(), "wb");
    if (f == nullptr) std::abort();
    Closer closer{f};
    WritePaletteCodebook(palette, freq, f, book);
  }
  fuzz::Require(LoadMapPalette(book, white, 256) == palette, "the codebook reads back as the palette");
  vq::Codebook cb;
  vq::ReadCodebook(book, cb);
  fuzz::Require(cb.BookSize == static_cast<int>(palette.size()), "a codebook entry per palette entry");
  std::remove(book.c_str());
}

int main(int argc, char** argv) { return fuzz::Main(argc, argv, "fuzz_options FILE"); }
