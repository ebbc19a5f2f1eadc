// The quantizer's passes with alpha and its output image.
#include <vq/render.h>

#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/pgm.h>
#include <vq/threads.h>

#include <algorithm>
#include <atomic>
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

// Calls work(first, end) over the pixels 0 .. n - 1 in shares on the threads.
template <class Work>
void InShares(size_t n, Work&& work) {
  const size_t shares = (n + kSharePixels - 1) / kSharePixels;
  RunParallel(shares, ThreadCount(), [&](int, size_t k) {
    work(k * kSharePixels, std::min(n, (k + 1) * kSharePixels));
  });
}

template <typename T>
void Size(std::vector<T>& v, size_t n, const std::string& name) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    NoMemory(name);
  }
}

}  // namespace

bool PassesInBands(const ImageSource& source) {
  const unsigned long long pixels =
      static_cast<unsigned long long>(source.width) * static_cast<unsigned long long>(source.height);
  return !source.keepAlpha && pixels >= kBandedPixels && pixels < (1ull << 32);
}

void CountColoursInBands(ImageSource& source, ColourTable& table,
                         const std::function<void(int)>& done) {
  const int lines = BandLines(source);
  const size_t width = static_cast<size_t>(source.width);
  std::vector<unsigned char> band;
  Size(band, 3 * width * static_cast<size_t>(lines), source.label);
  ColourCensus census;
  OpenColourCensus(census);
  for (int y = 0; y < source.height; y += lines) {
    const int n = std::min(lines, source.height - y);
    ReadSourceRgbLines(source, n, band.data());
    InShares(width * static_cast<size_t>(n), [&](size_t first, size_t end) {
      CountColourPixels(census, band.data() + 3 * first, end - first);
    });
    done(y + n);
  }
  std::vector<unsigned char>().swap(band);
  CensusToTable(census, table, 0);
}

void WriteMappedInBands(ImageSource& source, const ColourTable& table,
                        const std::vector<uint32_t>& palette, const std::vector<uint8_t>& map,
                        const BandedOutput& out, const std::function<void(int)>& done) {
  const int lines = BandLines(source);
  const size_t width = static_cast<size_t>(source.width);
  const std::string name = out.file == nullptr ? source.label
                           : out.name == "-"  ? std::string("standard output")
                                              : out.name;
  std::vector<unsigned char> band, image;
  Size(band, 3 * width * static_cast<size_t>(lines), name);
  if (out.file != nullptr) Size(image, (out.png ? 1 : 3) * width * static_cast<size_t>(lines), name);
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
  RewindSource(source);
  for (int y = 0; y < source.height; y += lines) {
    const int n = std::min(lines, source.height - y);
    ReadSourceRgbLines(source, n, band.data());
    std::atomic<bool> unknown{false};
    uint16_t* ink = out.ink != nullptr ? out.ink + static_cast<size_t>(y) * width : nullptr;
    unsigned char* at = out.file != nullptr ? image.data() : nullptr;
    const bool png = out.png;
    InShares(width * static_cast<size_t>(n), [&](size_t first, size_t end) {
      const unsigned char* p = band.data() + 3 * first;
      unsigned missing = 0;
      for (size_t i = first; i < end; i++, p += 3) {
        const unsigned e = entry[PackColour(p[0], p[1], p[2])];
        missing |= e == 0;
        const unsigned k = (e - 1) & 0xFF;
        if (ink != nullptr) ink[i] = static_cast<uint16_t>(k);
        if (at == nullptr) continue;
        if (png) {
          at[i] = static_cast<unsigned char>(k);
        } else {
          at[3 * i] = colours[3 * k];
          at[3 * i + 1] = colours[3 * k + 1];
          at[3 * i + 2] = colours[3 * k + 2];
        }
      }
      if (missing != 0) unknown.store(true, std::memory_order_relaxed);
    });
    if (unknown.load()) Changed(source);
    if (out.file != nullptr && out.png) {
      for (int row = 0; row < n; row++) WritePngRow(writer, at + static_cast<size_t>(row) * width);
    } else if (out.file != nullptr) {
      const size_t bytes = 3 * width * static_cast<size_t>(n);
      if (fwrite(at, 1, bytes, out.file) != bytes) ExitWriteFailure(out.file);
    }
    done(y + n);
  }
  if (out.file != nullptr && out.png) ClosePngWriter(writer);
}

}  // namespace vq
