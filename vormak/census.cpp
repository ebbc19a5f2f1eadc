// Colour census.
#include "census.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "interfc.h"
#include "parameter.h"
#include "scan.h"
#include "usage.h"

namespace {

// Pixel counts per packed colour (red << 16 | green << 8 | blue), open
// addressing with linear probing. A hash keeps the census linear in the
// pixel count whatever order the colours come in; the tree is built from
// the distinct colours afterwards, balanced.
class ColourCounter {
 public:
  ColourCounter() { Resize(1024); }

  void Add(uint32_t colour, uint64_t count) {
    size_t i = ColourSlot(colour, mask_);
    while (keys_[i] != colour) {
      if (keys_[i] == kNoColour) {
        if (2 * (used_ + 1) > keys_.size()) {
          Resize(keys_.size() * 2);
          Add(colour, count);
          return;
        }
        keys_[i] = colour;
        used_++;
        break;
      }
      i = (i + 1) & mask_;
    }
    counts_[i] += count;
  }

  // The distinct colours in ascending order with their counts.
  std::vector<std::pair<uint32_t, uint64_t>> Sorted() const {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    out.reserve(used_);
    for (size_t i = 0; i < keys_.size(); i++)
      if (keys_[i] != kNoColour) out.emplace_back(keys_[i], counts_[i]);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void Resize(size_t capacity) {
    std::vector<uint32_t> keys(capacity, kNoColour);
    std::vector<uint64_t> counts(capacity, 0);
    std::swap(keys, keys_);
    std::swap(counts, counts_);
    mask_ = capacity - 1;
    used_ = 0;
    for (size_t i = 0; i < keys.size(); i++)
      if (keys[i] != kNoColour) Add(keys[i], counts[i]);
  }

  std::vector<uint32_t> keys_;
  std::vector<uint64_t> counts_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

}  // namespace

int CompareNodes(const void* record, const void* item, int) {
  return vq::CompareVectors(static_cast<const vq::BookNode*>(record)->Vector,
                            static_cast<const vq::BookNode*>(item)->Vector, 3);
}

void ReadPixelsToBinaryTree(vq::Image& image, vq::Bintree& tree,
                            std::vector<vq::BookNode>& records) {
  const int quiet = Value_(PARAM_QUIET);
  if (quiet > 1) printf("Reading image into binary tree.\n");

  ColourCounter counter;
  for (int y = 1; y <= image.height; y++) {
    ScrollInputLine(image);
    ForEachColourRun(image, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
      counter.Add(PackColour(r, g, b), static_cast<uint64_t>(end - start));
    });
    PrintLineProgress(quiet, y, image.height);
  }

  auto colours = counter.Sorted();
  counter = ColourCounter();
  records.clear();
  records.reserve(colours.size());
  for (auto [colour, count] : colours) {
    vq::BookNode node = vq::CreateEmptyNode(3);
    node.Vector[0] = static_cast<int>(colour >> 16);
    node.Vector[1] = static_cast<int>((colour >> 8) & 0xFF);
    node.Vector[2] = static_cast<int>(colour & 0xFF);
    // Pixel counts beyond 2^31 wrap as the 32-bit field does.
    node.Freq = static_cast<int>(static_cast<uint32_t>(count));
    records.push_back(std::move(node));
  }
  std::vector<std::pair<uint32_t, uint64_t>>().swap(colours);

  // Inserting each range's middle before its halves keeps the tree balanced,
  // so the in-order walk below stays cheap for millions of colours.
  std::vector<std::pair<size_t, size_t>> ranges;
  if (!records.empty()) ranges.emplace_back(0, records.size());
  while (!ranges.empty()) {
    auto [lo, hi] = ranges.back();
    ranges.pop_back();
    size_t mid = lo + (hi - lo) / 2;
    vq::InsertToBintreeNoDuplicates(&tree, &records[mid], 0);
    if (mid + 1 < hi) ranges.emplace_back(mid + 1, hi);
    if (lo < mid) ranges.emplace_back(lo, mid);
  }

  if (quiet > 2) printf("Training set contains now %u cells.\n", static_cast<unsigned>(tree.count));
}

void InitializeTrainingSet(vq::Codebook& set, int colours, int maxvalue) {
  const std::string method = std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION;
  vq::CreateNewTrainingSet(set, colours, 3, 1, 1, 0, maxvalue, 0, method);
  set.BookSize = 0;
  set.TotalFreq = 0;
}

void TreeToTrainingSet(const vq::Bintree& tree, int maxvalue, vq::Codebook& set) {
  InitializeTrainingSet(set, tree.count, maxvalue);
  if (Value_(PARAM_QUIET) > 1) {
    printf("Converting binary tree to training set.\n");
    printf("Tree contains following colors:\n");
  }
  // The list goes out in chunks: one message per colour would be one write
  // per colour, millions of them for an image of all-distinct pixels.
  constexpr size_t kChunk = 64 * 1024;
  std::string list;
  list.reserve(kChunk + 64);
  vq::BintreeIterator it = nullptr;
  vq::InitInOrderBintree(&tree, it);
  uint32_t total = 0;
  while (void* item = vq::InOrderBintree(it)) {
    auto& record = *static_cast<vq::BookNode*>(item);
    vq::BookNode& entry = set.Book[static_cast<size_t>(set.BookSize)];
    vq::CopyNode(record, entry, 3);
    total += static_cast<uint32_t>(record.Freq);
    set.BookSize++;
    // The same bytes as listing the colour element by element.
    char line[48];
    int length = snprintf(line, sizeof line, "%3i %3i %3i \n", entry.Vector[0], entry.Vector[1],
                          entry.Vector[2]);
    list.append(line, static_cast<size_t>(length));
    if (list.size() >= kChunk) {
      vq::PrintMessage("%s", list.c_str());
      list.clear();
    }
    vq::FreeNode(record);
  }
  if (!list.empty()) vq::PrintMessage("%s", list.c_str());
  set.TotalFreq = static_cast<int>(total);
}
