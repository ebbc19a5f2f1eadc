// Colour tables.
#include <vq/colour.h>

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include <vq/interfc.h>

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

std::vector<uint32_t> SortedColourKeys(const ColourTable& table) {
  std::vector<uint32_t> out;
  try {
    out.reserve(table.used);
    for (uint32_t key : table.keys)
      if (key != NO_COLOUR) out.push_back(key);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ColourCount> SortedColours(const ColourTable& table) {
  const std::vector<uint32_t> keys = SortedColourKeys(table);
  std::vector<ColourCount> out;
  try {
    out.reserve(keys.size());
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  for (uint32_t key : keys) out.push_back({key, table.counts[FindColour(table, key)]});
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
