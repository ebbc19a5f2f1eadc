// Training sets built in place, and the partitioning invariants, for the
// codebook, partitioning and clustering tests.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <vq/cb.h>

namespace fixtures {

// A training set (or, with kind CBFILE, a codebook) of the given vectors,
// all of one dimension d (3 when there are none) as d x 1 blocks, with the
// given frequencies (1 each when none are given) and TotalFreq their sum.
inline vq::Codebook TrainingSet(const std::vector<std::vector<int>>& vectors,
                                const std::vector<int>& freqs, int maxValue = 255,
                                int kind = vq::TSFILE) {
  vq::Codebook set;
  const int d = vectors.empty() ? 3 : static_cast<int>(vectors[0].size());
  vq::CreateNewTrainingSet(set, static_cast<int>(vectors.size()), d, 1, 1, 0, maxValue, 0,
                           "test");
  if (kind == vq::CBFILE) vq::SetVerString(set.VersionString, vq::CBFILE);
  for (size_t i = 0; i < vectors.size(); i++) {
    set.Book[i].Vector = vectors[i];
    set.Book[i].Freq = freqs.empty() ? 1 : freqs[i];
    set.TotalFreq += set.Book[i].Freq;
  }
  return set;
}

// The record's invariants, recomputed from the members.
inline testing::AssertionResult Consistent(const vq::Codebook& set, const vq::Partitioning& p) {
  if (p.AllocatedPartitions < p.PartitionCount ||
      static_cast<int>(p.First.size()) != p.AllocatedPartitions ||
      static_cast<int>(p.CC.size()) != p.AllocatedPartitions ||
      static_cast<int>(p.PartitionSize.size()) != p.AllocatedPartitions)
    return testing::AssertionFailure() << "capacity fields disagree";
  std::vector<int> seen(p.TrainingSetSize, 0);
  for (int q = 0; q < p.AllocatedPartitions; q++) {
    std::vector<int64_t> sum(p.Dimension, 0);
    int64_t freq = 0;
    int size = 0;
    for (int v = p.First[q]; v != -1; v = p.Next[v]) {
      if (v < 0 || v >= p.TrainingSetSize || seen[v]++ ||
          size > p.TrainingSetSize)
        return testing::AssertionFailure() << "list " << q << " broken at " << v;
      if (p.Map[v] != q)
        return testing::AssertionFailure()
               << "vector " << v << " listed in " << q << " maps to "
               << p.Map[v];
      for (int k = 0; k < p.Dimension; k++)
        sum[k] += static_cast<int64_t>(set.Book[v].Freq) * set.Book[v].Vector[k];
      freq += set.Book[v].Freq;
      size++;
    }
    if (q >= p.PartitionCount && size != 0)
      return testing::AssertionFailure() << "partition " << q << " above count";
    if (size != p.PartitionSize[q] || freq != p.CC[q].Freq || sum != p.CC[q].Sum)
      return testing::AssertionFailure() << "totals of partition " << q;
  }
  for (int v = 0; v < p.TrainingSetSize; v++) {
    if (p.Map[v] == -1 && (seen[v] || p.Next[v] != -1))
      return testing::AssertionFailure() << "vector " << v << " in no partition";
    if (p.Map[v] != -1 && !seen[v])
      return testing::AssertionFailure() << "vector " << v << " not listed";
  }
  return testing::AssertionSuccess();
}

}  // namespace fixtures
