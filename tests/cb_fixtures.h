// Training sets and codebooks built in place for the cb tests.
#pragma once

#include <vector>

#include "cb.h"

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

}  // namespace fixtures
