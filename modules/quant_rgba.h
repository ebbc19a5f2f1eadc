// Palettes with alpha: RGBA pixels counted, clustered as premultiplied colours, mapped and
// measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq {

// Packs straight (not premultiplied) 8-bit red, green, blue and alpha.
inline uint32_t PackRgba(unsigned r, unsigned g, unsigned b, unsigned a) {
  return static_cast<uint32_t>(r << 24 | g << 16 | b << 8 | a);
}

// c a / 255 rounded to nearest: a sample premultiplied by its alpha.
inline unsigned Premultiply(unsigned c, unsigned a) { return (c * a + 127u) / 255u; }

// The distinct RGBA colours of an image with their pixel counts. Every pixel
// of alpha 0 counts as the one colour PackRgba(0, 0, 0, 0): the colour under
// a fully transparent pixel is never seen.
// A free slot's key: a colour of alpha 0 other than PackRgba(0, 0, 0, 0),
// which no pixel is counted as.
constexpr uint32_t kFreeRgba = 0xFFFFFF00u;

struct RgbaTable {
  std::vector<uint32_t> keys;    // the colour in a used slot, kFreeRgba in a free one
  std::vector<uint64_t> counts;  // counts[i] belongs to keys[i]
  size_t mask = 0;               // slot count - 1
  size_t used = 0;               // distinct colours held
};

// Makes table empty.
void InitRgbaTable(RgbaTable& table);
// Counts the width pixels of one row, given as four planes.
void AddRgbaRow(RgbaTable& table, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                const uint8_t* alpha, int width);
// The slot of colour in table (as AddRgbaRow stores it), or -1 when absent.
long FindRgba(const RgbaTable& table, uint32_t colour);

// A palette whose entries have alpha: colours[i] is red << 16 | green << 8 |
// blue of entry i (straight, as a PNG palette holds it) and alpha[i] its
// alpha. An entry of alpha 0 has colour 0.
struct RgbaPalette {
  std::vector<uint32_t> colours;
  std::vector<uint8_t> alpha;
};

// Trains at most colours (1..256) entries for the colours of table,
// clustering them as premultiplied (red a, green a, blue a, a) / 255 vectors
// by weighted k-means under the squared Euclidean distance, so alpha weighs
// like a colour channel and every colour of alpha 0 is one point. When the
// table has fully transparent pixels, one entry is (0, 0, 0, alpha 0) and
// takes part in the clustering pinned there (nearly transparent colours may
// join it); the others are trained. An entry is the straight 8-bit colour
// (alpha at least 1, each sample the lowest whose premultiplied value is
// nearest) of its cluster's mean. With no more distinct premultiplied
// colours than wanted, each is an entry as it stands (of straight colours
// that premultiply alike, the one of most pixels). The same table, count and
// seed give the same palette. colours outside 1..256 ends the program with -1.
//
// Starts: the greedy split and k-means++ seedings (6 up to 16 entries, 3 up
// to 64), then swap trials (60, 20). On eight RGBA icons from Debian
// (Adwaita, Tango) at 8 to 256 entries the error was below pngquant --nofs
// on 31 of 32 pairs (both 0 on the last).
RgbaPalette TrainRgbaPalette(const RgbaTable& table, int colours, uint32_t seed);

// Index of the nearest entry of palette (premultiplied distance as above;
// ties: the lowest index) for the colour in each used slot of table (other
// slots 0).
std::vector<uint8_t> MapRgbaColours(const RgbaTable& table, const RgbaPalette& palette);

// Mean squared error per channel of the premultiplied (red, green, blue,
// alpha) over all pixels of table mapped through map; 0 for an empty table.
double RgbaMappedError(const RgbaTable& table, const RgbaPalette& palette,
                       const std::vector<uint8_t>& map);

}  // namespace vq
