// Reading an input image in passes, and spooling an input that cannot seek.
#include <vq/source.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <vq/interfc.h>

namespace vq {

namespace {

constexpr size_t BLOCK = 1 << 16;
// A header that has not ended after this many bytes of a pipe is refused
// rather than held in memory without end.
constexpr size_t HEAD_LIMIT = 1 << 20;



std::string Prefix(const ImageSource& source) {
  return source.program.empty() ? std::string() : source.program + ": ";
}

[[noreturn]] void Refuse(const ImageSource& source, const char* cause) {
  ErrorMessage("%s%s: %s\n", Prefix(source).c_str(), source.label.c_str(), cause);
  ExitProcessing(-1);
}

[[noreturn]] void RefuseErrno(const ImageSource& source, const char* what, int error) {
  ErrorMessage("%s%s: %s: %s\n", Prefix(source).c_str(), source.label.c_str(), what,
               std::strerror(error));
  ExitProcessing(-1);
}

template <typename T>
void Grow(std::vector<T>& v, size_t n) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  } catch (const std::length_error&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}

// Where the image in a stream ends, found as the stream goes by: the bytes
// a raw raster takes after its header, the last sample of a plain raster,
// or the IEND chunk of a PNG (walking the chunk lengths). Until the end is
// known the whole stream is the image.
struct Extent {
  enum class Kind { Whole, Bytes, Plain, Png } kind = Kind::Whole;
  unsigned long long at = 0;   // bytes of the stream seen
  unsigned long long end = 0;  // Bytes: where the image ends
  bool done = false;
  bool overlong = false;  // a PNM header that does not end within HEAD_LIMIT bytes
  // Plain rasters: samples still to come, the state between bytes.
  bool bit = false;                   // P1: a sample is one digit
  unsigned long long samples = 0;
  unsigned long long skip = 0;        // header bytes still to pass
  enum class Plain { White, Comment, Token } plain = Plain::White;
  size_t tokenlength = 0;
  // PNG: offset of the next chunk's header, and that header's 8 bytes.
  unsigned long long chunk = 8;
  unsigned char head[8] = {};
  bool first = true;
};

// Of the n bytes p, the number that belong to the image; sets extent.done
// once the image has ended.
size_t Keep(Extent& e, const unsigned char* p, size_t n) {
  if (e.done) return 0;
  switch (e.kind) {
    case Extent::Kind::Whole:
      e.at += n;
      return n;
    case Extent::Kind::Bytes: {
      const unsigned long long left = e.end - e.at;
      const size_t keep = left < n ? static_cast<size_t>(left) : n;
      e.at += keep;
      e.done = e.at >= e.end;
      return keep;
    }
    case Extent::Kind::Plain: {
      // The header's bytes go by first.
      size_t k = e.skip < n ? static_cast<size_t>(e.skip) : n;
      e.skip -= k;
      for (; k < n; k++) {
        const int c = p[k];
        const bool white = c == ' ' || (c >= '\t' && c <= '\r');
        bool end = false;
        switch (e.plain) {
          case Extent::Plain::Comment:
            if (c == '\n' || c == '\r') e.plain = Extent::Plain::White;
            break;
          case Extent::Plain::Token:
            if (white || c == '#') {
              // The byte that ends the last sample is read with it.
              end = e.samples == 0;
              e.plain = c == '#' ? Extent::Plain::Comment : Extent::Plain::White;
            } else {
              // A byte that no sample holds, or a number far longer than
              // any maximum value: the reader refuses the sample there.
              end = c < '0' || c > '9' || ++e.tokenlength > 4096;
            }
            break;
          case Extent::Plain::White:
            if (c == '#') {
              e.plain = Extent::Plain::Comment;
            } else if (!white) {
              e.samples--;
              if (e.bit) {
                // A P1 sample is one digit, with no separator needed.
                end = e.samples == 0 || (c != '0' && c != '1');
              } else if (c < '0' || c > '9') {
                end = true;
              } else {
                e.plain = Extent::Plain::Token;
                e.tokenlength = 1;
              }
            }
            break;
        }
        if (end) {
          e.done = true;
          e.at += k + 1;
          return k + 1;
        }
      }
      e.at += n;
      return n;
    }
    case Extent::Kind::Png:
      for (size_t k = 0; k < n; k++) {
        const unsigned long long pos = e.at + k;
        if (pos < e.chunk) {
          // Straight on to the next chunk's header.
          const unsigned long long skip = e.chunk - pos;
          if (skip >= n - k) break;
          k += static_cast<size_t>(skip) - 1;
          continue;
        }
        e.head[pos - e.chunk] = p[k];
        if (pos != e.chunk + 7) continue;
        const unsigned long long length = (static_cast<unsigned long long>(e.head[0]) << 24) |
                                          (static_cast<unsigned long long>(e.head[1]) << 16) |
                                          (static_cast<unsigned long long>(e.head[2]) << 8) |
                                          e.head[3];
        const bool iend = std::memcmp(e.head + 4, "IEND", 4) == 0;
        const bool ihdr = std::memcmp(e.head + 4, "IHDR", 4) == 0;
        bool letters = true;
        for (int t = 4; t < 8; t++)
          letters = letters && ((e.head[t] >= 'A' && e.head[t] <= 'Z') ||
                                (e.head[t] >= 'a' && e.head[t] <= 'z'));
        // A chunk length beyond 2^31 - 1, a chunk type that is no four
        // letters, or a first chunk that is no IHDR of 13 bytes: the
        // decoder refuses the file there.
        if (length > 0x7FFFFFFFull || !letters || (e.first && (!ihdr || length != 13))) {
          e.done = true;
          e.at += k + 1;
          return k + 1;
        }
        e.first = false;
        e.chunk += 12 + length;  // length, type, data, CRC
        if (iend) {
          e.kind = Extent::Kind::Bytes;
          e.end = e.chunk;
          e.at += k + 1;
          return k + 1 + Keep(e, p + k + 1, n - k - 1);
        }
      }
      e.at += n;
      return n;
  }
  return n;
}

// Sets extent from the first bytes of the stream (head), once they tell
// where the image ends; false while more bytes are needed to tell. A head
// that is no image, or whose header is broken, makes the image the head
// alone: the reader then refuses it with its own message.
bool Measure(const std::vector<unsigned char>& head, bool ended, Extent& e) {
  const size_t n = head.size();
  if (n >= 8 && IsPngSignature(head.data(), n)) {
    e.kind = Extent::Kind::Png;
    return true;
  }
  if (n < 8 && !ended && (n < 1 || head[0] == 'P' || head[0] == 0x89)) return false;
  e.kind = Extent::Kind::Bytes;
  e.end = n;
  if (n < 2 || head[0] != 'P' || head[1] < '1' || head[1] > '6') return true;
  // The header, read by the reader's own grammar from the bytes so far.
  FILE* memory = fmemopen(const_cast<unsigned char*>(head.data()), n, "rb");
  if (memory == nullptr) ExitOutOfMemory("\nERROR: Out of memory.\n");
  PnmHeader header;
  const int result = ReadPnmHeaderFields(memory, "123456", header);
  const bool short_ = feof(memory) != 0;
  const long length = ftell(memory);
  fclose(memory);
  if (short_ && !ended) {
    if (n < HEAD_LIMIT) return false;
    e.overlong = true;
    return true;
  }
  if (result != PNM_HEADER_OK || short_ || length < 0 || header.width <= 0 ||
      header.height <= 0 || header.maxvalue <= 0 || header.maxvalue > 65535)
    return true;
  if (header.format <= 3) {
    e.kind = Extent::Kind::Plain;
    e.bit = header.format == 1;
    e.samples = static_cast<unsigned long long>(header.width) *
                static_cast<unsigned long long>(header.height) * (header.format == 3 ? 3 : 1);
    e.skip = static_cast<unsigned long long>(length);
    return true;
  }
  e.end = static_cast<unsigned long long>(length) +
          static_cast<unsigned long long>(PnmRasterBytes(header.format, header.width,
                                                         header.height, header.maxvalue));
  return true;
}

// Writes n bytes to the spool; a failure names the spool.
void WriteSpool(const ImageSource& source, int fd, const std::string& spool,
                const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int error = w < 0 ? errno : ENOSPC;
      const std::string what = "cannot write the temporary copy " + spool;
      RefuseErrno(source, what.c_str(), error);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads from `from` into block; the bytes read, 0 at its end.
size_t ReadBlock(const ImageSource& source, FILE* from, std::vector<unsigned char>& block) {
  const size_t n = fread(block.data(), 1, block.size(), from);
  if (n == 0 && ferror(from)) RefuseErrno(source, "cannot read", errno);
  return n;
}

// A stream that cannot seek (a pipe, a terminal) is copied once into an
// unlinked temporary file, so that the image can be read twice while memory
// stays bounded by a line. Only the image is copied: its header is read
// first, and the copy stops where its raster (or its IEND chunk) ends.
FILE* Spool(ImageSource& source, FILE* from) {
  std::vector<unsigned char> block;
  Grow(block, BLOCK);
  std::vector<unsigned char> head;
  Extent extent;
  bool ended = false;
  for (;;) {
    if (Measure(head, ended, extent)) break;
    const size_t n = ReadBlock(source, from, block);
    if (n == 0) ended = true;
    head.insert(head.end(), block.begin(), block.begin() + static_cast<long>(n));
  }
  if (head.empty()) Refuse(source, "is empty");
  if (extent.overlong) Refuse(source, "has a header that does not end within its first MiB");
  const char* folder = std::getenv("TMPDIR");
  std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                     "/vqquant-input.XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) RefuseErrno(source, "cannot create a temporary copy", errno);
  unlink(name.c_str());

  WriteSpool(source, fd, name, head.data(), Keep(extent, head.data(), head.size()));
  while (!extent.done && !ended) {
    const size_t n = ReadBlock(source, from, block);
    if (n == 0) break;
    WriteSpool(source, fd, name, block.data(), Keep(extent, block.data(), n));
  }
  if (lseek(fd, 0, SEEK_SET) != 0) RefuseErrno(source, "cannot read the temporary copy", errno);
  FILE* spool = fdopen(fd, "rb");
  if (spool == nullptr) RefuseErrno(source, "cannot read the temporary copy", errno);
  return spool;
}

bool StandardMaximum(const PnmHeader& h) {
  if (h.format == 5) return h.maxvalue >= 255 && h.maxvalue <= 65535;
  return h.format == 4 || h.maxvalue == 255;
}

void CheckRaster(const ImageSource& source, const PnmHeader& header) {
  long long have = 0;
  if (PnmRasterShort(source.file,
                     PnmRasterBytes(header.format, header.width, header.height, header.maxvalue),
                     have))
    Refuse(source, "is truncated: the file is shorter than its raster");
}

// Reads a PNM header. P1, P3 and maximum values that the image object does
// not hold are read and refused with the plain reader's messages; the rest
// with the image object's.
void StartPnm(ImageSource& source) {
  FILE* file = source.file;
  PnmHeader h;
  const int result = ReadPnmHeaderFields(file, "123456", h);
  const bool plain =
      h.format == 1 || h.format == 3 ||
      (result == PNM_HEADER_OK && h.maxvalue >= 1 && h.maxvalue <= 65535 && h.width > 0 &&
       h.height > 0 && !StandardMaximum(h));
  const char* label = source.label.c_str();
  if (plain) {
    if (result != PNM_HEADER_OK || h.maxvalue > 65535) {
      ErrorMessage("ERROR: %s: broken header (width, height%s expected).\n", label,
                   h.format != 1 ? ", maximum value 1..65535" : "");
      ExitProcessing(-1);
    }
    if (h.width == 0 || h.height == 0 || h.maxvalue == 0) {
      ErrorMessage("ERROR: %s has no pixels (%dx%d) or a maximum value of 0.\n", label, h.width,
                   h.height);
      ExitProcessing(-1);
    }
  } else {
    // The image object's reader, with its messages, on the same bytes.
    if (fseek(file, source.start, SEEK_SET) != 0) RefuseErrno(source, "cannot rewind", errno);
    int type = TYPE_NONE;
    if (!ReadPnmHeader(file, h.width, h.height, h.maxvalue, type)) {
      const std::string reader = source.program.empty() ? "this reader" : source.program;
      const std::string cause = "not an image " + reader + " reads (PNM, plain PBM or PPM, or PNG)";
      Refuse(source, cause.c_str());
    }
    if (h.width == 0 || h.height == 0) Refuse(source, "has no pixels");
  }
  source.plainstyle = plain;
  CheckRaster(source, h);
  source.width = h.width;
  source.height = h.height;
  source.maxvalue = h.maxvalue;
  StartPnmReader(source.pnm, file, h);
}

void StartPass(ImageSource& source) {
  // The decoder of the last pass reads its trailing chunks before the seek.
  if (source.format == SourceFormat::Png) ClosePngReader(source.png);
  if (fseek(source.file, source.start, SEEK_SET) != 0) RefuseErrno(source, "cannot rewind", errno);
  source.line = 0;
  switch (source.format) {
    case SourceFormat::Png:
      OpenPngReader(source.file, source.label, source.background, source.png);
      source.width = source.png.width;
      source.height = source.png.height;
      source.maxvalue = 255;
      break;
    case SourceFormat::Pnm:
      StartPnm(source);
      break;
  }
}

}  // namespace

void OpenSource(const std::string& name, const unsigned char background[3], ImageSource& source) {
  source.name = name;
  source.banded = -1;
  source.label = name == "-" ? "standard input" : name;
  std::memcpy(source.background, background, 3);
  FILE* file = stdin;
  if (name != "-") {
    file = fopen(name.c_str(), "rb");
    if (file == nullptr) RefuseErrno(source, "cannot open", errno);
    source.file = file;
    source.owned = true;
  }
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) RefuseErrno(source, "cannot read", errno);
  if (S_ISDIR(st.st_mode)) RefuseErrno(source, "cannot read", EISDIR);
  long at = S_ISREG(st.st_mode) ? ftell(file) : -1;
  if (at < 0) {
    FILE* spool = Spool(source, file);
    if (source.owned) fclose(file);
    file = spool;
    source.owned = true;
    at = 0;
  }
  source.file = file;
  source.start = at;

  unsigned char head[8] = {};
  const size_t n = fread(head, 1, sizeof head, file);
  if (n == 0) Refuse(source, "is empty");
  source.format = IsPngSignature(head, n) ? SourceFormat::Png : SourceFormat::Pnm;
  StartPass(source);
  InitializeInternalImage(source.row, source.width, 1, TYPE_PPM);
  if (source.keepAlpha) {
    try {
      source.alpha.assign(static_cast<size_t>(source.width), 255);
      if (source.format == SourceFormat::Png) source.rgba.resize(4 * static_cast<size_t>(source.width));
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory("\nERROR: Out of memory.\n");
    }
  }
}

void KeepDecodedLines(ImageSource& source) {
  if (HoldsRawRgb(source) || source.keepAlpha || source.decoded != nullptr) return;
  const char* folder = std::getenv("TMPDIR");
  std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                     "/vqquant-decoded.XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return;
  unlink(name.c_str());
  source.decoded = fdopen(fd, "w+b");
  if (source.decoded == nullptr) close(fd);
  source.keptLines = 0;
  source.keepFailed = false;
}

void KeepLines(ImageSource& source, const unsigned char* rgb, int lines) {
  if (!KeepsLines(source)) return;
  const size_t bytes = 3 * static_cast<size_t>(source.width) * static_cast<size_t>(lines);
  if (fwrite(rgb, 1, bytes, source.decoded) != bytes) {
    source.keepFailed = true;
    return;
  }
  source.keptLines += lines;
}

void RewindSource(ImageSource& source) {
  if (source.decoded != nullptr && !source.keepFailed &&
      (source.replaying || source.keptLines == source.height)) {
    // The decoder still reads the file's trailing chunks.
    if (source.format == SourceFormat::Png) ClosePngReader(source.png);
    if (fflush(source.decoded) == 0 && fseek(source.decoded, 0, SEEK_SET) == 0) {
      source.replaying = true;
      source.line = 0;
      return;
    }
  }
  // Lines are kept in the first pass only: what it left short is dropped.
  if (source.decoded != nullptr) fclose(source.decoded);
  source.decoded = nullptr;
  source.replaying = false;
  const int width = source.width, height = source.height;
  StartPass(source);
  if (source.width != width || source.height != height) Refuse(source, "changed while it was read");
}

void ReadSourceLine(ImageSource& source) {
  unsigned char* r = CurrentLine(source.row, 0);
  unsigned char* g = CurrentLine(source.row, 1);
  unsigned char* b = CurrentLine(source.row, 2);
  if (source.replaying) {
    // A kept line, as the first pass read it.
    const size_t width = static_cast<size_t>(source.width);
    Grow(source.rgba, 3 * width);
    if (!ReadRawRgbLines(source, 1, source.rgba.data())) RefuseShortRaster(source);
    const unsigned char* p = source.rgba.data();
    for (size_t x = 0; x < width; x++, p += 3) {
      r[x] = p[0];
      g[x] = p[1];
      b[x] = p[2];
    }
    return;
  }
  source.line++;
  if (source.format == SourceFormat::Png && source.keepAlpha) {
    ReadPngRowRgba(source.png, source.rgba.data());
    const unsigned char* p = source.rgba.data();
    const unsigned bg[3] = {source.background[0], source.background[1], source.background[2]};
    for (int x = 0; x < source.width; x++, p += 4) {
      // (c a + bg (255 - a)) / 255 rounded to nearest, as ReadPngRow composes.
      const unsigned a = p[3];
      source.alpha[static_cast<size_t>(x)] = p[3];
      r[x] = static_cast<unsigned char>((p[0] * a + bg[0] * (255u - a) + 127u) / 255u);
      g[x] = static_cast<unsigned char>((p[1] * a + bg[1] * (255u - a) + 127u) / 255u);
      b[x] = static_cast<unsigned char>((p[2] * a + bg[2] * (255u - a) + 127u) / 255u);
    }
    return;
  }
  if (source.format == SourceFormat::Png) {
    ReadPngRow(source.png, r, g, b);
    return;
  }
  PnmSampleFault fault;
  const int read = ReadPnmRgbLine(source.pnm, r, g, b, fault);
  if (read < 0) {
    ReportPnmSampleFault(source.label, source.pnm.line, fault);
    ExitProcessing(-1);
  }
  if (read == 0) {
    if (source.plainstyle) {
      ErrorMessage("ERROR: %s is truncated: its raster ends early.\n", source.label.c_str());
      ExitProcessing(-1);
    }
    Refuse(source, "is truncated: its raster ends early");
  }
}

bool HoldsRawRgb(const ImageSource& source) {
  if (source.replaying) return true;
  return source.format == SourceFormat::Pnm && source.pnm.format == 6 &&
         source.pnm.maxvalue == 255 && !source.keepAlpha;
}

bool ReadRawRgbLines(ImageSource& source, int lines, unsigned char* rgb) {
  const size_t bytes = 3 * static_cast<size_t>(source.width) * static_cast<size_t>(lines);
  const size_t read = fread(rgb, 1, bytes, source.replaying ? source.decoded : source.file);
  source.line += lines;
  if (!source.replaying) source.pnm.line += lines;
  return read == bytes;
}

void RefuseShortRaster(const ImageSource& source) {
  Refuse(source, "is truncated: its raster ends early");
}

void ReadSourceRgbLines(ImageSource& source, int lines, unsigned char* rgb) {
  if (HoldsRawRgb(source)) {
    if (!ReadRawRgbLines(source, lines, rgb)) RefuseShortRaster(source);
    return;
  }
  const size_t width = static_cast<size_t>(source.width);
  for (int y = 0; y < lines; y++, rgb += 3 * width) {
    ReadSourceLine(source);
    const unsigned char* r = CurrentLine(source.row, 0);
    const unsigned char* g = CurrentLine(source.row, 1);
    const unsigned char* b = CurrentLine(source.row, 2);
    for (size_t x = 0; x < width; x++) {
      rgb[3 * x] = r[x];
      rgb[3 * x + 1] = g[x];
      rgb[3 * x + 2] = b[x];
    }
  }
}

ImageSource::~ImageSource() {
  png.state.reset();
  FreeImage(row);
  if (owned && file != nullptr) fclose(file);
  if (decoded != nullptr) fclose(decoded);
}

void CloseSource(ImageSource& source) {
  ClosePngReader(source.png);
  FreeImage(source.row);
  if (source.owned && source.file != nullptr) fclose(source.file);
  source.file = nullptr;
  source.owned = false;
  if (source.decoded != nullptr) fclose(source.decoded);
  source.decoded = nullptr;
  source.replaying = false;
}

}  // namespace vq
