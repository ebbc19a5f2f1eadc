// Line reading shared by the census and the separation.
#include "scan.h"

#include <algorithm>
#include <cstdio>

#include <vq/interfc.h>

// Advances an input image line by line and prints progress, either directly or for bands that
// finish out of order. For bands, InitBandProgress must run before the workers start. FinishBand
// then records each result and reports the unbroken run of finished bands, while WaitForBand holds
// a worker back until its turn. Both take the lock in BandProgress, which guards the done, next
// and stopped they share.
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

void InitBandProgress(BandProgress& progress, int quiet, int height, int bandlines) {
  progress.quiet = quiet;
  progress.height = height;
  progress.bandlines = bandlines;
  // Rounds up so that a short last band gets an entry: height 10 with bandlines 4 gives 13 / 4 = 3
  // bands. bandlines must not be 0.
  progress.done.assign(static_cast<size_t>((height + bandlines - 1) / bandlines), -1);
  progress.next = 0;
  progress.stopped = false;
}

namespace {

// The progress lines of lines first .. first + count - 1 (counted from 0),
// the same bytes as a line-by-line report, in one write.
void PrintBandLines(const BandProgress& progress, int first, int count) {
  if (progress.quiet <= 1 || count <= 0) return;
  char text[4096];
  size_t used = 0;
  for (int y = first + 1; y <= first + count; y++) {
    if (used + 64 > sizeof text) {
      fwrite(text, 1, used, stdout);
      used = 0;
    }
    int n = snprintf(text + used, 64, "%5.1f %% done.\r", 100.0 * y / progress.height);
    // snprintf returns the length it wanted, so min caps the advance at the 63 characters that fit
    // before the terminator, which the next line overwrites.
    if (n > 0) used += static_cast<size_t>(std::min(n, 63));
  }
  fwrite(text, 1, used, stdout);
  fflush(stdout);
}

}  // namespace

void FinishBand(BandProgress& progress, int band, int lines) {
  std::lock_guard<std::mutex> hold(progress.lock);
  progress.done[static_cast<size_t>(band)] = lines;
  bool moved = false;
  // If band 1 finishes before band 0, only its count is stored; band 0 then reports both here.
  while (!progress.stopped && progress.next < static_cast<int>(progress.done.size())) {
    const int n = progress.done[static_cast<size_t>(progress.next)];
    if (n < 0) break;
    const int first = progress.next * progress.bandlines;
    const int size = std::min(progress.bandlines, progress.height - first);
    PrintBandLines(progress, first, n);
    if (n < size) progress.stopped = true;
    progress.next++;
    moved = true;
  }
  if (moved) progress.turn.notify_all();
}

bool WaitForBand(BandProgress& progress, int band) {
  std::unique_lock<std::mutex> hold(progress.lock);
  progress.turn.wait(hold, [&] { return progress.stopped || progress.next >= band; });
  return !progress.stopped;
}
