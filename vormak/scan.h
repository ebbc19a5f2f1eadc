// Reading the input one line at a time, as both passes over the image do.
#pragma once

#include <vq/image.h>

// Makes the next image line current; ends the program (-1) with a message
// when the raster ran out before it.
void ScrollInputLine(vq::Image& image);

// At quiet levels above 1, rewrites the progress line for line y of height.
void PrintLineProgress(int quiet, int y, int height);
