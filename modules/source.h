// An input image (any PNM or PNG) read in passes, a line or a band of lines
// at a time, as 8-bit red, green and blue; an input that cannot seek is
// copied to a spool file, only as far as the image reaches, and the decoded
// lines of a first pass can be kept for the next ones.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <vq/image.h>
#include <vq/pgm.h>
#include <vq/png.h>

namespace vq {

enum class SourceFormat { Pnm, Png };

// Owned by the caller; OpenSource fills it, CloseSource releases it. A
// source left open by a throw (ThrowError) releases its file, spool and
// buffers when destroyed, without reading any further.
struct ImageSource {
  std::string program;       // message prefix, e.g. "vqquant" (none when empty)
  std::string name;          // as given; "-" is standard input
  std::string label;         // name quoted in messages
  FILE* file = nullptr;      // seekable: the file, standard input or its spool copy
  bool owned = false;        // file is closed by CloseSource
  long start = 0;            // offset of the image in file
  SourceFormat format = SourceFormat::Pnm;
  bool plainstyle = false;   // P1, P3 or an unusual maximum value: the plain reader's messages
  int width = 0;
  int height = 0;
  int maxvalue = 0;
  int line = 0;              // lines read in this pass
  unsigned char background[3] = {255, 255, 255};
  PngReader png;
  PnmReader pnm;
  Image row;                 // one internal RGB line: the current line
  // Set before OpenSource to read alpha as well: ReadSourceLine then fills
  // alpha, and composes PNG lines itself from 8-bit RGBA with the reader's
  // rule (so 16-bit samples and alpha are rounded to 8 bits first).
  bool keepAlpha = false;
  std::vector<unsigned char> alpha;  // keepAlpha: the current line's alpha, 255 where the file has none
  std::vector<unsigned char> rgba;   // keepAlpha, PNG: the current row as read (private)
  // KeepDecodedLines: the first pass's lines as RGB bytes in an unlinked
  // temporary file, which the next passes read instead of decoding again.
  FILE* decoded = nullptr;
  int keptLines = 0;          // lines written to decoded
  bool keepFailed = false;    // a write to decoded failed: the passes decode again
  bool replaying = false;     // this pass reads decoded
  int banded = -1;            // PassesInBands' answer, once known (-1: not yet)

  ImageSource() = default;
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;
  ~ImageSource();
};

// Opens name (standard input for "-"; a stream that cannot seek is copied
// to an unlinked temporary file, from its start to the end of the image
// that its header announces, after the header was found sound), recognizes
// the format and reads the header. Errors end the program (status -1) after
// a message naming the file; a failed write of the copy names the copy.
void OpenSource(const std::string& name, const unsigned char background[3], ImageSource& source);

// Starts a pass over the lines (the first pass is started by OpenSource):
// over the kept lines when every line of the first pass was kept, else by
// decoding the file again. Ends the program if the image's size changed
// since the first pass.
void RewindSource(ImageSource& source);

// Reads the next line into source.row (CurrentLine planes 0..2), and with
// keepAlpha its alpha into source.alpha. A raster that ends early or holds a
// refused sample ends the program (status -1).
void ReadSourceLine(ImageSource& source);

// Reads the next `lines` lines as interleaved red, green, blue bytes (3 per
// pixel, width pixels a line) into rgb, as ReadSourceLine would read them
// one by one (not with keepAlpha); a raw PPM of maximum value 255 is read
// straight into rgb. Ends the program as ReadSourceLine does.
void ReadSourceRgbLines(ImageSource& source, int lines, unsigned char* rgb);

// True when source's lines are bytes as they stand in a file (a raw PPM of
// maximum value 255, or the kept lines of the first pass), which
// ReadRawRgbLines reads without ending the program, so on any thread.
bool HoldsRawRgb(const ImageSource& source);

// For a source that HoldsRawRgb: reads the next `lines` lines into rgb as
// ReadSourceRgbLines does; false when the raster ends before them, which
// RefuseShortRaster then reports.
bool ReadRawRgbLines(ImageSource& source, int lines, unsigned char* rgb);

// Ends the program (status -1) with the message of a raster that ends early.
[[noreturn]] void RefuseShortRaster(const ImageSource& source);

// For a source that is no raw RGB (HoldsRawRgb false; a PNG, a plain or
// 16-bit PNM), before its first pass: the lines of the first pass are to be
// kept (KeepLines) in a temporary file, so that the next passes read them
// there rather than decoding the file again. Where no temporary file can be
// made, nothing is kept and every pass decodes.
void KeepDecodedLines(ImageSource& source);

// True when the lines read in this pass are to be kept.
inline bool KeepsLines(const ImageSource& source) {
  return source.decoded != nullptr && !source.keepFailed && !source.replaying;
}

// Appends the next `lines` lines (interleaved RGB, as ReadSourceRgbLines
// gives them) to the kept lines. Ends nothing, so it may run on any thread;
// a failed write makes the next passes decode the file again.
void KeepLines(ImageSource& source, const unsigned char* rgb, int lines);

// Releases everything and closes what OpenSource opened.
void CloseSource(ImageSource& source);

}  // namespace vq
