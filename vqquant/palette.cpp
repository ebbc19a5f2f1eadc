// Palettes from map files and colour tables, and palette files.
#include "palette.h"

#include <algorithm>
#include <cstring>

#include <vq/cb.h>
#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/pgm.h>
#include <vq/quant.h>

#include "source.h"

namespace {

// The first line of the file (at most the longest version line), "" when
// it cannot be read.
std::string FirstLine(const std::string& name) {
  vq::FileHandle file(fopen(name.c_str(), "rb"));
  if (!file) return "";
  char text[vq::MAXTEXTLENGTH + 2] = {};
  if (fgets(text, sizeof text, file.get()) == nullptr) return "";
  return text;
}

std::vector<uint32_t> ImagePalette(const std::string& name, const unsigned char background[3]) {
  ImageSource source;
  OpenSource(name, background, source);
  vq::ColourTable table;
  vq::InitColourTable(table);
  for (int y = 0; y < source.height; y++) {
    ReadSourceLine(source);
    vq::ForEachColourRun(source.row, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
      vq::AddColour(table, vq::PackColour(r, g, b), static_cast<uint64_t>(end - start));
    });
    if (table.used > 256) {
      vq::ErrorMessage("vqquant: %s: a palette image holds at most 256 colours, this one more\n",
                       source.label.c_str());
      vq::ExitProcessing(-1);
    }
  }
  CloseSource(source);
  return TableColours(table);
}

}  // namespace

std::vector<uint32_t> LoadMapPalette(const std::string& name, const unsigned char background[3],
                                     int colours) {
  std::vector<uint32_t> palette;
  const int kind = name == "-" ? vq::NOFILETYPE : vq::RecognizeVersionstr(FirstLine(name));
  if (kind == vq::CBFILE || kind == vq::TSFILE) {
    vq::Codebook codebook;
    vq::ReadCodebook(name, codebook);
    palette = vq::CodebookToPalette(codebook, name);
    vq::FreeCodebook(codebook);
  } else if (kind != vq::NOFILETYPE) {
    vq::ErrorMessage("vqquant: %s: a partitioning file holds no palette\n", name.c_str());
    vq::ExitProcessing(-1);
  } else {
    palette = ImagePalette(name, background);
  }
  if (palette.size() > static_cast<size_t>(colours)) {
    vq::ErrorMessage("vqquant: %s: its palette of %zu colours exceeds COLOURS (%i)\n",
                     name == "-" ? "standard input" : name.c_str(), palette.size(), colours);
    vq::ExitProcessing(-1);
  }
  return palette;
}

std::vector<uint32_t> TableColours(const vq::ColourTable& table) {
  std::vector<uint32_t> colours;
  colours.reserve(table.used);
  for (uint32_t key : table.keys)
    if (key != vq::NO_COLOUR) colours.push_back(key);
  std::sort(colours.begin(), colours.end());
  return colours;
}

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
  std::vector<unsigned char> line;
  line.reserve(3 * palette.size());
  for (uint32_t c : palette) {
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
