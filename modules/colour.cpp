// Colour tables.
#include <vq/colour.h>

#include <algorithm>
#include <bit>
#include <utility>

namespace vq {

namespace {

void ResizeColourTable(ColourTable& table, size_t capacity) {
  std::vector<uint32_t> keys(capacity, NO_COLOUR);
  std::vector<uint64_t> counts(capacity, 0);
  std::swap(keys, table.keys);
  std::swap(counts, table.counts);
  table.mask = capacity - 1;
  table.used = 0;
  for (size_t i = 0; i < keys.size(); i++)
    if (keys[i] != NO_COLOUR) AddColour(table, keys[i], counts[i]);
}

}  // namespace

void InitColourTable(ColourTable& table) { ResizeColourTable(table, 1024); }

void GrowColourTable(ColourTable& table) { ResizeColourTable(table, table.keys.size() * 2); }

void MergeColourTable(const ColourTable& from, ColourTable& into) {
  for (size_t i = 0; i < from.keys.size(); i++)
    if (from.keys[i] != NO_COLOUR) AddColour(into, from.keys[i], from.counts[i]);
}

std::vector<ColourCount> SortedColours(const ColourTable& table) {
  std::vector<ColourCount> out;
  out.reserve(table.used);
  for (size_t i = 0; i < table.keys.size(); i++)
    if (table.keys[i] != NO_COLOUR) out.push_back({table.keys[i], table.counts[i]});
  std::sort(out.begin(), out.end(),
            [](const ColourCount& a, const ColourCount& b) { return a.colour < b.colour; });
  return out;
}

void FreeColourTable(ColourTable& table) {
  std::vector<uint32_t>().swap(table.keys);
  std::vector<uint64_t>().swap(table.counts);
  table.mask = 0;
  table.used = 0;
}

void InitColourBitmap(ColourBitmap& bitmap) { bitmap.words.assign(size_t{1} << 18, 0); }

void MarkColourTable(const ColourTable& table, ColourBitmap& bitmap) {
  for (uint32_t key : table.keys)
    if (key != NO_COLOUR) MarkColour(bitmap, key);
}

size_t CountColours(const ColourBitmap& bitmap) {
  size_t n = 0;
  for (uint64_t w : bitmap.words) n += static_cast<size_t>(std::popcount(w));
  return n;
}

}  // namespace vq
