// Palettes of the colour quantizer: read from a map file, taken from a
// colour table, and written as an image or a codebook file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vq/colour.h>

// The palette of a map file: a codebook or training-set file of the
// library's format, or any image whose distinct colours are the palette
// (at most 256). Distinct, in the file's order: a codebook's entries as
// listed, an image's colours as they first appear row by row, a colour met
// again keeping its first place. A palette of more than colours entries, or
// a file that is neither, ends the program with status 255 after a message
// naming it.
std::vector<uint32_t> LoadMapPalette(const std::string& name, const unsigned char background[3],
                                     int colours);

// The distinct colours of table, ascending.
std::vector<uint32_t> TableColours(const vq::ColourTable& table);

// Pixels per palette entry when each colour of table takes entry map[slot].
std::vector<uint64_t> PaletteFrequencies(const vq::ColourTable& table,
                                         const std::vector<uint32_t>& palette,
                                         const std::vector<uint8_t>& map);

// The palette as a raw PPM of 1 line of palette.size() pixels, ascending
// whatever the palette's order: the order of vormak's planes.
void WritePaletteImage(const std::vector<uint32_t>& palette, FILE* file);

// The palette with its frequencies as a codebook file written to file
// (name is quoted in messages); a refused or failed write ends the program
// with status 255.
void WritePaletteCodebook(const std::vector<uint32_t>& palette, const std::vector<uint64_t>& freq,
                          FILE* file, const std::string& name);
