// Colour census.
#include "census.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include <vq/colour.h>
#include <vq/interfc.h>

#include "parameter.h"
#include "scan.h"
#include "usage.h"

// Tallies how many pixels each distinct colour has and turns the tally into a training set.
// ReadPixelsToBinaryTree copies the sorted counts into the caller's records and links the tree to
// those elements; TreeToTrainingSet later walks the tree in order, copies each record into the set
// and frees it. The records vector must therefore stay alive and unresized between the two calls,
// and a filled tree can be converted only once.
int CompareNodes(const void* record, const void* item, int) {
  return vq::CompareVectors(static_cast<const vq::BookNode*>(record)->Vector,
                            static_cast<const vq::BookNode*>(item)->Vector, 3);
}

void ReadPixelsToBinaryTree(vq::Image& image, vq::Bintree& tree,
                            std::vector<vq::BookNode>& records) {
  const int quiet = Value_(PARAM_QUIET);
  if (quiet > 1) printf("Reading image into binary tree.\n");

  vq::ColourTable counter;
  vq::InitColourTable(counter);
  for (int y = 1; y <= image.height; y++) {
    ScrollInputLine(image);
    ForEachColourRun(image, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
      // A run counts as end - start pixels, so start 10 and end 14 add 4 in one step.
      vq::AddColour(counter, vq::PackColour(r, g, b), static_cast<uint64_t>(end - start));
    });
    PrintLineProgress(quiet, y, image.height);
  }

  auto colours = vq::SortedColours(counter);
  vq::FreeColourTable(counter);
  records.clear();
  records.reserve(colours.size());
  for (auto [colour, count] : colours) {
    vq::BookNode node = vq::CreateEmptyNode(3);
    // Undoes the packing: 0xFF8001 gives 255, 128, 1.
    node.Vector[0] = static_cast<int>(colour >> 16);
    node.Vector[1] = static_cast<int>((colour >> 8) & 0xFF);
    node.Vector[2] = static_cast<int>(colour & 0xFF);
    // Pixel counts beyond 2^31 wrap as the 32-bit field does.
    node.Freq = static_cast<int>(static_cast<uint32_t>(count));
    records.push_back(std::move(node));
  }
  // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity.
  std::vector<vq::ColourCount>().swap(colours);

  // Inserting each range's middle before its halves keeps the tree balanced,
  // so the in-order walk below stays cheap for millions of colours.
  std::vector<std::pair<size_t, size_t>> ranges;
  if (!records.empty()) ranges.emplace_back(0, records.size());
  while (!ranges.empty()) {
    auto [lo, hi] = ranges.back();
    ranges.pop_back();
    // Ranges are half open. With 7 records the insertion order is 3, 1, 0, 2, 5, 4, 6. The
    // pointers taken here stay valid because records no longer grows.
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
  // BookSize restarts at 0 because TreeToTrainingSet uses it as the index of the next free entry.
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
  // A flush follows as soon as kChunk is reached, so the text overshoots by less than one line and
  // never outgrows the reserve.
  list.reserve(kChunk + 64);
  vq::BintreeIterator it = nullptr;
  vq::InitInOrderBintree(&tree, it);
  // Unsigned, so that a sum past the int range wraps instead of being undefined.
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
  // Sends the last, partly filled chunk.
  if (!list.empty()) vq::PrintMessage("%s", list.c_str());
  set.TotalFreq = static_cast<int>(total);
}
