// Palettes from map files and colour tables, and palette files.
#include "palette.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <vq/cb.h>
#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/pgm.h>
#include <vq/quant.h>

#include <vq/source.h>

namespace {

[[noreturn]] void RefuseMap(const std::string& label, const char* what, int error) {
  vq::ErrorMessage("vqquant: %s: %s: %s\n", label.c_str(), what, std::strerror(error));
  vq::ExitProcessing(-1);
}

// A stream that cannot seek (a FIFO, a pipe) read once, whole, into an
// anonymous file in memory, which can be read from its start again.
vq::FileHandle CopyStream(FILE* from, const std::string& label) {
  const int fd = memfd_create("vqquant-map", MFD_CLOEXEC);
  if (fd < 0) RefuseMap(label, "cannot keep a copy", errno);
  vq::FileHandle copy(fdopen(fd, "w+b"));
  if (!copy) RefuseMap(label, "cannot keep a copy", errno);
  std::vector<char> block;
  try {
    block.resize(1 << 16);
  } catch (const std::bad_alloc&) {
    vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  for (;;) {
    const size_t n = fread(block.data(), 1, block.size(), from);
    if (n > 0 && fwrite(block.data(), 1, n, copy.get()) != n)
      RefuseMap(label, "cannot keep a copy", errno);
    if (n < block.size()) break;
  }
  if (ferror(from)) RefuseMap(label, "cannot read", errno);
  if (fflush(copy.get()) != 0 || fseek(copy.get(), 0, SEEK_SET) != 0)
    RefuseMap(label, "cannot keep a copy", errno);
  return copy;
}

// Refuses, by the name the user gave, a map that is no image at all before
// the image reader sees it under its copy's name.
void CheckImageHead(FILE* file, long start, const std::string& label) {
  unsigned char head[8] = {};
  const size_t n = fread(head, 1, sizeof head, file);
  if (fseek(file, start, SEEK_SET) != 0) RefuseMap(label, "cannot read", errno);
  const char* cause = nullptr;
  if (n == 0)
    cause = "is empty";
  else if (!vq::IsPngSignature(head, n) &&
           !(n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6'))
    cause = "not an image vqquant reads (PNM, plain PBM or PPM, or PNG), nor a codebook";
  if (cause != nullptr) {
    vq::ErrorMessage("vqquant: %s: %s\n", label.c_str(), cause);
    vq::ExitProcessing(-1);
  }
}

// The palette of the image at path (label is quoted in messages): its
// colours in the order they first appear, row by row from the top, each row
// from the left, so a palette strip (as --palette writes one) lists its
// entries from left to right.
std::vector<uint32_t> ImagePalette(const std::string& path, const std::string& label,
                                   const unsigned char background[3]) {
  vq::ImageSource source;
  source.program = "vqquant";
  vq::OpenSource(path, background, source);
  source.label = label;
  vq::ColourTable table;
  vq::InitColourTable(table);
  std::vector<uint32_t> palette;
  for (int y = 0; y < source.height; y++) {
    vq::ReadSourceLine(source);
    vq::ForEachColourRun(source.row, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
      const uint32_t c = vq::PackColour(r, g, b);
      const size_t used = table.used;
      vq::AddColour(table, c, static_cast<uint64_t>(end - start));
      if (table.used == used || table.used > 256) return;
      try {
        palette.push_back(c);
      } catch (const std::bad_alloc&) {
        vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
      }
    });
    if (table.used > 256) {
      vq::ErrorMessage("vqquant: %s: a palette image holds at most 256 colours, this one more\n",
                       source.label.c_str());
      vq::ExitProcessing(-1);
    }
  }
  vq::CloseSource(source);
  return palette;
}

}  // namespace

std::vector<uint32_t> LoadMapPalette(const std::string& name, const unsigned char background[3],
                                     int colours) {
  // The file is opened once and a stream read once: a FIFO cannot be opened
  // again after its writer has gone, and a probe would eat a pipe's bytes.
  const std::string label = name == "-" ? "standard input" : name;
  vq::FileHandle opened(name == "-" ? nullptr : fopen(name.c_str(), "rb"));
  if (name != "-" && !opened) RefuseMap(label, "cannot open", errno);
  FILE* file = opened ? opened.get() : stdin;
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) RefuseMap(label, "cannot read", errno);
  if (S_ISDIR(st.st_mode)) RefuseMap(label, "cannot read", EISDIR);
  const long at = S_ISREG(st.st_mode) ? ftell(file) : -1;
  vq::FileHandle copy;
  if (at < 0) {
    copy = CopyStream(file, label);
    file = copy.get();
  }
  const long start = at < 0 ? 0 : at;
  char text[vq::MAXTEXTLENGTH + 2] = {};
  const int kind = fgets(text, sizeof text, file) != nullptr ? vq::RecognizeVersionstr(text)
                                                             : vq::NOFILETYPE;
  if (fseek(file, start, SEEK_SET) != 0) RefuseMap(label, "cannot read", errno);

  std::vector<uint32_t> palette;
  if (kind == vq::CBFILE || kind == vq::TSFILE) {
    vq::Codebook codebook;
    vq::ReadCodebookFile(file, label, codebook);
    palette = vq::CodebookToPalette(codebook, label);
    vq::FreeCodebook(codebook);
  } else if (kind != vq::NOFILETYPE) {
    vq::ErrorMessage("vqquant: %s: a partitioning file holds no palette\n", label.c_str());
    vq::ExitProcessing(-1);
  } else {
    CheckImageHead(file, start, label);
    // A regular file (or standard input on one) reads as the input does; a
    // stream's copy by its descriptor.
    palette = !copy ? ImagePalette(name, label, background)
                    : ImagePalette("/proc/self/fd/" + std::to_string(fileno(copy.get())), label,
                                   background);
  }
  if (palette.size() > static_cast<size_t>(colours)) {
    vq::ErrorMessage("vqquant: %s: its palette of %zu colours exceeds COLOURS (%i)\n",
                     label.c_str(), palette.size(), colours);
    vq::ExitProcessing(-1);
  }
  return palette;
}

std::vector<uint32_t> TableColours(const vq::ColourTable& table) { return vq::SortedColourKeys(table); }

std::vector<uint64_t> PaletteFrequencies(const vq::ColourTable& table,
                                         const std::vector<uint32_t>& palette,
                                         const std::vector<uint8_t>& map) {
  std::vector<uint64_t> freq(palette.size(), 0);
  for (size_t i = 0; i < table.keys.size(); i++)
    if (table.keys[i] != vq::NO_COLOUR) freq[map[i]] += table.counts[i];
  return freq;
}

void WritePaletteImage(const std::vector<uint32_t>& palette, FILE* file) {
  vq::WritePnmHeader(file, static_cast<int>(palette.size()), 1, 255, vq::TYPE_PPM);
  std::vector<uint32_t> ascending;
  std::vector<unsigned char> line;
  try {
    ascending = palette;
    line.reserve(3 * palette.size());
  } catch (const std::bad_alloc&) {
    vq::ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  std::sort(ascending.begin(), ascending.end());
  for (uint32_t c : ascending) {
    line.push_back(static_cast<unsigned char>(c >> 16));
    line.push_back(static_cast<unsigned char>(c >> 8));
    line.push_back(static_cast<unsigned char>(c));
  }
  if (fwrite(line.data(), 1, line.size(), file) != line.size()) vq::ExitWriteFailure(file);
}

void WritePaletteCodebook(const std::vector<uint32_t>& palette, const std::vector<uint64_t>& freq,
                          FILE* file, const std::string& name) {
  vq::Codebook codebook;
  vq::PaletteToCodebook(palette, freq, codebook);
  const bool written = vq::WriteCodebookFile(file, name, codebook);
  vq::FreeCodebook(codebook);
  if (!written) {
    vq::ErrorMessage("vqquant: %s: the codebook could not be written\n", name.c_str());
    vq::ExitProcessing(-1);
  }
}
