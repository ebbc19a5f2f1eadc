// Colour census.
#include <vq/census.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <vq/interfc.h>
#include <vq/raster.h>
#include <vq/threads.h>

namespace vq {

namespace {

// Input read per band: large enough that a read costs little next to the
// scan of what it brings.
constexpr size_t kCensusBlock = 256 << 10;
// Input per band of a mapped raster: nothing is copied, and large bands
// share fewer page tables among workers faulting their pages in at once
// (measured faster than kCensusBlock on 4000 x 3000 pixels).
constexpr size_t kMappedBlock = 2 << 20;

// One worker's count of the colours of its bands. Its table never grows:
// the initial slots hold far more than the colours it keeps before it
// switches to marking the shared bitmap.
struct Counter {
  ColourTable table;
  bool marking = false;  // too many colours: only the bitmap is kept
};

struct Pass {
  Census& census;
  size_t most;  // colours counted
  std::atomic<bool> tooMany{false};
  Pass(Census& c, size_t m) : census(c), most(m) {}
};

// Counts `pixels` pixels of colour; past pass.most colours in all,
// marks it in the shared bitmap instead.
inline void CountRun(Pass& pass, Counter& counter, uint32_t colour, int pixels) {
  if (counter.marking) {
    MarkColour(pass.census.bitmap, colour);
    return;
  }
  AddColour(counter.table, colour, static_cast<uint64_t>(pixels));
  if (counter.table.used > pass.most) {
    MarkColourTable(counter.table, pass.census.bitmap);
    counter.marking = true;
    pass.tooMany.store(true, std::memory_order_relaxed);
  }
}

// Switches counter to marking once any worker found too many colours, so
// that no worker goes on counting colours that can never be used.
void FollowPass(Pass& pass, Counter& counter) {
  if (!counter.marking && pass.tooMany.load(std::memory_order_relaxed)) {
    MarkColourTable(counter.table, pass.census.bitmap);
    counter.marking = true;
  }
}

// The census of the whole raster from one or more workers' counts.
void Gather(Pass& pass, std::vector<Counter>& counters) {
  Census& census = pass.census;
  ColourTable& all = counters[0].table;
  bool tooMany = pass.tooMany.load();
  if (!tooMany) {
    for (size_t i = 1; i < counters.size(); i++) MergeColourTable(counters[i].table, all);
    tooMany = all.used > pass.most;
  }
  if (tooMany) {
    for (auto& c : counters)
      if (!c.marking) MarkColourTable(c.table, census.bitmap);
    census.tooMany = true;
    census.count = CountColours(census.bitmap);
  } else {
    census.colours = SortedColours(all);
    census.count = census.colours.size();
    std::vector<uint64_t>().swap(census.bitmap.words);
  }
}

// The raster read at each band's offset, bands spread over the workers.
void CountDirect(Image& image, Pass& pass, std::vector<Counter>& counters, int threads,
                 int quiet) {
  const int width = image.width;
  const size_t rowbytes = RasterLineBytes(width);
  RasterMap map;
  const bool mapped = MapRaster(image, map);
  const int bandlines = BandLines(image.height, threads, rowbytes, mapped ? kMappedBlock : kCensusBlock);
  BandProgress progress;
  InitBandProgress(progress, quiet, image.height, bandlines);
  const int bands = static_cast<int>(progress.done.size());
  counters.resize(static_cast<size_t>(std::max(1, std::min(threads, bands))));
  for (auto& c : counters) InitColourTable(c.table);
  if (!mapped)
    ReserveWorkerInputs(static_cast<int>(counters.size()), rowbytes * static_cast<size_t>(bandlines));
  RunParallel(static_cast<size_t>(bands), static_cast<int>(counters.size()), [&](int worker, size_t b) {
    const int band = static_cast<int>(b);
    Counter& counter = counters[static_cast<size_t>(worker)];
    FollowPass(pass, counter);
    const int first = band * bandlines;
    const int count = std::min(bandlines, image.height - first);
    unsigned char* space = mapped ? nullptr : WorkerInput(worker);
    const BandScan scan = ScanRasterLines(image, map, first, count, space, [&](const unsigned char* input, int lines) {
      for (int l = 0; l < lines; l++) {
        ForEachPixelRun(input + static_cast<size_t>(l) * rowbytes, width,
                        [&](uint32_t colour, int start, int end) { CountRun(pass, counter, colour, end - start); });
      }
      return lines;
    });
    FinishBand(progress, band, scan.lines);
  });
  if (progress.stopped) {
    ErrorMessage("ERROR: Input image ends before its raster is complete.\n");
    ExitProcessing(-1);
  }
}

// The raster line by line through the image object, on this thread.
void CountStream(Image& image, Pass& pass, std::vector<Counter>& counters, int quiet) {
  counters.resize(1);
  Counter& counter = counters[0];
  InitColourTable(counter.table);
  for (int y = 1; y <= image.height; y++) {
    ScrollInputLine(image);
    ForEachColourRun(image, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
      CountRun(pass, counter, PackColour(r, g, b), end - start);
    });
    PrintLineProgress(quiet, y, image.height);
  }
}

}  // namespace

int CompareNodes(const void* record, const void* item, int) {
  return CompareVectors(static_cast<const BookNode*>(record)->Vector,
                            static_cast<const BookNode*>(item)->Vector, 3);
}

char* FormatColourLine(char* out, uint32_t colour) {
  // "%3i " of every value 0..255, four characters each.
  static const std::array<std::array<char, 4>, 256> kField = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (int v = 0; v < 256; v++) {
      t[static_cast<size_t>(v)] = {v >= 100 ? static_cast<char>('0' + v / 100) : ' ',
                                   v >= 10 ? static_cast<char>('0' + v / 10 % 10) : ' ',
                                   static_cast<char>('0' + v % 10), ' '};
    }
    return t;
  }();
  std::memcpy(out, kField[colour >> 16 & 0xFF].data(), 4);
  std::memcpy(out + 4, kField[colour >> 8 & 0xFF].data(), 4);
  std::memcpy(out + 8, kField[colour & 0xFF].data(), 4);
  out[12] = '\n';
  return out + 13;
}

void TakeCensus(Image& image, const CensusSettings& settings, Census& census) {
  const int quiet = settings.quiet;
  if (quiet > 1) printf("Reading image into binary tree.\n");
  census = Census{};
  InitColourBitmap(census.bitmap);
  Pass pass(census, settings.most);
  std::vector<Counter> counters;
  if (DirectRaster(image))
    CountDirect(image, pass, counters, settings.threads > 0 ? settings.threads : ThreadCount(8), quiet);
  else
    CountStream(image, pass, counters, quiet);
  Gather(pass, counters);
  if (quiet > 2) printf("Training set contains now %u cells.\n", static_cast<unsigned>(census.count));
}

void RefuseTooManyColours(const Census& census, const CensusSettings& settings) {
  if (settings.quiet > 1) {
    printf("Converting binary tree to training set.\n");
    printf("Tree contains following colors:\n");
  }
  // The list goes out in large chunks: one message per colour would be one
  // write per colour, millions of them for an image of all-distinct pixels.
  constexpr size_t kChunk = 256 * 1024;
  std::string list(kChunk + 16, '\0');
  char* end = list.data();
  ForEachColour(census.bitmap, [&](uint32_t colour) {
    end = FormatColourLine(end, colour);
    if (static_cast<size_t>(end - list.data()) >= kChunk) {
      *end = '\0';
      PrintMessage("%s", list.c_str());
      end = list.data();
    }
  });
  if (end != list.data()) {
    *end = '\0';
    PrintMessage("%s", list.c_str());
  }
  if (settings.quiet > 1) printf("Generating codebook.\n");
  ErrorMessage("ERROR: Destination codebook is too small (%d -> %d).\n",
               static_cast<int>(census.count), static_cast<int>(settings.most));
  ExitProcessing(-1);
}

void ReadPixelsToBinaryTree(Image& image, Bintree& tree, std::vector<BookNode>& records,
                            const CensusSettings& settings) {
  Census census;
  TakeCensus(image, settings, census);
  if (census.tooMany) RefuseTooManyColours(census, settings);

  records.clear();
  records.reserve(census.colours.size());
  for (auto [colour, count] : census.colours) {
    BookNode node = CreateEmptyNode(3);
    node.Vector[0] = static_cast<int>(colour >> 16);
    node.Vector[1] = static_cast<int>((colour >> 8) & 0xFF);
    node.Vector[2] = static_cast<int>(colour & 0xFF);
    // Pixel counts beyond 2^31 wrap as the 32-bit field does.
    node.Freq = static_cast<int>(static_cast<uint32_t>(count));
    records.push_back(std::move(node));
  }

  // Inserting each range's middle before its halves keeps the tree balanced.
  std::vector<std::pair<size_t, size_t>> ranges;
  if (!records.empty()) ranges.emplace_back(0, records.size());
  while (!ranges.empty()) {
    auto [lo, hi] = ranges.back();
    ranges.pop_back();
    size_t mid = lo + (hi - lo) / 2;
    InsertToBintreeNoDuplicates(&tree, &records[mid], 0);
    if (mid + 1 < hi) ranges.emplace_back(mid + 1, hi);
    if (lo < mid) ranges.emplace_back(lo, mid);
  }
}

void InitializeTrainingSet(Codebook& set, int colours, int maxvalue, const std::string& method) {
  CreateNewTrainingSet(set, colours, 3, 1, 1, 0, maxvalue, 0, method);
  set.BookSize = 0;
  set.TotalFreq = 0;
}

void TreeToTrainingSet(const Bintree& tree, int maxvalue, const std::string& method, int quiet,
                       Codebook& set) {
  InitializeTrainingSet(set, tree.count, maxvalue, method);
  if (quiet > 1) {
    printf("Converting binary tree to training set.\n");
    printf("Tree contains following colors:\n");
  }
  std::string list;
  BintreeIterator it = nullptr;
  InitInOrderBintree(&tree, it);
  uint32_t total = 0;
  while (void* item = InOrderBintree(it)) {
    auto& record = *static_cast<BookNode*>(item);
    BookNode& entry = set.Book[static_cast<size_t>(set.BookSize)];
    CopyNode(record, entry, 3);
    total += static_cast<uint32_t>(record.Freq);
    set.BookSize++;
    char line[16];
    const uint32_t colour = PackColour(static_cast<unsigned>(entry.Vector[0]),
                                           static_cast<unsigned>(entry.Vector[1]),
                                           static_cast<unsigned>(entry.Vector[2]));
    list.append(line, static_cast<size_t>(FormatColourLine(line, colour) - line));
    FreeNode(record);
  }
  if (!list.empty()) PrintMessage("%s", list.c_str());
  set.TotalFreq = static_cast<int>(total);
}

}  // namespace vq
