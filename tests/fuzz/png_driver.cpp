// Decodes one PNG file twice, checks what the reader promises, and writes
// the colours of its first row as a palette PNG, which must decode to them.
// Usage: fuzz_png FILE. Bad files end the process with 255 (the reader's
// refusal), which is a clean outcome.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vq/png.h>

#include "persistent.h"

namespace {

// Every row of the file, planes interleaved as r, g, b per row.
std::vector<unsigned char> Decode(const char* name, int& width, int& height) {
  FILE* file = std::fopen(name, "rb");
  if (file == nullptr) std::abort();
  // Closed however the decoding ends.
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};
  const unsigned char grey[3] = {128, 64, 32};
  vq::PngReader reader;
  vq::OpenPngReader(file, name, grey, reader);
  width = reader.width;
  height = reader.height;
  fuzz::Require(width > 0 && height > 0, "a decoded image has pixels");
  // The fuzzer's inputs are small; a huge image of few bytes is only decoded in part.
  const int rows = height < 64 ? height : 64;
  const size_t w = static_cast<size_t>(width) < 4096 ? static_cast<size_t>(width) : 4096;
  std::vector<unsigned char> all;
  std::vector<unsigned char> r(static_cast<size_t>(width)), g(r.size()), b(r.size());
  for (int y = 0; y < rows; y++) {
    vq::ReadPngRow(reader, r.data(), g.data(), b.data());
    all.insert(all.end(), r.begin(), r.begin() + static_cast<long>(w));
    all.insert(all.end(), g.begin(), g.begin() + static_cast<long>(w));
    all.insert(all.end(), b.begin(), b.begin() + static_cast<long>(w));
  }
  vq::ClosePngReader(reader);
  return all;
}

}  // namespace

void fuzz::Check(const std::string& path, const std::string&) {
  int width = 0, height = 0, width2 = 0, height2 = 0;
  const std::vector<unsigned char> first = Decode(path.c_str(), width, height);
  const std::vector<unsigned char> second = Decode(path.c_str(), width2, height2);
  fuzz::Require(width == width2 && height == height2 && first == second, "two decodings agree");

  // The first row's colours (at most 256 of them, as indices) through the writer.
  const size_t w = first.size() / 3 / static_cast<size_t>(height < 64 ? height : 64);
  std::vector<uint32_t> palette;
  std::vector<unsigned char> indices;
  for (size_t x = 0; x < w; x++) {
    const uint32_t c = uint32_t{first[x]} << 16 | uint32_t{first[w + x]} << 8 | first[2 * w + x];
    size_t i = 0;
    while (i < palette.size() && palette[i] != c) i++;
    if (i == palette.size()) {
      if (palette.size() == 256) break;
      palette.push_back(c);
    }
    indices.push_back(static_cast<unsigned char>(i));
  }
  const std::string copy = "copy.png";
  FILE* out = std::fopen(copy.c_str(), "wb");
  if (out == nullptr) std::abort();
  {
    struct Closer {
      FILE* f;
      ~Closer() { std::fclose(f); }
    } closer{out};
    vq::PngWriter writer;
    vq::OpenPalettePngWriter(out, copy, static_cast<int>(indices.size()), 1, palette, writer);
    vq::WritePngRow(writer, indices.data());
    vq::ClosePngWriter(writer);
  }
  int cw = 0, ch = 0;
  const std::vector<unsigned char> back = Decode(copy.c_str(), cw, ch);
  std::remove(copy.c_str());
  fuzz::Require(cw == static_cast<int>(indices.size()) && ch == 1, "written size survives");
  for (size_t x = 0; x < indices.size(); x++) {
    const uint32_t c = palette[indices[x]];
    fuzz::Require(back[x] == (c >> 16 & 255) && back[cw + x] == (c >> 8 & 255) && back[2 * cw + x] == (c & 255),
            "written colours survive");
  }
}

int main(int argc, char** argv) { return fuzz::Main(argc, argv, "fuzz_png FILE"); }
