// The nearest colour of a palette: an exact search over colour code vectors
// (three elements 0..255) with the library's tie rule, for one colour or for
// many on threads.
//
// The rule is the clustering steps' (FindNearestVector): the least squared
// Euclidean distance; among equally near entries the start entry when one is
// given, else the lowest index. The palette is kept sorted by component sum:
// an entry whose sum differs from the colour's by s is at least s^2 / 3 away,
// so a search walks outward from the colour's sum and stops each way once
// that bound exceeds the best distance found.
#pragma once

#include <climits>
#include <cstddef>
#include <vector>

namespace vq {

// A colour as a code vector: red, green, blue, each 0..255.
struct ColourVector {
  int r, g, b;
};

// Squared Euclidean distance of two colours.
inline int ColourDistance(const ColourVector& a, const ColourVector& b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// A palette prepared for nearest searches. Filled by PrepareNearestColours.
struct NearestColours {
  struct Code {
    int r, g, b, key, index;  // key = r + g + b; index in the palette
  };
  std::vector<Code> codes;  // ascending key, then index
  std::vector<int> rank;    // rank[index]: position of palette entry index
  // Squared distance from each entry to its nearest other one. A colour x
  // with 4 |x - c|^2 < that of c has c as its one nearest entry: every other
  // one is more than twice as far from c as x is.
  std::vector<int> apart;
};

// Prepares the palette codes[0 .. count - 1] (elements 0..255, count >= 1
// for a search) for searches; nearest owns its copy. Ends the program with
// the out-of-memory message when there is no room.
void PrepareNearestColours(const ColourVector* codes, size_t count, NearestColours& nearest);

// The same but for apart, which is left unset: for a caller that measures
// it (NearestApart) only for the entries it needs. Where nearest holds a
// palette of count entries already, its order is the start of the sort
// (the result is the same): a palette of slightly moved entries, as the
// steps of a training give, sorts in a pass.
void PrepareNearestSearch(const ColourVector* codes, size_t count, NearestColours& nearest);

// The squared distance from palette entry `index` to its nearest other one
// (INT_MAX for a palette of one entry): apart[index] as PrepareNearestColours
// sets it.
int NearestApart(const NearestColours& nearest, int index);

// True when every element of the count colours is 0..255: what the search
// needs of a palette and of the colours it places.
bool AreColourVectors(const ColourVector* colours, size_t count);

// Where a search for x starts in nearest.codes: start's own place when
// start >= 0, else the first code whose key (r + g + b) is not below x's.
inline int NearestSearchStart(const NearestColours& nearest, const ColourVector& x, int start) {
  if (start >= 0) return nearest.rank[static_cast<size_t>(start)];
  const auto& codes = nearest.codes;
  const int n = static_cast<int>(codes.size());
  const int key = x.r + x.g + x.b;
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (codes[static_cast<size_t>(mid)].key < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < n ? lo : n - 1;
}

// Index of the palette entry nearest to x (elements 0..255) by the library's
// rule: ties keep start when start >= 0 (an entry of the palette), else go to
// the lowest index. distance gets the squared distance.
inline int FindNearestColour(const NearestColours& nearest, const ColourVector& x, int start,
                             int& distance) {
  const auto& codes = nearest.codes;
  const int n = static_cast<int>(codes.size());
  const int key = x.r + x.g + x.b;
  const int pos = NearestSearchStart(nearest, x, start);
  const auto& first = codes[static_cast<size_t>(pos)];
  int best = first.index;
  int d = ColourDistance({first.r, first.g, first.b}, x);
  if (4LL * d < nearest.apart[static_cast<size_t>(best)]) {
    distance = d;
    return best;
  }
  // The whole distance, then one test that most entries fail the same way:
  // cheaper than a test after each channel, whose outcomes vary.
  auto consider = [&](const NearestColours::Code& c) {
    const int dr = c.r - x.r, dg = c.g - x.g, db = c.b - x.b;
    const int e = dr * dr + dg * dg + db * db;
    if (e < d || (e == d && best != start && c.index < best)) {
      d = e;
      best = c.index;
    }
  };
  for (int i = pos + 1; i < n; i++) {
    const auto& c = codes[static_cast<size_t>(i)];
    const int s = c.key - key;
    if (s > 0 && s * s > 3 * d) break;
    consider(c);
  }
  for (int i = pos - 1; i >= 0; i--) {
    const auto& c = codes[static_cast<size_t>(i)];
    const int s = key - c.key;
    if (s > 0 && s * s > 3 * d) break;
    consider(c);
  }
  distance = d;
  return best;
}

// As FindNearestColour, and second = the least squared distance from x to
// any other entry than the one returned (INT_MAX for a palette of one
// entry): what a caller keeps as a bound on how near another entry can come.
inline int FindNearestTwoColours(const NearestColours& nearest, const ColourVector& x, int start,
                                 int& distance, int& second) {
  const auto& codes = nearest.codes;
  const int n = static_cast<int>(codes.size());
  const int key = x.r + x.g + x.b;
  const int pos = NearestSearchStart(nearest, x, start);
  const auto& first = codes[static_cast<size_t>(pos)];
  int best = first.index;
  int d = ColourDistance({first.r, first.g, first.b}, x);
  int d2 = INT_MAX;
  // The whole distance, then one test that most entries fail the same way:
  // cheaper than a test after each channel, whose outcomes vary.
  auto consider = [&](const NearestColours::Code& c) {
    const int dr = c.r - x.r, dg = c.g - x.g, db = c.b - x.b;
    const int e = dr * dr + dg * dg + db * db;
    if (e > d2) return;
    if (e < d || (e == d && best != start && c.index < best)) {
      d2 = d;
      d = e;
      best = c.index;
    } else if (e < d2) {
      d2 = e;
    }
  };
  // Entries whose key differs by s are at least s^2 / 3 away: past
  // 3 x second neither the nearest nor the second can be.
  for (int i = pos + 1; i < n; i++) {
    const auto& c = codes[static_cast<size_t>(i)];
    const long long s = c.key - key;
    if (s > 0 && s * s > 3LL * d2) break;
    consider(c);
  }
  for (int i = pos - 1; i >= 0; i--) {
    const auto& c = codes[static_cast<size_t>(i)];
    const long long s = key - c.key;
    if (s > 0 && s * s > 3LL * d2) break;
    consider(c);
  }
  distance = d;
  second = d2;
  return best;
}

// Threads worth starting for `searches` searches in a palette of `codes`
// entries, at most `threads` (0 or less: ThreadCount()). A thread costs some
// tens of microseconds to start, the time of about 10^5 distances; a bounded
// search measures some tens of entries at most.
int NearestSearchThreads(int threads, size_t searches, size_t codes);

// For every colour x[v], v = 0 .. count - 1: index[v] = its nearest entry
// (start: start[v] when start is not null, else none), and distance[v] its
// squared distance when distance is not null. index may be start. Runs on
// NearestSearchThreads(threads, count, palette size) threads; the same
// results for any count.
void FindNearestColours(const NearestColours& nearest, const ColourVector* x, size_t count,
                        const int* start, int* index, int* distance, int threads);

}  // namespace vq
