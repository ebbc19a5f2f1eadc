// Colour census: every distinct colour of an image with its pixel count,
// gathered in a search tree and turned into a training set.
#pragma once

#include <cstddef>
#include <vector>

#include <cstdint>
#include <string>

#include <vq/bintree.h>
#include <vq/cb.h>
#include <vq/colour.h>
#include <vq/image.h>

namespace vq {

// How a census runs.
struct CensusSettings {
  int quiet = 2;       // stage lines and progress above 1, the colour count above 2
  size_t most = 256;   // colours counted; past them only which colours occur is kept
  int threads = 0;     // workers for a raster read at its offsets; 0: ThreadCount(8)
};

// What the first pass over the image found.
struct Census {
  std::vector<ColourCount> colours;  // ascending with their counts, unless tooMany
  bool tooMany = false;              // more than settings.most colours
  ColourBitmap bitmap;               // every colour of the image, when tooMany
  size_t count = 0;                  // distinct colours
};

// Orders two colour records (BookNode) by red, then green, then blue.
int CompareNodes(const void* record, const void* item, int parameter);

// Reads every pixel of image (positioned before its first line) once, on
// several threads where the input allows, and fills census; prints the
// stage line, the progress and the colour count by settings.quiet. Past
// settings.most colours only which colours occur is kept. Ends the program
// (-1) when the raster runs out early.
void TakeCensus(Image& image, const CensusSettings& settings, Census& census);

// Lists the colours of a census with too many of them, as the training set
// conversion would, and ends the program (-1) with the refusal of a codebook
// of settings.most entries.
[[noreturn]] void RefuseTooManyColours(const Census& census, const CensusSettings& settings);

// Reads every pixel of image (positioned before its first line) once and
// fills the empty tree with one record per distinct colour, Freq = its pixel
// count. The records are stored in records, which owns them; the tree only
// points at them. Ends the program (-1) when the raster runs out early, and
// through RefuseTooManyColours for more than settings.most colours.
void ReadPixelsToBinaryTree(Image& image, Bintree& tree, std::vector<BookNode>& records,
                            const CensusSettings& settings);

// Creates the empty colour training set (BookSize 0) for colours vectors,
// GenerationMethod method.
void InitializeTrainingSet(Codebook& set, int colours, int maxvalue, const std::string& method);

// Walks the tree in colour order into a new training set (as
// InitializeTrainingSet makes it), listing every colour through the module
// stream, after the stage lines when quiet > 1; releases the records' contents.
void TreeToTrainingSet(const Bintree& tree, int maxvalue, const std::string& method, int quiet,
                       Codebook& set);

// Appends the list line of colour ("%3i %3i %3i \n" of red, green, blue:
// 13 bytes) at out; returns the end.
char* FormatColourLine(char* out, uint32_t colour);

}  // namespace vq
