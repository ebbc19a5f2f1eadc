// Portable anymap formats, P1 to P6 of any maximum value 1..65535, read by one
// grammar: headers, lines and pixels on open streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vq {

// Image type codes, stored in Image::type and passed to the generic calls.
constexpr int TYPE_NONE = 0;         // not a supported image (probe only)
constexpr int TYPE_PBM = 1;          // P4, one bit per pixel, plane 0 holds 0/1
constexpr int TYPE_PGM = 2;          // P5, maximum 255, one byte per pixel
constexpr int TYPE_PPM = 3;          // P6, maximum 255, red, green, blue bytes
constexpr int TYPE_ASCIIPGM = 4;     // P2, maximum 255, decimal tokens
constexpr int TYPE_EXTENDEDPGM = 5;  // P5, maximum 256..65535, high byte first

// Streams are opened and closed by the caller (binary mode). Errors of input
// are reported with ErrorMessage and given back as a result of 0. A write
// that fails ends the program (status -1) with "ERROR: Couldn't write the
// file: <name>" (the name registered for the stream, see file.h) and the
// system's reason on the next line. PBM bits go through one process-wide reading state and
// one writing state: finish (flush) a line of one PBM stream before starting
// a line of another in the same direction.

// ---- Generic calls, switching on the type code --------------------------

// Header numbers, everywhere: decimal digits only (a leading 0 is decimal, so
// 0100 is 100; a sign or "0x" makes no number), each after white space that
// may hold "#" comments, each to the end of its line.

// Reads a P2, P4, P5 or P6 header (the types the image object holds: "P"
// digit, width, height, maximum value except for P4, then exactly one byte).
// The one byte after the last number is taken as it is, so the raster starts
// right after it even when it is a "#". 1 when accepted, 0 after an error
// message (wrong magic, maximum value, or a width, height or maximum value
// that is not a number, does not fit an int, or makes a line beyond int).
int ReadPnmHeader(FILE* file, int& width, int& height, int& maxvalue, int& type);
// The same; every error message is followed by the line "Image file: NAME"
// (an empty name adds nothing).
int ReadPnmHeader(FILE* file, const std::string& name, int& width, int& height, int& maxvalue,
                  int& type);
// Writes "P<digit>\n" (not for a type outside 1..5), "%i %i\n" and, except
// for PBM, "%i\n" with maxvalue. Returns 1 (a failed write ends the program).
int WritePnmHeader(FILE* file, int width, int height, int maxvalue, int type);

// Reads count pixels into the planes the type uses (arrays indexed from 0),
// then drops the rest of the PBM byte in hand. Past the end of the stream raw
// samples are 255; a PBM bit is 255 with "\nUnexpected EOF in input file.\n"
// per bit. Returns 1 for a whole line, 0 when the stream ran out (or failed)
// before its end.
int ReadPnmLine(FILE* file, int type, unsigned char* plane0, unsigned char* plane1,
                unsigned char* plane2, int count);
// Reads one pixel into the samples the type uses. Returns 1, 0 when the
// stream ran out (the samples then hold the end-of-file values), -1 when a
// plain sample is no decimal number of 0..255.
int ReadPnmPixel(FILE* file, int type, unsigned char& sample0, unsigned char& sample1,
                 unsigned char& sample2);
// Writes count pixels; for PBM the last byte stays in hand until the next bit
// or FlushOutputBitBuffer. PBM values must be 0 or 1 (asserted). Returns 1.
// Writers below likewise return 1; their failed writes end the program.
int WritePnmLine(FILE* file, int type, const unsigned char* plane0,
                 const unsigned char* plane1, const unsigned char* plane2, int count);
// Writes one pixel from the samples the type uses. Returns 1.
int WritePnmPixel(FILE* file, int type, unsigned char sample0, unsigned char sample1,
                  unsigned char sample2);
// Drops the rest of the reading side's PBM byte in hand. Returns 1.
int FlushInputBitBuffer(FILE* file);
// Writes the writing side's PBM byte in hand, whatever it holds, and starts a
// new one. Returns 1.
int FlushOutputBitBuffer(FILE* file);

// Both PBM bit states back to their initial values (no byte in hand), as a
// line left half-way by a failure needs; nothing is written.
void ResetPnmBitState();

// ---- Bulk line moves (used by the image object) -------------------------

// A plain or 16-bit sample that a line read refused.
constexpr int PNM_SAMPLE_NOT_A_NUMBER = 1;  // a plain sample that is no decimal number
constexpr int PNM_SAMPLE_ABOVE = 2;         // a sample above the maximum value
struct PnmSampleFault {
  int kind = 0;
  int column = 0;    // pixel of the line, counted from 1
  int maxvalue = 0;
  char token[16] = {};  // the sample's text (its first 15 characters)
};

// Reads count pixels of a library type into the planes it uses, moving raw
// bytes through the caller's scratch buffer (one fread per `size` bytes;
// under 8 bytes a stack buffer is used), and leaves the PBM bit state as
// per-pixel reads would (the caller flushes). Plain PGM samples must be
// decimal numbers of 0..maxvalue, 16-bit ones at most maxvalue. Returns 1
// for a whole line; 0 if the stream ran out (missing raw samples are the
// end-of-file value 255, plain ones 0); -1 when a sample was refused, with
// fault (if not null) telling which.
int ReadPnmSamples(FILE* file, int type, int maxvalue, unsigned char* plane0,
                   unsigned char* plane1, unsigned char* plane2, int count,
                   unsigned char* scratch, size_t size, PnmSampleFault* fault);
// ReadPnmSamples with the type's widest maximum value (255, or 65535 for
// 16-bit PGM) and no fault record.
int ReadPnmLineBulk(FILE* file, int type, unsigned char* plane0, unsigned char* plane1,
                    unsigned char* plane2, int count, unsigned char* scratch, size_t size);
// Prints the one message for a refused sample: "ERROR: NAME: raster line L,
// column C: " and what is wrong with it.
void ReportPnmSampleFault(const std::string& name, int line, const PnmSampleFault& fault);
// As WritePnmLine through the scratch buffer (one fwrite per `size` bytes).
// endline != 0 with PBM also writes the byte in hand, as FlushOutputBitBuffer,
// in the same fwrite. Returns 1.
int WritePnmLineBulk(FILE* file, int type, const unsigned char* plane0,
                     const unsigned char* plane1, const unsigned char* plane2, int count,
                     int endline, unsigned char* scratch, size_t size);
// Bytes one raster line of the type takes in the stream (PBM without the
// flush), 0 for plain PGM and unknown types; 64 bits, never overflows.
long long PnmLineBytes(int type, long long width);

// ---- Any PNM as 8-bit red, green and blue --------------------------------

// Results of ReadPnmHeaderFields.
constexpr int PNM_HEADER_OK = 1;
constexpr int PNM_HEADER_MAGIC = 0;          // not "P" and one of the digits asked for
constexpr int PNM_HEADER_NOT_A_NUMBER = -1;  // header.field names the number
constexpr int PNM_HEADER_TOO_BIG = -2;       // a number beyond int; header.field names it

struct PnmHeader {
  int format = 0;    // the magic's digit, 1..6 for P1..P6
  int width = 0;
  int height = 0;
  int maxvalue = 1;  // 1 for P1 and P4
  const char* field = nullptr;  // "width", "height" or "maximum value" that failed
};

// Reads the header of a format whose digit is in `digits` (e.g. "123456"):
// magic, width, height, maximum value but for P1 and P4, then one byte (in
// a plain format a "#" there starts a comment). No message; the fields read
// before a fault are kept. The range of the values is the caller's to check.
int ReadPnmHeaderFields(FILE* file, const char* digits, PnmHeader& header);

// Bytes the raster of a format takes in the stream: exact for raw formats,
// the least possible for plain ones (a digit a P1 pixel, a digit and a
// separator a plain sample); -1 for a format outside 1..6.
long long PnmRasterBytes(int format, long long width, long long height, int maxvalue);
// 1 when file is a regular file and the bytes left after its position (have)
// are fewer than need; 0 otherwise (also for a pipe, where nothing is known).
int PnmRasterShort(FILE* file, long long need, long long& have);

// A sample of 0..maxvalue as 8 bits: value * 255 / maxvalue, rounded.
unsigned char ScalePnmSample(unsigned value, unsigned maxvalue);

// Reads the raster of any PNM line by line. Movable, not copyable.
struct PnmReader {
  FILE* file = nullptr;
  int format = 0;  // 1..6
  int width = 0;
  int height = 0;
  int maxvalue = 1;
  int line = 0;    // raster lines read
  std::vector<unsigned char> scratch;  // raw bytes of a line
  std::vector<unsigned> values;        // plain samples of a line
};

// Readies reader for the raster that follows header on file (as read by
// ReadPnmHeaderFields; width and height at least 1, maximum value 1..65535,
// a line of at most INT_MAX bytes). Ends the program with the out-of-memory
// message when there is no room for a line.
void StartPnmReader(PnmReader& reader, FILE* file, const PnmHeader& header);
// Reads the next line as 8-bit samples (ScalePnmSample; grey copied to all
// three planes; a PBM 1 is black 0, a 0 white 255), width bytes each.
// Returns 1 when read, 0 when the stream ran out before the line's end, -1
// when a sample was refused (fault tells which; reader.line is its line).
int ReadPnmRgbLine(PnmReader& reader, unsigned char* red, unsigned char* green,
                   unsigned char* blue, PnmSampleFault& fault);

// ---- File-type probe -----------------------------------------------------

// The type code of the named file: P2, P4, P6 by the magic alone, P5 by its
// maximum value (a message when out of 255..65535); 0 when the file is
// missing or of no supported type. Opens and closes the file itself.
int AnalyzeFileType(const std::string& name);
// AnalyzeFileType of the name, else of the name with "pbm", "pgm", "ppm" added
// (CheckFileName rules); the first non-zero result, 0 if none. Any length.
int DetermineFileFormat(const std::string& name);
// The extension of a type: "pbm" for 1, "ppm" for 3, "pgm" otherwise.
const char* FileFormatName(int type);

// ---- Older per-format calls (1 on success, 0 after an error message) -----
// The line readers give 0 when the stream ran out before the line's end.

int ReadPgmHeader(FILE* file, int& width, int& height, int& maxvalue);       // P5, 255
int ReadASCIIPgmHeader(FILE* file, int& width, int& height, int& maxvalue);  // P2, 255
int ReadPgmLine(FILE* file, unsigned char* array, int count);
// count decimal samples of 0..255; -1 when one is refused.
int ReadASCIIPgmLine(FILE* file, unsigned char* array, int count);
int WritePgmHeader(FILE* file, int width, int height, int maxvalue);
int WritePgmLine(FILE* file, const unsigned char* array, int count);
int ReadPpmHeader(FILE* file, int& width, int& height, int& maxvalue);  // P6, 255
int ReadPpmLine(FILE* file, unsigned char* red, unsigned char* green, unsigned char* blue,
                int count);
int ReadPpmPixel(FILE* file, unsigned char& red, unsigned char& green, unsigned char& blue);
int WritePpmHeader(FILE* file, int width, int height, int maxvalue);
int WritePpmLine(FILE* file, const unsigned char* red, const unsigned char* green,
                 const unsigned char* blue, int count);
int WritePpmPixel(FILE* file, unsigned char red, unsigned char green, unsigned char blue);
int ReadPbmHeader(FILE* file, int& width, int& height);  // P4
// count bits into bytes 0/1, then drops the rest of the byte in hand.
int ReadPbmLine(FILE* file, unsigned char* array, int count);
// count packed bytes, as they are.
int ReadPbmBitLine(FILE* file, unsigned char* array, int count);
int WritePbmHeader(FILE* file, int width, int height);
// count values 0/1 packed, then the byte in hand is written (ends the line).
int WritePbmLine(FILE* file, const unsigned char* array, int count);
// count packed bytes, as they are.
int WritePbmBitLine(FILE* file, const unsigned char* array, int count);

// ---- Packed PBM lines, filled in runs ------------------------------------

// One or more consecutive raw PBM raster lines held packed, as the stream
// holds them (first pixel in the most significant bit, pad bits 0), to be
// set in runs of pixels and written in one call. Only the bytes touched
// since the last clear are cleared again, so the cost of a band does not
// grow with the number of bands a caller keeps.
struct PbmBandFree {
  void operator()(unsigned char* p) const { std::free(p); }
};

// Movable, not copyable.
struct PbmBand {
  // lines * linebytes, line after line; zeroed pages the system maps as
  // they are first touched, so a band costs memory only as it is used.
  std::unique_ptr<unsigned char, PbmBandFree> bits;
  std::vector<uint32_t> low;        // per line: touched bytes are [low, high)
  std::vector<uint32_t> high;
  size_t linebytes = 0;  // (width + 7) / 8
  int lines = 0;
};

// Makes band `lines` white lines of width pixels. Ends the program with the
// out-of-memory message when there is no room.
void InitPbmBand(PbmBand& band, int width, int lines);

// Sets pixels x0 .. x1 - 1 (counted from 0, x0 < x1 <= width) of line
// (counted from 0) to 1.
inline void SetPbmRun(PbmBand& band, int line, int x0, int x1) {
  const size_t b0 = static_cast<size_t>(x0) >> 3;
  const size_t b1 = static_cast<size_t>(x1 - 1) >> 3;
  const auto first = static_cast<unsigned char>(0xFFu >> (x0 & 7));
  const auto last = static_cast<unsigned char>(0xFFu << (7 - ((x1 - 1) & 7)));
  unsigned char* bits = band.bits.get() + static_cast<size_t>(line) * band.linebytes;
  if (b0 == b1) {
    bits[b0] |= first & last;
  } else {
    bits[b0] |= first;
    if (b1 > b0 + 1) std::memset(bits + b0 + 1, 0xFF, b1 - b0 - 1);
    bits[b1] |= last;
  }
  uint32_t& low = band.low[static_cast<size_t>(line)];
  uint32_t& high = band.high[static_cast<size_t>(line)];
  if (low >= high) {
    low = static_cast<uint32_t>(b0);
    high = static_cast<uint32_t>(b1 + 1);
  } else {
    if (b0 < low) low = static_cast<uint32_t>(b0);
    if (b1 + 1 > high) high = static_cast<uint32_t>(b1 + 1);
  }
}

// Makes every line of band white again.
void ClearPbmBand(PbmBand& band);

// Bytes of the first `lines` lines of band.
inline size_t PbmBandBytes(const PbmBand& band, int lines) {
  return static_cast<size_t>(lines) * band.linebytes;
}

// Writes the first `lines` lines of band to file in one call. Returns 1; a
// failed write ends the program as every writer here does.
int WritePbmBand(FILE* file, const PbmBand& band, int lines);

}  // namespace vq
