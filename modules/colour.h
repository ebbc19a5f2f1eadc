// Colour tables: packed 8-bit colours, a counting table of the distinct
// colours of an image, a census and an index over all 2^24 colours for large
// images, and the scan of an image line in runs of one colour.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <vq/image.h>

namespace vq {

// Packed colour of a pixel: red << 16 | green << 8 | blue.
inline uint32_t PackColour(unsigned red, unsigned green, unsigned blue) {
  return (red & 0xFFu) << 16 | (green & 0xFFu) << 8 | (blue & 0xFFu);
}

// No packed colour has this value: marks a free slot of the colour tables.
constexpr uint32_t NO_COLOUR = 0xFFFFFFFFu;

// Home slot of a packed colour in an open-addressing table of mask + 1 slots
// (a power of two): multiplicative hashing spreads neighbouring colours.
inline size_t ColourSlot(uint32_t colour, size_t mask) {
  return (static_cast<uint64_t>(colour) * 0x9E3779B97F4A7C15ull >> 40) & mask;
}

// One distinct colour and the number of pixels of it.
struct ColourCount {
  uint32_t colour;  // packed, see PackColour
  uint64_t count;   // pixels, >= 1
};

// Pixel counts per packed colour, open addressing with linear probing: a
// hash keeps a census linear in the pixel count whatever order the colours
// come in. The table is at most half full.
struct ColourTable {
  std::vector<uint32_t> keys;    // NO_COLOUR in a free slot
  std::vector<uint64_t> counts;  // counts[i] belongs to keys[i]
  size_t mask = 0;               // slot count - 1; 0 before InitColourTable
  size_t used = 0;               // distinct colours held
};

// Makes table empty with room for a few hundred colours before it grows.
void InitColourTable(ColourTable& table);

// Makes table empty with the slots that adding `colours` distinct colours to
// an InitColourTable table would have grown it to. Ends the program with the
// out-of-memory message when there is no room.
void InitColourTableFor(ColourTable& table, size_t colours);

// Doubles the slots of table, keeping its counts (called by AddColour).
void GrowColourTable(ColourTable& table);

// Adds count pixels of colour (not NO_COLOUR) to table, which must have been
// initialized.
inline void AddColour(ColourTable& table, uint32_t colour, uint64_t count) {
  for (;;) {
    size_t i = ColourSlot(colour, table.mask);
    while (table.keys[i] != colour) {
      if (table.keys[i] == NO_COLOUR) {
        if (2 * (table.used + 1) > table.keys.size()) break;
        table.keys[i] = colour;
        table.used++;
        table.counts[i] = count;
        return;
      }
      i = (i + 1) & table.mask;
    }
    if (table.keys[i] == colour) {
      table.counts[i] += count;
      return;
    }
    GrowColourTable(table);
  }
}

// Slot of colour in table, or SIZE_MAX when the table does not hold it;
// keys[slot] and counts[slot] then belong to it, so callers can keep data
// of their own per colour in an array parallel to the slots.
inline size_t FindColour(const ColourTable& table, uint32_t colour) {
  if (table.keys.empty()) return SIZE_MAX;
  for (size_t i = ColourSlot(colour, table.mask);; i = (i + 1) & table.mask) {
    if (table.keys[i] == colour) return i;
    if (table.keys[i] == NO_COLOUR) return SIZE_MAX;
  }
}

// Adds every count of from to into.
void MergeColourTable(const ColourTable& from, ColourTable& into);

// The distinct colours of table in ascending packed order; the caller owns
// the result. Ends the program with the out-of-memory message when there is
// no room.
std::vector<uint32_t> SortedColourKeys(const ColourTable& table);

// The same list with each colour's count.
std::vector<ColourCount> SortedColours(const ColourTable& table);

// Releases the slots of table; InitColourTable makes it usable again.
void FreeColourTable(ColourTable& table);

// End of the run of pixels equal to pixel `start` in the planes r, g, b of
// `width` pixels: the first column after it. Eight pixels are compared at a
// time in one 64-bit word per plane; the first differing byte ends the run.
inline int ColourRunEnd(const unsigned char* r, const unsigned char* g, const unsigned char* b,
                        int start, int width) {
  constexpr uint64_t kEveryByte = 0x0101010101010101ull;
  const uint64_t red = r[start] * kEveryByte;
  const uint64_t green = g[start] * kEveryByte;
  const uint64_t blue = b[start] * kEveryByte;
  int x = start + 1;
  for (; x <= width - 8; x += 8) {
    uint64_t wr, wg, wb;
    std::memcpy(&wr, r + x, 8);
    std::memcpy(&wg, g + x, 8);
    std::memcpy(&wb, b + x, 8);
    const uint64_t differ = (wr ^ red) | (wg ^ green) | (wb ^ blue);
    if (differ != 0) {
      // The byte of the lowest address is the low byte on a little-endian
      // machine, the high byte on a big-endian one.
      if constexpr (std::endian::native == std::endian::little)
        return x + std::countr_zero(differ) / 8;
      else
        return x + std::countl_zero(differ) / 8;
    }
  }
  while (x < width && r[x] == r[start] && g[x] == g[start] && b[x] == b[start]) x++;
  return x;
}

// Calls visit(red, green, blue, start, end) for every run of equal pixels of
// the current line of image, columns start .. end - 1 counted from 0. Planes
// the type lacks alias plane 0, so a grey pixel is the colour (g, g, g).
// Map-like images come in long runs, which the callers handle at once.
template <class Visit>
void ForEachColourRun(const Image& image, Visit&& visit) {
  const unsigned char* r = CurrentLine(image, 0);
  const unsigned char* g = CurrentLine(image, 1);
  const unsigned char* b = CurrentLine(image, 2);
  const int width = image.width;
  for (int x = 0; x < width;) {
    const int start = x;
    x = ColourRunEnd(r, g, b, start, width);
    visit(r[start], g[start], b[start], start, x);
  }
}

// End of the run of pixels equal to pixel `start` in a line of `width`
// interleaved 3-byte pixels (red, green, blue): the first column after it.
// Eight pixels are 24 bytes, compared as three 64-bit words against the
// pixel repeated, so no deinterleaving pass is needed before the scan.
inline int PixelRunEnd(const unsigned char* rgb, int start, int width) {
  const unsigned char* p = rgb + 3 * static_cast<size_t>(start);
  int x = start + 1;
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t c = p[0] | static_cast<uint64_t>(p[1]) << 8 | static_cast<uint64_t>(p[2]) << 16;
    // The 24-byte pattern from the pixel's red byte on; each next word is
    // the previous one two bytes on.
    const uint64_t w0 = c | c << 24 | c << 48;
    const uint64_t w1 = w0 >> 16 | w0 << 32;
    const uint64_t w2 = w1 >> 16 | w1 << 32;
    for (; x <= width - 8; x += 8) {
      const unsigned char* q = rgb + 3 * static_cast<size_t>(x);
      uint64_t a, b, d;
      std::memcpy(&a, q, 8);
      std::memcpy(&b, q + 8, 8);
      std::memcpy(&d, q + 16, 8);
      a ^= w0;
      b ^= w1;
      d ^= w2;
      if ((a | b | d) != 0) {
        const int byte = a != 0 ? std::countr_zero(a) / 8
                         : b != 0 ? 8 + std::countr_zero(b) / 8
                                  : 16 + std::countr_zero(d) / 8;
        return x + byte / 3;
      }
    }
  }
  for (const unsigned char* q = rgb + 3 * static_cast<size_t>(x); x < width; x++, q += 3)
    if (q[0] != p[0] || q[1] != p[1] || q[2] != p[2]) break;
  return x;
}

// Calls visit(colour, start, end) for every run of equal pixels of a line of
// `width` interleaved 3-byte pixels, columns start .. end - 1 counted from 0,
// colour packed as PackColour does.
template <class Visit>
void ForEachPixelRun(const unsigned char* rgb, int width, Visit&& visit) {
  for (int x = 0; x < width;) {
    const int start = x;
    x = PixelRunEnd(rgb, start, width);
    const unsigned char* p = rgb + 3 * static_cast<size_t>(start);
    visit(PackColour(p[0], p[1], p[2]), start, x);
  }
}

// ---- A census of all 2^24 colours in direct arrays -------------------------
// For large images: a count per packed colour and then an entry per packed
// colour, so that neither pass probes a hash table per pixel. The arrays
// live in zero pages mapped for them, which cost memory only where colours
// occur, and are given back as soon as they are used up.

// Anonymous zero pages, unmapped when the record ends.
struct ZeroPages {
  void* at = nullptr;
  size_t bytes = 0;
  ZeroPages() = default;
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  ~ZeroPages();
};

// Maps `bytes` zero bytes into pages. Ends the program with the
// out-of-memory message when they cannot be mapped.
void MapZeroPages(ZeroPages& pages, size_t bytes);

// Unmaps pages (it may be mapped again).
void UnmapZeroPages(ZeroPages& pages);

// Pixel counts of all 2^24 colours (64 MiB of address space); an image of
// fewer than 2^32 pixels cannot overflow a count.
struct ColourCensus {
  ZeroPages pages;
  uint32_t* counts = nullptr;  // counts[packed colour]
};

// Makes census hold no pixel. Ends the program with the out-of-memory
// message when there is no room.
void OpenColourCensus(ColourCensus& census);

// Counts the n interleaved 3-byte pixels at rgb (red, green, blue) into
// census. Several threads may count into one census at once: equal
// neighbours are counted together, each run with one atomic add.
inline void CountColourPixels(ColourCensus& census, const unsigned char* rgb, size_t n) {
  if (n == 0) return;
  uint32_t run = PackColour(rgb[0], rgb[1], rgb[2]);
  uint32_t length = 0;
  for (size_t i = 0; i < n; i++, rgb += 3) {
    const uint32_t c = PackColour(rgb[0], rgb[1], rgb[2]);
    if (c != run) {
      std::atomic_ref<uint32_t>(census.counts[run]).fetch_add(length, std::memory_order_relaxed);
      run = c;
      length = 0;
    }
    length++;
  }
  std::atomic_ref<uint32_t>(census.counts[run]).fetch_add(length, std::memory_order_relaxed);
}

// Fills table (made anew) with every colour census counted and its count,
// inserted in ascending packed order, on up to `threads` threads (0: the
// library's count); the census ends empty and unmapped. Ends the program
// with the out-of-memory message when there is no room.
void CensusToTable(ColourCensus& census, ColourTable& table, int threads);

// An entry per packed colour: 1 + the palette index of every colour of a
// table, 0 for colours the table lacks (32 MiB of address space, zero pages
// where no colour of the table lies).
struct ColourIndex {
  ZeroPages pages;
  uint16_t* entry = nullptr;  // entry[packed colour]
};

// Fills index with 1 + map[slot] for the colour at every slot of table (map
// as MapColours gives it), 0 for every other colour. Ends the program with
// the out-of-memory message when there is no room.
void FillColourIndex(const ColourTable& table, const std::vector<uint8_t>& map, ColourIndex& index);

// Releases the entries of index.
void FreeColourIndex(ColourIndex& index);

// ---- A set of colours as a bitmap of all 2^24 of them (2 MiB) -------------
// For images of very many colours, where only which colours occur matters:
// marking costs no probe and no growth, and the set lists in colour order.

struct ColourBitmap {
  std::vector<uint64_t> words;  // bit colour & 63 of words[colour >> 6]
};

// Makes bitmap hold no colour.
void InitColourBitmap(ColourBitmap& bitmap);

// Adds colour to bitmap; several threads may mark one bitmap at once.
inline void MarkColour(ColourBitmap& bitmap, uint32_t colour) {
  std::atomic_ref<uint64_t> word(bitmap.words[colour >> 6]);
  const uint64_t bit = uint64_t{1} << (colour & 63);
  // Testing first spares the locked update for colours already seen.
  if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
}

// Adds every colour of table to bitmap.
void MarkColourTable(const ColourTable& table, ColourBitmap& bitmap);

// The number of colours in bitmap.
size_t CountColours(const ColourBitmap& bitmap);

// Calls visit(colour) for every colour of bitmap in ascending packed order.
template <class Visit>
void ForEachColour(const ColourBitmap& bitmap, Visit&& visit) {
  for (size_t i = 0; i < bitmap.words.size(); i++) {
    for (uint64_t w = bitmap.words[i]; w != 0; w &= w - 1)
      visit(static_cast<uint32_t>(i << 6 | static_cast<size_t>(std::countr_zero(w))));
  }
}

}  // namespace vq
