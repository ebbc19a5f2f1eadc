// Colour tables.
#include <vq/colour.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include <vq/interfc.h>
#include <vq/threads.h>

namespace vq {

namespace {

// Makes the pages of `bytes` bytes at `at` present and writable, in parts on
// threads, before they are first written: a fresh allocation of megabytes
// otherwise takes its page faults one after another on the thread that
// fills it (some 3 us a page on the machines measured). Where the system
// cannot, the writes fault the pages in as before.
void PrefaultInParts(void* at, size_t bytes, int threads) {
#ifdef MADV_POPULATE_WRITE
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  const uintptr_t page = static_cast<uintptr_t>(pageSize);
  constexpr size_t kPart = size_t{1} << 21;  // a multiple of every base page size
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(page - 1);
  if (end <= begin) return;
  const size_t parts = (end - begin + kPart - 1) / kPart;
  RunParallel(parts, threads, [&](int, size_t i) {
    const uintptr_t from = begin + i * kPart;
    // Pages that cannot be populated here are faulted in by the writes.
    madvise(reinterpret_cast<void*>(from), std::min<uintptr_t>(kPart, end - from),
            MADV_POPULATE_WRITE);
  });
#else
  (void)at;
  (void)bytes;
  (void)threads;
#endif
}

// The slot count AddColour would have grown a table to for `colours`.
size_t SlotsFor(size_t colours) {
  size_t capacity = 1024;
  while (2 * colours > capacity) capacity *= 2;
  return capacity;
}

// Makes table's slots `capacity` empty ones and adds the colours it held
// again. With threads > 1 the new slots' pages are faulted in on that many
// threads first.
void ResizeColourTable(ColourTable& table, size_t capacity, int threads = 1) {
  std::vector<uint32_t> keys;
  std::vector<uint64_t> counts;
  if (threads > 1) {
    keys.reserve(capacity);
    counts.reserve(capacity);
    PrefaultInParts(keys.data(), capacity * sizeof(uint32_t), threads);
    PrefaultInParts(counts.data(), capacity * sizeof(uint64_t), threads);
  }
  keys.assign(capacity, NO_COLOUR);
  counts.assign(capacity, 0);
  std::swap(keys, table.keys);
  std::swap(counts, table.counts);
  table.mask = capacity - 1;
  table.used = 0;
  for (size_t i = 0; i < keys.size(); i++)
    if (keys[i] != NO_COLOUR) AddColour(table, keys[i], counts[i]);
}

// InitColourTableFor, the new slots' pages faulted in on `threads` threads.
void MakeTableFor(ColourTable& table, size_t colours, int threads) {
  // AddColour grows the table when a colour would fill more than half of it.
  try {
    ResizeColourTable(table, SlotsFor(colours), threads);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  } catch (const std::length_error&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}

// The colours of table in ascending order, each as colour << 32 | its slot.
// Colours are distinct, so every sort gives this order; from a few thousand
// colours a radix sort on the colour's bytes takes a fraction of a
// comparison sort's time.
std::vector<uint64_t> SortedEntries(const ColourTable& table) {
  std::vector<uint64_t> entries, scratch;
  try {
    entries.reserve(table.used);
    for (size_t i = 0; i < table.keys.size(); i++)
      if (table.keys[i] != NO_COLOUR)
        entries.push_back(static_cast<uint64_t>(table.keys[i]) << 32 | static_cast<uint64_t>(i));
    if (entries.size() < 4096) {
      std::sort(entries.begin(), entries.end());
      return entries;
    }
    scratch.resize(entries.size());
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  for (int shift = 32; shift < 64; shift += 8) {
    size_t at[256] = {};
    for (uint64_t e : entries) at[e >> shift & 0xFF]++;
    if (at[entries[0] >> shift & 0xFF] == entries.size()) continue;  // one value: order kept
    size_t sum = 0;
    for (size_t& a : at) sum += std::exchange(a, sum);
    for (uint64_t e : entries) scratch[at[e >> shift & 0xFF]++] = e;
    entries.swap(scratch);
  }
  return entries;
}

}  // namespace

void InitColourTable(ColourTable& table) { ResizeColourTable(table, 1024); }

void InitColourTableFor(ColourTable& table, size_t colours) { MakeTableFor(table, colours, 1); }

void GrowColourTable(ColourTable& table) { ResizeColourTable(table, table.keys.size() * 2); }

void MergeColourTable(const ColourTable& from, ColourTable& into) {
  for (size_t i = 0; i < from.keys.size(); i++)
    if (from.keys[i] != NO_COLOUR) AddColour(into, from.keys[i], from.counts[i]);
}

std::vector<uint32_t> SortedColourKeys(const ColourTable& table) {
  const std::vector<uint64_t> entries = SortedEntries(table);
  std::vector<uint32_t> out;
  try {
    out.reserve(entries.size());
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  for (uint64_t e : entries) out.push_back(static_cast<uint32_t>(e >> 32));
  return out;
}

std::vector<ColourCount> SortedColours(const ColourTable& table) {
  const std::vector<uint64_t> entries = SortedEntries(table);
  std::vector<ColourCount> out;
  try {
    out.reserve(entries.size());
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  for (uint64_t e : entries)
    out.push_back({static_cast<uint32_t>(e >> 32), table.counts[e & 0xFFFFFFFFu]});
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
  // at once) into one list, grouped by the region of the table their home
  // slot lies in; the regions are filled on threads, in home order, colours
  // ascending among equal homes; a colour that runs past its region's end
  // is added after. The layout depends on the census alone, not on the
  // thread count.
  constexpr size_t kBlock = size_t{1} << 18;  // colours: 1 MiB of counts
  constexpr size_t kBlocks = (size_t{1} << 24) / kBlock;
  constexpr size_t kRegions = 64;
  struct Found {
    uint32_t colour, count;
    uint32_t home;
  };
  if (threads <= 0) threads = ThreadCount();
  // The table's size follows from the number of colours: count them first;
  // the table itself is made once the census is given back.
  std::vector<size_t> inBlock(kBlocks, 0);
  RunParallel(kBlocks, threads, [&](int, size_t k) {
    const uint32_t* counts = census.counts + k * kBlock;
    size_t n = 0;
    for (size_t i = 0; i < kBlock; i++) n += counts[i] != 0;
    inBlock[k] = n;
  });
  size_t colours = 0;
  for (size_t n : inBlock) colours += n;
  const size_t slots = SlotsFor(colours);
  const size_t mask = slots - 1;
  const size_t region = slots / kRegions;  // slots of a region (slots >= 1024)
  // at[r * kBlocks + k]: where the colours of block k homed in region r go.
  std::vector<size_t> at(kRegions * kBlocks + 1, 0);
  RunParallel(kBlocks, threads, [&](int, size_t k) {
    const uint32_t* counts = census.counts + k * kBlock;
    for (size_t i = 0; i < kBlock; i++)
      if (counts[i] != 0) at[ColourSlot(static_cast<uint32_t>(k * kBlock + i), mask) / region * kBlocks + k + 1]++;
  });
  for (size_t i = 1; i < at.size(); i++) at[i] += at[i - 1];
  std::vector<Found> found;
  try {
    found.reserve(colours);
    PrefaultInParts(found.data(), colours * sizeof(Found), threads);
    found.resize(colours);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  RunParallel(kBlocks, threads, [&](int, size_t k) {
    uint32_t* counts = census.counts + k * kBlock;
    size_t next[kRegions];
    for (size_t r = 0; r < kRegions; r++) next[r] = at[r * kBlocks + k];
    for (size_t i = 0; i < kBlock; i++) {
      if (counts[i] == 0) continue;
      const uint32_t colour = static_cast<uint32_t>(k * kBlock + i);
      const size_t home = ColourSlot(colour, mask);
      found[next[home / region]++] = {colour, counts[i], static_cast<uint32_t>(home)};
    }
    madvise(counts, kBlock * sizeof(uint32_t), MADV_DONTNEED);
  });
  UnmapZeroPages(census.pages);
  census.counts = nullptr;
  MakeTableFor(table, colours, threads);
  std::vector<size_t> spilled(kRegions, 0);  // from where a region's colours ran past its end
  std::atomic<size_t> placed{0};
  RunParallel(kRegions, threads, [&](int, size_t r) {
    Found* first = found.data() + at[r * kBlocks];
    Found* last = found.data() + at[(r + 1) * kBlocks];
    // Blocks come in colour order: a stable sort keeps colours ascending.
    std::stable_sort(first, last, [](const Found& a, const Found& b) { return a.home < b.home; });
    const size_t end = (r + 1) * region;
    size_t next = r * region;
    Found* f = first;
    for (; f != last; f++) {
      const size_t slot = std::max<size_t>(f->home, next);
      if (slot >= end) break;
      table.keys[slot] = f->colour;
      table.counts[slot] = f->count;
      next = slot + 1;
    }
    spilled[r] = static_cast<size_t>(f - found.data());
    placed.fetch_add(static_cast<size_t>(f - first), std::memory_order_relaxed);
  });
  table.used = placed.load();
  for (size_t r = 0; r < kRegions; r++)
    for (size_t i = spilled[r]; i < at[(r + 1) * kBlocks]; i++)
      AddColour(table, found[i].colour, found[i].count);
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
