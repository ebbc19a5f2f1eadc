// PNG images through libpng: every colour type and bit depth read row by
// row as 8-bit red, green and blue (alpha flattened over a background), and
// palette images of 1 to 8 bits with tRNS and carried chunks written row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vq {

// libpng's read or write structures with their info structure; private to
// png.cpp, released by the deleter.
struct PngState;
struct PngStateFree {
  void operator()(PngState* state) const;
};

// 1 when the n bytes begin with the PNG signature (n >= 8), else 0.
int IsPngSignature(const unsigned char* bytes, size_t n);

struct PngReader {
  std::string name;     // file name quoted in messages
  int width = 0;        // pixels per row
  int height = 0;       // rows
  int colourType = 0;   // PNG colour type of the file (0, 2, 3, 4, 6)
  int bitDepth = 0;     // bits per sample (palette: per index) in the file
  int interlaced = 0;   // 1 for Adam7: the image is decoded whole at open
  int row = 0;          // rows given out so far
  unsigned char background[3] = {255, 255, 255};  // under transparent pixels
  std::unique_ptr<PngState, PngStateFree> state;
  std::vector<unsigned char> buffer;  // RGBA rows: one, or the whole image if interlaced
};

// Reads the header of the PNG file on file (positioned at its signature) and
// prepares row reading. A file libpng refuses, now or on any later row, ends
// the program with status -1 after "ERROR: PNG file NAME: cause". Memory is
// one row, except for interlaced files, which are held whole (4 bytes a pixel,
// 8 for 16-bit files).
void OpenPngReader(FILE* file, const std::string& name, const unsigned char background[3],
                   PngReader& reader);
// The next row as 8-bit samples: grey copied to all three planes, alpha a
// composed as (c a + bg (255 - a)) / 255 rounded to nearest; 16-bit files
// compose at 16 bits (the background times 257) and then scale to 8 bits,
// each step rounded to nearest. Rows past the last repeat it.
void ReadPngRow(PngReader& reader, unsigned char* red, unsigned char* green, unsigned char* blue);
// Reads the rest of the file's chunks (rows left unread are skipped) and
// releases everything; the stream stays open.
void ClosePngReader(PngReader& reader);

struct PngChunk {
  std::string type;                 // four letters, as in the file ("pHYs")
  std::vector<unsigned char> data;  // the chunk's data, without length and CRC
  bool afterImage = false;          // it stood after the image data (text may)
};

// The ancillary chunks a copy of an image keeps, in file order: pHYs, gAMA,
// cHRM, sRGB, iCCP, tEXt, zTXt and iTXt. The writer skips other types.
struct PngMetadata {
  std::vector<PngChunk> chunks;
};

struct PngWriter {
  std::string name;
  int width = 0;
  int height = 0;
  int row = 0;                // rows written so far
  int bitDepth = 8;           // bits per index in the file: 1, 2, 4 or 8
  uint8_t order[256] = {};    // file entry of each caller's palette index
  std::vector<unsigned char> line;   // one row of file indices
  std::vector<PngChunk> trailing;    // chunks to write after the image data
  std::unique_ptr<PngState, PngStateFree> state;
};

// Writes the header of a palette PNG of width x height on file, for rows of
// indices into palette (1 to 256 packed colours, red << 16 | green << 8 |
// blue) with alpha (one value per entry, or empty for an opaque palette).
// The file has the fewest bits per index that hold the palette (1, 2, 4 or
// 8 for up to 2, 4, 16 or 256 entries); its entries are reordered, the
// translucent ones first so that tRNS ends at the last of them, and rows
// are remapped as they are written, so the decoded pixels are the caller's.
// metadata (may be null) supplies the chunks to carry, each placed where
// the format wants it. Errors end the program as for reading.
void OpenPalettePngWriter(FILE* file, const std::string& name, int width, int height,
                          const std::vector<uint32_t>& palette, const std::vector<uint8_t>& alpha,
                          const PngMetadata* metadata, PngWriter& writer);
// The same for an opaque palette and no metadata.
void OpenPalettePngWriter(FILE* file, const std::string& name, int width, int height,
                          const std::vector<uint32_t>& palette, PngWriter& writer);
// Writes one row of width palette indices (each below the palette's size).
void WritePngRow(PngWriter& writer, const unsigned char* indices);
// Writes the end of the file after the last row and releases everything; the
// stream stays open (the caller flushes and closes it).
void ClosePngWriter(PngWriter& writer);

}  // namespace vq
