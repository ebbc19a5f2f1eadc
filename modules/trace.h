// Vector layers from the planes of an ink map: each plane traced by
// libpotrace into closed Bezier and line paths, written as one SVG with one
// group per ink.
#pragma once

#include <cstdio>

#include <vq/inks.h>

namespace vq {

// How the layers share the picture.
enum TraceLayers : int {
  // Layer k covers its own pixels and those of every later layer (drawn
  // above it), so where two inks meet the lower one runs on under the upper
  // one: the traced edges of neighbours cannot leave a gap between them.
  TRACE_STACK = 0,
  // Layer k covers its own pixels only: disjoint regions, one per cut.
  TRACE_CUT = 1,
};

// Settings of the trace; the defaults are potrace's own.
struct TraceSettings {
  int layers = TRACE_STACK;   // TraceLayers
  int turdsize = 2;           // speckles of at most this many pixels are dropped, >= 0
  double alphamax = 1.0;      // corner threshold: 0 all corners, 4/3 and above no corners
  int opticurve = 1;          // 1: join neighbouring Bezier segments where they stay close
  double opttolerance = 0.2;  // how far (pixels) a joined curve may stray, >= 0
  // Physical resolution of the source in pixels per metre (a PNG's pHYs),
  // 0 when unknown: then the SVG's width and height are in pixels, else in
  // millimetres, so that it prints at the size of the original.
  double pixelsPerMetreX = 0;
  double pixelsPerMetreY = 0;
};

// 1 when this build traces (it was built with libpotrace), else 0; without
// it TraceInks ends the program, so a program checks this before any work.
int TraceAvailable();

// Writes map as an SVG document to file: a viewBox of the image's pixels,
// then one group per palette entry in palette order, filled with its colour,
// id "ink-K-rrggbb" and inkscape:label "K #rrggbb" with K its plane number
// (from 1); an ink with no pixels gets an empty group. Transparent pixels
// are covered by no layer. Write errors are left on file for its owner to
// find. Bad settings, a failed trace or a build without libpotrace end the
// program with status -1 after a message.
void TraceInks(const InkMap& map, const TraceSettings& settings, FILE* file);

}  // namespace vq
