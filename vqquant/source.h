// The input image as a seekable stream read in passes, one line at a time,
// as 8-bit red, green and blue whatever its format.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <vq/image.h>
#include <vq/png.h>
#include <vq/pnm_plain.h>

enum class SourceFormat { Pnm, PlainPnm, Png };

struct ImageSource {
  std::string name;          // as given; "-" is standard input
  std::string label;         // name quoted in messages
  FILE* file = nullptr;      // seekable: the file, standard input or its spool copy
  bool owned = false;        // file is closed by CloseSource
  long start = 0;            // offset of the image in file
  SourceFormat format = SourceFormat::Pnm;
  int width = 0;
  int height = 0;
  int type = vq::TYPE_NONE;  // library PNM type of a Pnm source
  int maxvalue = 0;
  int line = 0;              // lines read in this pass
  unsigned char background[3] = {255, 255, 255};
  vq::PngReader png;
  vq::PlainPnmReader plain;
  std::vector<unsigned char> scratch;  // raw line bytes of a Pnm source
  std::vector<unsigned char> wide;     // two planes of 16-bit grey
  vq::Image row;             // one internal RGB line: the current line
};

// Opens name (standard input for "-", copied to an unlinked temporary file
// when it cannot seek), recognizes the format and reads the header. Errors
// end the program with status 255 after a message naming the file.
void OpenSource(const std::string& name, const unsigned char background[3], ImageSource& source);

// Starts a pass over the lines (the first pass is started by OpenSource).
void RewindSource(ImageSource& source);

// Reads the next line into source.row (CurrentLine planes 0..2). A raster
// that ends early or is broken ends the program with status 255.
void ReadSourceLine(ImageSource& source);

// Releases everything and closes what OpenSource opened.
void CloseSource(ImageSource& source);
