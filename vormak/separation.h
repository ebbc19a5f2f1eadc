// Colour separation: one PBM bit plane per codebook colour, and optionally
// the quantized image, from a second pass over the input.
#pragma once

#include <string>

#include <vq/cb.h>
#include <vq/image.h>
#include <vq/output.h>

// Census, codebook and separation of the open input image named input
// (header read, no line read yet); writes every output file named from base
// into outputs and releases all of its data. Ends the program (-1) with more
// than 256 colours, before any output file exists. The caller commits outputs.
void ProcessImage(vq::Image& image, const std::string& input, const std::string& base,
                  vq::OutputSet& outputs);

// Writes base-1.pbm .. base-N.pbm (N = codebook BookSize; plane i marks the
// pixels of colour i - 1) and, with option X, base-Q.ppm, as the temporaries
// of outputs, all prepared and opened before any is written; closes them. A
// pixel whose colour the codebook lacks ends the program (-1): the input
// named input changed since its census.
void PerformColorSeparation(vq::Image& image, const std::string& input, const std::string& base,
                            const vq::Codebook& codebook, vq::OutputSet& outputs);
