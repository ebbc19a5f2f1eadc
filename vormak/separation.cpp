// Colour separation.
#include "separation.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <vq/bintree.h>
#include <vq/census.h>
#include <vq/colour.h>
#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/output.h>
#include <vq/pgm.h>
#include <vq/planes.h>
#include <vq/raster.h>
#include <vq/threads.h>

#include "parameter.h"
#include "usage.h"

namespace {

// Input read per band, and the plane lines one worker holds per band: the
// planes of a band go out in one write each, so a band should hold lines
// enough to make those writes large, and no more than the memory allows.
// A mapped input is not copied: its bands are larger (measured faster at
// 3, 8 and 256 colours than the bands of a read input; 1 MiB no faster).
constexpr size_t kBandInput = 256 << 10;
constexpr size_t kMappedBandInput = 512 << 10;
constexpr size_t kBandPlanes = 4 << 20;

// Threads most runs stop gaining from: past them the input's page cache and
// the output writes are the limit, not the scan.
constexpr int kMostBandThreads = 8;

// Colours the separation's codebook holds; an image with more is refused.
constexpr int kCodebookColours = 256;

vq::CensusSettings CensusOfRun() {
  vq::CensusSettings settings;
  settings.quiet = Value_(PARAM_QUIET);
  settings.most = kCodebookColours;
  settings.threads = vq::ThreadCount(kMostBandThreads);
  return settings;
}

// Exact colour to codebook index: every pixel's colour is in the codebook
// (the census put it there), so this gives what the nearest-colour search
// gives, without searching; -1 for a colour the codebook lacks.
class ColourIndex {
 public:
  explicit ColourIndex(const vq::Codebook& codebook) {
    vq::InitColourTable(table_);
    for (int i = 0; i < codebook.BookSize; i++) {
      const uint32_t key = Key(codebook, i);
      if (key != vq::NO_COLOUR && vq::FindColour(table_, key) == SIZE_MAX) vq::AddColour(table_, key, 1);
    }
    // The slots stay where they are from here on: the index of each.
    index_.assign(table_.keys.size(), -1);
    for (int i = 0; i < codebook.BookSize; i++) {
      const uint32_t key = Key(codebook, i);
      if (key == vq::NO_COLOUR) continue;
      int& slot = index_[vq::FindColour(table_, key)];
      if (slot < 0) slot = i;  // the first of equal vectors wins, as in the search
    }
  }

  int Find(uint32_t key) const {
    const size_t slot = vq::FindColour(table_, key);
    return slot == SIZE_MAX ? -1 : index_[slot];
  }

 private:
  // Only exact 8-bit colours are looked up; NO_COLOUR for any other vector.
  static uint32_t Key(const vq::Codebook& codebook, int i) {
    const auto& v = codebook.Book[static_cast<size_t>(i)].Vector;
    if (v[0] < 0 || v[0] > 255 || v[1] < 0 || v[1] > 255 || v[2] < 0 || v[2] > 255) return vq::NO_COLOUR;
    return vq::PackColour(static_cast<unsigned>(v[0]), static_cast<unsigned>(v[1]),
                          static_cast<unsigned>(v[2]));
  }

  vq::ColourTable table_;
  std::vector<int> index_;  // codebook index per slot of table_, -1 in a free one
};

[[noreturn]] void InputChanged(const std::string& input) {
  vq::ErrorMessage("ERROR: %s: the input changed during the run.\n", input.c_str());
  vq::ExitProcessing(-1);
}

// How a band of the second pass ended.
constexpr int BAND_OK = 0;
constexpr int BAND_TRUNCATED = 1;  // the file ended before the band's last line
constexpr int BAND_CHANGED = 2;    // a colour the census did not see

// One worker's band: the input lines and every plane's packed lines (read
// line by line), or the runs of every plane (read in bands).
struct Slicer {
  unsigned char* input = nullptr;  // WorkerInput of its worker
  vq::PlaneBand planes;
  vq::PlaneRunBand runs;
};

// The quantized image's current line from one interleaved input line: the
// census read exactly these samples and each pixel's nearest colour is its own.
void SplitQuantizedLine(vq::Image& quantized, const unsigned char* rgb) {
  unsigned char* r = vq::CurrentLine(quantized, 0);
  unsigned char* g = vq::CurrentLine(quantized, 1);
  unsigned char* b = vq::CurrentLine(quantized, 2);
  for (int x = 0; x < quantized.width; x++, rgb += 3) {
    r[x] = rgb[0];
    g[x] = rgb[1];
    b[x] = rgb[2];
  }
}

// Marks every pixel of `lines` interleaved RGB lines of width pixels at
// input in the plane of its colour; returns the lines done, fewer when a
// line holds a colour the codebook lacks.
int MarkBand(const unsigned char* input, int lines, int width, const ColourIndex& index,
             vq::PlaneRunBand& band) {
  const size_t rowbytes = vq::RasterLineBytes(width);
  // A run of the last colour found needs no lookup.
  uint32_t last = vq::NO_COLOUR;
  int lastIndex = 0;
  for (int l = 0; l < lines; l++) {
    const unsigned char* row = input + static_cast<size_t>(l) * rowbytes;
    for (int x = 0; x < width;) {
      const int start = x;
      x = vq::PixelRunEnd(row, start, width);
      const unsigned char* p = row + 3 * static_cast<size_t>(start);
      const uint32_t colour = vq::PackColour(p[0], p[1], p[2]);
      if (colour != last) {
        lastIndex = index.Find(colour);
        if (lastIndex < 0) return l;
        last = colour;
      }
      vq::AddPlaneRun(band, static_cast<size_t>(lastIndex), l, start, x);
    }
  }
  return lines;
}

// The second pass over a raster read at each band's offset, on several
// workers; the quantized image, which goes out in order, is written by the
// worker of each band in turn.
void SeparateDirect(vq::Image& image, const std::string& input, const ColourIndex& index,
                    vq::PlaneFiles& planes, vq::Image* quantized, int quiet) {
  const int width = image.width;
  const size_t rowbytes = vq::RasterLineBytes(width);
  const size_t count = planes.count;
  int threads = vq::ThreadCount(kMostBandThreads);
  vq::RasterMap map;
  const bool mapped = vq::MapRaster(image, map);
  const size_t planeLine = std::max<size_t>(count, 1) * planes.linebytes;
  const int bandlines =
      std::min(vq::BandLines(image.height, threads, rowbytes, mapped ? kMappedBandInput : kBandInput),
               vq::BandLines(image.height, threads, planeLine, kBandPlanes));
  vq::BandProgress progress;
  vq::InitBandProgress(progress, quiet, image.height, bandlines);
  const int bands = static_cast<int>(progress.done.size());
  threads = std::min(threads, bands);
  std::vector<Slicer> slicers(static_cast<size_t>(threads));
  if (!mapped) vq::ReserveWorkerInputs(threads, rowbytes * static_cast<size_t>(bandlines));
  for (size_t w = 0; w < slicers.size(); w++) {
    Slicer& s = slicers[w];
    s.input = mapped ? nullptr : vq::WorkerInput(static_cast<int>(w));
    vq::InitPlaneRunBand(planes, bandlines, s.runs);
  }
  std::vector<int> ending(static_cast<size_t>(bands), BAND_OK);

  vq::RunParallel(static_cast<size_t>(bands), threads, [&](int worker, size_t b) {
    const int band = static_cast<int>(b);
    Slicer& slicer = slicers[static_cast<size_t>(worker)];
    const int first = band * bandlines;
    const int size = std::min(bandlines, image.height - first);
    const unsigned char* input = nullptr;
    const vq::BandScan scan =
        vq::ScanRasterLines(image, map, first, size, slicer.input, [&](const unsigned char* lines, int n) {
          input = lines;
          return MarkBand(lines, n, width, index, slicer.runs);
        });
    int good = scan.good;
    int lines = scan.lines;
    vq::WritePlaneRunBand(planes, slicer.runs, first, good, first + good == image.height,
                          static_cast<size_t>(worker) * count / static_cast<size_t>(threads));
    if (quantized != nullptr && vq::WaitForBand(progress, band)) {
      for (int l = 0; l < good; l++) {
        // Read from the mapping, the line may fault as the scan could.
        const unsigned char* line = input + static_cast<size_t>(l) * rowbytes;
        if (!vq::GuardMappedRead([&] { SplitQuantizedLine(*quantized, line); })) {
          good = lines = l;
          break;
        }
        vq::WriteCurrentLine(*quantized);
      }
    }
    ending[static_cast<size_t>(band)] = good < lines ? BAND_CHANGED : lines < size ? BAND_TRUNCATED : BAND_OK;
    vq::FinishBand(progress, band, good);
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
                    vq::PlaneFiles& planes, vq::Image* quantized, int quiet) {
  const size_t count = planes.count;
  const int bandlines = vq::BandLines(image.height, 1, std::max<size_t>(count, 1) * planes.linebytes, kBandPlanes);
  Slicer slicer;
  vq::InitPlaneBand(planes, bandlines, slicer.planes);
  const int planeCount = vq::PlaneCount(image.type);
  vq::RewindImage(image);
  for (int first = 0; first < image.height; first += bandlines) {
    const int size = std::min(bandlines, image.height - first);
    for (int l = 0; l < size; l++) {
      vq::ScrollInputLine(image);
      vq::ForEachColourRun(image, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
        const int i = index.Find(vq::PackColour(r, g, b));
        if (i < 0) InputChanged(input);
        vq::MarkPlaneRun(slicer.planes, static_cast<size_t>(i), l, start, end);
      });
      if (quantized != nullptr) {
        for (int k = 0; k < planeCount; k++)
          std::memcpy(vq::CurrentLine(*quantized, k), vq::CurrentLine(image, k),
                      static_cast<size_t>(image.width));
        vq::WriteCurrentLine(*quantized);
      }
      vq::PrintLineProgress(quiet, first + l + 1, image.height);
    }
    vq::WritePlaneBand(planes, slicer.planes, first, size, first + size == image.height);
  }
}

}  // namespace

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
  vq::PlaneFiles planes;
  vq::StartPlaneFiles(outputs, 0, count, image.width, image.height, planes);
  if (quiet > 1) printf("--- Preparations ok.\n");

  vq::Image quantized;
  if (quantize) {
    FILE* stream = vq::OutputStream(outputs, count);
    vq::CopyImageHeader(image, quantized);
    vq::InitializeImage(stream, quantized, vq::MODE_WRITE, vq::BUFFER_CENTERED, 1);
  }

  const ColourIndex index(codebook);
  if (vq::DirectRaster(image))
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
  vq::InitBintree(&tree, vq::CompareNodes);
  std::vector<vq::BookNode> records;
  vq::ReadPixelsToBinaryTree(image, tree, records, CensusOfRun());

  vq::Codebook set;
  vq::TreeToTrainingSet(tree, image.maxvalue, std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION,
                        Value_(PARAM_QUIET), set);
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
