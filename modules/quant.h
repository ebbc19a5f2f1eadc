// Colour quantization on the library's clustering: a palette trained for the
// distinct colours of an image by generalized Lloyd iterations, the nearest
// palette entry of every colour, the error of a mapping, and palettes as
// codebooks.
//
// Training (TrainPalette) runs generalized Lloyd iterations on the image's
// colours, one training vector per colour weighted by its pixel count, from
// several initial codebooks (a greedy split, then, up to 64 colours, random
// k-means++ seedings), improves the best result by swap trials (from three
// colours) and converges it again. From 3 to 16 colours, on large enough
// training sets, four more seedings from a generator of their own are
// refined the same way where one of them beats every other start, and the
// palette of lower exact error is kept. A table of more than 65536 colours
// is first trained on the mean colours of colour-cube cells, then, up to
// 2^19 colours, refined on the exact colours. Starts and swap trials run
// side by side on threads with the results they give one after another. The
// palette depends on the colour table and the settings alone, not on
// settings.threads: the same table and settings (seed included) give the
// same palette on every run and for every thread count. On x86-64 with
// AVX-512 the Lloyd steps measure up to 16 distances in one instruction; the
// results are those of the portable loops, which VQ_NO_AVX512 in the
// environment selects. The measurements behind these choices are in
// bench/quant/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vq/cb.h>
#include <vq/colour.h>
#include <vq/nearest.h>

namespace vq {

struct QuantSettings {
  int colours = 16;       // 1..256 palette entries wanted
  double epsilon = 1e-4;  // stop when the relative drop of the MSE is below this
  int iterations = 100;   // most Lloyd iterations of each convergence run (>= 1 run)
  uint32_t seed = 1;      // any value; seeds the training's own generator
  int threads = 0;        // 0: the machine's cores
  // Called after each Lloyd iteration of the solution kept (the best start,
  // the convergence after the swap trials, the exact colours' pass) with its
  // number (from 1) and the MSE per channel of the training set measured in
  // its partition step; may be empty.
  std::function<void(int iteration, double mse)> onIteration;
};

struct QuantReport {
  size_t distinctColours;  // colours of the table
  size_t trainingSize;     // training vectors (colours or colour cells)
  int iterations;          // Lloyd iterations reported through onIteration
  double mse;              // per channel over all pixels, exact colours
};

// A palette for the colours of table: packed colours, distinct, ascending,
// min(settings.colours, distinct colours) entries; with no more colours in
// the table than wanted, exactly the table's colours and no training. The
// same table and settings give the same palette whatever settings.threads.
// Random draws come from a generator record of the call's own, seeded by
// SeedRandomState(settings.seed): any seed (0 too) gives the same palette
// in every run, and the process-wide generator is neither read nor moved.
// report may be null. colours outside 1..256 end the program with -1.
std::vector<uint32_t> TrainPalette(const ColourTable& table, const QuantSettings& settings,
                                   QuantReport* report);

// What one Lloyd iteration leaves for the next on the same training set, so
// that vectors whose code vector provably stays nearest are not searched
// again: per vector a lower bound of its distance (not squared) to every
// code vector but its own, valid for the code vectors of that step. Starts
// empty; the caller may move code vectors between iterations at will.
struct LloydBounds {
  std::vector<int> map;             // the assignment the bounds hold for
  std::vector<double> lower;        // per training vector
  std::vector<ColourVector> codes;  // the code vectors they were measured against
};

// One Lloyd iteration on colour vectors (dimension 3): every vector of set
// goes to its nearest code vector's partition (ties keep its partition, then
// the lowest index), FillEmptyPartitions serves partitions left without
// frequency, and every code vector becomes its partition's centroid; the
// records end as GenerateOptimalPartitioningGeneral, FillEmptyPartitions and
// GenerateOptimalCodebookGeneral (EF_MSE) leave them (member lists in
// ascending order). bounds, when not null, carries what the last call left
// (ignored where it does not fit the set, the codebook or the assignment)
// and gets this call's; the results are the same with or without it.
// Returns the partition step's MSE per element. codebook.BookSize must equal
// partitioning.PartitionCount.
double PerformLloydIteration(const Codebook& set, Codebook& codebook, Partitioning& partitioning,
                             int threads, LloydBounds* bounds = nullptr);

// Index of the nearest palette entry (squared Euclidean over red, green and
// blue; ties: the lowest index) for every colour of table, at the colour's
// slot (other slots unspecified). The same bytes for any thread count. A
// palette of 0 or more than 256 entries ends the program with -1.
std::vector<uint8_t> MapColours(const ColourTable& table, const std::vector<uint32_t>& palette,
                                int threads);

// Mean squared error per channel over all pixels of table mapped through map
// (as MapColours gives it); 0 for an empty table.
double MappedError(const ColourTable& table, const std::vector<uint32_t>& palette,
                   const std::vector<uint8_t>& map);

// codebook = the palette as a codebook ("VQ CODEBOOK", 3 x 1 elements of one
// byte, MaxValue 255, GenerationMethod "vqquant"), entries in palette order
// with Freq = freq[i] (freq empty: all 0). Counts too large for the int
// fields are scaled down together, keeping every non-zero count above 0.
void PaletteToCodebook(const std::vector<uint32_t>& palette, const std::vector<uint64_t>& freq,
                       Codebook& codebook);

// The distinct colours of the codebook's entries (first three elements), in
// the codebook's order; a colour listed again keeps its first place. A
// codebook whose entries do not have exactly three elements, no entries, an
// element outside 0..255 or more than 256 distinct colours ends the program
// with -1 after a message naming name.
std::vector<uint32_t> CodebookToPalette(const Codebook& codebook, const std::string& name);

}  // namespace vq
