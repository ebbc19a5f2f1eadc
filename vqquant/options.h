// Command line of the colour quantizer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct QuantOptions {
  int colours = 0;            // 1..256
  std::string input = "-";    // "-": standard input
  std::string output = "-";   // "-": standard output; empty: no image (a separation run without OUTPUT)
  std::vector<std::string> inputs;  // with --ext: every name after COLOURS
  std::string ext;            // --ext SUFFIX: each output beside its input; empty: one file
  bool force = false;         // -f: replace existing outputs, the input too
  bool dither = false;        // --dither: Floyd-Steinberg error diffusion
  double ditherLevel = 1.0;   // --dither-level: 0..1, scales the diffused error
  bool strip = false;         // --strip: carry no ancillary PNG chunks
  double epsilon = -1;        // < 0: the trainer's default
  int iterations = -1;        // < 0: the trainer's default
  uint32_t seed = 1;
  int threads = 0;            // 0: every core
  std::string codebook;       // --codebook FILE, empty: none
  std::string map;            // --map FILE, empty: train
  std::string palette;        // --palette FILE, empty: none
  unsigned char background[3] = {255, 255, 255};
  // Separations: planes, vector layers, preview and the alpha cut.
  std::string planes;         // --planes BASE, empty: none
  std::string svg;            // --svg FILE, empty: none
  std::string preview;        // --preview FILE, empty: none
  int alphaCut = -1;          // --alpha-cut A, 0..255; < 0: not given
  bool svgCut = false;        // --svg-layers cut (else stack)
  int traceTurdsize = 2;      // --trace-turdsize N
  double traceAlphamax = 1.0;     // --trace-alphamax X
  double traceOpttolerance = 0.2; // --trace-opttolerance X
  bool traceLongcurve = false;    // --trace-longcurve: no curve optimization
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Fills options from the arguments. Returns true when they are valid (or
// ask for help or the version); otherwise prints "vqquant: <cause>" and a
// pointer to --help on standard error and returns false.
bool ParseQuantOptions(int argc, char** argv, QuantOptions& options);

// The usage text.
void PrintQuantUsage(FILE* stream);

// "vqquant VERSION".
void PrintQuantVersion(FILE* stream);
