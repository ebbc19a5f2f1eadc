// Colour separation.
#include "separation.h"


#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <vq/bintree.h>
#include <vq/colour.h>
#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/output.h>
#include <vq/pgm.h>

#include "bands.h"
#include "census.h"
#include "parameter.h"
#include "scan.h"

namespace {

// Input read per band, and the plane lines one worker holds per band: the
// planes of a band go out in one write each, so a band should hold lines
// enough to make those writes large, and no more than the memory allows.
constexpr size_t kBandInput = 256 << 10;
constexpr size_t kBandPlanes = 4 << 20;
constexpr size_t kQuantizedBuffer = 1 << 20;

// Exact colour to codebook index: every pixel's colour is in the codebook
// (the census put it there), so this gives what the nearest-colour search
// gives, without scanning; -1 for a colour the codebook lacks.
class ColourIndex {
 public:
  explicit ColourIndex(const vq::Codebook& codebook) {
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

  int Find(uint32_t key) const {
    for (size_t s = vq::ColourSlot(key, mask_);; s = (s + 1) & mask_) {
      if (keys_[s] == key) return index_[s];
      if (keys_[s] == vq::NO_COLOUR) return -1;
    }
  }

 private:
  std::vector<uint32_t> keys_;
  std::vector<int> index_;
  size_t mask_ = 0;
};

// The plane files: each written in bands at their offsets, from any worker,
// as outputs 0 .. N - 1 of the run's output set.
struct Planes {
  vq::OutputSet* outputs = nullptr;
  std::vector<long long> rasterstart;  // offset of each file's first line
  size_t linebytes = 0;
};

void WritePlaneAt(Planes& planes, size_t i, const unsigned char* data, size_t size, long long offset) {
  vq::WriteOutputAt(*planes.outputs, i, data, size, offset);
}

// The bytes WritePbmHeader writes for a plane of width x height.
std::string PbmHeader(int width, int height) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  if (stream == nullptr) vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
  vq::WritePbmHeader(stream, width, height);
  const bool failed = fclose(stream) != 0;
  std::unique_ptr<char, decltype(&std::free)> owned(data, &std::free);
  if (failed || data == nullptr) vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
  return std::string(data, size);
}

[[noreturn]] void InputChanged(const std::string& input) {
  vq::ErrorMessage("ERROR: %s: the input changed during the run.\n", input.c_str());
  vq::ExitProcessing(-1);
}

// How a band of the second pass ended.
constexpr int BAND_OK = 0;
constexpr int BAND_TRUNCATED = 1;  // the file ended before the band's last line
constexpr int BAND_CHANGED = 2;    // a colour the census did not see

// One worker's band: the input lines and every plane's packed lines.
struct Slicer {
  unsigned char* input = nullptr;  // WorkerInput of its worker
  std::vector<vq::PbmBand> planes;
};

// The planes of lines 0 .. lines - 1 of slicer written at line `first` of
// every file, then cleared for the next band. A plane is white but where its
// colour is, and its file starts empty: only the span of the band that
// holds black pixels is written, the rest of the file reads back as zeros.
// The band that ends the raster writes every plane through its last byte,
// so that each file has its full size. The planes are taken from `rotate`
// on: workers that start at different planes seldom write to one file at the
// same moment, and a file takes one writer at a time.
void WriteBand(Planes& planes, Slicer& slicer, int first, int lines, bool last, size_t rotate) {
  const size_t linebytes = planes.linebytes;
  const size_t count = slicer.planes.size();
  for (size_t k = 0; k < count; k++) {
    const size_t i = (rotate + k) % count;
    vq::PbmBand& band = slicer.planes[i];
    size_t low = SIZE_MAX, high = 0;
    for (size_t l = 0; l < static_cast<size_t>(lines); l++) {
      if (band.low[l] >= band.high[l]) continue;
      low = std::min(low, l * linebytes + band.low[l]);
      high = l * linebytes + band.high[l];
    }
    if (last && lines > 0) {
      high = static_cast<size_t>(lines) * linebytes;
      low = std::min(low, high - std::min(high, linebytes));
    }
    if (low < high)
      WritePlaneAt(planes, i, band.bits.get() + low, high - low,
                   planes.rasterstart[i] + static_cast<long long>(first) * static_cast<long long>(linebytes) +
                       static_cast<long long>(low));
    vq::ClearPbmBand(band);
  }
}

// The quantized image's line from one interleaved input line: the census
// read exactly these samples and each pixel's nearest colour is its own.
void WriteQuantizedLine(vq::Image& quantized, const unsigned char* rgb) {
  unsigned char* r = vq::CurrentLine(quantized, 0);
  unsigned char* g = vq::CurrentLine(quantized, 1);
  unsigned char* b = vq::CurrentLine(quantized, 2);
  for (int x = 0; x < quantized.width; x++, rgb += 3) {
    r[x] = rgb[0];
    g[x] = rgb[1];
    b[x] = rgb[2];
  }
  vq::WriteCurrentLine(quantized);
}

// The second pass over a raster read at each band's offset, on several
// workers; the quantized image, which goes out in order, is written by the
// worker of each band in turn.
void SeparateDirect(vq::Image& image, const std::string& input, const ColourIndex& index,
                    Planes& planes, vq::Image* quantized, int quiet) {
  const int width = image.width;
  const size_t rowbytes = RasterLineBytes(width);
  const size_t count = planes.rasterstart.size();
  int threads = BandThreads();
  const int bandlines = std::min(BandLines(image.height, threads, rowbytes, kBandInput),
                                 BandLines(image.height, threads, std::max<size_t>(count, 1) * planes.linebytes, kBandPlanes));
  BandProgress progress;
  InitBandProgress(progress, quiet, image.height, bandlines);
  const int bands = static_cast<int>(progress.done.size());
  threads = std::min(threads, bands);
  std::vector<Slicer> slicers(static_cast<size_t>(threads));
  ReserveWorkerInputs(threads, rowbytes * static_cast<size_t>(bandlines));
  for (size_t w = 0; w < slicers.size(); w++) {
    Slicer& s = slicers[w];
    s.input = WorkerInput(static_cast<int>(w));
    s.planes.resize(count);
    for (auto& p : s.planes) vq::InitPbmBand(p, width, bandlines);
  }
  std::vector<int> ending(static_cast<size_t>(bands), BAND_OK);

  RunBands(bands, threads, [&](int worker, int band) {
    Slicer& slicer = slicers[static_cast<size_t>(worker)];
    const int first = band * bandlines;
    const int size = std::min(bandlines, image.height - first);
    const int lines = ReadRasterLines(image, first, size, slicer.input);
    int good = lines;
    // A run of the last colour found needs no lookup.
    uint32_t last = vq::NO_COLOUR;
    int lastIndex = 0;
    for (int l = 0; l < lines && good == lines; l++) {
      const unsigned char* row = slicer.input + static_cast<size_t>(l) * rowbytes;
      for (int x = 0; x < width;) {
        const int start = x;
        x = vq::PixelRunEnd(row, start, width);
        const unsigned char* p = row + 3 * static_cast<size_t>(start);
        const uint32_t colour = vq::PackColour(p[0], p[1], p[2]);
        if (colour != last) {
          lastIndex = index.Find(colour);
          if (lastIndex < 0) {
            good = l;
            break;
          }
          last = colour;
        }
        vq::SetPbmRun(slicer.planes[static_cast<size_t>(lastIndex)], l, start, x);
      }
    }
    WriteBand(planes, slicer, first, good, first + good == image.height,
              static_cast<size_t>(worker) * count / static_cast<size_t>(threads));
    if (quantized != nullptr && WaitForBand(progress, band)) {
      for (int l = 0; l < good; l++)
        WriteQuantizedLine(*quantized, slicer.input + static_cast<size_t>(l) * rowbytes);
    }
    ending[static_cast<size_t>(band)] = good < lines ? BAND_CHANGED : lines < size ? BAND_TRUNCATED : BAND_OK;
    FinishBand(progress, band, good);
  });

  if (progress.stopped) {
    for (int e : ending) {
      if (e == BAND_CHANGED) InputChanged(input);
      if (e == BAND_TRUNCATED) {
        vq::ErrorMessage("ERROR: Input image ends before its raster is complete.\n");
        vq::ExitProcessing(-1);
      }
    }
  }
}

// The second pass line by line through the image object, on this thread;
// the planes still go out a band of lines at a time.
void SeparateStream(vq::Image& image, const std::string& input, const ColourIndex& index,
                    Planes& planes, vq::Image* quantized, int quiet) {
  const size_t count = planes.rasterstart.size();
  const int bandlines = BandLines(image.height, 1, std::max<size_t>(count, 1) * planes.linebytes, kBandPlanes);
  Slicer slicer;
  slicer.planes.resize(count);
  for (auto& p : slicer.planes) vq::InitPbmBand(p, image.width, bandlines);
  const int planeCount = vq::PlaneCount(image.type);
  vq::RewindImage(image);
  for (int first = 0; first < image.height; first += bandlines) {
    const int size = std::min(bandlines, image.height - first);
    for (int l = 0; l < size; l++) {
      ScrollInputLine(image);
      vq::ForEachColourRun(image, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
        const int i = index.Find(vq::PackColour(r, g, b));
        if (i < 0) InputChanged(input);
        vq::SetPbmRun(slicer.planes[static_cast<size_t>(i)], l, start, end);
      });
      if (quantized != nullptr) {
        for (int k = 0; k < planeCount; k++)
          std::memcpy(vq::CurrentLine(*quantized, k), vq::CurrentLine(image, k),
                      static_cast<size_t>(image.width));
        vq::WriteCurrentLine(*quantized);
      }
      PrintLineProgress(quiet, first + l + 1, image.height);
    }
    WriteBand(planes, slicer, first, size, first + size == image.height, 0);
  }
}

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

void PerformColorSeparation(vq::Image& image, const std::string& input, const std::string& base,
                            const vq::Codebook& codebook, vq::OutputSet& outputs) {
  const int quiet = Value_(PARAM_QUIET);
  const int overwrite = Value_(PARAM_OVERWRITE);
  if (quiet > 1) printf("Perform color separation.\n");

  const size_t count = static_cast<size_t>(codebook.BookSize);
  const bool quantize = Value_(PARAM_QUANTIZED) == 1;
  std::vector<std::string> names;
  for (size_t i = 0; i < count; i++) {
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
  Planes planes;
  planes.outputs = &outputs;
  planes.rasterstart.resize(count);
  planes.linebytes = (static_cast<size_t>(image.width) + 7) / 8;
  // Every plane has the same header: formatted once, written at the start
  // of each file; the raster goes in at offsets past it.
  const std::string header = PbmHeader(image.width, image.height);
  for (size_t i = 0; i < count; i++) {
    vq::WriteOutputAt(outputs, i, header.data(), header.size(), 0);
    planes.rasterstart[i] = static_cast<long long>(header.size());
  }
  if (quiet > 1) printf("--- Preparations ok.\n");

  vq::Image quantized;
  // The quantized copy is as large as the input and goes out line by line:
  // a large stream buffer makes that a few large writes. It outlives the
  // stream, which the set closes before this function returns.
  std::vector<char> quantizedBuffer;
  if (quantize) {
    FILE* stream = vq::OutputStream(outputs, count);
    quantizedBuffer.resize(kQuantizedBuffer);
    setvbuf(stream, quantizedBuffer.data(), _IOFBF, quantizedBuffer.size());
    vq::CopyImageHeader(image, quantized);
    vq::InitializeImage(stream, quantized, vq::MODE_WRITE, vq::BUFFER_CENTERED, 1);
  }

  const ColourIndex index(codebook);
  if (DirectRaster(image))
    SeparateDirect(image, input, index, planes, quantize ? &quantized : nullptr, quiet);
  else
    SeparateStream(image, input, index, planes, quantize ? &quantized : nullptr, quiet);
  if (quiet > 1) printf("--- Separation ok.\n");

  if (quantize) vq::FreeImage(quantized);
  vq::CloseOutputs(outputs);
  if (quiet > 1) printf("--- Deallocations ok.\n");
}

void ProcessImage(vq::Image& image, const std::string& input, const std::string& base,
                  vq::OutputSet& outputs) {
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
  vq::CreateNewCodebook(codebook, kCodebookColours, set);
  if (Value_(PARAM_QUIET) > 1) printf("Generating codebook.\n");
  vq::CopyCodebook(set, codebook);

  PerformColorSeparation(image, input, base, codebook, outputs);

  vq::FreeCodebook(set);
  vq::FreeCodebook(codebook);
}
