// Bench driver of the quantizer: qbench N INPUT.ppm OUTPUT.ppm [-v] [-t THREADS]
// [-i ITERATIONS] [-e EPSILON] [-d LEVEL [-c LIMIT]]. Reads the PPM twice
// through the library's image object (census, then mapping), so memory
// follows the colour table, not the pixel count; writes a raw PPM of palette
// colours, with -d dithered at LEVEL (0..1) and error limit LIMIT.
// With -v prints the counts, each iteration's MSE, the final MSE and the
// times on standard error.
#include <vq/colour.h>
#include <vq/dither.h>
#include <vq/file.h>
#include <vq/image.h>
#include <vq/interfc.h>
#include <vq/quant.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The callers pass one common start, so readings are cumulative and a phase's time is the
// difference of two of them; the steady clock keeps those differences from going negative.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Both passes fetch their lines through here, so the truncation flag is tested after each scroll
// and before the line's pixels are used.
void NextLine(vq::Image& image) {
  vq::ScrollBuffer(image);
  if (image.truncated) {
    vq::ErrorMessage("ERROR: Input image ends before its raster is complete.\n");
    vq::ExitProcessing(-1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qbench N INPUT.ppm OUTPUT.ppm [-v] [-t T] [-i I] [-e E]\n");
    return 2;
  }
  vq::QuantSettings settings;
  settings.colours = std::atoi(argv[1]);
  bool verbose = false;
  bool dither = false;
  vq::DitherSettings ds;
  // Options follow the three positional arguments. One that takes a value matches only if another
  // argument follows, so a trailing "-t" falls through to the unknown-argument exit.
  for (int a = 4; a < argc; a++) {
    if (!std::strcmp(argv[a], "-v"))
      verbose = true;
    else if (!std::strcmp(argv[a], "-t") && a + 1 < argc)
      settings.threads = std::atoi(argv[++a]);
    else if (!std::strcmp(argv[a], "-i") && a + 1 < argc)
      settings.iterations = std::atoi(argv[++a]);
    else if (!std::strcmp(argv[a], "-e") && a + 1 < argc)
      settings.epsilon = std::atof(argv[++a]);
    else if (!std::strcmp(argv[a], "-d") && a + 1 < argc) {
      // Only -d switches dithering on; -c merely stores a limit, which is read when the ditherer
      // is opened.
      dither = true;
      ds.level = std::atof(argv[++a]);
    } else if (!std::strcmp(argv[a], "-c") && a + 1 < argc)
      ds.errorLimit = std::atoi(argv[++a]);
    else if (!std::strcmp(argv[a], "-s") && a + 1 < argc)
      settings.seed = static_cast<uint32_t>(std::strtoul(argv[++a], nullptr, 10));
    else {
      std::fprintf(stderr, "qbench: unknown argument %s\n", argv[a]);
      return 2;
    }
  }
  if (verbose)
    settings.onIteration = [](int it, double mse) {
      std::fprintf(stderr, "iteration %3d  mse %.4f\n", it, mse);
    };
  // Started before the input is opened, so the census time includes opening it and setting up the
  // image.
  const auto start = std::chrono::steady_clock::now();

  FILE* in = vq::OpenFile(argv[2], vq::FILE_READ, 0);
  vq::Image image;
  vq::InitializeImage(in, image, vq::MODE_READ, vq::BUFFER_FORWARD, 1);
  vq::ColourTable table;
  vq::InitColourTable(table);
  for (int y = 1; y <= image.height; y++) {
    NextLine(image);
    // A run covers pixels s to e - 1, so it adds its length as weight in one call: s = 3, e = 7
    // adds 4.
    vq::ForEachColourRun(image, [&](unsigned r, unsigned g, unsigned b, int s, int e) {
      vq::AddColour(table, vq::PackColour(r, g, b), static_cast<uint64_t>(e - s));
    });
  }
  const double census = Seconds(start);

  vq::QuantReport report{};
  // Training needs the finished table, as the weights are complete only after the last line.
  const std::vector<uint32_t> palette = vq::TrainPalette(table, settings, &report);
  const double trained = Seconds(start);
  // Holds palette indices, addressed by the position FindColour returns for a colour, not by the
  // colour itself.
  const std::vector<uint8_t> map = vq::MapColours(table, palette, settings.threads);
  const double mapped = Seconds(start);

  vq::Image out;
  vq::CopyImageHeader(image, out);
  // Type and maximum replace the copied header values before the output is initialised, so the
  // result is an 8-bit PPM whatever the input's were.
  out.type = vq::TYPE_PPM;
  out.maxvalue = 255;
  FILE* file = vq::OpenFile(argv[3], vq::FILE_WRITE, 1);
  vq::InitializeImage(file, out, vq::MODE_WRITE, vq::BUFFER_FORWARD, 1);
  // The census consumed every line, so the mapping pass has to start again from the first.
  vq::RewindImage(image);
  vq::Ditherer ditherer;
  std::vector<uint8_t> indices;
  if (dither) {
    vq::OpenDitherer(image.width, palette, ds, ditherer);
    indices.resize(static_cast<size_t>(image.width));
  }
  // The flag in the loop condition lets exactly one of the two output loops run. One ditherer
  // serves all rows, which are passed in image order.
  for (int y = 1; y <= image.height && dither; y++) {
    NextLine(image);
    unsigned char* r = vq::CurrentLine(out, 0);
    unsigned char* g = vq::CurrentLine(out, 1);
    unsigned char* b = vq::CurrentLine(out, 2);
    vq::DitherRow(ditherer, vq::CurrentLine(image, 0), vq::CurrentLine(image, 1),
                  vq::CurrentLine(image, 2), nullptr, indices.data());
    for (int x = 0; x < image.width; x++) {
      // Palette entries are packed as red, green, blue from the high byte down; the casts keep the
      // low eight bits, so 0x123456 gives 0x12, 0x34, 0x56.
      const uint32_t c = palette[indices[static_cast<size_t>(x)]];
      r[x] = static_cast<unsigned char>(c >> 16);
      g[x] = static_cast<unsigned char>(c >> 8);
      b[x] = static_cast<unsigned char>(c);
    }
    vq::WriteCurrentLine(out);
  }
  for (int y = 1; y <= image.height && !dither; y++) {
    NextLine(image);
    unsigned char* r = vq::CurrentLine(out, 0);
    unsigned char* g = vq::CurrentLine(out, 1);
    unsigned char* b = vq::CurrentLine(out, 2);
    vq::ForEachColourRun(image, [&](unsigned cr, unsigned cg, unsigned cb, int s, int e) {
      // Goes from colour to table position, to palette index, to packed colour. The lookup relies
      // on the census having added every colour of this same input.
      const uint32_t c = palette[map[vq::FindColour(table, vq::PackColour(cr, cg, cb))]];
      std::memset(r + s, static_cast<int>(c >> 16 & 0xFF), static_cast<size_t>(e - s));
      std::memset(g + s, static_cast<int>(c >> 8 & 0xFF), static_cast<size_t>(e - s));
      std::memset(b + s, static_cast<int>(c & 0xFF), static_cast<size_t>(e - s));
    });
    vq::WriteCurrentLine(out);
  }
  vq::FreeImage(out);
  // Buffered output may reach the disk only on closing, so a full disk can first show up here.
  if (std::fclose(file) != 0) {
    vq::ErrorMessage("ERROR: Cannot write %s\n", argv[3]);
    vq::ExitProcessing(-1);
  }
  vq::FreeImage(image);
  std::fclose(in);
  // Phases are differences of the cumulative readings: census 0.5 and trained 2.0 print train 1.5.
  // The total is read afresh, so it also covers writing the output.
  if (verbose)
    std::fprintf(stderr,
                 "colours %zu  training %zu  iterations %d  mse %.4f  census %.3f s  train "
                 "%.3f s  map %.3f s  total %.3f s\n",
                 report.distinctColours, report.trainingSize, report.iterations, report.mse, census,
                 trained - census, mapped - trained, Seconds(start));
  return 0;
}
