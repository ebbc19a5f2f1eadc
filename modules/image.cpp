// Image object: header, window geometry, ring of line slots, line moves and
// pixel access.
#include <vq/image.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <sys/stat.h>

#include <vq/file.h>
#include <vq/interfc.h>

namespace vq {

namespace {

constexpr int MAXSLOTS = MAXIMAGELINES - 1;
// Bulk moves go through a scratch line of at most this many bytes; wider
// lines take one fread or fwrite per chunk.
constexpr long long IO_LIMIT = 1 << 20;
const char* const ALLOCATE_MESSAGE = "\nERROR: allocate image->data\n";

bool HasLine(const Image& image, int slot) {
  return slot >= 1 && slot <= MAXSLOTS && image.data[0][slot] != nullptr;
}

int ClampColumn(const Image& image, int x) {
  if (x > image.width) x = image.width;
  if (x > image.columns) x = image.columns;
  return x < 1 ? 1 : x;
}

int ClampSlot(const Image& image, int y) {
  if (y > image.bufferlines) y = image.bufferlines;
  if (y > MAXSLOTS) y = MAXSLOTS;
  return y < 1 ? 1 : y;
}

bool ColumnWritable(const Image& image, int x) {
  return x >= 1 && x <= image.width && x <= image.columns;
}

bool InWindow(const Image& image, int dy) {
  return dy >= -image.linesbefore && dy <= image.linesafter;
}

// Columns a line move covers.
int LineColumns(const Image& image) { return std::max(0, std::min(image.width, image.columns)); }

int ReadPlane(const Image& image, int x, int slot, int plane) {
  if (plane > 2) plane = 2;
  if (plane < 0) plane = 0;
  if (!HasLine(image, slot)) return 0;
  return image.data[plane][slot][ClampColumn(image, x)];
}

void WritePlane(Image& image, int x, int slot, int plane, unsigned char value) {
  if (plane < 0 || plane >= PlaneCount(image.type)) return;
  if (!ColumnWritable(image, x) || !HasLine(image, slot)) return;
  image.data[plane][slot][x] = value;
}

void GetPnm(const Image& image, int x, int slot, unsigned char& s0, unsigned char& s1,
            unsigned char& s2) {
  if (!HasLine(image, slot)) return;
  x = ClampColumn(image, x);
  switch (image.type) {
    case TYPE_PBM:
    case TYPE_PGM:
    case TYPE_ASCIIPGM:
      s0 = image.data[0][slot][x];
      break;
    case TYPE_PPM:
      s0 = image.data[0][slot][x];
      s1 = image.data[1][slot][x];
      s2 = image.data[2][slot][x];
      break;
    case TYPE_EXTENDEDPGM:
      s0 = image.data[0][slot][x];
      s1 = image.data[1][slot][x];
      break;
    default:
      break;
  }
}

void PutPnm(Image& image, int x, int slot, unsigned char s0, unsigned char s1,
            unsigned char s2) {
  if (!ColumnWritable(image, x) || !HasLine(image, slot)) return;
  switch (image.type) {
    case TYPE_PBM:
    case TYPE_PGM:
    case TYPE_ASCIIPGM:
      image.data[0][slot][x] = s0;
      break;
    case TYPE_PPM:
      image.data[0][slot][x] = s0;
      image.data[1][slot][x] = s1;
      image.data[2][slot][x] = s2;
      break;
    case TYPE_EXTENDEDPGM:
      image.data[0][slot][x] = s0;
      image.data[1][slot][x] = s1;
      break;
    default:
      break;
  }
}

int Extended(int type, unsigned char s0, unsigned char s1) {
  return type == TYPE_EXTENDEDPGM ? s0 * 256 + s1 : s0;
}

void SplitExtended(int type, int value, unsigned char& s0, unsigned char& s1, unsigned char& s2) {
  if (type == TYPE_EXTENDEDPGM) {
    s0 = static_cast<unsigned char>((value >> 8) & 0xFF);
    s1 = static_cast<unsigned char>(value & 0xFF);
  } else {
    s0 = static_cast<unsigned char>(value & 0xFF);
    s1 = 0;
  }
  s2 = 0;
}

void CopySlot(Image& image, int from, int to) {
  if (!HasLine(image, from) || !HasLine(image, to) || from == to) return;
  const size_t bytes = static_cast<size_t>(image.columns) + 1;
  for (int p = 0; p < PlaneCount(image.type); p++)
    std::memcpy(image.data[p][to], image.data[p][from], bytes);
}

// Reads the next raster line into slot s; a slot outside the buffer gets the
// spare line in slot 0, so the line is read and dropped.
void ReadLine(Image& image, int s) {
  image.linecount++;
  if (s > image.bufferlines || !HasLine(image, s)) s = 0;
  if (image.data[0][s] == nullptr) return;
  if (image.file == nullptr) {
    image.truncated = 1;
    return;
  }
  PnmSampleFault fault;
  const int read = ReadPnmSamples(image.file, image.type, image.maxvalue, image.data[0][s] + 1,
                                  image.data[1][s] + 1, image.data[2][s] + 1, LineColumns(image),
                                  image.iobuffer.data(), image.iobuffer.size(), &fault);
  if (read < 0) {
    ReportPnmSampleFault(FileNameOf(image.file), image.linecount, fault);
    ExitProcessing(-1);
  }
  if (read == 0) image.truncated = 1;
  // The bit state is shared by every PBM stream: each line gives back its
  // byte in hand, whatever the image's mode, so the next line of any image
  // starts with a byte of its own.
  if (image.type == TYPE_PBM) FlushInputBitBuffer(image.file);
}

// Writes slot s (clamped into the buffer) as the next raster line; a PBM
// line ends with its flush in the same fwrite, also for an image that was
// read and is now saved, lest its lines run together and leave bits in hand
// for the next PBM written.
void WriteLine(Image& image, int s) {
  s = ClampSlot(image, s);
  if (!HasLine(image, s) || image.file == nullptr) return;
  const int endline = image.type == TYPE_PBM;
  WritePnmLineBulk(image.file, image.type, image.data[0][s] + 1, image.data[1][s] + 1,
                   image.data[2][s] + 1, LineColumns(image), endline, image.iobuffer.data(),
                   image.iobuffer.size());
}

// One zeroed arena for every plane's slots 0..slots (slot 0 is the spare
// line of dropped reads). calloc leaves untouched pages uncommitted, so a
// large whole-image buffer costs memory only as it fills. keep: the lines
// held so far are copied into the new ones (as far as they reach) before
// the old storage goes.
void AllocateLines(Image& image, bool keep = false) {
  const int planes = PlaneCount(image.type);
  const int slots = std::clamp(image.bufferlines, 1, MAXSLOTS);
  const int columns = std::max(image.width, 1);
  const size_t linebytes = static_cast<size_t>(columns) + 1;
  const size_t lines = static_cast<size_t>(planes) * static_cast<size_t>(slots + 1);
  unsigned char* arena = static_cast<unsigned char*>(std::calloc(lines, linebytes));
  if (arena == nullptr) ExitOutOfMemory(ALLOCATE_MESSAGE);
  std::unique_ptr<unsigned char, ImageStorageFree> old(image.storage.release());
  const auto oldData = image.data;
  const size_t oldBytes = static_cast<size_t>(image.columns) + 1;
  image.storage.reset(arena);
  image.data = {};
  for (int p = 0; p < planes; p++)
    for (int s = 0; s <= slots; s++) {
      unsigned char* line =
          arena + (static_cast<size_t>(p) * static_cast<size_t>(slots + 1) + s) * linebytes;
      if (keep && old && oldData[p][s] != nullptr)
        std::memcpy(line, oldData[p][s], std::min(oldBytes, linebytes));
      image.data[p][s] = line;
    }
  image.columns = columns;
  for (int p = planes; p < 3; p++) image.data[p] = image.data[0];
  long long io = PnmLineBytes(image.type, columns) + 1;
  if (image.type == TYPE_ASCIIPGM) io = 4LL * columns;
  io = std::clamp(io, 64LL, IO_LIMIT);
  try {
    image.iobuffer.assign(static_cast<size_t>(io), 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(ALLOCATE_MESSAGE);
  } catch (const std::length_error&) {
    ExitOutOfMemory(ALLOCATE_MESSAGE);
  }
}

// First fill of a window: the current line and the lines after it, the
// first line repeated above. Only lines the raster has are read; a window
// reaching past the last line repeats it, as scrolling does.
void InitializeInputBuffer(Image& image) {
  const int d = image.currentline;
  for (int i = 0; i <= image.linesafter; i++) {
    if (image.linecount < image.height)
      ReadLine(image, d + i);
    else if (i > 0)
      CopySlot(image, d + i - 1, d + i);
  }
  for (int i = 1; i <= image.linesbefore; i++) CopySlot(image, d, i);
  if (image.linesafter + 1 != image.bufferlines - image.linesbefore) {
    ErrorMessage("ERROR: Initialize buffer.\n");
    ExitProcessing(-1);
  }
}

}  // namespace

Image::Image(Image&& other) noexcept { *this = std::move(other); }

Image& Image::operator=(Image&& other) noexcept {
  if (this == &other) return *this;
  file = other.file;
  width = other.width;
  height = other.height;
  maxvalue = other.maxvalue;
  type = other.type;
  mode = other.mode;
  buffertype = other.buffertype;
  bufferlines = other.bufferlines;
  linesbefore = other.linesbefore;
  linesafter = other.linesafter;
  currentline = other.currentline;
  linecount = other.linecount;
  data = other.data;
  rasterstart = other.rasterstart;
  truncated = other.truncated;
  columns = other.columns;
  storage = std::move(other.storage);
  iobuffer = std::move(other.iobuffer);
  // The source keeps nothing that reaches into what it handed over.
  other.file = nullptr;
  other.data = {};
  other.columns = 0;
  other.rasterstart = -1;
  std::vector<unsigned char>().swap(other.iobuffer);
  return *this;
}

int PlaneCount(int type) {
  if (type == TYPE_PPM) return 3;
  if (type == TYPE_EXTENDEDPGM) return 2;
  return 1;
}

namespace {

// The magic's digit of a library type, 0 for none.
int FormatOf(int type) {
  switch (type) {
    case TYPE_PBM: return 4;
    case TYPE_PGM:
    case TYPE_EXTENDEDPGM: return 5;
    case TYPE_PPM: return 6;
    case TYPE_ASCIIPGM: return 2;
    default: return 0;
  }
}

}  // namespace

int64_t RasterBytes(const Image& image) {
  if (image.type == TYPE_ASCIIPGM) return -1;
  const int maxvalue = image.type == TYPE_EXTENDEDPGM ? 65535 : 255;
  return PnmRasterBytes(FormatOf(image.type), image.width, image.height, maxvalue);
}

void InitializeImage(FILE* file, Image& image, int mode, int buffertype, int lines) {
  InitializeImage(file, std::string(), image, mode, buffertype, lines);
}

void InitializeImage(FILE* file, const std::string& name, Image& image, int mode, int buffertype,
                     int lines) {
  if (mode == MODE_READ) {
    const int accepted =
        name.empty() ? ReadPnmHeader(file, image.width, image.height, image.maxvalue, image.type)
                     : ReadPnmHeader(file, name, image.width, image.height, image.maxvalue,
                                     image.type);
    if (!accepted) ExitProcessing(-1);
  } else if (mode == MODE_WRITE) {
    WritePnmHeader(file, image.width, image.height, image.maxvalue, image.type);
  }
  image.file = file;
  image.buffertype = buffertype;
  switch (buffertype) {
    case BUFFER_WHOLE:
      image.bufferlines = image.height;
      image.linesbefore = 0;
      image.linesafter = 0;
      image.currentline = 1;
      break;
    case BUFFER_CENTERED:
      image.bufferlines = lines;
      image.linesbefore = lines / 2;
      image.linesafter = (lines - 1) / 2;
      image.currentline = lines / 2 + 1;
      break;
    case BUFFER_FORWARD:
      image.bufferlines = lines;
      image.linesbefore = 0;
      image.linesafter = lines - 1;
      image.currentline = 1;
      break;
    default:
      break;
  }
  image.mode = mode;
  image.linecount = 0;
  image.truncated = 0;
  image.rasterstart = file != nullptr ? ftell(file) : -1;
  if (image.bufferlines > MAXSLOTS) {
    // The message names the slot table's size, 2048; slot 0 is unused, so
    // 2047 lines is the most a buffer holds.
    ErrorMessage("ERROR: Image module supports image sizes up to %i lines only.\n", MAXIMAGELINES);
    ExitProcessing(-1);
  }
  // A window without a current line has no slot to read into or write from.
  if ((buffertype == BUFFER_CENTERED || buffertype == BUFFER_FORWARD) && lines < 1) {
    ErrorMessage("ERROR: Image window of %i lines; at least 1 line is needed.\n", lines);
    ExitProcessing(-1);
  }
  AllocateLines(image);
}

void CheckRasterSize(FILE* file, const std::string& name) {
  // A pipe cannot be read twice: its header is read once, by InitializeImage,
  // and a short raster is found while it is read.
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return;
  long start = ftell(file);
  Image probe;
  if (!ReadPnmHeader(file, name, probe.width, probe.height, probe.maxvalue, probe.type))
    ExitProcessing(-1);
  // An image without pixels has no colour to separate, and one of zero width
  // but up to 2^31 - 1 lines would keep a tiny file busy for minutes.
  if (probe.width == 0 || probe.height == 0) {
    ErrorMessage("ERROR: Input file %s has no pixels (%ix%i).\n", name.c_str(), probe.width,
                 probe.height);
    ExitProcessing(-1);
  }
  // A plain raster holds at least a digit and a separator a sample; a
  // shorter file would otherwise be found out only after reading a line of
  // up to 2^31 - 1 pixels.
  const long long need =
      PnmRasterBytes(FormatOf(probe.type), probe.width, probe.height, probe.maxvalue);
  long long have = 0;
  if (PnmRasterShort(file, need, have)) {
    ErrorMessage(
        "ERROR: Input file %s is truncated: its raster needs %lld bytes, the file has %lld.\n",
        name.c_str(), need, have);
    ExitProcessing(-1);
  }
  if (start < 0 || fseek(file, start, SEEK_SET) != 0) {
    ErrorMessage("ERROR: Cannot rewind the file: %s\n", name.c_str());
    ExitProcessing(-1);
  }
}

void InitializeInternalImage(Image& image, int width, int height, int type) {
  image.width = width;
  image.height = height;
  image.type = type;
  InitializeImage(nullptr, image, MODE_INTERNAL, BUFFER_WHOLE, 0);
}

void CopyImageHeader(const Image& source, Image& destination) {
  destination.file = nullptr;
  destination.width = source.width;
  destination.height = source.height;
  destination.maxvalue = source.maxvalue;
  destination.type = source.type;
  destination.mode = source.mode;
  destination.buffertype = source.buffertype;
  destination.bufferlines = 0;
  destination.linesbefore = 0;
  destination.linesafter = 0;
  destination.currentline = 1;
  destination.linecount = 0;
  destination.rasterstart = -1;
  destination.truncated = 0;
}

void SetImageSize(Image& image, int width, int height) {
  if (image.storage && width > image.columns) {
    // The header on the stream already gives the old width; wider lines
    // would not match it, and narrower ones would not match a header that
    // SaveImageToFile writes with the new width.
    if (image.mode == MODE_WRITE && image.file != nullptr) {
      ErrorMessage("ERROR: Image header written with width %i; the image cannot be widened to %i.\n",
                   image.width, width);
      ExitProcessing(-1);
    }
    image.width = width;
    // The lines grow, keeping their pixels, the new columns 0, so that
    // every line written from now on has the width a new header gives.
    AllocateLines(image, true);
  }
  image.width = width;
  image.height = height;
}

void FreeImage(Image& image) {
  image.data = {};
  image.storage.reset();
  image.columns = 0;
  std::vector<unsigned char>().swap(image.iobuffer);
}

void ScrollBuffer(Image& image) {
  if (image.linecount == 0) {
    InitializeInputBuffer(image);
    return;
  }
  image.currentline = BufferSlot(image, 1);
  const int last = BufferSlot(image, image.linesafter);
  if (image.linecount < image.height)
    ReadLine(image, last);
  else
    // Past the last line the far end repeats the line before it; with no
    // line after the current one, the current line is that end, and its
    // slot still holds an older line (a one-line window copies nothing).
    CopySlot(image, BufferSlot(image, image.linesafter - 1), last);
}

void RewindImage(Image& image) {
  if (image.file == nullptr || image.rasterstart < 0 ||
      fseek(image.file, image.rasterstart, SEEK_SET) != 0) {
    ErrorMessage("ERROR: Cannot rewind the image stream to its raster.\n");
    ExitProcessing(-1);
  }
  FlushInputBitBuffer(image.file);
  image.linecount = 0;
  image.truncated = 0;
  image.currentline = image.linesbefore + 1;
}

void WriteCurrentLine(Image& image) {
  image.linecount++;
  WriteLine(image, image.currentline);
}

void ReadNewBuffer(Image& image) {
  const int slots = std::min(image.bufferlines, MAXSLOTS);
  for (int i = 1; i <= slots; i++) {
    if (image.linecount < image.height) {
      ReadLine(image, i);
    } else if (HasLine(image, i)) {
      for (int p = 0; p < PlaneCount(image.type); p++)
        std::memset(image.data[p][i], 0, static_cast<size_t>(image.columns) + 1);
    }
  }
}

void WriteCurrentBuffer(Image& image) {
  const int slots = std::min(image.bufferlines, MAXSLOTS);
  for (int i = 1; i <= slots; i++) {
    if (image.linecount < image.height) {
      image.linecount++;
      WriteLine(image, i);
    }
  }
}

void ReadWholeImage(Image& image) {
  for (int y = 1; y <= image.height; y++) ReadLine(image, y);
}

void WriteWholeImage(Image& image) {
  for (int y = 1; y <= image.height; y++) {
    image.linecount++;
    WriteLine(image, y);
  }
}

void SaveImageToFile(Image& image, FILE* file) {
  image.file = file;
  WritePnmHeader(file, image.width, image.height, image.maxvalue, image.type);
  WriteWholeImage(image);
}

void CopyLine(const Image& source, Image& destination, int y) {
  for (int x = 1; x <= source.width; x++) {
    unsigned char s0 = 0, s1 = 0, s2 = 0;
    GetImagePnmPixel(source, x, y, s0, s1, s2);
    PutImagePnmPixel(destination, x, y, s0, s1, s2);
  }
}

// ---- Pixel access ----------------------------------------------------------

int BufferSlot(const Image& image, int dy) {
  const long long n = std::clamp(image.bufferlines, 1, MAXSLOTS);
  long long r = (static_cast<long long>(image.currentline) - 1 + dy) % n;
  if (r < 0) r += n;
  return static_cast<int>(r) + 1;
}

int GetImagePixel(const Image& image, int x, int y, int plane) {
  return ReadPlane(image, x, ClampSlot(image, y), plane);
}

void PutImagePixel(Image& image, int x, int y, int plane, unsigned char value) {
  if (y < 1 || y > image.bufferlines) return;
  WritePlane(image, x, y, plane, value);
}

void GetImagePnmPixel(const Image& image, int x, int y, unsigned char& sample0,
                      unsigned char& sample1, unsigned char& sample2) {
  GetPnm(image, x, ClampSlot(image, y), sample0, sample1, sample2);
}

void PutImagePnmPixel(Image& image, int x, int y, unsigned char sample0, unsigned char sample1,
                      unsigned char sample2) {
  if (y < 1 || y > image.bufferlines) return;
  PutPnm(image, x, y, sample0, sample1, sample2);
}

RGBPixel GetImageRGBPixel(const Image& image, int x, int y) {
  const int slot = ClampSlot(image, y);
  return RGBPixel{static_cast<unsigned char>(ReadPlane(image, x, slot, 0)),
                  static_cast<unsigned char>(ReadPlane(image, x, slot, 1)),
                  static_cast<unsigned char>(ReadPlane(image, x, slot, 2))};
}

void PutImageRGBPixel(Image& image, int x, int y, RGBPixel color) {
  if (y < 1 || y > image.bufferlines) return;
  WritePlane(image, x, y, 0, color.red);
  WritePlane(image, x, y, 1, color.green);
  WritePlane(image, x, y, 2, color.blue);
}

int GetImageExtendedPixel(const Image& image, int x, int y) {
  unsigned char s0 = 0, s1 = 0, s2 = 0;
  GetImagePnmPixel(image, x, y, s0, s1, s2);
  return Extended(image.type, s0, s1);
}

void PutImageExtendedPixel(Image& image, int x, int y, int value) {
  unsigned char s0, s1, s2;
  SplitExtended(image.type, value, s0, s1, s2);
  PutImagePnmPixel(image, x, y, s0, s1, s2);
}

int GetBufferPixel(const Image& image, int x, int dy, int plane) {
  return ReadPlane(image, x, BufferSlot(image, dy), plane);
}

void PutBufferPixel(Image& image, int x, int dy, int plane, unsigned char value) {
  if (!InWindow(image, dy)) return;
  WritePlane(image, x, BufferSlot(image, dy), plane, value);
}

void GetBufferPnmPixel(const Image& image, int x, int dy, unsigned char& sample0,
                       unsigned char& sample1, unsigned char& sample2) {
  GetPnm(image, x, BufferSlot(image, dy), sample0, sample1, sample2);
}

void PutBufferPnmPixel(Image& image, int x, int dy, unsigned char sample0,
                       unsigned char sample1, unsigned char sample2) {
  if (!InWindow(image, dy)) return;
  PutPnm(image, x, BufferSlot(image, dy), sample0, sample1, sample2);
}

RGBPixel GetBufferRGBPixel(const Image& image, int x, int dy) {
  return GetImageRGBPixel(image, x, BufferSlot(image, dy));
}

void PutBufferRGBPixel(Image& image, int x, int dy, RGBPixel color) {
  if (!InWindow(image, dy)) return;
  PutImageRGBPixel(image, x, BufferSlot(image, dy), color);
}

int GetBufferExtendedPixel(const Image& image, int x, int dy) {
  return GetImageExtendedPixel(image, x, BufferSlot(image, dy));
}

void PutBufferExtendedPixel(Image& image, int x, int dy, int value) {
  if (!InWindow(image, dy)) return;
  PutImageExtendedPixel(image, x, BufferSlot(image, dy), value);
}

int SameColor(RGBPixel a, RGBPixel b) {
  if (a.red != b.red) return 0;
  if (a.green != b.green) return 0;
  if (a.blue != b.blue) return 0;
  return 1;
}

}  // namespace vq
