// Reading the input one line at a time, as both passes over the image do,
// and their progress lines.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include <vq/image.h>

// Makes the next image line current; ends the program (-1) with a message
// when the raster ran out before it.
void ScrollInputLine(vq::Image& image);

// At quiet levels above 1, rewrites the progress line for line y of height.
void PrintLineProgress(int quiet, int y, int height);

// Progress of a pass whose lines are done in bands, out of order, on
// several threads: the lines are still reported one by one in image order,
// each band's lines once it and every band before it are done.
struct BandProgress {
  std::mutex lock;
  std::condition_variable turn;  // signalled as `next` advances
  int quiet = 0;
  int height = 0;
  int bandlines = 1;
  std::vector<int> done;  // per band: lines done, -1 while it runs
  int next = 0;           // first band not yet reported
  bool stopped = false;   // a band ended early: nothing after it is reported
};

// Readies progress for the bands of bandlines lines of an image of height.
void InitBandProgress(BandProgress& progress, int quiet, int height, int bandlines);

// Records that `lines` lines of band are done (fewer than its size when it
// ended early at a fault) and prints the progress of every line now done in
// order. Safe to call from any worker.
void FinishBand(BandProgress& progress, int band, int lines);

// Blocks until every band before band has been finished, so that the caller
// may write what has to go out in image order. Returns false, at once, when
// an earlier band ended early.
bool WaitForBand(BandProgress& progress, int band);
