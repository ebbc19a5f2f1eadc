// PNG reading and writing through libpng.
#include <vq/png.h>

#include <png.h>

#include <sys/stat.h>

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

void OpenPalettePngWriter(FILE* file, const std::string& name, int width, int height,
                          const std::vector<uint32_t>& palette, PngWriter& writer) {
  writer.name = name;
  writer.width = width;
  writer.height = height;
  writer.row = 0;
  writer.state = NewState(name, true);
  PngState& s = *writer.state;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, PngError, PngWarning);
  if (s.png == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  if (palette.empty() || palette.size() > 256) PngError(s.png, "palette of 1 to 256 colours expected");
  png_init_io(s.png, file);
  png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color entries[256];
  for (size_t i = 0; i < palette.size(); i++) {
    entries[i].red = static_cast<png_byte>(palette[i] >> 16);
    entries[i].green = static_cast<png_byte>(palette[i] >> 8);
    entries[i].blue = static_cast<png_byte>(palette[i]);
  }
  png_set_PLTE(s.png, s.info, entries, static_cast<int>(palette.size()));
  png_write_info(s.png, s.info);
}

void WritePngRow(PngWriter& writer, const unsigned char* indices) {
  png_write_row(writer.state->png, indices);
  writer.row++;
}

void ClosePngWriter(PngWriter& writer) {
  if (writer.state && writer.row == writer.height)
    png_write_end(writer.state->png, writer.state->info);
  writer.state.reset();
}

}  // namespace vq
