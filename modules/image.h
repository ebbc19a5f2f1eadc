// Image object: an anymap stream with its header values and a buffer of
// lines in up to three planes, held whole or as a window in a ring of slots;
// line moves between stream and buffer, and pixel access.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <vq/pgm.h>

namespace vq {

constexpr int MODE_WRITE = 0;     // the header was written
constexpr int MODE_READ = 1;      // the header was read
constexpr int MODE_INTERNAL = 2;  // no stream

constexpr int BUFFER_WHOLE = 0;     // bufferlines = height, not scrolled
constexpr int BUFFER_CENTERED = 1;  // n lines, n/2 before, (n-1)/2 after
constexpr int BUFFER_FORWARD = 2;   // n lines, 0 before, n-1 after

constexpr int MAXIMAGELINES = 2048;  // slot table size; slot 0 unused

struct RGBPixel {
  unsigned char red;
  unsigned char green;
  unsigned char blue;
};

struct ImageStorageFree {
  void operator()(unsigned char* p) const { std::free(p); }
};

// Owns its line storage: movable, not copyable. A move hands the storage
// and the stream to the destination; the source is left as after FreeImage
// with no stream (header values kept), holding no pointer into the storage.
struct Image {
  Image() = default;
  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() = default;

  FILE* file = nullptr;  // stream read or written; none for an internal image
  int width = 0;         // pixels per line
  int height = 0;        // lines of the image
  int maxvalue = 0;      // largest sample value of the header (1 for PBM)
  int type = TYPE_NONE;  // TYPE_PBM .. TYPE_EXTENDEDPGM
  int mode = MODE_READ;  // MODE_WRITE, MODE_READ or MODE_INTERNAL
  int buffertype = BUFFER_WHOLE;
  int bufferlines = 0;  // line slots in use, 1..2047 (0 for an empty whole image)
  int linesbefore = 0;  // window lines before the current line
  int linesafter = 0;   // window lines after the current line
  int currentline = 1;  // slot of the current line, 1..bufferlines
  int linecount = 0;    // lines read from or written to the stream so far
  // data[plane][slot]: a line of width + 1 bytes, byte 0 unused, columns
  // 1..width; slots 1..bufferlines are set after InitializeImage (slot 1
  // always; slot 0 is scratch for lines read and dropped). Planes the type
  // lacks alias plane 0: read them, never write. Null after FreeImage.
  std::array<std::array<unsigned char*, MAXIMAGELINES>, 3> data{};
  long rasterstart = -1;  // stream offset of the first raster line, -1 if unknown
  int truncated = 0;      // 1 once a line read met the end of the stream
  int columns = 0;        // columns each allocated line holds (bounds every access)
  // Owned storage behind data (zeroed), and a scratch line for bulk moves.
  std::unique_ptr<unsigned char, ImageStorageFree> storage;
  std::vector<unsigned char> iobuffer;
};

// Planes of a type: 3 for PPM, 2 for 16-bit PGM, 1 otherwise.
int PlaneCount(int type);
// Raster bytes of a raw type (P4, P5, P6) in 64 bits, -1 for plain PGM and
// unknown types; compare with the stream size after the header.
int64_t RasterBytes(const Image& image);

// Reads (MODE_READ) or writes (MODE_WRITE) the header on file, sets the
// window geometry from buffertype and lines (ignored for BUFFER_WHOLE) and
// allocates the zeroed line storage, owned by the record. Ends the program
// (status -1) on a rejected header, more than 2047 buffer lines, a window of
// fewer than 1 line, or when memory runs out.
void InitializeImage(FILE* file, Image& image, int mode, int buffertype, int lines);
// The same; a rejected header's message names the file (see ReadPnmHeader).
void InitializeImage(FILE* file, const std::string& name, Image& image, int mode, int buffertype,
                     int lines);
// Refuses, before anything is allocated for it, an image file without pixels
// or shorter than its header promises: reads the header (messages naming the
// file), checks the size and seeks back to where the stream stood. A stream
// that is no regular file (a pipe) is left untouched: it cannot be read
// twice, so its header is checked by InitializeImage and its raster while it
// is read. Ends the program (status -1) on a refusal or when the stream
// cannot seek back.
void CheckRasterSize(FILE* file, const std::string& name);
// Sets width, height, type and initializes as MODE_INTERNAL, BUFFER_WHOLE.
void InitializeInternalImage(Image& image, int width, int height, int type);
// Copies header values (width, height, maxvalue, type, mode, buffertype) into
// destination; no stream, empty geometry, currentline 1, linecount 0.
void CopyImageHeader(const Image& source, Image& destination);
// Sets width and height. Widening an initialized image reallocates its lines
// to the new width (pixels kept, new columns 0), so that every line written
// afterwards has the width a header written afterwards gives; widening an
// image whose header is already on its stream (MODE_WRITE) ends the program
// with status -1 after a message, as its lines could no longer match it.
void SetImageSize(Image& image, int width, int height);
// Releases the line storage; data entries become null. The stream stays open.
void FreeImage(Image& image);

// Reading: makes the next image line current, reading ahead as the window
// needs; past the last line the window repeats it. Ends the program with
// "ERROR: Initialize buffer.\n" for a whole buffer of more than one line,
// and (status -1) when a line read meets a plain sample that is no decimal
// number of 0..maxvalue or a 16-bit one above maxvalue, with the message of
// ReportPnmSampleFault naming the stream's registered file. The other line
// reads below do the same.
void ScrollBuffer(Image& image);
// Reading: back to raster line 1 (the offset recorded after the header),
// window as after InitializeImage. Ends the program if the stream can't seek.
void RewindImage(Image& image);
// Writing: writes slot currentline as the next line (one fwrite for raw types).
void WriteCurrentLine(Image& image);
// Reads the next bufferlines lines into slots 1 upward; zero lines past the end.
void ReadNewBuffer(Image& image);
// Writes slots 1 upward as the next lines while linecount < height.
void WriteCurrentBuffer(Image& image);
// Reads all height lines into slots 1..height (lines beyond the slots dropped).
void ReadWholeImage(Image& image);
// Writes slots 1..height (a slot beyond bufferlines clamps to the last).
void WriteWholeImage(Image& image);
// Stores file, writes the header and all lines.
void SaveImageToFile(Image& image, FILE* file);
// Copies slot y of source into slot y of destination pixel by pixel; planes
// the source lacks arrive as 0.
void CopyLine(const Image& source, Image& destination, int y);

// ---- Pixel access --------------------------------------------------------
// Slot calls take column x (1..width) and slot y (1..bufferlines); buffer
// calls take an offset dy from the current line. Reads clamp x and y (and the
// plane to 0..2), writes outside the buffer or the window are dropped. A read
// of a plane the type lacks yields plane 0; a write there is dropped.

// Slot of the line at offset dy: ((currentline - 1 + dy) mod bufferlines) + 1.
int BufferSlot(const Image& image, int dy);

// The samples of plane (0..2) in the current line, column 1 at index 0, for
// width bytes; a plane the type lacks gives plane 0's. For bulk work on a
// line without reaching into the slot table.
inline const unsigned char* CurrentLine(const Image& image, int plane) {
  return image.data[static_cast<size_t>(plane)][static_cast<size_t>(image.currentline)] + 1;
}
inline unsigned char* CurrentLine(Image& image, int plane) {
  return image.data[static_cast<size_t>(plane)][static_cast<size_t>(image.currentline)] + 1;
}

int GetImagePixel(const Image& image, int x, int y, int plane);
void PutImagePixel(Image& image, int x, int y, int plane, unsigned char value);
void GetImagePnmPixel(const Image& image, int x, int y, unsigned char& sample0,
                      unsigned char& sample1, unsigned char& sample2);
void PutImagePnmPixel(Image& image, int x, int y, unsigned char sample0,
                      unsigned char sample1, unsigned char sample2);
RGBPixel GetImageRGBPixel(const Image& image, int x, int y);
void PutImageRGBPixel(Image& image, int x, int y, RGBPixel color);
// 16-bit PGM: plane 0 * 256 + plane 1; other types plane 0.
int GetImageExtendedPixel(const Image& image, int x, int y);
void PutImageExtendedPixel(Image& image, int x, int y, int value);

int GetBufferPixel(const Image& image, int x, int dy, int plane);
void PutBufferPixel(Image& image, int x, int dy, int plane, unsigned char value);
void GetBufferPnmPixel(const Image& image, int x, int dy, unsigned char& sample0,
                       unsigned char& sample1, unsigned char& sample2);
void PutBufferPnmPixel(Image& image, int x, int dy, unsigned char sample0,
                       unsigned char sample1, unsigned char sample2);
RGBPixel GetBufferRGBPixel(const Image& image, int x, int dy);
void PutBufferRGBPixel(Image& image, int x, int dy, RGBPixel color);
int GetBufferExtendedPixel(const Image& image, int x, int dy);
void PutBufferExtendedPixel(Image& image, int x, int dy, int value);

// 1 when red, green and blue are all equal, else 0.
int SameColor(RGBPixel a, RGBPixel b);

}  // namespace vq
