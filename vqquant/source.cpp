// Reading the input image in passes.
#include "source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <vq/interfc.h>
#include <vq/pgm.h>

namespace {

[[noreturn]] void Refuse(const ImageSource& source, const char* cause) {
  vq::ErrorMessage("vqquant: %s: %s\n", source.label.c_str(), cause);
  vq::ExitProcessing(-1);
}

// Takes the error number as an argument, so the caller reads errno before the message is formatted
// and printed, which could change it. Like Refuse it never returns, so callers go on without a
// failure path of their own.
[[noreturn]] void RefuseErrno(const ImageSource& source, const char* what, int error) {
  vq::ErrorMessage("vqquant: %s: %s: %s\n", source.label.c_str(), what, std::strerror(error));
  vq::ExitProcessing(-1);
}

// A stream that cannot seek (a pipe, a terminal) is copied once into an
// unlinked temporary file, so the image can be read twice while memory
// stays bounded by a line.
FILE* Spool(ImageSource& source, FILE* from) {
  // An unset and an empty TMPDIR both fall back to /tmp.
  const char* folder = std::getenv("TMPDIR");
  std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                     "/vqquant-input.XXXXXX";
  // mkstemp writes the chosen name over the X's in place, so name afterwards holds the real path
  // that unlink needs.
  const int fd = mkstemp(name.data());
  if (fd < 0) RefuseErrno(source, "cannot create a temporary copy", errno);
  // The open descriptor keeps the data reachable after the name is gone; the system frees it when
  // the stream is closed or the program ends, so the error exits below need no cleanup.
  unlink(name.c_str());
  FILE* spool = fdopen(fd, "w+b");
  if (spool == nullptr) RefuseErrno(source, "cannot create a temporary copy", errno);
  std::vector<char> block;
  try {
    block.resize(1 << 16);
  } catch (const std::bad_alloc&) {
    vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  for (;;) {
    const size_t n = fread(block.data(), 1, block.size(), from);
    if (n > 0 && fwrite(block.data(), 1, n, spool) != n)
      RefuseErrno(source, "cannot write the temporary copy", errno);
    // A short block means end of input or a read error; ferror after the loop tells them apart.
    if (n < block.size()) break;
  }
  if (ferror(from)) RefuseErrno(source, "cannot read", errno);
  if (fflush(spool) != 0 || fseek(spool, 0, SEEK_SET) != 0)
    RefuseErrno(source, "cannot write the temporary copy", errno);
  return spool;
}

// Refuses a header whose raster cannot be in the file, before a line of
// up to 2^31 - 1 pixels is allocated for it.
void CheckRasterSize(const ImageSource& source) {
  // The probe carries only the dimensions and type that RasterBytes needs; no pixels are
  // allocated.
  vq::Image probe;
  probe.width = source.width;
  probe.height = source.height;
  probe.type = source.type;
  int64_t need = vq::RasterBytes(probe);
  // Plain grey samples have no fixed length, so this is the lower bound: one digit each with a
  // separator between them. A 3 by 2 image needs at least 2 * 6 - 1 = 11 bytes.
  if (source.type == vq::TYPE_ASCIIPGM)
    need = 2 * static_cast<int64_t>(source.width) * source.height - 1;
  struct stat st {};
  // The header has just been read, so the position is where the raster begins.
  const long raster = ftell(source.file);
  // When a size cannot be determined the check is skipped; a short raster is then still refused by
  // ReadSourceLine.
  if (need < 0 || raster < 0 || fstat(fileno(source.file), &st) != 0) return;
  if (static_cast<int64_t>(st.st_size) - raster < need)
    Refuse(source, "is truncated: the file is shorter than its raster");
}

// The same for the plain and wide readers, whose header bytes are partly
// still in their block: a plain sample takes a digit and a separator at
// least (a P1 pixel one digit), a raw one one or two bytes.
void CheckPlainRasterSize(const ImageSource& source) {
  const vq::PlainPnmReader& r = source.plain;
  const int64_t pixels = static_cast<int64_t>(r.width) * r.height;
  const int64_t bytes = r.maxvalue > 255 ? 2 : 1;
  int64_t need = 0;
  // Counts the fewest bytes each kind can take. A plain colour pixel has three samples, so a 2 by
  // 2 image needs 6 * 4 - 1 = 23 bytes; the last sample needs no separator.
  switch (r.kind) {
    case vq::PLAIN_PBM: need = pixels; break;
    case vq::PLAIN_PGM: need = 2 * pixels - 1; break;
    case vq::PLAIN_PPM: need = 6 * pixels - 1; break;
    case vq::RAW_PGM: need = pixels * bytes; break;
    default: need = 3 * pixels * bytes; break;
  }
  struct stat st {};
  const long at = ftell(source.file);
  if (at < 0 || fstat(fileno(source.file), &st) != 0) return;
  // The reader fetches whole blocks, so the file position is ahead of what it has used. With the
  // position at 4096 and 4081 bytes still in the block, the header took 15.
  const int64_t consumed = static_cast<int64_t>(at) - static_cast<int64_t>(r.end - r.at);
  if (static_cast<int64_t>(st.st_size) - consumed < need)
    Refuse(source, "is truncated: the file is shorter than its raster");
}

// Shared by the first pass and each rewind: seeks to the image, reads the header again and sets
// the dimensions. OpenSource must have set file, start and format before. For PNG the first call
// closes a reader not yet opened.
void StartPass(ImageSource& source) {
  // The decoder of the last pass reads its trailing chunks before the seek.
  if (source.format == SourceFormat::Png) vq::ClosePngReader(source.png);
  // The image need not begin at offset 0: standard input redirected from a file may already have
  // been read in part.
  if (fseek(source.file, source.start, SEEK_SET) != 0) RefuseErrno(source, "cannot rewind", errno);
  source.line = 0;
  switch (source.format) {
    case SourceFormat::Png:
      vq::OpenPngReader(source.file, source.label, source.background, source.png);
      source.width = source.png.width;
      source.height = source.png.height;
      source.maxvalue = 255;
      break;
    case SourceFormat::PlainPnm:
      if (!vq::OpenPlainPnmReader(source.file, source.label, source.plain)) vq::ExitProcessing(-1);
      CheckPlainRasterSize(source);
      source.width = source.plain.width;
      source.height = source.plain.height;
      source.maxvalue = source.plain.maxvalue;
      break;
    case SourceFormat::Pnm:
      if (!vq::ReadPnmHeader(source.file, source.width, source.height, source.maxvalue,
                             source.type))
        Refuse(source, "not an image vqquant reads (PNM, plain PBM or PPM, or PNG)");
      if (source.width == 0 || source.height == 0) Refuse(source, "has no pixels");
      CheckRasterSize(source);
      break;
  }
}

}  // namespace

void OpenSource(const std::string& name, const unsigned char background[3], ImageSource& source) {
  source.name = name;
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
  // A regular file is read where it stands; -1 sends everything else, and a file whose position is
  // unknown, through the spool.
  long at = S_ISREG(st.st_mode) ? ftell(file) : -1;
  if (at < 0) {
    FILE* spool = Spool(source, file);
    // Only a file opened here is closed; standard input stays open. The spool is then owned in
    // either case, so CloseSource closes it.
    if (source.owned) fclose(file);
    file = spool;
    source.owned = true;
    at = 0;
  }
  source.file = file;
  source.start = at;

  // These bytes only choose the format; StartPass seeks back before the header is read.
  unsigned char head[8] = {};
  const size_t n = fread(head, 1, sizeof head, file);
  if (n == 0) Refuse(source, "is empty");
  if (vq::IsPngSignature(head, n))
    source.format = SourceFormat::Png;
  else if (n >= 2 && head[0] == 'P' && (head[1] == '1' || head[1] == '3'))
    source.format = SourceFormat::PlainPnm;
  else
    source.format = SourceFormat::Pnm;
  if (n >= 2 && head[0] == 'P' && (head[1] == '2' || head[1] == '5' || head[1] == '6')) {
    // Maximum values the pgm module refuses (P2 and P6 other than 255, P5
    // below it: what pngtopnm gives for 16-bit or low-depth files).
    vq::PlainPnmReader probe;
    const bool probed =
        fseek(file, at, SEEK_SET) == 0 && vq::ProbePlainPnmHeader(file, source.label, probe);
    // A P5 with maximum 200 or a P6 with 65535 goes to the plain reader, while a P5 with 65535
    // stays with Pnm. If the probe fails the format also stays Pnm, and reading the header there
    // decides.
    if (probed && (probe.kind == vq::RAW_PGM ? probe.maxvalue < 255 : probe.maxvalue != 255))
      source.format = SourceFormat::PlainPnm;
  }
  StartPass(source);

  try {
    if (source.format == SourceFormat::Pnm) {
      // Allocated once for all passes, after StartPass has set type and width.
      source.scratch.resize(static_cast<size_t>(vq::PnmLineBytes(source.type, source.width)) + 8);
      if (source.type == vq::TYPE_EXTENDEDPGM) source.wide.resize(2 * static_cast<size_t>(source.width));
    }
  } catch (const std::bad_alloc&) {
    vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  vq::InitializeInternalImage(source.row, source.width, 1, vq::TYPE_PPM);
}

void RewindSource(ImageSource& source) {
  const int width = source.width, height = source.height;
  StartPass(source);
  // The line buffers were sized from the first header; a wider image on a later pass would overrun
  // them.
  if (source.width != width || source.height != height) Refuse(source, "changed while it was read");
}

// Each call overwrites source.row, so a caller must use or copy a line before asking for the next.
// Call it at most height times per pass: line is counted but not compared with height.
void ReadSourceLine(ImageSource& source) {
  unsigned char* r = vq::CurrentLine(source.row, 0);
  unsigned char* g = vq::CurrentLine(source.row, 1);
  unsigned char* b = vq::CurrentLine(source.row, 2);
  const int width = source.width;
  source.line++;
  switch (source.format) {
    case SourceFormat::Png:
      vq::ReadPngRow(source.png, r, g, b);
      return;
    case SourceFormat::PlainPnm:
      if (!vq::ReadPlainPnmLine(source.plain, r, g, b)) vq::ExitProcessing(-1);
      return;
    case SourceFormat::Pnm:
      break;
  }
  int whole = 1;
  unsigned char* scratch = source.scratch.data();
  const size_t size = source.scratch.size();
  switch (source.type) {
    case vq::TYPE_PPM:
      whole = vq::ReadPnmLineBulk(source.file, source.type, r, g, b, width, scratch, size);
      break;
    case vq::TYPE_EXTENDEDPGM: {
      // The two bytes of each sample arrive as separate planes, both kept in wide: high bytes in
      // the first half, low bytes in the second.
      unsigned char* high = source.wide.data();
      unsigned char* low = high + width;
      whole = vq::ReadPnmLineBulk(source.file, source.type, high, low, nullptr, width, scratch, size);
      const unsigned max = static_cast<unsigned>(source.maxvalue);
      for (int x = 0; x < width; x++) {
        unsigned v = high[x] * 256u + low[x];
        // A sample above the declared maximum would scale past 255 and wrap in the cast.
        if (v > max) v = max;
        // Scales to 0..255, rounded to nearest: with max 1023, v = 512 gives (261120 + 1023) /
        // 2046 = 128. The largest sum, at 65535, still fits 32 bits.
        r[x] = static_cast<unsigned char>((v * 510u + max) / (2u * max));
      }
      break;
    }
    case vq::TYPE_PBM:
      whole = vq::ReadPnmLineBulk(source.file, source.type, r, nullptr, nullptr, width, scratch, size);
      // Raw PBM rows are padded to whole bytes, so a row of 10 pixels leaves 6 bits that must not
      // run into the next row.
      vq::FlushInputBitBuffer(source.file);
      // A set bit is black.
      for (int x = 0; x < width; x++) r[x] = r[x] != 0 ? 0 : 255;
      break;
    default:  // 8-bit grey, raw or plain
      whole = vq::ReadPnmLineBulk(source.file, source.type, r, nullptr, nullptr, width, scratch, size);
      break;
  }
  if (!whole) Refuse(source, "is truncated: its raster ends early");
  // Grey and bitmap lines filled only the red plane; copying it makes each pixel a neutral RGB
  // colour.
  if (source.type != vq::TYPE_PPM) {
    std::memcpy(g, r, static_cast<size_t>(width));
    std::memcpy(b, r, static_cast<size_t>(width));
  }
}

void CloseSource(ImageSource& source) {
  // The PNG reader goes first because closing it may still read from the file, which is closed
  // below.
  vq::ClosePngReader(source.png);
  vq::FreeImage(source.row);
  if (source.owned && source.file != nullptr) fclose(source.file);
  // With file cleared and owned reset, a second call does not close the stream twice.
  source.file = nullptr;
  source.owned = false;
}
