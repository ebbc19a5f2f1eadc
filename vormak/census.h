// Colour census: every distinct colour of an image with its pixel count,
// gathered in a search tree and turned into a training set.
#pragma once

#include <vector>

#include <vq/bintree.h>
#include <vq/cb.h>
#include <vq/image.h>

// Orders two colour records (BookNode) by red, then green, then blue.
int CompareNodes(const void* record, const void* item, int parameter);

// Reads every pixel of image (positioned before its first line) once and
// fills the empty tree with one record per distinct colour, Freq = its pixel
// count. The records are stored in records, which owns them; the tree only
// points at them. Ends the program (-1) when the raster runs out early.
void ReadPixelsToBinaryTree(vq::Image& image, vq::Bintree& tree,
                            std::vector<vq::BookNode>& records);

// Creates the empty colour training set (BookSize 0) for colours vectors.
void InitializeTrainingSet(vq::Codebook& set, int colours, int maxvalue);

// Walks the tree in colour order into a new training set, listing every
// colour through the module stream; releases the records' contents.
void TreeToTrainingSet(const vq::Bintree& tree, int maxvalue, vq::Codebook& set);
