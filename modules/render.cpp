// The quantizer's passes with alpha and its output image.
#include <vq/render.h>

#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/pgm.h>
#include <vq/threads.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace vq {

namespace {

[[noreturn]] void NoMemory(const std::string& name) {
  vq::ExitOutOfMemory("vqquant: %s: out of memory\n", name);
}

[[noreturn]] void Changed(const vq::ImageSource& source) {
  vq::ErrorMessage("vqquant: %s: changed while it was read\n", source.label.c_str());
  vq::ExitProcessing(-1);
}

// The next line of a PNG source as RGBA, counted as ReadSourceLine counts.
void ReadRgbaLine(vq::ImageSource& source, unsigned char* rgba) {
  source.line++;
  vq::ReadPngRowRgba(source.png, rgba);
}

// Splits n RGBA pixels into four planes.
void Planes(const unsigned char* rgba, int n, unsigned char* r, unsigned char* g, unsigned char* b,
            unsigned char* a) {
  for (int x = 0; x < n; x++, rgba += 4) {
    r[x] = rgba[0];
    g[x] = rgba[1];
    b[x] = rgba[2];
    a[x] = rgba[3];
  }
}

}  // namespace

bool PngMayHaveAlpha(const vq::PngReader& reader) {
  if (reader.colourType == 4 || reader.colourType == 6 || reader.hasKey) return true;
  if (reader.colourType == 3)
    for (int i = 0; i < 256; i++)
      if (reader.palette[4 * i + 3] < 255) return true;
  return false;
}

void CountRgbaColours(vq::ImageSource& source, vq::RgbaTable& table) {
  const size_t width = static_cast<size_t>(source.width);
  std::vector<unsigned char> rgba, planes;
  try {
    rgba.resize(4 * width);
    planes.resize(4 * width);
  } catch (const std::bad_alloc&) {
    NoMemory(source.label);
  }
  unsigned char* p = planes.data();
  for (int y = 0; y < source.height; y++) {
    ReadRgbaLine(source, rgba.data());
    Planes(rgba.data(), source.width, p, p + width, p + 2 * width, p + 3 * width);
    vq::AddRgbaRow(table, p, p + width, p + 2 * width, p + 3 * width, source.width);
  }
}

bool OpaqueColours(const vq::RgbaTable& table, vq::ColourTable& colours) {
  for (size_t i = 0; i < table.keys.size(); i++)
    if (table.keys[i] != vq::kFreeRgba && (table.keys[i] & 0xFF) != 255) return false;
  for (size_t i = 0; i < table.keys.size(); i++)
    if (table.keys[i] != vq::kFreeRgba) vq::AddColour(colours, table.keys[i] >> 8, table.counts[i]);
  return true;
}

void WriteImage(vq::ImageSource& source, const RenderPlan& plan, FILE* file,
                const std::string& name, bool png, const std::function<void(int)>& done) {
  const bool rgbaPass = !plan.alpha.empty();
  const size_t width = static_cast<size_t>(source.width);
  std::vector<unsigned char> line, indices, rgba, planes;
  try {
    line.resize(3 * width);
    indices.resize(width);
    if (rgbaPass) {
      rgba.resize(4 * width);
      planes.resize(4 * width);
    }
  } catch (const std::bad_alloc&) {
    NoMemory(name);
  }
  vq::PngWriter writer;
  if (png)
    vq::OpenPalettePngWriter(file, name, source.width, source.height, plan.palette, plan.alpha,
                             plan.metadata, writer);
  else
    vq::WritePnmHeader(file, source.width, source.height, 255, vq::TYPE_PPM);
  vq::Ditherer ditherer;
  if (plan.dither) {
    if (rgbaPass)
      vq::OpenRgbaDitherer(source.width, plan.palette, plan.alpha, plan.ditherSettings, ditherer);
    else
      vq::OpenDitherer(source.width, plan.palette, plan.ditherSettings, ditherer);
  }

  vq::RewindSource(source);
  unsigned char* at = indices.data();
  unsigned char* p = planes.data();
  for (int y = 0; y < source.height; y++) {
    if (rgbaPass) {
      ReadRgbaLine(source, rgba.data());
      Planes(rgba.data(), source.width, p, p + width, p + 2 * width, p + 3 * width);
      if (plan.dither) {
        vq::DitherRow(ditherer, p, p + width, p + 2 * width, p + 3 * width, at);
      } else {
        for (int x = 0; x < source.width; x++) {
          const unsigned char* c = &rgba[4 * static_cast<size_t>(x)];
          const long slot =
              vq::FindRgba(*plan.rgbaTable, c[3] == 0 ? 0 : vq::PackRgba(c[0], c[1], c[2], c[3]));
          if (slot < 0) Changed(source);
          at[x] = (*plan.map)[static_cast<size_t>(slot)];
        }
      }
    } else {
      vq::ReadSourceLine(source);
      if (plan.dither) {
        vq::DitherRow(ditherer, vq::CurrentLine(source.row, 0), vq::CurrentLine(source.row, 1),
                      vq::CurrentLine(source.row, 2), nullptr, at);
      } else {
        vq::ForEachColourRun(source.row, [&](unsigned r, unsigned g, unsigned b, int s, int e) {
          const size_t slot = vq::FindColour(*plan.table, vq::PackColour(r, g, b));
          if (slot == SIZE_MAX) Changed(source);
          std::fill(at + s, at + e, (*plan.map)[slot]);
        });
      }
    }
    if (png) {
      vq::WritePngRow(writer, at);
    } else {
      for (size_t x = 0; x < width; x++) {
        const uint32_t c = plan.palette[at[x]];
        line[3 * x] = static_cast<unsigned char>(c >> 16);
        line[3 * x + 1] = static_cast<unsigned char>(c >> 8);
        line[3 * x + 2] = static_cast<unsigned char>(c);
      }
      if (fwrite(line.data(), 1, line.size(), file) != line.size()) vq::ExitWriteFailure(file);
    }
    done(y + 1);
  }
  if (png) vq::ClosePngWriter(writer);
}

namespace {

// Lines of a band: about 4 MiB of RGB, so that the band's buffers stay small
// beside the direct arrays, and the threads get enough to share.
int BandLines(const ImageSource& source) {
  constexpr size_t kBandBytes = size_t{4} << 20;
  const size_t line = 3 * static_cast<size_t>(source.width);
  return static_cast<int>(std::clamp<size_t>(kBandBytes / line, 1, static_cast<size_t>(source.height)));
}

// Pixels of one share of a band's work.
constexpr size_t kSharePixels = size_t{1} << 16;

template <typename T>
void Size(std::vector<T>& v, size_t n, const std::string& name) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    NoMemory(name);
  }
}

}  // namespace

namespace {

// The runs of equal neighbours in the lines of a raw PPM source, estimated
// from 16 lines spread over it and read at their offsets from the file's
// position (the raster's start), which is left as it was; 0 for any other
// source, or where the lines cannot be read.
unsigned long long EstimatedRuns(const ImageSource& source) {
  if (!HoldsRawRgb(source) || source.replaying || source.line != 0) return 0;
  const long at = ftell(source.file);
  if (at < 0) return 0;
  const size_t row = 3 * static_cast<size_t>(source.width);
  std::vector<unsigned char> line;
  try {
    line.resize(row);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  constexpr int kSamples = 16;
  unsigned long long runs = 0;
  for (int i = 0; i < kSamples; i++) {
    const long long y = static_cast<long long>(source.height - 1) * i / (kSamples - 1);
    const off_t offset = static_cast<off_t>(at) + static_cast<off_t>(y) * static_cast<off_t>(row);
    if (pread(fileno(source.file), line.data(), row, offset) != static_cast<ssize_t>(row)) return 0;
    runs++;
    for (size_t x = 3; x < row; x += 3)
      runs += line[x] != line[x - 3] || line[x + 1] != line[x - 2] || line[x + 2] != line[x - 1];
  }
  return runs * static_cast<unsigned long long>(source.height) / kSamples;
}

}  // namespace

bool PassesInBands(ImageSource& source) {
  if (source.banded < 0) {
    const unsigned long long pixels = static_cast<unsigned long long>(source.width) *
                                      static_cast<unsigned long long>(source.height);
    const bool fits = !source.keepAlpha && pixels < (1ull << 32);
    source.banded = fits && (pixels >= kBandedPixels ||
                             (pixels >= kBandedRunPixels && EstimatedRuns(source) >= kBandedRuns));
  }
  return source.banded == 1;
}

namespace {

// Bands of lines read one ahead: while the threads work on one band, one of
// them reads the next where the file holds raw RGB (which reads on any
// thread); other inputs are read between the bands.
struct BandReader {
  ImageSource& source;
  int lines;                               // of a full band
  std::vector<unsigned char> buffers[2];   // the band worked on, the band read ahead
  bool raw;
  std::atomic<bool> shortRead{false};

  BandReader(ImageSource& s, const std::string& name)
      : source(s), lines(BandLines(s)), raw(HoldsRawRgb(s)) {
    const size_t bytes = 3 * static_cast<size_t>(s.width) * static_cast<size_t>(lines);
    Size(buffers[0], bytes, name);
    Size(buffers[1], bytes, name);
  }
  int Lines(int from) const { return std::min(lines, source.height - from); }
  int Bands() const { return (source.height + lines - 1) / lines; }
  unsigned char* Band(int k) { return buffers[k % 2].data(); }
  // Reads band k (lines from k * lines) on the calling thread.
  void Read(int k) { ReadSourceRgbLines(source, Lines(k * lines), Band(k)); }
  // Reads band k on any thread, when raw; a short read is reported by Ready.
  void ReadAhead(int k) {
    if (raw && !ReadRawRgbLines(source, Lines(k * lines), Band(k))) shortRead.store(true);
  }
  // After the band before k was worked on: band k is there.
  void Ready(int k) {
    if (shortRead.load()) RefuseShortRaster(source);
    if (!raw) Read(k);
  }
};

}  // namespace

void CountColoursInBands(ImageSource& source, ColourTable& table,
                         const std::function<void(int)>& done) {
  const size_t width = static_cast<size_t>(source.width);
  ColourCensus census;
  OpenColourCensus(census);
  // What is decoded on the way is kept for the second pass.
  KeepDecodedLines(source);
  {
    BandReader reader(source, source.label);
    const int bands = reader.Bands();
    reader.Read(0);
    for (int k = 0; k < bands; k++) {
      const int y = k * reader.lines;
      const size_t pixels = width * static_cast<size_t>(reader.Lines(y));
      const size_t shares = (pixels + kSharePixels - 1) / kSharePixels;
      const bool ahead = reader.raw && k + 1 < bands;
      const unsigned char* band = reader.Band(k);
      // Index 0 reads the next band or keeps this one, the others count
      // shares of this one.
      RunParallel(shares + 1, ThreadCount(), [&](int, size_t i) {
        if (i == 0) {
          if (ahead) reader.ReadAhead(k + 1);
          KeepLines(source, band, reader.Lines(y));
          return;
        }
        const size_t first = (i - 1) * kSharePixels;
        CountColourPixels(census, band + 3 * first, std::min(pixels, first + kSharePixels) - first);
      });
      if (k + 1 < bands) reader.Ready(k + 1);
      done(y + reader.Lines(y));
    }
  }
  CensusToTable(census, table, 0);
}

void WriteMappedInBands(ImageSource& source, const ColourTable& table,
                        const std::vector<uint32_t>& palette, const std::vector<uint8_t>& map,
                        const BandedOutput& out, const std::function<void(int)>& done) {
  const size_t width = static_cast<size_t>(source.width);
  const std::string name = out.file == nullptr ? source.label
                           : out.name == "-"  ? std::string("standard output")
                                              : out.name;
  unsigned char colours[3 * 256] = {};
  for (size_t i = 0; i < palette.size() && i < 256; i++) {
    colours[3 * i] = static_cast<unsigned char>(palette[i] >> 16);
    colours[3 * i + 1] = static_cast<unsigned char>(palette[i] >> 8);
    colours[3 * i + 2] = static_cast<unsigned char>(palette[i]);
  }
  ColourIndex index;
  FillColourIndex(table, map, index);
  const uint16_t* entry = index.entry;

  PngWriter writer;
  if (out.file != nullptr && out.png)
    OpenPalettePngWriter(out.file, out.name, source.width, source.height, palette, {}, out.metadata,
                         writer);
  else if (out.file != nullptr)
    WritePnmHeader(out.file, source.width, source.height, 255, TYPE_PPM);
  // A PPM band goes out by one write of its own, while the threads map the
  // next band; the header is flushed first.
  const bool ppm = out.file != nullptr && !out.png;
  if (ppm && fflush(out.file) != 0) ExitWriteFailure(out.file);
  RewindSource(source);
  BandReader reader(source, name);
  std::vector<unsigned char> images[2];
  if (out.file != nullptr) {
    const size_t bytes = (out.png ? 1 : 3) * width * static_cast<size_t>(reader.lines);
    Size(images[0], bytes, name);
    if (ppm) Size(images[1], bytes, name);
  }
  std::atomic<bool> unknown{false}, failed{false};
  std::atomic<int> cause{0};
  size_t pending = 0;  // bytes of the last band's image, still to write
  auto writePending = [&](const unsigned char* at) {
    const size_t wrote = fwrite(at, 1, pending, out.file);
    if (wrote != pending || fflush(out.file) != 0) {
      cause.store(errno);
      failed.store(true);
    }
    pending = 0;
  };
  auto checkWrite = [&] {
    if (!failed.load()) return;
    errno = cause.load();
    ExitWriteFailure(out.file);
  };
  const int bands = reader.Bands();
  reader.Read(0);
  for (int k = 0; k < bands; k++) {
    const int y = k * reader.lines;
    const int n = reader.Lines(y);
    const size_t pixels = width * static_cast<size_t>(n);
    const size_t shares = (pixels + kSharePixels - 1) / kSharePixels;
    const bool ahead = reader.raw && k + 1 < bands;
    const unsigned char* band = reader.Band(k);
    uint16_t* ink = out.ink != nullptr ? out.ink + static_cast<size_t>(y) * width : nullptr;
    unsigned char* at = out.file != nullptr ? images[ppm ? k % 2 : 0].data() : nullptr;
    const unsigned char* last = ppm && k > 0 ? images[(k - 1) % 2].data() : nullptr;
    const bool png = out.png;
    // Index 0 writes the last band's image, index 1 reads the next band, the
    // others map shares of this one.
    RunParallel(shares + 2, ThreadCount(), [&](int, size_t i) {
      if (i == 0) {
        if (last != nullptr) writePending(last);
        return;
      }
      if (i == 1) {
        if (ahead) reader.ReadAhead(k + 1);
        return;
      }
      const size_t first = (i - 2) * kSharePixels;
      const size_t end = std::min(pixels, first + kSharePixels);
      const unsigned char* p = band + 3 * first;
      unsigned missing = 0;
      for (size_t x = first; x < end; x++, p += 3) {
        const unsigned e = entry[PackColour(p[0], p[1], p[2])];
        missing |= e == 0;
        const unsigned c = (e - 1) & 0xFF;
        if (ink != nullptr) ink[x] = static_cast<uint16_t>(c);
        if (at == nullptr) continue;
        if (png) {
          at[x] = static_cast<unsigned char>(c);
        } else {
          at[3 * x] = colours[3 * c];
          at[3 * x + 1] = colours[3 * c + 1];
          at[3 * x + 2] = colours[3 * c + 2];
        }
      }
      if (missing != 0) unknown.store(true, std::memory_order_relaxed);
    });
    if (ppm) checkWrite();
    if (unknown.load()) Changed(source);
    if (k + 1 < bands) reader.Ready(k + 1);
    if (ppm) pending = 3 * pixels;
    if (out.file != nullptr && out.png)
      for (int row = 0; row < n; row++) WritePngRow(writer, at + static_cast<size_t>(row) * width);
    done(y + n);
  }
  if (ppm && pending > 0) {
    writePending(images[(bands - 1) % 2].data());
    checkWrite();
  }
  if (out.file != nullptr && out.png) ClosePngWriter(writer);
}

}  // namespace vq
