// Reads one codebook or training-set file, checks what the reader promises,
// and writes it back and reads it again: the two readings must agree.
// Usage: fuzz_codebook FILE. Bad files end the process with 255,
// the status of every refusal; only a signal counts as a crash.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vq/cb.h>
#include <vq/file.h>

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_codebook: broken promise: %s\n", what);
    std::abort();
  }
}

void CheckShape(const vq::Codebook& cb) {
  Require(cb.BookSize >= 0 && cb.BookSize <= cb.AllocatedSize, "BookSize in range");
  Require(static_cast<int>(cb.Book.size()) == cb.AllocatedSize, "AllocatedSize");
  const long long dimension = static_cast<long long>(cb.BlockSizeX) * cb.BlockSizeY;
  for (int i = 0; i < cb.BookSize; i++) {
    const vq::BookNode& n = cb.Book[static_cast<size_t>(i)];
    Require(static_cast<long long>(n.Vector.size()) == dimension, "vector length");
    Require(n.Name.size() <= static_cast<size_t>(vq::MAXTEXTLENGTH), "name length");
  }
  Require(cb.VersionString.size() <= static_cast<size_t>(vq::MAXTEXTLENGTH), "version length");
  Require(cb.GenerationMethod.size() <= static_cast<size_t>(vq::MAXTEXTLENGTH), "method length");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_codebook FILE\n");
    return 2;
  }
  std::string probe = argv[1];
  vq::DetermineCBFileTypeConsideringOrder(probe, 0);

  vq::Codebook first;
  vq::ReadCodebook(argv[1], first);
  CheckShape(first);
  vq::CalculateVectorMeans(first);
  vq::DuplicatesInCodebook(first);

  // Relative: the fuzz and replay scripts run each driver in a scratch
  // folder of its own, which also takes any copy the re-read leaves behind.
  const std::string copy = "copy.cb";
  std::remove(copy.c_str());
  vq::WriteCodebook(copy, first, 1);
  if (!vq::ExistFile(copy)) return 0;  // refused as not storable: a clean outcome

  vq::Codebook second;
  vq::ReadCodebook(copy, second);
  std::remove(copy.c_str());
  CheckShape(second);
  Require(second.BlockSizeX == first.BlockSizeX && second.BlockSizeY == first.BlockSizeY,
          "dimension survives");
  Require(second.BookSize == first.BookSize, "size survives");
  Require(second.TotalFreq == first.TotalFreq, "total survives");
  Require(second.BytesPerElement == first.BytesPerElement &&
              second.HeaderValue6 == first.HeaderValue6 && second.MaxValue == first.MaxValue &&
              second.HeaderValue8 == first.HeaderValue8,
          "header values survive");
  Require(second.GenerationMethod == first.GenerationMethod, "method survives");
  for (int i = 0; i < first.BookSize; i++) {
    const vq::BookNode& a = first.Book[static_cast<size_t>(i)];
    const vq::BookNode& b = second.Book[static_cast<size_t>(i)];
    Require(a.Vector == b.Vector && a.Freq == b.Freq && a.Name == b.Name, "entry survives");
  }
  return 0;
}
