// PNG reading and writing through libpng; the image data written is
// deflated in blocks of rows on the library's threads.
#include <vq/png.h>

#include <png.h>

#include <sys/stat.h>

#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <vq/deflate.h>
#include <vq/interfc.h>
#include <vq/threads.h>

namespace vq {

namespace {

// A band of row blocks being written: the 32 KiB of scanlines before it
// (its first block's dictionary), its scanlines, and its blocks compressed.
struct Band {
  std::vector<unsigned char> data;  // the dictionary, then the scanlines
  size_t carry = 0;                 // bytes of dictionary
  size_t fill = 0;                  // bytes of scanlines
  bool last = false;                // holds the image's last block
  std::vector<std::vector<unsigned char>> segments;  // each block compressed
  std::vector<uint32_t> adlers;     // adler32 of each block's scanlines
  std::vector<int> failures;        // each block's compression failure, 0 for none
};

// Compresses data[0, size) as raw deflate whose matches may reach
// dictionarySize bytes before data, appending to out; ends with an empty
// stored block (a sync flush) unless last, else with the final block.
// Throws std::bad_alloc when memory runs out and std::runtime_error for
// another failure; never ends the process, as it runs on worker threads.
using SegmentCompressor = void (*)(const unsigned char* data, size_t size, size_t dictionarySize,
                                   int last, std::vector<unsigned char>& out);

// The image data being written: two bands, one taking rows while the
// other's blocks are compressed, the IDAT chunk being filled, and what the
// zlib stream has carried so far.
struct ImageStream {
  size_t rowBytes = 0;    // one scanline, its filter byte included
  size_t blockBytes = 0;  // the scanlines of one block of rows
  size_t bandBlocks = 0;  // blocks a band holds
  int threads = 1;
  uint64_t imageBytes = 0;  // every scanline of the image
  SegmentCompressor compress = nullptr;  // each block's, chosen by imageBytes
  Band bands[2];
  int filling = 0;                  // bands[filling] takes the rows
  uint32_t adler = 1;               // adler32 of the scanlines written so far
  bool begun = false;               // the zlib header is out
  std::vector<unsigned char> idat;  // the IDAT chunk being filled
  // Compresses the other band while rows fill this one; declared last, so
  // that it is joined before the bands go.
  std::jthread compressing;
};

}  // namespace

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop endInfo = nullptr;  // reading: the chunks after the image data
  bool writing = false;
  std::string name;
  // Reading: the stream, and bytes taken from it ahead of libpng (the scan
  // of the image data chunks), given to libpng before the stream's own.
  FILE* file = nullptr;
  std::vector<unsigned char> ahead;
  size_t aheadAt = 0;
  // Chunk boundaries in the bytes libpng has read: the header of the last
  // chunk begun, and where the next header starts.
  uint64_t consumed = 0;
  uint64_t nextHeader = 8;  // after the signature
  unsigned char header[8] = {};
  int headerHave = 0;
  uint32_t chunkLength = 0;
  uint32_t chunkType = 0;
  bool outOfMemory = false;  // an allocation of libpng's failed
  char error[160] = {};      // libpng's text of the error that stopped it
  // Writing: the image data, as WritePngRow and ClosePngWriter fill it.
  ImageStream stream;
};

void PngStateFree::operator()(PngState* state) const {
  if (state->writing)
    png_destroy_write_struct(&state->png, &state->info);
  else
    png_destroy_read_struct(&state->png, &state->info, &state->endInfo);
  std::default_delete<PngState>()(state);
}

namespace {

constexpr const char* kNoMemory = "\nERROR: Out of memory.\n";

// The writer's handler: libpng's errors end the program, as every writer of
// the library does.
[[noreturn]] void PngError(png_structp png, png_const_charp message) {
  const auto* state = static_cast<const PngState*>(png_get_error_ptr(png));
  if (std::strstr(message, "memory") != nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  ErrorMessage("ERROR: PNG file %s: %s.\n", state != nullptr ? state->name.c_str() : "?",
               message);
  ExitProcessing(-1);
}

// Warnings (unknown chunks, colour profiles) do not change the pixels.
void PngWarning(png_structp, png_const_charp) {}

// ---- Reading: libpng's errors come back to C++ frames -----------------------
// libpng runs C frames only while it reads. Its error handler keeps the text
// and jumps back to the setjmp of the guarded call below that started it,
// whose frame holds no C++ object; that call returns false and the failure
// is reported from there (ExitProcessing, which may throw). Nothing is
// thrown through libpng, and no destructor is skipped by the jump.

[[noreturn]] void PngReadError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  if (state != nullptr) {
    std::strncpy(state->error, message != nullptr ? message : "", sizeof state->error - 1);
    state->error[sizeof state->error - 1] = '\0';
  }
  png_longjmp(png, 1);
}

// libpng's allocations, with the failure recorded: an error after one is
// out of memory, whatever text libpng gives it.
// The buffer of an ancillary chunk (bit 5 of its first letter) larger than
// kPngChunkMax is not given: libpng then skips the chunk with a warning,
// reading it in small pieces, so a short file ends at its real end instead
// of first costing the declared length in memory. Not every libpng version
// applies png_set_chunk_malloc_max to the chunks after the image.
png_voidp PngMalloc(png_structp png, png_alloc_size_t size) {
  auto* state = static_cast<PngState*>(png_get_mem_ptr(png));
  if (state != nullptr && size > kPngChunkMax && (state->chunkType & 0x20000000u) != 0 &&
      size <= static_cast<png_alloc_size_t>(state->chunkLength) + 1)
    return nullptr;
  void* p = std::malloc(size);
  if (p == nullptr && state != nullptr) state->outOfMemory = true;
  return p;
}

void PngFree(png_structp, png_voidp p) { std::free(p); }

// Notes chunk headers as the bytes pass to libpng, whatever the size of
// its reads.
void TrackChunks(PngState& s, const unsigned char* data, size_t n) {
  uint64_t at = s.consumed;
  const uint64_t end = at + n;
  while (at < end) {
    if (at < s.nextHeader) {
      at = s.nextHeader < end ? s.nextHeader : end;
      continue;
    }
    s.header[s.headerHave++] = data[at - s.consumed];
    at++;
    if (s.headerHave == 8) {
      const unsigned char* h = s.header;
      s.chunkLength = static_cast<uint32_t>(h[0]) << 24 | static_cast<uint32_t>(h[1]) << 16 |
                      static_cast<uint32_t>(h[2]) << 8 | h[3];
      s.chunkType = static_cast<uint32_t>(h[4]) << 24 | static_cast<uint32_t>(h[5]) << 16 |
                    static_cast<uint32_t>(h[6]) << 8 | h[7];
      s.nextHeader += 8 + static_cast<uint64_t>(s.chunkLength) + 4;
      s.headerHave = 0;
    }
  }
  s.consumed = end;
}

// libpng's reads: the bytes read ahead first, then the stream. Only plain
// data here, since libpng's error jumps over this frame.
void PngRead(png_structp png, png_bytep data, size_t length) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  size_t got = 0;
  if (s->aheadAt < s->ahead.size()) {
    got = s->ahead.size() - s->aheadAt < length ? s->ahead.size() - s->aheadAt : length;
    std::memcpy(data, s->ahead.data() + s->aheadAt, got);
    s->aheadAt += got;
  }
  if (got < length) got += fread(data + got, 1, length - got, s->file);
  TrackChunks(*s, data, got);
  if (got != length) png_error(png, "Read Error");
}

[[noreturn]] void FailPng(const PngState& s) {
  if (s.outOfMemory) ExitOutOfMemory(kNoMemory);
  ErrorMessage("ERROR: PNG file %s: %s.\n", s.name.c_str(), s.error);
  ExitProcessing(-1);
}

[[noreturn]] void RefusePng(const PngState& s, const char* cause) {
  ErrorMessage("ERROR: PNG file %s: %s.\n", s.name.c_str(), cause);
  ExitProcessing(-1);
}

// The guarded calls: each returns false when libpng stopped with an error.
// Their frames hold only pointers and plain values set before setjmp.
const png_byte kMetadataChunks[] = {'g', 'A', 'M', 'A', 0, 'c', 'H', 'R', 'M', 0,
                                    's', 'R', 'G', 'B', 0, 'p', 'H', 'Y', 's', 0};

bool GuardedReadInfo(PngState* s) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  // These chunks come back as stored bytes, so that only those present in
  // the file are reported (libpng derives gAMA and cHRM from sRGB).
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_ALWAYS, kMetadataChunks, 4);
  png_read_info(s->png, s->info);
  return true;
}

bool GuardedStart(PngState* s, int* passes) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  *passes = png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  return true;
}

bool GuardedReadImage(PngState* s, png_bytepp rows) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  png_read_image(s->png, rows);
  return true;
}

bool GuardedReadRow(PngState* s, png_bytep row) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  png_read_row(s->png, row, nullptr);
  return true;
}

bool GuardedReadEnd(PngState* s) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  png_read_end(s->png, s->endInfo);
  return true;
}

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

constexpr uint32_t kIdat = 0x49444154u;  // "IDAT"

uint32_t Big32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// The bytes of image data in the file: the IDAT chunk libpng has begun and
// the IDAT chunks right after it, as far as the stream holds them. The
// stream is read ahead (a seekable file is sought back instead).
uint64_t ImageDataBytes(PngState& s) {
  uint64_t length = s.chunkLength, total = 0;
  struct stat st {};
  const bool regular = fstat(fileno(s.file), &st) == 0 && S_ISREG(st.st_mode);
  const off_t here = regular ? ftello(s.file) : -1;
  if (here >= 0 && s.aheadAt == s.ahead.size()) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t at = static_cast<uint64_t>(here);
    for (;;) {
      const uint64_t present = at < size ? size - at : 0;
      total += length < present ? length : present;
      unsigned char h[8];
      if (at + length + 4 > size || fseeko(s.file, static_cast<off_t>(at + length + 4), SEEK_SET) != 0 ||
          fread(h, 1, 8, s.file) != 8 || Big32(h + 4) != kIdat)
        break;
      at += length + 12;
      length = Big32(h);
    }
    if (fseeko(s.file, here, SEEK_SET) != 0) RefusePng(s, "cannot seek back in the file");
    return total;
  }
  // A stream: what is read stays for libpng.
  try {
    for (;;) {
      const size_t want = static_cast<size_t>(length) + 4 + 8;
      const size_t old = s.ahead.size();
      s.ahead.resize(old + want);
      const size_t got = fread(s.ahead.data() + old, 1, want, s.file);
      s.ahead.resize(old + got);
      total += got < length ? got : length;
      if (got != want || Big32(s.ahead.data() + old + want - 4) != kIdat) break;
      length = Big32(s.ahead.data() + old + want - 8);
    }
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  return total;
}

// Bytes of the filtered rows of an Adam7 image: its seven passes, each row
// with its filter byte.
uint64_t InterlacedBytes(uint32_t width, uint32_t height, unsigned bitsPerPixel) {
  uint64_t bytes = 0;
  for (int pass = 0; pass < 7; pass++) {
    const uint64_t cols = PNG_PASS_COLS(static_cast<uint64_t>(width), pass);
    const uint64_t rows = PNG_PASS_ROWS(static_cast<uint64_t>(height), pass);
    if (cols == 0 || rows == 0) continue;
    bytes += rows * (1 + (cols * bitsPerPixel + 7) / 8);
  }
  return bytes;
}

// (c a + bg (255 - a)) / 255 rounded to nearest: exact in integers.
inline unsigned char Compose(unsigned c, unsigned a, unsigned bg) {
  return static_cast<unsigned char>((c * a + bg * (255u - a) + 127u) / 255u);
}

// A 16-bit sample to 8 bits, rounded to nearest.
inline unsigned char To8(unsigned v) { return static_cast<unsigned char>((v * 255u + 32767u) / 65535u); }

// 16-bit samples: composed at 16 bits, then scaled to 8, each rounded.
inline unsigned char Compose16(unsigned c, unsigned a, unsigned bg) {
  const unsigned v = static_cast<unsigned>(
      (static_cast<uint64_t>(c) * a + static_cast<uint64_t>(bg) * 257u * (65535u - a) + 32767u) /
      65535u);
  return To8(v);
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

// One row as the file stores it (packed samples, big-endian 16-bit) to RGBA
// of the file's depth (8 bits, or 16 big-endian): palette entries and their
// tRNS alpha, low-depth grey scaled to 8 bits, a tRNS colour key to alpha 0,
// grey copied to red, green and blue, alpha opaque where the file has none.
void ExpandRow(const PngReader& r, const unsigned char* raw, unsigned char* out) {
  const int width = r.width;
  const int depth = r.bitDepth;
  switch (r.colourType) {
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_GRAY:
      if (depth == 16) {  // grey only
        for (int x = 0; x < width; x++, raw += 2, out += 8) {
          const unsigned v = raw[0] * 256u + raw[1];
          const bool clear = r.hasKey && v == r.key[0];
          for (int k = 0; k < 6; k += 2) {
            out[k] = raw[0];
            out[k + 1] = raw[1];
          }
          out[6] = out[7] = clear ? 0 : 255;
        }
        return;
      }
      {
        const unsigned mask = (1u << depth) - 1;
        const unsigned scale = depth == 1 ? 255 : depth == 2 ? 85 : depth == 4 ? 17 : 1;
        for (int x = 0; x < width; x++, out += 4) {
          const int bit = x * depth;
          const unsigned v = (raw[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
          if (r.colourType == PNG_COLOR_TYPE_PALETTE) {
            std::memcpy(out, r.palette + 4 * v, 4);
          } else {
            out[0] = out[1] = out[2] = static_cast<unsigned char>(v * scale);
            out[3] = r.hasKey && v == r.key[0] ? 0 : 255;
          }
        }
      }
      return;
    case PNG_COLOR_TYPE_RGB:
      if (depth == 16) {
        for (int x = 0; x < width; x++, raw += 6, out += 8) {
          std::memcpy(out, raw, 6);
          const bool clear = r.hasKey && raw[0] * 256u + raw[1] == r.key[0] &&
                             raw[2] * 256u + raw[3] == r.key[1] && raw[4] * 256u + raw[5] == r.key[2];
          out[6] = out[7] = clear ? 0 : 255;
        }
      } else {
        for (int x = 0; x < width; x++, raw += 3, out += 4) {
          std::memcpy(out, raw, 3);
          const bool clear = r.hasKey && raw[0] == r.key[0] && raw[1] == r.key[1] && raw[2] == r.key[2];
          out[3] = clear ? 0 : 255;
        }
      }
      return;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      if (depth == 16) {
        for (int x = 0; x < width; x++, raw += 4, out += 8) {
          for (int k = 0; k < 6; k += 2) {
            out[k] = raw[0];
            out[k + 1] = raw[1];
          }
          out[6] = raw[2];
          out[7] = raw[3];
        }
      } else {
        for (int x = 0; x < width; x++, raw += 2, out += 4) {
          out[0] = out[1] = out[2] = raw[0];
          out[3] = raw[1];
        }
      }
      return;
    default:  // RGBA
      std::memcpy(out, raw, static_cast<size_t>(width) * (depth == 16 ? 8 : 4));
      return;
  }
}

// The ancillary chunks libpng has kept (stored bytes of gAMA, cHRM, sRGB,
// pHYs; iCCP and text as it parsed them) into metadata, each only where PNG
// allows it and only its first instance.
void TakeMetadata(png_structp png, png_infop info, bool afterImage, PngMetadata& m) {
  png_unknown_chunkp chunks = nullptr;
  const int n = png_get_unknown_chunks(png, info, &chunks);
  for (int i = 0; i < n && !afterImage; i++) {
    const png_unknown_chunk& c = chunks[i];
    const std::string name(reinterpret_cast<const char*>(c.name), 4);
    const unsigned char* d = c.data;
    const bool beforePalette = (c.location & PNG_HAVE_PLTE) == 0;
    if (name == "pHYs" && c.size == 9 && !m.hasPhys) {
      m.hasPhys = true;
      m.physX = Big32(d);
      m.physY = Big32(d + 4);
      m.physUnit = d[8];
    } else if (name == "gAMA" && c.size == 4 && beforePalette && !m.hasGamma) {
      m.hasGamma = true;
      m.gamma = Big32(d);
    } else if (name == "cHRM" && c.size == 32 && beforePalette && !m.hasChrm) {
      m.hasChrm = true;
      for (int k = 0; k < 8; k++) m.chrm[k] = Big32(d + 4 * k);
    } else if (name == "sRGB" && c.size == 1 && beforePalette && !m.hasSrgb) {
      m.hasSrgb = true;
      m.srgbIntent = d[0];
    }
  }
  png_charp iccName = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (!afterImage &&
      png_get_iCCP(png, info, &iccName, &compression, &profile, &profileLength) != 0) {
    m.hasIccp = true;
    m.iccpName = iccName != nullptr ? iccName : "";
    m.iccpCompression = compression;
    m.iccpProfile.assign(profile, profile + profileLength);
  }
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  for (int i = 0; i < count; i++) {
    const png_text& t = texts[i];
    PngText out;
    const bool itxt = t.compression == PNG_ITXT_COMPRESSION_NONE ||
                      t.compression == PNG_ITXT_COMPRESSION_zTXt;
    out.chunk = itxt ? PNGTEXT_ITXT : t.compression == PNG_TEXT_COMPRESSION_zTXt ? PNGTEXT_ZTXT
                                                                                 : PNGTEXT_TEXT;
    out.compressed = t.compression == PNG_TEXT_COMPRESSION_zTXt ||
                     t.compression == PNG_ITXT_COMPRESSION_zTXt;
    out.keyword = t.key != nullptr ? t.key : "";
    const size_t length = itxt ? t.itxt_length : t.text_length;
    if (t.text != nullptr) out.text.assign(t.text, length);
    if (itxt && t.lang != nullptr) out.language = t.lang;
    if (itxt && t.lang_key != nullptr) out.translatedKeyword = t.lang_key;
    out.afterImage = afterImage;
    m.texts.push_back(std::move(out));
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
  reader.metadata = PngMetadata();
  reader.state = NewState(name, false);
  PngState& s = *reader.state;
  s.file = file;
  s.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &s, PngReadError, PngWarning, &s,
                                   PngMalloc, PngFree);
  if (s.png == nullptr) ExitOutOfMemory(kNoMemory);
  s.info = png_create_info_struct(s.png);
  s.endInfo = png_create_info_struct(s.png);
  if (s.info == nullptr || s.endInfo == nullptr) ExitOutOfMemory(kNoMemory);
  // A chunk's buffer is allocated at its declared length before its bytes
  // are read: a few hundred bytes of file could otherwise cost gigabytes.
  // Larger ancillary chunks (texts, profiles) are skipped with a warning.
  png_set_chunk_malloc_max(s.png, kPngChunkMax);
  png_set_read_fn(s.png, &s, PngRead);
  if (!GuardedReadInfo(&s)) FailPng(s);

  png_uint_32 width = 0, height = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(s.png, s.info, &width, &height, &depth, &type, &interlace, nullptr, nullptr);
  // libpng's own limits keep both below 2^31.
  reader.width = static_cast<int>(width);
  reader.height = static_cast<int>(height);
  reader.colourType = type;
  reader.bitDepth = depth;
  reader.interlaced = interlace != PNG_INTERLACE_NONE ? 1 : 0;

  // Palette entries as RGBA: entries past the palette black, entries past
  // tRNS opaque; the tRNS colour key of grey and RGB files.
  png_colorp entries = nullptr;
  int entryCount = 0;
  png_bytep alphas = nullptr;
  int alphaCount = 0;
  png_color_16p key = nullptr;
  std::memset(reader.palette, 0, sizeof reader.palette);
  for (int i = 0; i < 256; i++) reader.palette[4 * i + 3] = 255;
  reader.hasKey = false;
  if (type == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(s.png, s.info, &entries, &entryCount) != 0) {
    for (int i = 0; i < entryCount && i < 256; i++) {
      reader.palette[4 * i] = entries[i].red;
      reader.palette[4 * i + 1] = entries[i].green;
      reader.palette[4 * i + 2] = entries[i].blue;
    }
  }
  if (png_get_tRNS(s.png, s.info, &alphas, &alphaCount, &key) != 0) {
    if (type == PNG_COLOR_TYPE_PALETTE) {
      for (int i = 0; i < alphaCount && i < 256; i++) reader.palette[4 * i + 3] = alphas[i];
    } else if (key != nullptr && (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_RGB)) {
      const unsigned mask = depth == 16 ? 0xFFFFu : (1u << depth) - 1;
      reader.hasKey = true;
      if (type == PNG_COLOR_TYPE_GRAY) {
        reader.key[0] = key->gray & mask;
      } else {
        reader.key[0] = key->red & mask;
        reader.key[1] = key->green & mask;
        reader.key[2] = key->blue & mask;
      }
    }
  }
  try {
    TakeMetadata(s.png, s.info, false, reader.metadata);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }

  int passes = 1;
  if (!GuardedStart(&s, &passes)) FailPng(s);
  const size_t rawBytes = png_get_rowbytes(s.png, s.info);
  const unsigned bitsPerPixel = static_cast<unsigned>(png_get_channels(s.png, s.info)) *
                                static_cast<unsigned>(depth);
  if (rawBytes != (static_cast<size_t>(width) * bitsPerPixel + 7) / 8)
    RefusePng(s, "unexpected row layout");
  reader.rawRowBytes = rawBytes;

  if (passes > 1) {
    // The whole image is held: only when its filtered rows can be in the
    // image data present, as deflate packs at most 1032 bytes into one.
    if (s.chunkType != kIdat) RefusePng(s, "no image data");
    const uint64_t data = ImageDataBytes(s);
    if (InterlacedBytes(width, height, bitsPerPixel) > 1032 * data + 1024)
      RefusePng(s, "image data too short for its size");
  }
  try {
    reader.rgba.assign(static_cast<size_t>(width) * (depth == 16 ? 8 : 4), 0);
    if (passes > 1) {
      reader.buffer.assign(rawBytes * height, 0);
      std::vector<png_bytep> rows(height);
      for (png_uint_32 y = 0; y < height; y++) rows[y] = reader.buffer.data() + rawBytes * y;
      if (!GuardedReadImage(&s, rows.data())) FailPng(s);
    } else {
      reader.buffer.assign(rawBytes, 0);
    }
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
}

namespace {

// The next row (the last again past the end) expanded into reader.rgba.
const unsigned char* NextRow(PngReader& reader) {
  const size_t rawBytes = reader.rawRowBytes;
  const unsigned char* raw = reader.buffer.data();
  if (reader.interlaced) {
    const int y = reader.row < reader.height ? reader.row : reader.height - 1;
    raw += rawBytes * static_cast<size_t>(y);
  } else if (reader.row < reader.height) {
    if (!GuardedReadRow(reader.state.get(), reader.buffer.data())) FailPng(*reader.state);
  }
  if (reader.row < reader.height) reader.row++;
  ExpandRow(reader, raw, reader.rgba.data());
  return reader.rgba.data();
}

}  // namespace

void ReadPngRow(PngReader& reader, unsigned char* red, unsigned char* green, unsigned char* blue) {
  SplitRow(reader, NextRow(reader), red, green, blue);
}

void ReadPngRowRgba(PngReader& reader, unsigned char* rgba) {
  const unsigned char* row = NextRow(reader);
  const size_t width = static_cast<size_t>(reader.width);
  if (reader.bitDepth != 16) {
    std::memcpy(rgba, row, 4 * width);
    return;
  }
  for (size_t i = 0; i < 4 * width; i++, row += 2) rgba[i] = To8(row[0] * 256u + row[1]);
}

void ClosePngReader(PngReader& reader) {
  if (reader.state && (reader.interlaced || reader.row == reader.height)) {
    PngState& s = *reader.state;
    if (!GuardedReadEnd(&s)) FailPng(s);
    try {
      TakeMetadata(s.png, s.endInfo, true, reader.metadata);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
  }
  reader.state.reset();
  std::vector<unsigned char>().swap(reader.buffer);
  std::vector<unsigned char>().swap(reader.rgba);
}

// ---- Writing ----------------------------------------------------------------

namespace {

void Put32(std::vector<unsigned char>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

void PutText(std::vector<unsigned char>& b, const std::string& s, bool terminated) {
  b.insert(b.end(), s.begin(), s.end());
  if (terminated) b.push_back(0);
}

// bytes as one zlib stream at deflate's best level, appended to b.
void PutDeflated(std::vector<unsigned char>& b, const void* bytes, size_t n, png_structp png) {
  uLongf size = compressBound(static_cast<uLong>(n));
  const size_t at = b.size();
  b.resize(at + size);
  const int z =
      compress2(b.data() + at, &size, static_cast<const Bytef*>(bytes), static_cast<uLong>(n), 9);
  if (z == Z_MEM_ERROR) ExitOutOfMemory(kNoMemory);
  if (z != Z_OK) PngError(png, "cannot compress a carried chunk");
  b.resize(at + size);
}

// A text chunk of the record as PNG stores it; false for a keyword PNG
// does not allow (1 to 79 bytes).
bool TextChunk(const PngText& t, PngRawChunk& c, png_structp png) {
  if (t.keyword.empty() || t.keyword.size() > 79) return false;
  c.data.clear();
  PutText(c.data, t.keyword, true);
  if (t.chunk == PNGTEXT_ITXT) {
    c.type = "iTXt";
    c.data.push_back(t.compressed ? 1 : 0);
    c.data.push_back(0);
    PutText(c.data, t.language, true);
    PutText(c.data, t.translatedKeyword, true);
    if (t.compressed)
      PutDeflated(c.data, t.text.data(), t.text.size(), png);
    else
      PutText(c.data, t.text, false);
  } else if (t.chunk == PNGTEXT_ZTXT) {
    c.type = "zTXt";
    c.data.push_back(0);
    PutDeflated(c.data, t.text.data(), t.text.size(), png);
  } else {
    c.type = "tEXt";
    PutText(c.data, t.text, false);
  }
  return true;
}

// The record's chunks in the places PNG gives them: colour space before
// PLTE, pHYs and the texts that came before the image data after it, the
// other texts after the image data.
void CarriedChunks(const PngMetadata& m, png_structp png, std::vector<PngRawChunk>& early,
                   std::vector<PngRawChunk>& beforeImage, std::vector<PngRawChunk>& afterImage) {
  if (m.hasGamma) {
    early.push_back({"gAMA", {}});
    Put32(early.back().data, m.gamma);
  }
  if (m.hasChrm) {
    early.push_back({"cHRM", {}});
    for (uint32_t v : m.chrm) Put32(early.back().data, v);
  }
  if (m.hasSrgb) early.push_back({"sRGB", {static_cast<unsigned char>(m.srgbIntent)}});
  if (m.hasIccp && !m.iccpName.empty() && m.iccpName.size() <= 79) {
    early.push_back({"iCCP", {}});
    PutText(early.back().data, m.iccpName, true);
    early.back().data.push_back(0);  // deflate, the one method PNG defines
    PutDeflated(early.back().data, m.iccpProfile.data(), m.iccpProfile.size(), png);
  }
  if (m.hasPhys) {
    beforeImage.push_back({"pHYs", {}});
    Put32(beforeImage.back().data, m.physX);
    Put32(beforeImage.back().data, m.physY);
    beforeImage.back().data.push_back(static_cast<unsigned char>(m.physUnit));
  }
  for (const PngText& t : m.texts) {
    PngRawChunk c{"tEXt", {}};
    if (TextChunk(t, c, png)) (t.afterImage ? afterImage : beforeImage).push_back(std::move(c));
  }
}

void WriteChunk(png_structp png, const PngRawChunk& chunk) {
  png_write_chunk(png, reinterpret_cast<png_const_bytep>(chunk.type), chunk.data.data(),
                  chunk.data.size());
}

// libpng's write calls, guarded as the reads are: an error jumps back here
// (PngReadError keeps its text), the call returns false, and the failure
// is reported from C++ frames. These frames hold only pointers and plain
// values.
struct PngHead {
  png_uint_32 width, height;
  int depth;
  const png_color* entries;
  int count;
  const png_byte* trans;
  int translucent;
  const PngRawChunk* early;
  size_t earlyCount;
  const PngRawChunk* before;
  size_t beforeCount;
};

bool GuardedWriteHead(PngState* s, const PngHead* h) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  png_set_IHDR(s->png, s->info, h->width, h->height, h->depth, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(s->png, s->info, h->entries, h->count);
  if (h->translucent > 0) png_set_tRNS(s->png, s->info, h->trans, h->translucent, nullptr);
  png_write_info_before_PLTE(s->png, s->info);
  for (size_t i = 0; i < h->earlyCount; i++) WriteChunk(s->png, h->early[i]);
  png_write_info(s->png, s->info);
  for (size_t i = 0; i < h->beforeCount; i++) WriteChunk(s->png, h->before[i]);
  return true;
}

bool GuardedWriteChunk(PngState* s, const char* type, const unsigned char* data, size_t n) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  png_write_chunk(s->png, reinterpret_cast<png_const_bytep>(type), data, n);
  return true;
}

bool GuardedWriteEnd(PngState* s, const PngRawChunk* trailing, size_t count) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  for (size_t i = 0; i < count; i++) WriteChunk(s->png, trailing[i]);
  png_write_chunk(s->png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
  return true;
}

// Bits per index: the fewest of 1, 2, 4 and 8 that count the entries.
int PaletteDepth(size_t entries) {
  return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}

// ---- Image data: scanlines deflated in row blocks ---------------------------
// The scanlines are cut into blocks of a fixed number of rows, about 256 KiB
// of scanlines (a function of the row size alone). Each block is deflated on
// its own, its matches reaching into the 32 KiB of scanlines before it, and
// ends on a byte boundary (a sync flush; the last block ends the deflate
// data). Behind one zlib header and followed by the adler32 of every
// scanline, combined from the blocks', the blocks are one zlib stream, which
// any decoder reads. The rows fill a band of blocks (one a thread); a full
// band is compressed on the library's threads while the rows fill the other
// band, and written in order when that one is full in turn. Where the blocks
// fall does not depend on the thread count, so neither do the bytes.

constexpr size_t kBlockTarget = size_t{1} << 18;  // scanline bytes a block holds, at least
constexpr size_t kDictionary = size_t{1} << 15;   // deflate's window
constexpr size_t kIdatBytes = size_t{1} << 16;    // data of every IDAT chunk but the last
constexpr int kMostThreads = 64;                  // two bands of a block a thread: 32 MiB at most

// The block compressor of zlib, for images past kOptimalParseBytes. Rows
// unfiltered and its largest hash tables gave the smallest files of every
// setting tried on the quantizer benchmark's images (in the median, per-row
// adaptive filtering was 8 % larger, sub, up or Paeth alone 12-13 %,
// Z_FILTERED 1.5 %, Z_RLE 30 %, 8 bits a pixel below 17 colours 2.5 %).
// Level 8, not 9: on the 48-Mpx photo at 16 colours its 4-bit rows came out
// 2.9 % larger in 0.35 s less of the run, at 256 colours 0.04 % larger.
void ZlibDeflateSegment(const unsigned char* data, size_t size, size_t dictionarySize, int last,
                        std::vector<unsigned char>& out) {
  z_stream z{};
  int r = deflateInit2(&z, 8, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  if (r == Z_MEM_ERROR) throw std::bad_alloc();
  if (r != Z_OK) throw std::runtime_error("deflateInit2");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  if (dictionarySize > 0) {
    const size_t n = std::min(dictionarySize, kDictionary);
    if (deflateSetDictionary(&z, data - n, static_cast<uInt>(n)) != Z_OK)
      throw std::runtime_error("deflateSetDictionary");
  }
  // zlib counts in 32 bits: input and output go in pieces of at most 1 GiB.
  constexpr size_t kPiece = size_t{1} << 30;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t done = out.size(), left = size;
  out.resize(done + deflateBound(&z, static_cast<uLong>(std::min(size, kPiece))) + 16);
  z.next_in = const_cast<Bytef*>(data);
  for (;;) {
    if (z.avail_in == 0 && left > 0) {
      z.avail_in = static_cast<uInt>(std::min(left, kPiece));
      left -= z.avail_in;
    }
    if (done == out.size()) out.resize(out.size() + out.size() / 2 + 4096);
    z.next_out = out.data() + done;
    z.avail_out = static_cast<uInt>(std::min(out.size() - done, kPiece));
    const uInt room = z.avail_out;
    const int f = left > 0 ? Z_NO_FLUSH : flush;
    r = deflate(&z, f);
    done += room - z.avail_out;
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("deflate");
    if (f == Z_SYNC_FLUSH && z.avail_in == 0 && z.avail_out != 0) break;
  }
  out.resize(done);
}

// Images of at most this many scanline bytes take the library's own
// DeflateSegment: its optimal parse gives files 6-7 % smaller than zlib's
// (median over the quantizer benchmark's pairs) at about 3.6 times zlib's
// time. Past it the time outweighs the bytes, and zlib takes over; the
// choice hangs on the image alone, so the bytes do not change with threads.
constexpr uint64_t kOptimalParseBytes = uint64_t{16} << 20;

SegmentCompressor CompressorFor(uint64_t imageBytes) {
  return imageBytes <= kOptimalParseBytes ? DeflateSegment : ZlibDeflateSegment;
}

constexpr int kFailMemory = 1;  // a block's compression ran out of memory
constexpr int kFailOther = 2;   // it failed otherwise

// Sets up s.stream for rows of rowBytes scanline bytes (filter byte
// included) and height rows; ends the program when memory runs out.
void OpenImageStream(PngState& s, size_t rowBytes, int height) {
  ImageStream& d = s.stream;
  d.rowBytes = rowBytes;
  const size_t blockRows = std::max<size_t>(1, (kBlockTarget + rowBytes - 1) / rowBytes);
  d.blockBytes = blockRows * rowBytes;
  d.imageBytes = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(height);
  d.compress = CompressorFor(d.imageBytes);
  const uint64_t blocks = (static_cast<uint64_t>(height) + blockRows - 1) / blockRows;
  d.threads = std::clamp(ThreadCount(), 1, kMostThreads);
  // A block a thread, fewer where a block is a long row.
  const size_t band = static_cast<size_t>(d.threads) * kBlockTarget;
  d.bandBlocks = static_cast<size_t>(
      std::min<uint64_t>(blocks, std::max<size_t>(1, (band + d.blockBytes - 1) / d.blockBytes)));
  d.filling = 0;
  d.adler = 1;
  d.begun = false;
  try {
    // A second band only where the image needs more than one.
    for (int i = 0; i < (blocks > d.bandBlocks ? 2 : 1); i++) {
      Band& b = d.bands[i];
      b.data.assign(kDictionary + d.bandBlocks * d.blockBytes, 0);
      b.carry = b.fill = 0;
      b.last = false;
      b.segments.assign(d.bandBlocks, {});
      b.adlers.assign(d.bandBlocks, 1);
      b.failures.assign(d.bandBlocks, 0);
    }
    d.idat.clear();
    d.idat.reserve(kIdatBytes);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
}

// Compresses the band's blocks on up to threads threads, recording each
// block's failure instead of ending the program: this may run on any thread.
void CompressBand(Band& band, size_t blockBytes, int threads, SegmentCompressor compress) {
  const size_t blocks = (band.fill + blockBytes - 1) / blockBytes;
  const unsigned char* base = band.data.data() + band.carry;
  RunParallel(blocks, std::min(threads, static_cast<int>(blocks)), [&](int, size_t b) {
    const size_t begin = b * blockBytes;
    const size_t size = std::min(blockBytes, band.fill - begin);
    band.failures[b] = 0;
    try {
      band.segments[b].clear();
      band.adlers[b] = static_cast<uint32_t>(adler32_z(1, base + begin, size));
      compress(base + begin, size, std::min(kDictionary, band.carry + begin),
                       band.last && b + 1 == blocks ? 1 : 0, band.segments[b]);
    } catch (const std::bad_alloc&) {
      band.failures[b] = kFailMemory;
    } catch (...) {
      band.failures[b] = kFailOther;
    }
  });
}

// Appends n bytes of the zlib stream, writing each IDAT chunk as it fills.
void PutStream(PngState& s, const unsigned char* bytes, size_t n) {
  std::vector<unsigned char>& idat = s.stream.idat;
  while (n > 0) {
    const size_t take = std::min(n, kIdatBytes - idat.size());
    idat.insert(idat.end(), bytes, bytes + take);  // within the capacity reserved
    bytes += take;
    n -= take;
    if (idat.size() == kIdatBytes) {
      if (!GuardedWriteChunk(&s, "IDAT", idat.data(), idat.size())) FailPng(s);
      idat.clear();
    }
  }
}

// The zlib header: deflate with the least window that covers the image
// data (32 KiB past 16 KiB of it), and deflate's flag for its best level.
void PutStreamHeader(PngState& s) {
  unsigned info = 7;  // log2 of the window, less 8
  if (s.stream.imageBytes <= 16384)
    while (info > 0 && s.stream.imageBytes <= (uint64_t{1} << (info + 7))) info--;
  const unsigned cmf = info << 4 | 8;
  unsigned flg = 3u << 6;
  flg += 31 - (cmf << 8 | flg) % 31;
  const unsigned char header[2] = {static_cast<unsigned char>(cmf),
                                   static_cast<unsigned char>(flg)};
  PutStream(s, header, 2);
  s.stream.begun = true;
}

// Writes a compressed band's blocks in order, after the zlib header if none
// is out yet; the last band ends the stream (the adler32, the last IDAT
// chunk). A block that failed ends the program from here, the writing
// thread, with no compression running.
void WriteBand(PngState& s, Band& band) {
  ImageStream& d = s.stream;
  const size_t blocks = (band.fill + d.blockBytes - 1) / d.blockBytes;
  for (size_t b = 0; b < blocks; b++) {
    if (band.failures[b] == kFailMemory) ExitOutOfMemory(kNoMemory);
    if (band.failures[b] != 0) RefusePng(s, "cannot compress the image data");
  }
  if (!d.begun) PutStreamHeader(s);
  for (size_t b = 0; b < blocks; b++) {
    const size_t size = std::min(d.blockBytes, band.fill - b * d.blockBytes);
    d.adler = static_cast<uint32_t>(
        adler32_combine(d.adler, band.adlers[b], static_cast<z_off_t>(size)));
    PutStream(s, band.segments[b].data(), band.segments[b].size());
  }
  if (band.last) {
    const unsigned char check[4] = {
        static_cast<unsigned char>(d.adler >> 24), static_cast<unsigned char>(d.adler >> 16),
        static_cast<unsigned char>(d.adler >> 8), static_cast<unsigned char>(d.adler)};
    PutStream(s, check, 4);
    if (!d.idat.empty() && !GuardedWriteChunk(&s, "IDAT", d.idat.data(), d.idat.size()))
      FailPng(s);
    d.idat.clear();
  }
}

// Writes the band compressed before the filling one, if any.
void WriteCompressed(PngState& s) {
  ImageStream& d = s.stream;
  if (!d.compressing.joinable()) return;
  d.compressing.join();
  WriteBand(s, d.bands[1 - d.filling]);
}

// The filling band is full and rows remain: the other band, once written,
// takes the rows from here (the full band's last 32 KiB as its dictionary),
// and the full band is compressed while they come.
void HandOver(PngState& s) {
  ImageStream& d = s.stream;
  WriteCompressed(s);
  Band& full = d.bands[d.filling];
  Band& next = d.bands[1 - d.filling];
  const size_t keep = std::min(kDictionary, full.carry + full.fill);
  std::memcpy(next.data.data(), full.data.data() + full.carry + full.fill - keep, keep);
  next.carry = keep;
  next.fill = 0;
  d.filling = 1 - d.filling;
  try {
    d.compressing = std::jthread([&d, &full] { CompressBand(full, d.blockBytes, d.threads, d.compress); });
    return;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  // No thread to be had: the band is compressed here.
  CompressBand(full, d.blockBytes, d.threads, d.compress);
  WriteBand(s, full);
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
  s.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &s, PngReadError, PngWarning, &s,
                                    PngMalloc, PngFree);
  if (s.png == nullptr) ExitOutOfMemory(kNoMemory);
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) ExitOutOfMemory(kNoMemory);
  if (palette.empty() || palette.size() > 256)
    PngError(s.png, "palette of 1 to 256 colours expected");
  if (!alpha.empty() && alpha.size() != palette.size())
    PngError(s.png, "one alpha value per palette entry expected");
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

  // Carried chunks, each where PNG wants it.
  std::vector<PngRawChunk> early, beforeImage;
  if (metadata != nullptr) {
    try {
      CarriedChunks(*metadata, s.png, early, beforeImage, writer.trailing);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory(kNoMemory);
    }
  }
  png_init_io(s.png, file);
  const PngHead head = {static_cast<png_uint_32>(width),
                        static_cast<png_uint_32>(height),
                        writer.bitDepth,
                        entries,
                        static_cast<int>(n),
                        trans,
                        translucent,
                        early.data(),
                        early.size(),
                        beforeImage.data(),
                        beforeImage.size()};
  if (!GuardedWriteHead(&s, &head)) FailPng(s);
  // libpng has checked the size: a scanline is the filter byte and the
  // packed indices.
  const size_t packed = (static_cast<size_t>(width) * static_cast<size_t>(writer.bitDepth) + 7) / 8;
  OpenImageStream(s, 1 + packed, height);
}

void OpenPalettePngWriter(FILE* file, const std::string& name, int width, int height,
                          const std::vector<uint32_t>& palette, PngWriter& writer) {
  OpenPalettePngWriter(file, name, width, height, palette, {}, nullptr, writer);
}

void WritePngRow(PngWriter& writer, const unsigned char* indices) {
  if (writer.row >= writer.height) return;
  ImageStream& d = writer.state->stream;
  Band& band = d.bands[d.filling];
  // Filter byte 0 (none), then the file's indices packed from the high bit.
  unsigned char* out = band.data.data() + band.carry + band.fill;
  *out++ = 0;
  const uint8_t* order = writer.order;
  const int width = writer.width;
  if (writer.bitDepth == 8) {
    for (int x = 0; x < width; x++) out[x] = order[indices[x]];
  } else {
    const int depth = writer.bitDepth, perByte = 8 / depth;
    int x = 0;
    for (; x + perByte <= width; x += perByte) {
      unsigned v = 0;
      for (int k = 0; k < perByte; k++) v = v << depth | order[indices[x + k]];
      *out++ = static_cast<unsigned char>(v);
    }
    if (x < width) {
      unsigned v = 0;
      int k = 0;
      for (; x < width; x++, k++) v = v << depth | order[indices[x]];
      *out = static_cast<unsigned char>(v << (depth * (perByte - k)));
    }
  }
  band.fill += d.rowBytes;
  writer.row++;
  // A full band is handed over unless it ends the image: the last band is
  // compressed when the writer closes.
  if (band.fill == d.bandBlocks * d.blockBytes && writer.row < writer.height)
    HandOver(*writer.state);
}

void ClosePngWriter(PngWriter& writer) {
  if (writer.state && writer.row == writer.height) {
    PngState& s = *writer.state;
    WriteCompressed(s);
    Band& band = s.stream.bands[s.stream.filling];
    band.last = true;
    CompressBand(band, s.stream.blockBytes, s.stream.threads, s.stream.compress);
    WriteBand(s, band);
    if (!GuardedWriteEnd(&s, writer.trailing.data(), writer.trailing.size())) FailPng(s);
  }
  writer.state.reset();
  writer.trailing.clear();
}

}  // namespace vq
