// Builds a training set of the distinct colours of an image, each weighted
// by its pixel count, and runs a few steps of k-means clustering (the
// nearest-partition step, then the centroid step) from the first K colours.
// Prints the mean squared error per element after every step and the final
// code colours with the pixels they stand for.
//
// Usage: cluster IMAGE [K [STEPS]]   (K defaults to 3, STEPS to 4)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <vq/cb.h>
#include <vq/file.h>
#include <vq/image.h>
#include <vq/interfc.h>

namespace {

// The image's colours as a training set of 3 x 1 vectors, ascending.
vq::Codebook ColourTrainingSet(const std::string& name) {
  FILE* file = vq::OpenFile(name, vq::FILE_READ, 0);
  vq::FileHandle closer(file);
  vq::Image image;
  vq::InitializeImage(file, name, image, vq::MODE_READ, vq::BUFFER_CENTERED, 1);
  std::map<vq::Vector, int> counts;
  for (int y = 1; y <= image.height; y++) {
    vq::ScrollBuffer(image);
    for (int x = 1; x <= image.width; x++) {
      vq::RGBPixel p = vq::GetBufferRGBPixel(image, x, 0);
      counts[vq::Vector{p.red, p.green, p.blue}]++;
    }
  }
  vq::FreeImage(image);

  vq::Codebook set;
  vq::CreateNewTrainingSet(set, static_cast<int>(counts.size()), 3, 1, 1, 0, 255, 0,
                           "cluster example");
  int i = 0;
  for (const auto& [colour, count] : counts) {
    set.Book[i].Vector = colour;
    set.Book[i].Freq = count;
    set.TotalFreq += count;
    i++;
  }
  vq::CalculateVectorMeans(set);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "Usage: %s IMAGE [K [STEPS]]\n", argv[0]);
    return 2;
  }
  const int k = argc > 2 ? atoi(argv[2]) : 3;
  const int steps = argc > 3 ? atoi(argv[3]) : 4;
  vq::Codebook set = ColourTrainingSet(argv[1]);
  printf("%d colours, %d pixels\n", set.BookSize, set.TotalFreq);
  if (k < 1 || k > set.BookSize) {
    fprintf(stderr, "cluster: K must lie in 1 .. %d\n", set.BookSize);
    return 2;
  }

  // The codebook starts as the first k colours of the set.
  vq::Codebook codebook;
  vq::CreateNewCodebook(codebook, k, set);
  for (int i = 0; i < k; i++) vq::CopyNode(set.Book[i], codebook.Book[i], 3);
  vq::Partitioning partitioning;
  vq::CreateNewPartitioning(partitioning, set, k);

  for (int step = 1; step <= steps; step++) {
    vq::GenerateOptimalPartitioningGeneral(set, codebook, partitioning, vq::EF_MSE);
    vq::GenerateOptimalCodebookGeneral(set, codebook, partitioning, vq::EF_MSE);
    printf("step %d: error %.4f\n", step,
           vq::AverageErrorForSolution(set, codebook, partitioning, vq::EF_MSE));
  }
  for (int i = 0; i < k; i++) {
    const vq::BookNode& c = codebook.Book[i];
    printf("%3d %3d %3d %d\n", c.Vector[0], c.Vector[1], c.Vector[2], c.Freq);
  }
  return 0;
}
