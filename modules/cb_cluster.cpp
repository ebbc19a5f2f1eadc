// Clustering steps (nearest code vector partitions, centroid codebooks,
// partial re-assignments) and the error measures of a solution.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include <vq/cb.h>
#include <vq/interfc.h>
#include <vq/nearest.h>

namespace vq {

namespace {

constexpr const char* kUnknownError = "ERROR: Unknown error function.\n";

[[noreturn]] void UnknownErrorFunction() {
  ErrorMessage("%s", kUnknownError);
  ExitProcessing(-1);
}

int DimensionOf(const Codebook& codebook) {
  return codebook.BlockSizeX * codebook.BlockSizeY;
}

// Nearest code vector of x. Every distance after the first is bounded by the
// best so far, so VectorDistance may stop summing early; ties keep the start,
// then the lowest index, and a zero distance cannot be beaten.
int Nearest(const Vector& x, const Codebook& codebook, int start, int metric,
            int64_t& distance) {
  assert(start >= 0 && start < codebook.BookSize);
  int dimension = DimensionOf(codebook);
  int best = start;
  int64_t d = VectorDistance(codebook.Book[start].Vector, x, dimension,
                             INT64_MAX, metric);
  for (int i = 0; i < codebook.BookSize && d != 0; i++) {
    if (i == start) continue;  // measured above; the same vector cannot beat itself
    int64_t e = VectorDistance(codebook.Book[i].Vector, x, dimension, d, metric);
    if (e < d) {
      d = e;
      best = i;
    }
  }
  distance = d;
  return best;
}

// The entries of book as colours, when they are colours: three elements,
// each 0..255. Ends the program with the out-of-memory message when there is
// no room.
bool AsColours(const Codebook& book, std::vector<ColourVector>& colours) {
  if (DimensionOf(book) != 3) return false;
  try {
    colours.resize(static_cast<size_t>(book.BookSize));
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("ERROR: allocate nearest search\n");
  }
  for (int i = 0; i < book.BookSize; i++) {
    const Vector& v = book.Book[i].Vector;
    if (v.size() < 3) return false;
    colours[static_cast<size_t>(i)] = {v[0], v[1], v[2]};
  }
  return AreColourVectors(colours.data(), colours.size());
}

// The nearest code vector of every training vector, from start[v] (each an
// entry of the codebook), with its distance, by the library's colour search:
// the same answers as Nearest for squared Euclidean distances of colours,
// on threads. False, with nothing filled, where that search does not apply
// (another metric, other vectors, a start outside the codebook).
bool NearestColourCodes(const Codebook& set, const Codebook& codebook, const int* start,
                        int metric, std::vector<int>& index, std::vector<int>& distance) {
  if (metric != DIST_SQUARED_EUCLIDEAN || codebook.BookSize < 1) return false;
  std::vector<ColourVector> codes, x;
  if (!AsColours(codebook, codes) || !AsColours(set, x)) return false;
  for (int v = 0; v < set.BookSize; v++)
    if (start[v] < 0 || start[v] >= codebook.BookSize) return false;
  NearestColours nearest;
  PrepareNearestColours(codes.data(), codes.size(), nearest);
  try {
    index.resize(x.size());
    distance.resize(x.size());
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("ERROR: allocate nearest search\n");
  }
  FindNearestColours(nearest, x.data(), x.size(), start, index.data(), distance.data(), 0);
  return true;
}

// A sum over all vector elements, or 0.0 where there is nothing to divide.
double PerElement(int64_t sum, int dimension, int64_t count) {
  int64_t divisor = static_cast<int64_t>(dimension) * count;
  if (divisor == 0) return 0.0;
  return static_cast<double>(sum) / static_cast<double>(divisor);
}

double Lg(int i) {
  return std::log(static_cast<double>(i)) / std::log(2.0);
}

// Values LF(n) = lg(2) + ... + lg(n) for the arguments asked for. One sweep
// over 2 .. the largest argument accumulates the terms in order, so each
// value is bit for bit the term-by-term sum while the logarithms are taken
// once instead of once per partition and element.
class LogFactorials {
 public:
  explicit LogFactorials(std::vector<int> arguments) : args_(std::move(arguments)) {
    std::sort(args_.begin(), args_.end());
    args_.erase(std::unique(args_.begin(), args_.end()), args_.end());
    values_.resize(args_.size());
    double sum = 0.0;
    int i = 1;
    for (size_t a = 0; a < args_.size(); a++) {
      while (i < args_[a]) sum += Lg(++i);
      values_[a] = args_[a] < 2 ? 0.0 : sum;
    }
  }
  double operator()(int n) const {
    auto at = std::lower_bound(args_.begin(), args_.end(), n);
    assert(at != args_.end() && *at == n);
    return values_[at - args_.begin()];
  }

 private:
  std::vector<int> args_;
  std::vector<double> values_;
};

}  // namespace

// ---- optimal partitioning and codebook ----

int FindNearestVector(const BookNode& node, const Codebook& codebook,
                      int64_t& distance, int start, int metric) {
  return Nearest(node.Vector, codebook, start, metric, distance);
}

double GenerateOptimalPartitioningMeanError(const Codebook& set,
                                            const Codebook& codebook,
                                            Partitioning& partitioning,
                                            int metric) {
  int64_t sum = 0;
  // The codebook does not change during the pass, so every vector's nearest
  // code vector can be found before any of them moves.
  std::vector<int> index, distance;
  if (NearestColourCodes(set, codebook, partitioning.Map.data(), metric, index, distance)) {
    for (int v = 0; v < set.BookSize; v++) {
      if (index[v] != partitioning.Map[v]) ChangePartition(set, partitioning, index[v], v);
      sum = AddWeightedDistance(sum, distance[v], set.Book[v].Freq);
    }
    return PerElement(sum, DimensionOf(set), set.TotalFreq);
  }
  for (int v = 0; v < set.BookSize; v++) {
    int64_t d = 0;
    int q = Nearest(set.Book[v].Vector, codebook, partitioning.Map[v], metric,
                    d);
    if (q != partitioning.Map[v]) ChangePartition(set, partitioning, q, v);
    sum = AddWeightedDistance(sum, d, set.Book[v].Freq);
  }
  return PerElement(sum, DimensionOf(set), set.TotalFreq);
}

double GenerateOptimalPartitioningGeneral(const Codebook& set,
                                          const Codebook& codebook,
                                          Partitioning& partitioning, int ef) {
  switch (ef) {
    case EF_MSE:
    case EF_JACCARD:
    case EF_DICE:
      return GenerateOptimalPartitioningMeanError(set, codebook, partitioning,
                                                  ef);
    case EF_SC:
      GenerateOptimalPartitioningMeanError(set, codebook, partitioning,
                                           DIST_CROSS_ENTROPY);
      return AverageErrorForSolution(set, codebook, partitioning, EF_SC);
    default:
      UnknownErrorFunction();
  }
}

void GenerateOptimalCodebookGeneral(const Codebook& set, Codebook& codebook,
                                    const Partitioning& partitioning, int ef) {
  (void)set;  // the centroids come from the running sums alone
  if (ef != EF_MSE && ef != EF_SC && ef != EF_MSE2 && ef != EF_JACCARD &&
      ef != EF_DICE) {
    ErrorMessage("cb::GenerateOptimalCodebookGeneral: Unknown error "
                 "function.\n");
    ExitProcessing(-1);
  }
  for (int i = 0; i < codebook.BookSize; i++) {
    // Entries beyond the partitioning's capacity meet no partition at all.
    if (i < partitioning.AllocatedPartitions && partitioning.CC[i].Freq > 0)
      PartitionCentroid(partitioning, i, codebook.Book[i]);
    else
      codebook.Book[i].Freq = 0;
  }
}

void LocalRepartitioningGeneral(const Codebook& set, const Codebook& codebook,
                                Partitioning& partitioning, int p,
                                int metric) {
  int v = partitioning.First[p];
  while (v != -1) {
    int next = partitioning.Next[v];
    int64_t d = 0;
    int q = Nearest(set.Book[v].Vector, codebook, p, metric, d);
    if (q != p) ChangePartition(set, partitioning, q, v);
    v = next;
  }
}

void RepartitionDueToNewVectorsGeneral(const Codebook& set,
                                       const Codebook& codebook,
                                       Partitioning& partitioning,
                                       const std::vector<int>& list, int n,
                                       int metric) {
  assert(n >= 0 && static_cast<size_t>(n) <= list.size());
  int dimension = DimensionOf(set);
  for (int v = 0; v < set.BookSize; v++) {
    const Vector& x = set.Book[v].Vector;
    int64_t d = VectorDistance(codebook.Book[partitioning.Map[v]].Vector, x,
                               dimension, INT64_MAX, metric);
    int best = -1;
    for (int j = 0; j < n; j++) {
      int64_t e = VectorDistance(codebook.Book[list[j]].Vector, x, dimension, d,
                                 metric);
      if (e < d) {
        d = e;
        best = list[j];
      }
    }
    if (best >= 0) ChangePartition(set, partitioning, best, v);
  }
}

void RepartitionDueToNewVectorGeneral(const Codebook& set,
                                      const Codebook& codebook,
                                      Partitioning& partitioning, int c,
                                      int metric) {
  const std::vector<int> one{c};
  RepartitionDueToNewVectorsGeneral(set, codebook, partitioning, one, 1,
                                    metric);
}

// ---- error measures ----

int DistType(int ef) {
  switch (ef) {
    case EF_MSE: return DIST_SQUARED_EUCLIDEAN;
    case EF_SC: return DIST_CROSS_ENTROPY;
    case EF_MSE2: return DIST_SQUARED_EUCLIDEAN;
    case EF_JACCARD: return DIST_JACCARD;
    case EF_DICE: return DIST_DICE;
    default:
      ErrorMessage("ERROR: Unknown error function %d (DistType).\n", ef);
      ExitProcessing(-1);
  }
}

double AverageErrorForSolution(const Codebook& set, const Codebook& codebook,
                               const Partitioning& partitioning, int ef) {
  switch (ef) {
    case EF_MSE:
    case EF_JACCARD:
    case EF_DICE: {
      int dimension = DimensionOf(set);
      int64_t sum = 0;
      for (int v = 0; v < set.BookSize; v++) {
        int q = partitioning.Map[v];
        assert(q >= 0 && q < codebook.BookSize);
        sum = AddWeightedDistance(
            sum,
            VectorDistance(codebook.Book[q].Vector, set.Book[v].Vector,
                           dimension, INT64_MAX, ef),
            set.Book[v].Freq);
      }
      return PerElement(sum, dimension, set.TotalFreq);
    }
    case EF_SC:
      return AverageErrorForSolutionSC(set, codebook, partitioning);
    default:
      UnknownErrorFunction();
  }
}

// (log2 N!/prod n(j)! + log2 (N+M-1)!/((N-1)! (M-1)!)
//  + sum over j, k of log2 (n(j)+1)!/(s(j,k)! (n(j)-s(j,k))!)) / N, where
// n(j) is partition j's frequency and s(j,k) that of its members with
// element k above 0.
double AverageErrorForSolutionSC(const Codebook& set, const Codebook& codebook,
                                 const Partitioning& partitioning) {
  const Partitioning& p = partitioning;
  int n = set.TotalFreq;
  if (n == 0) return 0.0;
  int m = codebook.BookSize;
  int dimension = DimensionOf(set);
  std::vector<int> freq, ones, arguments;
  try {
    freq.assign(m, 0);
    ones.assign(static_cast<size_t>(m) * dimension, 0);
    for (int j = 0; j < m && j < p.AllocatedPartitions; j++) {
      freq[j] = p.CC[j].Freq;
      for (int v = p.First[j]; v != -1; v = p.Next[v]) {
        const BookNode& node = set.Book[v];
        for (int k = 0; k < dimension; k++)
          if (node.Vector[k] > 0) ones[static_cast<size_t>(j) * dimension + k] += node.Freq;
      }
    }
    arguments.reserve(ones.size() * 2 + 2 * m + 2);
    arguments.push_back(n);
    arguments.push_back(m - 1);
    for (int j = 0; j < m; j++) {
      arguments.push_back(freq[j]);
      arguments.push_back(freq[j] + 1);
      for (int k = 0; k < dimension; k++) {
        int s = ones[static_cast<size_t>(j) * dimension + k];
        arguments.push_back(s);
        arguments.push_back(freq[j] - s);
      }
    }
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("ERROR: allocate SC counts\n");
  }
  LogFactorials lf = [&]() {
    try {
      return LogFactorials(std::move(arguments));
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory("ERROR: allocate SC counts\n");
    }
  }();
  double a = lf(n);
  for (int j = 0; j < m; j++) a -= lf(freq[j]);
  for (int i = n; i <= n + m - 1; i++) a += Lg(i);
  a -= lf(m - 1);
  double b = 0.0;
  for (int j = 0; j < m; j++) {
    const double top = lf(freq[j] + 1);
    for (int k = 0; k < dimension; k++) {
      int s = ones[static_cast<size_t>(j) * dimension + k];
      b += top - lf(s) - lf(freq[j] - s);
    }
  }
  return (a + b) / n;
}

double AverageErrorForPartitioning(const Codebook& set,
                                   const Partitioning& partitioning, int ef) {
  Codebook centroids;
  CreateNewCodebook(centroids, partitioning.PartitionCount, set);
  GenerateOptimalCodebookGeneral(set, centroids, partitioning, ef);
  return AverageErrorForSolution(set, centroids, partitioning, ef);
}

double AverageErrorCBFast(const Codebook& set, const Codebook& codebook,
                          const Partitioning* partitioning, int ef) {
  switch (ef) {
    case EF_MSE:
    case EF_JACCARD:
    case EF_DICE:
      return AverageErrorCBFastMeanError(set, codebook, partitioning, ef);
    case EF_SC:
      return AverageErrorCBFastSC(set, codebook);
    default:
      UnknownErrorFunction();
  }
}

double AverageErrorCBFastMeanError(const Codebook& set,
                                   const Codebook& codebook,
                                   const Partitioning* partitioning,
                                   int metric) {
  bool weighted = RecognizeVersionstr(set.VersionString) !=
                  RecognizeVersionstr(codebook.VersionString);
  int64_t sum = 0;
  std::vector<int> start, index, distance;
  try {
    start.assign(static_cast<size_t>(set.BookSize), 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("ERROR: allocate nearest search\n");
  }
  for (int v = 0; v < set.BookSize; v++)
    if (partitioning != nullptr && partitioning->Map[v] >= 0 &&
        partitioning->Map[v] < codebook.BookSize)
      start[v] = partitioning->Map[v];
  if (NearestColourCodes(set, codebook, start.data(), metric, index, distance)) {
    for (int v = 0; v < set.BookSize; v++)
      sum = AddWeightedDistance(sum, distance[v], weighted ? set.Book[v].Freq : 1);
    return PerElement(sum, DimensionOf(set), weighted ? set.TotalFreq : set.BookSize);
  }
  for (int v = 0; v < set.BookSize; v++) {
    // The partitioning only offers a first guess; one that names no entry
    // of this codebook is not taken.
    int start = 0;
    if (partitioning != nullptr && partitioning->Map[v] >= 0 &&
        partitioning->Map[v] < codebook.BookSize)
      start = partitioning->Map[v];
    int64_t d = 0;
    Nearest(set.Book[v].Vector, codebook, start, metric, d);
    sum = AddWeightedDistance(sum, d, weighted ? set.Book[v].Freq : 1);
  }
  return PerElement(sum, DimensionOf(set),
                    weighted ? set.TotalFreq : set.BookSize);
}

double AverageErrorCBFastSC(const Codebook& set, const Codebook& codebook) {
  if (set.TotalFreq == 0 || set.BookSize == 0) return 0.0;
  Partitioning nearest;
  CreateNewPartitioning(nearest, set, codebook.BookSize);
  GenerateOptimalPartitioningMeanError(set, codebook, nearest,
                                       DIST_CROSS_ENTROPY);
  return AverageErrorForSolution(set, codebook, nearest, EF_SC);
}

double PrintableError(double error, const Codebook& reference) {
  if (reference.MaxValue == 1)
    return error * reference.BlockSizeX * reference.BlockSizeY;
  return error;
}

}  // namespace vq
