// PNG images through libpng: every colour type and bit depth read row by
// row as 8-bit red, green and blue (alpha flattened over a background) or as
// 8-bit RGBA, with the ancillary chunks an output should carry, and palette
// images of 1 to 8 bits with tRNS and those chunks written row by row, the
// image data deflated in blocks of rows on the library's threads.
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

// Kinds of text chunk.
constexpr int PNGTEXT_TEXT = 0;  // tEXt: Latin-1, never compressed
constexpr int PNGTEXT_ZTXT = 1;  // zTXt: Latin-1, compressed
constexpr int PNGTEXT_ITXT = 2;  // iTXt: UTF-8 with language, compressed or not

// One text chunk as the file holds it (text decompressed).
struct PngText {
  int chunk = PNGTEXT_TEXT;
  bool compressed = false;        // zTXt, or a compressed iTXt
  std::string keyword;
  std::string text;
  std::string language;           // iTXt only
  std::string translatedKeyword;  // iTXt only, UTF-8
  bool afterImage = false;        // came after the image data (IDAT)
};

// The ancillary chunks a PNG output should carry, as the file stores them
// (each only where PNG allows it, the first of each kind). Where a writer
// puts them back, PNG requires: gAMA, cHRM, sRGB and iCCP before PLTE and
// IDAT; pHYs before IDAT; texts anywhere, kept here in file order, each
// before or after the image data as afterImage says.
struct PngMetadata {
  bool hasPhys = false;
  uint32_t physX = 0, physY = 0;  // pixels per unit
  int physUnit = 0;               // 0 unknown (aspect ratio only), 1 metre
  bool hasGamma = false;
  uint32_t gamma = 0;             // gAMA: the file gamma times 100000
  bool hasChrm = false;
  uint32_t chrm[8] = {};          // cHRM times 100000: white x, y, red x, y, green x, y, blue x, y
  bool hasSrgb = false;
  int srgbIntent = 0;             // sRGB rendering intent, 0..3
  bool hasIccp = false;
  std::string iccpName;           // profile name
  int iccpCompression = 0;        // compression method byte (0: deflate)
  std::vector<unsigned char> iccpProfile;  // the profile, decompressed
  std::vector<PngText> texts;     // tEXt, zTXt, iTXt in file order
};

// Largest ancillary chunk (text, ICC profile, decompressed zTXt/iCCP data)
// the reader keeps, in bytes; a larger one is skipped with a warning.
constexpr size_t kPngChunkMax = 16u << 20;

struct PngReader {
  std::string name;     // file name quoted in messages
  int width = 0;        // pixels per row
  int height = 0;       // rows
  int colourType = 0;   // PNG colour type of the file (0, 2, 3, 4, 6)
  int bitDepth = 0;     // bits per sample (palette: per index) in the file
  int interlaced = 0;   // 1 for Adam7: the image is decoded whole at open
  int row = 0;          // rows given out so far
  unsigned char background[3] = {255, 255, 255};  // under transparent pixels
  PngMetadata metadata;  // filled by OpenPngReader; texts after the image by ClosePngReader
  std::unique_ptr<PngState, PngStateFree> state;
  // Private to png.cpp: rows as the file stores them (one, or the whole
  // image if interlaced), one row expanded to RGBA, palette and colour key.
  std::vector<unsigned char> buffer;
  size_t rawRowBytes = 0;
  std::vector<unsigned char> rgba;
  unsigned char palette[4 * 256] = {};
  bool hasKey = false;
  unsigned key[3] = {};
};

// Reads the header of the PNG file on file (positioned at its signature) and
// the chunks before the image data into reader.metadata, and prepares row
// reading. A file libpng refuses, now or on any later row, ends the program
// with status -1 after "ERROR: PNG file NAME: cause." (out of memory:
// ExitOutOfMemory); libpng's errors come back to the library's own frames
// first, so a throwing error handler never unwinds through libpng. Memory is
// one row, except for interlaced files, which are held whole at the file's
// own bit depth, and only when the image data present can hold that many
// rows (deflate expands at most 1032:1); otherwise "image data too short for
// its size." before anything large is allocated.
void OpenPngReader(FILE* file, const std::string& name, const unsigned char background[3],
                   PngReader& reader);
// The next row as 8-bit samples: grey copied to all three planes, alpha a
// composed as (c a + bg (255 - a)) / 255 rounded to nearest; 16-bit files
// compose at 16 bits (the background times 257) and then scale to 8 bits,
// each step rounded to nearest. Rows past the last repeat it.
void ReadPngRow(PngReader& reader, unsigned char* red, unsigned char* green, unsigned char* blue);
// The next row as 8-bit RGBA into rgba (4 * width bytes), alpha kept: grey
// copied to red, green and blue; palette entries with their tRNS alpha (255
// past it); a tRNS colour key (grey or RGB) alpha 0, others 255; grey+alpha
// and RGBA as stored; 16-bit samples, alpha too, scaled to 8 bits rounded to
// nearest as ReadPngRow does. Rows past the last repeat it. Either read may
// follow the other on one reader; each takes one row.
void ReadPngRowRgba(PngReader& reader, unsigned char* rgba);
// Reads the rest of the file's chunks (rows left unread are skipped), adds
// the text chunks after the image data to reader.metadata when every row was
// read (or the file is interlaced), and releases everything but
// reader.metadata; the stream stays open.
void ClosePngReader(PngReader& reader);

// A chunk the writer has made ready (private to png.cpp): its type and data.
struct PngRawChunk {
  const char* type;
  std::vector<unsigned char> data;
};

struct PngWriter {
  std::string name;
  int width = 0;
  int height = 0;
  int row = 0;                // rows written so far
  int bitDepth = 8;           // bits per index in the file: 1, 2, 4 or 8
  uint8_t order[256] = {};    // file entry of each caller's palette index
  std::vector<PngRawChunk> trailing;    // private to png.cpp: chunks after the image data
  std::unique_ptr<PngState, PngStateFree> state;
};

// Writes the header of a palette PNG of width x height on file, for rows of
// indices into palette (1 to 256 packed colours, red << 16 | green << 8 |
// blue) with alpha (one value per entry, or empty for an opaque palette).
// The file has the fewest bits per index that hold the palette (1, 2, 4 or
// 8 for up to 2, 4, 16 or 256 entries); its entries are reordered, the
// translucent ones first so that tRNS ends at the last of them, and rows
// are remapped as they are written, so the decoded pixels are the caller's.
// metadata (may be null) gives the chunks to carry, each placed where PNG
// wants it (as PngMetadata says), texts and the ICC profile compressed at
// deflate's best level where the file had them compressed. Errors end the
// program as for reading.
void OpenPalettePngWriter(FILE* file, const std::string& name, int width, int height,
                          const std::vector<uint32_t>& palette, const std::vector<uint8_t>& alpha,
                          const PngMetadata* metadata, PngWriter& writer);
// The same for an opaque palette and no metadata.
void OpenPalettePngWriter(FILE* file, const std::string& name, int width, int height,
                          const std::vector<uint32_t>& palette, PngWriter& writer);
// Takes one row of width palette indices (each below the palette's size);
// rows past the last are ignored. The image data is compressed in blocks of
// rows (about 256 KiB of scanlines each), a band of one block a thread on
// ThreadCount() threads (at most 64) while the rows fill a second band, and
// written in order; the bytes are the same for any thread count, and an
// image of one band starts no thread to wait for it (of one block, none at
// all). Errors end the program as for reading, from the calling thread.
void WritePngRow(PngWriter& writer, const unsigned char* indices);
// After the last row, compresses and writes the rest of the image data and
// the end of the file; releases everything (rows missing: without writing).
// The stream stays open (the caller flushes and closes it).
void ClosePngWriter(PngWriter& writer);

}  // namespace vq
