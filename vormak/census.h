// Colour census: every distinct colour of an image with its pixel count,
// gathered in a search tree and turned into a training set.
#pragma once

#include <cstddef>
#include <vector>

#include <vq/bintree.h>
#include <vq/cb.h>
#include <vq/colour.h>
#include <vq/image.h>

// Colours the separation's codebook holds; an image with more is refused.
constexpr int kCodebookColours = 256;

// What the first pass over the image found.
struct Census {
  std::vector<vq::ColourCount> colours;  // ascending with their counts, unless tooMany
  bool tooMany = false;                  // more than kCodebookColours colours
  vq::ColourBitmap bitmap;               // every colour of the image, when tooMany
  size_t count = 0;                      // distinct colours
};

// Orders two colour records (BookNode) by red, then green, then blue.
int CompareNodes(const void* record, const void* item, int parameter);

// Reads every pixel of image (positioned before its first line) once, on
// several threads where the input allows, and fills census; prints the
// stage line, the progress and the colour count by quiet level. Past
// kCodebookColours colours only which colours occur is kept. Ends the
// program (-1) when the raster runs out early.
void TakeCensus(vq::Image& image, Census& census);

// Lists the colours of a census with too many of them, as the training set
// conversion would, and ends the program (-1) with the codebook's refusal.
[[noreturn]] void RefuseTooManyColours(const Census& census);

// Reads every pixel of image (positioned before its first line) once and
// fills the empty tree with one record per distinct colour, Freq = its pixel
// count. The records are stored in records, which owns them; the tree only
// points at them. Ends the program (-1) when the raster runs out early, and
// through RefuseTooManyColours for more than kCodebookColours colours.
void ReadPixelsToBinaryTree(vq::Image& image, vq::Bintree& tree,
                            std::vector<vq::BookNode>& records);

// Creates the empty colour training set (BookSize 0) for colours vectors.
void InitializeTrainingSet(vq::Codebook& set, int colours, int maxvalue);

// Walks the tree in colour order into a new training set, listing every
// colour through the module stream; releases the records' contents.
void TreeToTrainingSet(const vq::Bintree& tree, int maxvalue, vq::Codebook& set);

// Appends the list line of colour ("%3i %3i %3i \n" of red, green, blue:
// 13 bytes) at out; returns the end.
char* FormatColourLine(char* out, uint32_t colour);
