// The nearest colour of a palette.
#include <vq/nearest.h>

#include <algorithm>
#include <climits>
#include <new>

#include <vq/interfc.h>
#include <vq/threads.h>

namespace vq {

void PrepareNearestSearch(const ColourVector* codes, size_t count, NearestColours& nearest) {
  auto& sorted = nearest.codes;
  // The last order is a permutation of this palette's indices where its rank
  // agrees with it at every place.
  bool again = sorted.size() == count && nearest.rank.size() == count;
  for (size_t p = 0; again && p < count; p++) {
    const int index = sorted[p].index;
    again = index >= 0 && static_cast<size_t>(index) < count &&
            nearest.rank[static_cast<size_t>(index)] == static_cast<int>(p);
  }
  try {
    sorted.resize(count);
    nearest.rank.resize(count);
    nearest.apart.resize(count);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("ERROR: allocate quantizer tables\n");
  }
  auto before = [](const NearestColours::Code& a, const NearestColours::Code& b) {
    return a.key != b.key ? a.key < b.key : a.index < b.index;
  };
  for (size_t p = 0; p < count; p++) {
    const size_t i = again ? static_cast<size_t>(sorted[p].index) : p;
    const ColourVector& c = codes[i];
    sorted[p] = {c.r, c.g, c.b, c.r + c.g + c.b, static_cast<int>(i)};
  }
  // From the last order, an insertion sort while it moves entries little;
  // past that budget, a full sort.
  size_t budget = again ? 4 * count : 0;
  for (size_t p = 1; budget > 0 && p < count; p++) {
    const NearestColours::Code c = sorted[p];
    size_t q = p;
    for (; q > 0 && budget > 0 && before(c, sorted[q - 1]); q--, budget--)
      sorted[q] = sorted[q - 1];
    sorted[q] = c;
  }
  if (budget == 0) std::sort(sorted.begin(), sorted.end(), before);
  for (size_t p = 0; p < count; p++)
    nearest.rank[static_cast<size_t>(sorted[p].index)] = static_cast<int>(p);
}

int NearestApart(const NearestColours& nearest, int index) {
  // Nearest neighbours along the sorted order, with the same bound as the
  // searches: K distances at most, far fewer in practice.
  const auto& codes = nearest.codes;
  const size_t count = codes.size();
  const size_t p = static_cast<size_t>(nearest.rank[static_cast<size_t>(index)]);
  const auto& c = codes[p];
  int least = INT_MAX;
  for (size_t q = p + 1; q < count; q++) {
    const auto& o = codes[q];
    const long long s = o.key - c.key;
    if (s * s > 3LL * least) break;
    least = std::min(least, ColourDistance({c.r, c.g, c.b}, {o.r, o.g, o.b}));
  }
  for (size_t q = p; q-- > 0;) {
    const auto& o = codes[q];
    const long long s = c.key - o.key;
    if (s * s > 3LL * least) break;
    least = std::min(least, ColourDistance({c.r, c.g, c.b}, {o.r, o.g, o.b}));
  }
  return least;
}

void PrepareNearestColours(const ColourVector* codes, size_t count, NearestColours& nearest) {
  PrepareNearestSearch(codes, count, nearest);
  for (size_t i = 0; i < count; i++) nearest.apart[i] = NearestApart(nearest, static_cast<int>(i));
}

bool AreColourVectors(const ColourVector* colours, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const ColourVector& c = colours[i];
    if (c.r < 0 || c.r > 255 || c.g < 0 || c.g > 255 || c.b < 0 || c.b > 255) return false;
  }
  return true;
}

int NearestSearchThreads(int threads, size_t searches, size_t codes) {
  long n = threads > 0 ? threads : ThreadCount();
  if (n < 1) n = 1;
  const size_t most = searches * std::min<size_t>(codes, 32) / 65536 + 1;
  if (static_cast<size_t>(n) > most) n = static_cast<long>(most);
  return static_cast<int>(std::min(n, 64L));
}

void FindNearestColours(const NearestColours& nearest, const ColourVector* x, size_t count,
                        const int* start, int* index, int* distance, int threads) {
  const int parts = NearestSearchThreads(threads, count, nearest.codes.size());
  const size_t chunks = static_cast<size_t>(parts);
  // Fixed chunks, one a worker: each result depends on its colour alone.
  RunParallel(chunks, parts, [&](int, size_t k) {
    const size_t end = count * (k + 1) / chunks;
    for (size_t v = count * k / chunks; v < end; v++) {
      int d = 0;
      index[v] = FindNearestColour(nearest, x[v], start != nullptr ? start[v] : -1, d);
      if (distance != nullptr) distance[v] = d;
    }
  });
}

}  // namespace vq
