// The quantizer's passes with alpha and its output image.
#include <vq/render.h>

#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/pgm.h>

#include <algorithm>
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

}  // namespace vq
