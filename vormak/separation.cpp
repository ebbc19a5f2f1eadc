// Colour separation.
#include "separation.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <vq/bintree.h>
#include <vq/colour.h>
#include "census.h"
#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/output.h>
#include "parameter.h"
#include <vq/pgm.h>
#include "scan.h"

namespace {

constexpr int kCodebookSize = 256;

// Exact colour to codebook index: every pixel's colour is in the codebook,
// so this gives what the nearest-colour search gives, without scanning.
class ColourIndex {
 public:
  explicit ColourIndex(const vq::Codebook& codebook) : codebook_(codebook) {
    size_t capacity = 16;
    while (capacity < 4 * static_cast<size_t>(codebook.BookSize)) capacity *= 2;
    keys_.assign(capacity, vq::NO_COLOUR);
    index_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (int i = 0; i < codebook.BookSize; i++) {
      const auto& v = codebook.Book[static_cast<size_t>(i)].Vector;
      // Only exact 8-bit colours are looked up here; the first of equal
      // vectors wins, as in the search.
      if (v[0] < 0 || v[0] > 255 || v[1] < 0 || v[1] > 255 || v[2] < 0 || v[2] > 255) continue;
      uint32_t key = vq::PackColour(static_cast<unsigned>(v[0]), static_cast<unsigned>(v[1]),
                                  static_cast<unsigned>(v[2]));
      size_t s = vq::ColourSlot(key, mask_);
      while (keys_[s] != vq::NO_COLOUR && keys_[s] != key) s = (s + 1) & mask_;
      if (keys_[s] == vq::NO_COLOUR) {
        keys_[s] = key;
        index_[s] = i;
      }
    }
  }

  int Find(unsigned red, unsigned green, unsigned blue) const {
    uint32_t key = vq::PackColour(red, green, blue);
    for (size_t s = vq::ColourSlot(key, mask_);; s = (s + 1) & mask_) {
      if (keys_[s] == key) return index_[s];
      if (keys_[s] == vq::NO_COLOUR) return FindNearestColor(codebook_, {static_cast<unsigned char>(red),
                                             static_cast<unsigned char>(green),
                                             static_cast<unsigned char>(blue)});
    }
  }

 private:
  const vq::Codebook& codebook_;
  std::vector<uint32_t> keys_;
  std::vector<int> index_;
  size_t mask_ = 0;
};

// One output bit plane: its stream and its packed PBM line. Pixels are set
// in runs straight into the packed line (first pixel in the most significant
// bit, pad bits 0), and only the bytes touched are cleared after the line is
// written, so the cost per line does not grow with the planes. No image
// record is kept: its line slots would never hold a pixel.
struct Plane {
  FILE* file = nullptr;
  std::string name;
  std::vector<unsigned char> bits;
  size_t dirtyLow = 0;
  size_t dirtyHigh = 0;  // touched bytes are [dirtyLow, dirtyHigh)

  void SetRun(int x0, int x1) {  // pixels x0 .. x1 - 1, counted from 0
    size_t b0 = static_cast<size_t>(x0) >> 3;
    size_t b1 = static_cast<size_t>(x1 - 1) >> 3;
    auto first = static_cast<unsigned char>(0xFFu >> (x0 & 7));
    auto last = static_cast<unsigned char>(0xFFu << (7 - ((x1 - 1) & 7)));
    if (b0 == b1) {
      bits[b0] |= first & last;
    } else {
      bits[b0] |= first;
      if (b1 > b0 + 1) std::memset(&bits[b0 + 1], 0xFF, b1 - b0 - 1);
      bits[b1] |= last;
    }
    if (dirtyLow >= dirtyHigh) {
      dirtyLow = b0;
      dirtyHigh = b1 + 1;
    } else {
      if (b0 < dirtyLow) dirtyLow = b0;
      if (b1 + 1 > dirtyHigh) dirtyHigh = b1 + 1;
    }
  }

  void WriteLine() {
    vq::WritePbmBitLine(file, bits.data(), static_cast<int>(bits.size()));
    if (dirtyLow < dirtyHigh) std::memset(&bits[dirtyLow], 0, dirtyHigh - dirtyLow);
    dirtyLow = dirtyHigh = 0;
  }
};

}  // namespace

int FindNearestColor(const vq::Codebook& codebook, vq::RGBPixel pixel) {
  int64_t best = std::numeric_limits<int64_t>::max();
  int index = 0;
  const int64_t sample[3] = {pixel.red, pixel.green, pixel.blue};
  for (int i = 0; i < codebook.BookSize; i++) {
    const auto& v = codebook.Book[static_cast<size_t>(i)].Vector;
    int64_t d = 0;
    for (int k = 0; k < 3; k++) {
      int64_t e = static_cast<int64_t>(v[static_cast<size_t>(k)]) - sample[k];
      d += e * e;
    }
    if (d < best) {
      best = d;
      index = i;
      if (d == 0) break;
    }
  }
  return index;
}

void PerformColorSeparation(vq::Image& image, const std::string& base,
                            const vq::Codebook& codebook, vq::OutputSet& outputs) {
  const int quiet = Value_(PARAM_QUIET);
  const int overwrite = Value_(PARAM_OVERWRITE);
  if (quiet > 1) printf("Perform color separation.\n");

  const size_t lineBytes = (static_cast<size_t>(image.width) + 7) / 8;
  const bool quantize = Value_(PARAM_QUANTIZED) == 1;
  std::vector<Plane> planes(static_cast<size_t>(codebook.BookSize));
  std::vector<std::string> names;
  for (size_t i = 0; i < planes.size(); i++) {
    std::string name = base + "-" + std::to_string(i + 1);
    vq::CheckFileName(name, "pbm");
    names.push_back(name);
  }
  if (quantize) {
    std::string name = base + "-Q";
    vq::CheckFileName(name, "ppm");
    names.push_back(name);
  }
  // Every name is checked and every file created before the first byte is
  // written, so a refused run leaves nothing behind.
  vq::PrepareOutputs(outputs, names, overwrite, fileno(image.file));
  vq::OpenOutputs(outputs);
  for (size_t i = 0; i < planes.size(); i++) {
    Plane& p = planes[i];
    p.name = names[i];
    p.file = vq::OutputStream(outputs, i);
    vq::WritePbmHeader(p.file, image.width, image.height);
    p.bits.assign(lineBytes, 0);
  }
  if (quiet > 1) printf("--- Preparations ok.\n");

  vq::Image quantized;
  if (quantize) {
    vq::CopyImageHeader(image, quantized);
    vq::InitializeImage(vq::OutputStream(outputs, planes.size()), quantized, vq::MODE_WRITE,
                        vq::BUFFER_CENTERED, 1);
  }

  vq::RewindImage(image);
  const ColourIndex index(codebook);
  const int width = image.width;
  const int planeCount = vq::PlaneCount(image.type);
  for (int y = 1; y <= image.height; y++) {
    ScrollInputLine(image);
    vq::ForEachColourRun(image, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
      planes[static_cast<size_t>(index.Find(r, g, b))].SetRun(start, end);
    });
    for (Plane& p : planes) p.WriteLine();
    if (quantize) {
      // Each pixel's nearest colour is its own, and the codebook vector holds
      // exactly the samples the census read, plane by plane: the quantized
      // line is the input line.
      for (int k = 0; k < planeCount; k++)
        std::memcpy(vq::CurrentLine(quantized, k), vq::CurrentLine(image, k),
                    static_cast<size_t>(width));
      vq::WriteCurrentLine(quantized);
    }
    PrintLineProgress(quiet, y, image.height);
  }
  if (quiet > 1) printf("--- Separation ok.\n");

  if (quantize) vq::FreeImage(quantized);
  vq::CloseOutputs(outputs);
  if (quiet > 1) printf("--- Deallocations ok.\n");
}

void ProcessImage(vq::Image& image, const std::string& base, vq::OutputSet& outputs) {
  vq::Bintree tree;
  vq::InitBintree(&tree, CompareNodes);
  std::vector<vq::BookNode> records;
  ReadPixelsToBinaryTree(image, tree, records);

  vq::Codebook set;
  TreeToTrainingSet(tree, image.maxvalue, set);
  // The tree points into records: both go before the separation needs room.
  vq::FreeBintree(&tree);
  std::vector<vq::BookNode>().swap(records);

  vq::Codebook codebook;
  vq::CreateNewCodebook(codebook, kCodebookSize, set);
  if (Value_(PARAM_QUIET) > 1) printf("Generating codebook.\n");
  vq::CopyCodebook(set, codebook);

  PerformColorSeparation(image, base, codebook, outputs);

  vq::FreeCodebook(set);
  vq::FreeCodebook(codebook);
}
