// Colour tables.
#include <vq/colour.h>

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include <vq/interfc.h>
#include <vq/threads.h>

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

void InitColourTableFor(ColourTable& table, size_t colours) {
  // AddColour grows the table when a colour would fill more than half of it.
  size_t capacity = 1024;
  while (2 * colours > capacity) capacity *= 2;
  try {
    ResizeColourTable(table, capacity);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  } catch (const std::length_error&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}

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

ZeroPages::~ZeroPages() { UnmapZeroPages(*this); }

void MapZeroPages(ZeroPages& pages, size_t bytes) {
  UnmapZeroPages(pages);
  void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) ExitOutOfMemory("\nERROR: Out of memory.\n");
  pages.at = at;
  pages.bytes = bytes;
}

void UnmapZeroPages(ZeroPages& pages) {
  if (pages.at != nullptr) munmap(pages.at, pages.bytes);
  pages.at = nullptr;
  pages.bytes = 0;
}

void OpenColourCensus(ColourCensus& census) {
  MapZeroPages(census.pages, sizeof(uint32_t) << 24);
  census.counts = static_cast<uint32_t*>(census.pages.at);
}

void CensusToTable(ColourCensus& census, ColourTable& table, int threads) {
  // Probing a table of millions of slots colour by colour misses the cache
  // nearly every time. Inserted in the order of their home slots, colours
  // fill the slots front to back instead, each on its home or just after the
  // one before, as AddColour would place them in that order. So the counts
  // are gathered in blocks of colours on threads (each block's pages given
  // back once gathered, so that the census and the table are not held whole
  // at once), split by the region of the table their home slot lies in; the
  // regions are filled on threads, in home order, colours ascending among
  // equal homes; a colour that runs past its region's end is added after.
  // The layout depends on the census alone, not on the thread count.
  constexpr size_t kBlock = size_t{1} << 18;  // colours: 1 MiB of counts
  constexpr size_t kBlocks = (size_t{1} << 24) / kBlock;
  constexpr size_t kRegions = 64;
  struct Found {
    uint32_t colour, count;
    uint32_t home;
  };
  if (threads <= 0) threads = ThreadCount();
  std::vector<std::vector<Found>> found(kBlocks * kRegions);
  std::atomic<size_t> colours{0};
  std::atomic<bool> short_{false};
  // The table's size follows from the number of colours: count them first.
  RunParallel(kBlocks, threads, [&](int, size_t k) {
    const uint32_t* counts = census.counts + k * kBlock;
    size_t n = 0;
    for (size_t i = 0; i < kBlock; i++) n += counts[i] != 0;
    colours.fetch_add(n, std::memory_order_relaxed);
  });
  InitColourTableFor(table, colours.load());
  const size_t slots = table.keys.size();
  const size_t mask = table.mask;
  const size_t region = slots / kRegions;  // slots of a region (slots >= 1024)
  RunParallel(kBlocks, threads, [&](int, size_t k) {
    uint32_t* counts = census.counts + k * kBlock;
    try {
      for (size_t i = 0; i < kBlock; i++) {
        if (counts[i] == 0) continue;
        const uint32_t colour = static_cast<uint32_t>(k * kBlock + i);
        const size_t home = ColourSlot(colour, mask);
        found[k * kRegions + home / region].push_back({colour, counts[i], static_cast<uint32_t>(home)});
      }
    } catch (const std::bad_alloc&) {
      short_.store(true);
      return;
    }
    madvise(counts, kBlock * sizeof(uint32_t), MADV_DONTNEED);
  });
  if (short_.load()) ExitOutOfMemory("\nERROR: Out of memory.\n");
  UnmapZeroPages(census.pages);
  census.counts = nullptr;
  std::vector<std::vector<Found>> spilled(kRegions);
  std::atomic<size_t> placed{0};
  RunParallel(kRegions, threads, [&](int, size_t r) {
    std::vector<Found> keys;
    try {
      size_t n = 0;
      for (size_t k = 0; k < kBlocks; k++) n += found[k * kRegions + r].size();
      keys.reserve(n);
      for (size_t k = 0; k < kBlocks; k++) {
        std::vector<Found>& part = found[k * kRegions + r];
        keys.insert(keys.end(), part.begin(), part.end());
        std::vector<Found>().swap(part);
      }
    } catch (const std::bad_alloc&) {
      short_.store(true);
      return;
    }
    // Blocks come in colour order: a stable sort keeps colours ascending.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Found& a, const Found& b) { return a.home < b.home; });
    const size_t end = (r + 1) * region;
    size_t next = r * region;
    size_t i = 0;
    for (; i < keys.size(); i++) {
      const size_t slot = std::max<size_t>(keys[i].home, next);
      if (slot >= end) break;
      table.keys[slot] = keys[i].colour;
      table.counts[slot] = keys[i].count;
      next = slot + 1;
    }
    placed.fetch_add(i, std::memory_order_relaxed);
    try {
      spilled[r].assign(keys.begin() + static_cast<long>(i), keys.end());
    } catch (const std::bad_alloc&) {
      short_.store(true);
    }
  });
  if (short_.load()) ExitOutOfMemory("\nERROR: Out of memory.\n");
  table.used = placed.load();
  for (const auto& part : spilled)
    for (const Found& f : part) AddColour(table, f.colour, f.count);
}

void FillColourIndex(const ColourTable& table, const std::vector<uint8_t>& map, ColourIndex& index) {
  MapZeroPages(index.pages, sizeof(uint16_t) << 24);
  index.entry = static_cast<uint16_t*>(index.pages.at);
  // Slots in parts on threads: each colour has one slot, so no entry is
  // written twice, and the pages fault in on every thread at once.
  const size_t slots = table.keys.size();
  const size_t parts = std::max<size_t>(slots >> 16, 1);
  RunParallel(parts, ThreadCount(), [&](int, size_t k) {
    const size_t end = slots * (k + 1) / parts;
    for (size_t s = slots * k / parts; s < end; s++)
      if (table.keys[s] != NO_COLOUR) index.entry[table.keys[s]] = static_cast<uint16_t>(map[s] + 1u);
  });
}

void FreeColourIndex(ColourIndex& index) {
  UnmapZeroPages(index.pages);
  index.entry = nullptr;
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
