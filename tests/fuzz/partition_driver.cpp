// Reads one partitioning file for a fixed training set of eight vectors,
// checks the member lists and sums against the map, then writes it back and
// reads it again: the two readings must agree.
// Usage: fuzz_partition FILE. Bad files end the process with 255,
// the status of every refusal; only a signal counts as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "persistent.h"
#include <vector>

#include <vq/cb.h>

namespace {

void CheckConsistent(const vq::Partitioning& p, const vq::Codebook& set) {
  const int n = set.BookSize;
  fuzz::Require(p.TrainingSetSize == n, "vector count");
  fuzz::Require(p.PartitionCount >= 1 && p.PartitionCount <= p.AllocatedPartitions, "count");
  fuzz::Require(static_cast<int>(p.Map.size()) == n && static_cast<int>(p.Next.size()) == n, "map size");
  std::vector<int> seen(static_cast<size_t>(n), 0);
  for (int q = 0; q < p.AllocatedPartitions; q++) {
    std::vector<int64_t> sum(static_cast<size_t>(p.Dimension), 0);
    int members = 0;
    int freq = 0;
    int last = n;
    for (int v = p.First[static_cast<size_t>(q)]; v != -1; v = p.Next[static_cast<size_t>(v)]) {
      fuzz::Require(v >= 0 && v < last, "list descending and in range");
      fuzz::Require(p.Map[static_cast<size_t>(v)] == q, "list agrees with map");
      seen[static_cast<size_t>(v)]++;
      last = v;
      members++;
      const vq::BookNode& node = set.Book[static_cast<size_t>(v)];
      freq += node.Freq;
      for (int k = 0; k < p.Dimension; k++)
        sum[static_cast<size_t>(k)] += static_cast<int64_t>(node.Freq) * node.Vector[static_cast<size_t>(k)];
    }
    fuzz::Require(members == p.PartitionSize[static_cast<size_t>(q)], "partition size");
    fuzz::Require(freq == p.CC[static_cast<size_t>(q)].Freq, "partition frequency");
    fuzz::Require(sum == p.CC[static_cast<size_t>(q)].Sum, "partition sums");
  }
  for (int v = 0; v < n; v++) fuzz::Require(seen[static_cast<size_t>(v)] == 1, "every vector listed once");
}

}  // namespace

void fuzz::Check(const std::string& path, const std::string&) {
  vq::Codebook set;
  vq::CreateNewTrainingSet(set, 8, 3, 1, 1, 0, 255, 0, "fuzz");
  for (int v = 0; v < 8; v++) {
    for (int k = 0; k < 3; k++) set.Book[static_cast<size_t>(v)].Vector[static_cast<size_t>(k)] = v * 31 + k;
    set.Book[static_cast<size_t>(v)].Freq = v + 1;
  }
  vq::ChangeVectorName(set.Book[2], "sky");
  vq::ChangeVectorName(set.Book[5], "two words");

  vq::Partitioning first;
  vq::ReadPartitioning(path.c_str(), first, set);
  CheckConsistent(first, set);

  // Relative: the fuzz and replay scripts run each driver in a scratch
  // folder of its own, which also takes any copy the re-read leaves behind.
  const std::string copy = "copy.pa";
  std::remove(copy.c_str());
  vq::WritePartitioning(copy, first, set, 1);
  vq::Partitioning second;
  vq::ReadPartitioning(copy, second, set);
  std::remove(copy.c_str());
  CheckConsistent(second, set);
  fuzz::Require(second.PartitionCount == first.PartitionCount, "count survives");
  fuzz::Require(second.Map == first.Map, "map survives");
  fuzz::Require(second.GenerationMethod == first.GenerationMethod, "method survives");
}

int main(int argc, char** argv) { return fuzz::Main(argc, argv, "fuzz_partition FILE"); }
