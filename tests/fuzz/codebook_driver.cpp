// Reads one codebook or training-set file, checks what the reader promises,
// runs one clustering step on it (partition step, codebook step, error
// measures) against a slow recount, and writes it back and reads it again:
// the two readings must agree.
// Usage: fuzz_codebook FILE. Bad files end the process with 255,
// the status of every refusal; only a signal counts as a crash.
#include <vq/cb.h>
#include <vq/file.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "persistent.h"
#include <vector>

namespace {

void CheckShape(const vq::Codebook& cb) {
  fuzz::Require(cb.BookSize >= 0 && cb.BookSize <= cb.AllocatedSize, "BookSize in range");
  fuzz::Require(static_cast<int>(cb.Book.size()) == cb.AllocatedSize, "AllocatedSize");
  const long long dimension = static_cast<long long>(cb.BlockSizeX) * cb.BlockSizeY;
  for (int i = 0; i < cb.BookSize; i++) {
    const vq::BookNode& n = cb.Book[static_cast<size_t>(i)];
    fuzz::Require(static_cast<long long>(n.Vector.size()) == dimension, "vector length");
    fuzz::Require(n.Name.size() <= static_cast<size_t>(vq::MAXTEXTLENGTH), "name length");
  }
  fuzz::Require(cb.VersionString.size() <= static_cast<size_t>(vq::MAXTEXTLENGTH), "version length");
  fuzz::Require(cb.GenerationMethod.size() <= static_cast<size_t>(vq::MAXTEXTLENGTH), "method length");
}

// One step of codebook training on the set read: a codebook of its first
// few vectors, every vector moved to its nearest code vector, the code
// vectors moved to their partitions' centroids, empty partitions refilled.
void ClusterOnce(const vq::Codebook& set) {
  if (set.BookSize < 1) return;
  const int d = set.BlockSizeX * set.BlockSizeY;
  const int k = std::min(set.BookSize, 4);
  // The metric follows a header value, so that the fuzzer reaches all three.
  const int functions[] = {vq::EF_MSE, vq::EF_JACCARD, vq::EF_DICE};
  const int ef = functions[static_cast<unsigned>(set.HeaderValue8) % 3];
  vq::Codebook book;
  vq::CreateNewCodebook(book, k, set);
  for (int i = 0; i < k; i++)
    vq::CopyNode(set.Book[static_cast<size_t>(i)], book.Book[static_cast<size_t>(i)], d);
  vq::Partitioning p;
  vq::CreateNewPartitioning(p, set, k);

  double error = vq::GenerateOptimalPartitioningGeneral(set, book, p, ef);
  fuzz::Require(error >= 0.0, "partition step error not negative");
  auto distance = [&](int i, int v) {
    return vq::VectorDistance(book.Book[static_cast<size_t>(i)].Vector,
                              set.Book[static_cast<size_t>(v)].Vector, d, INT64_MAX, ef);
  };
  for (int v = 0; v < set.BookSize; v++) {
    const int q = p.Map[static_cast<size_t>(v)];
    fuzz::Require(q >= 0 && q < k, "vector in a partition");
    for (int i = 0; i < k; i++)
      fuzz::Require(distance(q, v) <= distance(i, v), "vector at its nearest code vector");
  }
  // Members, counts and exact sums recounted from the assignment alone.
  auto recount = [&](const char* what) {
    for (int q = 0; q < p.AllocatedPartitions; q++) {
      int64_t freq = 0;
      int size = 0;
      std::vector<int64_t> sum(static_cast<size_t>(d), 0);
      for (int v = 0; v < set.BookSize; v++) {
        if (p.Map[static_cast<size_t>(v)] != q) continue;
        const vq::BookNode& node = set.Book[static_cast<size_t>(v)];
        size++;
        freq += node.Freq;
        for (int e = 0; e < d; e++)
          sum[static_cast<size_t>(e)] +=
              static_cast<int64_t>(node.Freq) * node.Vector[static_cast<size_t>(e)];
      }
      int listed = 0;
      for (int v = p.First[static_cast<size_t>(q)]; v != -1 && listed <= set.BookSize;
           v = p.Next[static_cast<size_t>(v)])
        listed++;
      const vq::CentroidCalc& cc = p.CC[static_cast<size_t>(q)];
      fuzz::Require(listed == size && p.PartitionSize[static_cast<size_t>(q)] == size &&
                  cc.Freq == freq && cc.Sum == sum,
              what);
    }
  };
  recount("partition sums after the partition step");

  vq::GenerateOptimalCodebookGeneral(set, book, p, ef);
  for (int q = 0; q < k; q++) {
    const vq::CentroidCalc& cc = p.CC[static_cast<size_t>(q)];
    const vq::BookNode& code = book.Book[static_cast<size_t>(q)];
    if (cc.Freq <= 0) {
      fuzz::Require(code.Freq == 0, "empty partition's code vector without frequency");
      continue;
    }
    fuzz::Require(code.Freq == cc.Freq, "centroid frequency");
    // A rounded mean lies within a step of the members' range.
    for (int e = 0; e < d; e++) {
      int64_t low = INT64_MAX, high = INT64_MIN;
      for (int v = 0; v < set.BookSize; v++) {
        const vq::BookNode& node = set.Book[static_cast<size_t>(v)];
        if (p.Map[static_cast<size_t>(v)] != q || node.Freq == 0) continue;
        low = std::min<int64_t>(low, node.Vector[static_cast<size_t>(e)]);
        high = std::max<int64_t>(high, node.Vector[static_cast<size_t>(e)]);
      }
      const int64_t c = code.Vector[static_cast<size_t>(e)];
      fuzz::Require(c >= low - 1 && c <= high + 1, "centroid within its members");
    }
  }
  fuzz::Require(vq::AverageErrorForSolution(set, book, p, ef) >= 0.0, "solution error not negative");
  fuzz::Require(vq::AverageErrorCBFast(set, book, &p, ef) >= 0.0, "fast error not negative");
  vq::FillEmptyPartitions(set, book, p);
  recount("partition sums after refilling");
}

}  // namespace

void fuzz::Check(const std::string& path, const std::string&) {
  std::string probe = path;
  vq::DetermineCBFileTypeConsideringOrder(probe, 0);

  vq::Codebook first;
  vq::ReadCodebook(path.c_str(), first);
  CheckShape(first);
  vq::CalculateVectorMeans(first);
  vq::DuplicatesInCodebook(first);
  ClusterOnce(first);

  // Relative: the fuzz and replay scripts run each driver in a scratch
  // folder of its own, which also takes any copy the re-read leaves behind.
  const std::string copy = "copy.cb";
  std::remove(copy.c_str());
  vq::WriteCodebook(copy, first, 1);
  if (!vq::ExistFile(copy)) return;  // refused as not storable: a clean outcome

  vq::Codebook second;
  vq::ReadCodebook(copy, second);
  std::remove(copy.c_str());
  CheckShape(second);
  fuzz::Require(second.BlockSizeX == first.BlockSizeX && second.BlockSizeY == first.BlockSizeY,
          "dimension survives");
  fuzz::Require(second.BookSize == first.BookSize, "size survives");
  fuzz::Require(second.TotalFreq == first.TotalFreq, "total survives");
  fuzz::Require(second.BytesPerElement == first.BytesPerElement &&
              second.HeaderValue6 == first.HeaderValue6 && second.MaxValue == first.MaxValue &&
              second.HeaderValue8 == first.HeaderValue8,
          "header values survive");
  fuzz::Require(second.GenerationMethod == first.GenerationMethod, "method survives");
  for (int i = 0; i < first.BookSize; i++) {
    const vq::BookNode& a = first.Book[static_cast<size_t>(i)];
    const vq::BookNode& b = second.Book[static_cast<size_t>(i)];
    fuzz::Require(a.Vector == b.Vector && a.Freq == b.Freq && a.Name == b.Name, "entry survives");
  }
}

int main(int argc, char** argv) { return fuzz::Main(argc, argv, "fuzz_codebook FILE"); }
