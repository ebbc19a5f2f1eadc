// Line reading shared by the census and the separation.
#include "scan.h"

#include <cstdio>

#include <vq/interfc.h>

void ScrollInputLine(vq::Image& image) {
  vq::ScrollBuffer(image);
  if (image.truncated) {
    vq::ErrorMessage("ERROR: Input image ends before its raster is complete.\n");
    vq::ExitProcessing(-1);
  }
}

void PrintLineProgress(int quiet, int y, int height) {
  if (quiet > 1) {
    printf("%5.1f %% done.\r", 100.0 * y / height);
    fflush(stdout);
  }
}
