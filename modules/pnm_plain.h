// Plain (text) PBM, PGM and PPM, P1 to P3, and raw PGM and PPM, P5 and P6,
// of any maximum value 1..65535 (the pgm module takes P2 and P6 only at 255
// and P5 from 255 up), read as 8-bit red, green and blue lines; "#" comments run to
// the line end wherever white space may stand in the header (and, in the
// plain formats, the raster).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vq {

constexpr int PLAIN_PBM = 1;  // P1: "0" white, "1" black, digits need no separator
constexpr int PLAIN_PGM = 2;  // P2: decimal samples 0..maxvalue (1..65535)
constexpr int PLAIN_PPM = 3;  // P3: decimal samples 0..maxvalue (1..65535)
constexpr int RAW_PGM = 5;    // P5: one byte a sample, two (high first) above 255
constexpr int RAW_PPM = 6;    // P6: as P5, three samples a pixel

// Reads the text of one plain image in 64 KiB blocks: the stream's position
// is ahead of the image data consumed, so one reader reads one image.
struct PlainPnmReader {
  FILE* file = nullptr;
  std::string name;  // file name quoted in messages
  int kind = 0;      // PLAIN_PBM or PLAIN_PPM
  int width = 0;
  int height = 0;
  int maxvalue = 0;  // 1 for P1
  std::vector<unsigned char> block;
  size_t at = 0;    // next byte of block
  size_t end = 0;   // bytes held in block
  bool eof = false;
};

// Reads the header from file (at its "P"). 1 when it is P1, P2, P3, P5 or P6
// with positive width and height (each below 2^31) and, but for P1, a
// maximum value of 1..65535; else 0 after an error message naming the file.
int OpenPlainPnmReader(FILE* file, const std::string& name, PlainPnmReader& reader);
// As OpenPlainPnmReader, but silent: 0 without a message.
int ProbePlainPnmHeader(FILE* file, const std::string& name, PlainPnmReader& reader);
// The next line, samples scaled to 0..255 (v 255 / maxvalue rounded; P1
// black is 0, white 255; grey copied to all planes). 1 when read; 0 after an
// error message naming the file when the data end early or hold something
// other than a sample of 0..maxvalue.
int ReadPlainPnmLine(PlainPnmReader& reader, unsigned char* red, unsigned char* green,
                     unsigned char* blue);

}  // namespace vq
