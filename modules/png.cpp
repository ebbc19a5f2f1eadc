// PNG reading and writing through libpng.
#include <vq/png.h>

#include <png.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <vq/interfc.h>

namespace vq {

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool writing = false;
  std::string name;
};

void PngStateFree::operator()(PngState* state) const {
  if (state->writing)
    png_destroy_write_struct(&state->png, &state->info);
  else
    png_destroy_read_struct(&state->png, &state->info, nullptr);
  std::default_delete<PngState>()(state);
}

namespace {

// libpng's errors end the program, as every reader of the library does: the
// handler never returns, so no setjmp is needed and no C++ frame is skipped.
[[noreturn]] void PngError(png_structp png, png_const_charp message) {
  const auto* state = static_cast<const PngState*>(png_get_error_ptr(png));
  if (std::strstr(message, "memory") != nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  ErrorMessage("ERROR: PNG file %s: %s.\n", state != nullptr ? state->name.c_str() : "?",
               message);
  ExitProcessing(-1);
}

// Warnings (unknown chunks, colour profiles) do not change the pixels.
void PngWarning(png_structp, png_const_charp) {}

std::unique_ptr<PngState, PngStateFree> NewState(const std::string& name, bool writing) {
  try {
    std::unique_ptr<PngState, PngStateFree> state(std::make_unique<PngState>().release());
    state->name = name;
    state->writing = writing;
    return state;
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}

// (c a + bg (255 - a)) / 255 rounded to nearest: exact in integers.
inline unsigned char Compose(unsigned c, unsigned a, unsigned bg) {
  return static_cast<unsigned char>((c * a + bg * (255u - a) + 127u) / 255u);
}

// 16-bit samples: composed at 16 bits, then scaled to 8, each rounded.
inline unsigned char Compose16(unsigned c, unsigned a, unsigned bg) {
  const unsigned v = static_cast<unsigned>(
      (static_cast<uint64_t>(c) * a + static_cast<uint64_t>(bg) * 257u * (65535u - a) + 32767u) /
      65535u);
  return static_cast<unsigned char>((v * 255u + 32767u) / 65535u);
}

void SplitRow16(const PngReader& reader, const unsigned char* rgba, unsigned char* red,
                unsigned char* green, unsigned char* blue) {
  unsigned char* planes[3] = {red, green, blue};
  for (int x = 0; x < reader.width; x++, rgba += 8) {
    const unsigned a = rgba[6] * 256u + rgba[7];
    for (int k = 0; k < 3; k++)
      planes[k][x] = Compose16(rgba[2 * k] * 256u + rgba[2 * k + 1], a, reader.background[k]);
  }
}

void SplitRow(const PngReader& reader, const unsigned char* rgba, unsigned char* red,
              unsigned char* green, unsigned char* blue) {
  if (reader.bitDepth == 16) {
    SplitRow16(reader, rgba, red, green, blue);
    return;
  }
  const unsigned br = reader.background[0], bg = reader.background[1], bb = reader.background[2];
  for (int x = 0; x < reader.width; x++, rgba += 4) {
    const unsigned a = rgba[3];
    if (a == 255) {
      red[x] = rgba[0];
      green[x] = rgba[1];
      blue[x] = rgba[2];
    } else {
      red[x] = Compose(rgba[0], a, br);
      green[x] = Compose(rgba[1], a, bg);
      blue[x] = Compose(rgba[2], a, bb);
    }
  }
}

}  // namespace

int IsPngSignature(const unsigned char* bytes, size_t n) {
  return n >= 8 && png_sig_cmp(bytes, 0, 8) == 0 ? 1 : 0;
}

void OpenPngReader(FILE* file, const std::string& name, const unsigned char background[3],
                   PngReader& reader) {
  reader.name = name;
  reader.row = 0;
  std::memcpy(reader.background, background, 3);
  reader.state = NewState(name, false);
  PngState& s = *reader.state;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, PngError, PngWarning);
  if (s.png == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  png_init_io(s.png, file);
  png_read_info(s.png, s.info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(s.png, s.info, &width, &height, &depth, &type, &interlace, nullptr, nullptr);
  // libpng's own limits keep both below 2^31.
  reader.width = static_cast<int>(width);
  reader.height = static_cast<int>(height);
  reader.colourType = type;
  reader.bitDepth = depth;
  reader.interlaced = interlace != PNG_INTERLACE_NONE ? 1 : 0;

  // Everything becomes RGBA of 8 bits, or 16 for 16-bit files (scaled to
  // 8 after composing): palettes and low-depth grey expand, tRNS becomes
  // alpha, grey widens to RGB, and an opaque alpha is added where the file
  // has none.
  png_set_expand(s.png);
  png_set_gray_to_rgb(s.png);
  png_set_filler(s.png, 0xFFFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  const size_t rowBytes = png_get_rowbytes(s.png, s.info);
  const size_t pixelBytes = depth == 16 ? 8 : 4;
  if (rowBytes != pixelBytes * width) PngError(s.png, "unexpected row layout");

  if (passes > 1) {
    // Deflate packs at most about 1032 bytes into one, and a row byte holds
    // at most eight pixels: a larger image cannot be in the file, and its
    // buffer is never allocated.
    struct stat st {};
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<double>(width) * height > 8.0 * 1100.0 * static_cast<double>(st.st_size) + 1e6)
      PngError(s.png, "image data too short for its size");
  }
  try {
    if (passes > 1) {
      reader.buffer.assign(rowBytes * height, 0);
      std::vector<png_bytep> rows(height);
      for (png_uint_32 y = 0; y < height; y++) rows[y] = reader.buffer.data() + rowBytes * y;
      png_read_image(s.png, rows.data());
    } else {
      reader.buffer.assign(rowBytes, 0);
    }
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}

void ReadPngRow(PngReader& reader, unsigned char* red, unsigned char* green, unsigned char* blue) {
  const size_t rowBytes = (reader.bitDepth == 16 ? 8u : 4u) * static_cast<size_t>(reader.width);
  const unsigned char* rgba = reader.buffer.data();
  if (reader.interlaced) {
    const int y = reader.row < reader.height ? reader.row : reader.height - 1;
    rgba += rowBytes * static_cast<size_t>(y);
  } else if (reader.row < reader.height) {
    png_read_row(reader.state->png, reader.buffer.data(), nullptr);
  }
  if (reader.row < reader.height) reader.row++;
  SplitRow(reader, rgba, red, green, blue);
}

void ClosePngReader(PngReader& reader) {
  if (reader.state && (reader.interlaced || reader.row == reader.height))
    png_read_end(reader.state->png, nullptr);
  reader.state.reset();
  std::vector<unsigned char>().swap(reader.buffer);
}

// ---- Writing ----------------------------------------------------------------

namespace {

// Where a carried chunk may stand: before PLTE (colour space), before IDAT
// (pHYs), or anywhere (text, kept before or after the image as it was), and
// the data length its type requires (-1: any).
struct CarriedType {
  const char* type;
  int place;   // 0 before PLTE, 1 before IDAT, 2 anywhere
  int length;  // required data length, -1 any
  bool once;   // at most one per file
};
constexpr CarriedType kCarried[] = {
    {"gAMA", 0, 4, true}, {"cHRM", 0, 32, true},  {"sRGB", 0, 1, true},   {"iCCP", 0, -1, true},
    {"pHYs", 1, 9, true}, {"tEXt", 2, -1, false}, {"zTXt", 2, -1, false}, {"iTXt", 2, -1, false},
};

const CarriedType* FindCarried(const PngChunk& chunk) {
  for (const CarriedType& c : kCarried)
    if (chunk.type == c.type)
      return (c.length < 0 || chunk.data.size() == static_cast<size_t>(c.length)) ? &c : nullptr;
  return nullptr;
}

void WriteChunk(png_structp png, const PngChunk& chunk) {
  png_write_chunk(png, reinterpret_cast<png_const_bytep>(chunk.type.c_str()), chunk.data.data(),
                  chunk.data.size());
}

// Bits per index: the fewest of 1, 2, 4 and 8 that count the entries.
int PaletteDepth(size_t entries) {
  return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}

}  // namespace

void OpenPalettePngWriter(FILE* file, const std::string& name, int width, int height,
                          const std::vector<uint32_t>& palette, const std::vector<uint8_t>& alpha,
                          const PngMetadata* metadata, PngWriter& writer) {
  writer.name = name;
  writer.width = width;
  writer.height = height;
  writer.row = 0;
  writer.trailing.clear();
  writer.state = NewState(name, true);
  PngState& s = *writer.state;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, PngError, PngWarning);
  if (s.png == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  if (palette.empty() || palette.size() > 256)
    PngError(s.png, "palette of 1 to 256 colours expected");
  if (!alpha.empty() && alpha.size() != palette.size())
    PngError(s.png, "one alpha value per palette entry expected");
  try {
    writer.line.assign(static_cast<size_t>(width), 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  const size_t n = palette.size();
  writer.bitDepth = PaletteDepth(n);

  // File order: translucent entries first (by alpha), so that tRNS stops at
  // the last of them, then the opaque ones; each group by luminance, which
  // keeps similar colours on near indices.
  auto entryAlpha = [&](size_t i) -> unsigned { return alpha.empty() ? 255u : alpha[i]; };
  auto luma = [&](size_t i) {
    const uint32_t c = palette[i];
    return 299u * (c >> 16 & 0xFF) + 587u * (c >> 8 & 0xFF) + 114u * (c & 0xFF);
  };
  size_t rank[256];
  for (size_t i = 0; i < n; i++) rank[i] = i;
  std::sort(rank, rank + n, [&](size_t a, size_t b) {
    const bool ta = entryAlpha(a) < 255, tb = entryAlpha(b) < 255;
    if (ta != tb) return ta;
    if (entryAlpha(a) != entryAlpha(b)) return entryAlpha(a) < entryAlpha(b);
    if (luma(a) != luma(b)) return luma(a) < luma(b);
    return a < b;
  });
  png_color entries[256];
  png_byte trans[256];
  int translucent = 0;
  std::memset(writer.order, 0, sizeof writer.order);
  for (size_t f = 0; f < n; f++) {
    const size_t i = rank[f];
    writer.order[i] = static_cast<uint8_t>(f);
    entries[f].red = static_cast<png_byte>(palette[i] >> 16);
    entries[f].green = static_cast<png_byte>(palette[i] >> 8);
    entries[f].blue = static_cast<png_byte>(palette[i]);
    trans[f] = static_cast<png_byte>(entryAlpha(i));
    if (trans[f] < 255) translucent = static_cast<int>(f) + 1;
  }

  png_init_io(s.png, file);
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
               writer.bitDepth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(s.png, s.info, entries, static_cast<int>(n));
  if (translucent > 0) png_set_tRNS(s.png, s.info, trans, translucent, nullptr);
  // Chosen by measurement on the quantizer benchmark's 11 images at 4 to 256
  // colours against pngquant --nofs at the same count: rows unfiltered and
  // deflate at level 9 with its largest hash tables gave the smallest files
  // of every setting tried (in the median, per-row adaptive filtering was
  // 8 % larger, sub, up or Paeth alone 12-13 %, Z_FILTERED 1.5 %, Z_RLE
  // 30 %, 8 bits a pixel below 17 colours 2.5 %); the best of all of them
  // per image would save a further 0.1 %.
  png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(s.png, 9);
  png_set_compression_mem_level(s.png, 9);
  // Fewer, larger IDAT chunks: 12 bytes saved per chunk.
  png_set_compression_buffer_size(s.png, 1u << 16);

  // Carried chunks, each at most once where the format allows one, placed
  // by their order rules: colour space before PLTE, pHYs before IDAT, text
  // where it stood.
  std::vector<const PngChunk*> early, beforeImage;
  if (metadata != nullptr) {
    std::vector<std::string> seen;
    for (const PngChunk& chunk : metadata->chunks) {
      const CarriedType* t = FindCarried(chunk);
      if (t == nullptr) continue;
      if (t->once) {
        if (std::find(seen.begin(), seen.end(), chunk.type) != seen.end()) continue;
        seen.push_back(chunk.type);
      }
      if (t->place == 0)
        early.push_back(&chunk);
      else if (t->place == 1 || !chunk.afterImage)
        beforeImage.push_back(&chunk);
      else
        writer.trailing.push_back(chunk);
    }
  }
  png_write_info_before_PLTE(s.png, s.info);
  for (const PngChunk* c : early) WriteChunk(s.png, *c);
  png_write_info(s.png, s.info);
  for (const PngChunk* c : beforeImage) WriteChunk(s.png, *c);
  // Rows come as one index a byte; libpng packs them to the file's depth.
  if (writer.bitDepth < 8) png_set_packing(s.png);
}

void OpenPalettePngWriter(FILE* file, const std::string& name, int width, int height,
                          const std::vector<uint32_t>& palette, PngWriter& writer) {
  OpenPalettePngWriter(file, name, width, height, palette, {}, nullptr, writer);
}

void WritePngRow(PngWriter& writer, const unsigned char* indices) {
  unsigned char* line = writer.line.data();
  for (int x = 0; x < writer.width; x++) line[x] = writer.order[indices[x]];
  png_write_row(writer.state->png, line);
  writer.row++;
}

void ClosePngWriter(PngWriter& writer) {
  if (writer.state && writer.row == writer.height) {
    for (const PngChunk& c : writer.trailing) WriteChunk(writer.state->png, c);
    png_write_end(writer.state->png, nullptr);
  }
  writer.state.reset();
  writer.trailing.clear();
  std::vector<unsigned char>().swap(writer.line);
}

}  // namespace vq
