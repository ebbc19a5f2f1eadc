// Entry point of the colour quantizer: reduces an image, or many with --ext,
// to a palette of at most COLOURS colours, flat unless --dither, with alpha
// in a palette PNG, for the bit plane separation.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <vq/cb.h>
#include <vq/colour.h>
#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/output.h>
#include <vq/pgm.h>
#include <vq/png.h>
#include <vq/program.h>
#include <vq/threads.h>
#include <vq/quant.h>

#include "options.h"
#include "palette.h"
#include "render.h"
#include <vq/source.h>

namespace {

// The file the run works on, for the out-of-memory message.
std::string g_inputName;

bool EndsWithPng(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".png";
}

// One output file of the run and the stream its content goes to.
struct Output {
  std::string name;       // as given; "-" is standard output
  FILE* file = nullptr;   // set by OpenRunOutputs
  size_t slot = 0;        // its place in the output set
};

// Creates the temporaries of the set and opens the outputs written in
// place; from here on an error exit or a signal removes the temporaries.
void OpenRunOutputs(vq::OutputSet& set, std::vector<Output*>& outputs) {
  vq::OpenOutputs(set);
  for (Output* output : outputs) output->file = vq::OutputStream(set, output->slot);
}

// The identity of the input, for the output set's checks: its descriptor
// for standard input, else the name looked up without opening it.
int InputIdentity(const std::string& name) {
  if (name == "-") return STDIN_FILENO;
  return open(name.c_str(), O_PATH | O_CLOEXEC);
}

// Progress of a pass over the lines, redrawn when the percentage changes.
struct LineProgress {
  int height;
  int shown = -1;
  void Update(int y) {
    const int percent = static_cast<int>(100ll * y / height);
    if (percent != shown) {
      shown = percent;
      vq::UpdateProgressBar(y, height);
    }
  }
};

// The first pass: every distinct colour with its pixel count, one table
// update per run of equal pixels.
void CountColours(vq::ImageSource& source, vq::ColourTable& table) {
  vq::OpenProgressWindow();
  vq::UpdateProgressLabel("vqquant: counting the colours of %s", source.label.c_str());
  LineProgress progress{source.height};
  for (int y = 0; y < source.height; y++) {
    vq::ReadSourceLine(source);
    vq::ForEachColourRun(source.row, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
      vq::AddColour(table, vq::PackColour(r, g, b), static_cast<uint64_t>(end - start));
    });
    progress.Update(y + 1);
  }
  vq::CloseProgressWindow();
}

// The output's name for input in a --ext run: beside it, the extension of
// its last component (from its last dot, unless that dot begins the name)
// replaced by suffix.
std::string BesideInput(const std::string& input, const std::string& suffix) {
  const size_t slash = input.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = input.rfind('.');
  const size_t cut = dot != std::string::npos && dot > base ? dot : input.size();
  return input.substr(0, cut) + suffix;
}

// Closes the source when a run ends early by a thrown error (a --ext run),
// without reading the rest of a PNG, whose reader may fail again.
struct SourceGuard {
  vq::ImageSource& source;
  bool closed = false;
  ~SourceGuard() {
    if (closed) return;
    source.png.state.reset();
    vq::CloseSource(source);
  }
};

// Quantizes input into output (with the palette and codebook files of
// options); errors end the run through the library's error exit.
void QuantizeFile(const QuantOptions& options, const std::string& inputName,
                  const std::string& outputName) {
  const auto started = std::chrono::steady_clock::now();
  g_inputName = inputName == "-" ? "standard input" : inputName;
  vq::ImageSource source;
  source.program = "vqquant";
  vq::OpenSource(inputName, options.background, source);
  SourceGuard guard{source};
  std::vector<uint32_t> palette;
  const bool mapping = !options.map.empty();
  if (mapping) palette = LoadMapPalette(options.map, options.background, options.colours);

  // The output names are checked before the work; nothing is created or
  // replaced at any of them until all are written. An existing file is
  // replaced only with --force, which lets the image replace the input as
  // well: it has been read twice when the outputs are moved into place, and
  // its open descriptor keeps the old file readable until then. The palette
  // and the codebook may not: the image must never be lost.
  Output image{outputName}, paletteFile{options.palette}, codebookFile{options.codebook};
  std::vector<Output*> outputs{&image};
  if (!options.palette.empty()) outputs.push_back(&paletteFile);
  if (!options.codebook.empty()) outputs.push_back(&codebookFile);
  std::vector<std::string> names;
  for (Output* output : outputs) {
    output->slot = names.size();
    names.push_back(output->name);
  }
  vq::OutputSet set;
  const int input = InputIdentity(inputName);
  vq::PrepareOutputs(set, names, 1, input, options.force ? 0 : -1);
  if (input != STDIN_FILENO && input >= 0) close(input);
  // What would replace a file (or a link) at its name needs --force; a
  // stream ("-", a FIFO, a device, a descriptor link) is written in place
  // and replaces nothing. Nothing is created yet: the set discards itself.
  for (size_t i = 0; i < names.size() && !options.force; i++)
    if (set.existed[i] && set.kinds[i] == vq::OUTPUT_FILE)
      vq::ExitWithError("ERROR: File already exists: %s\n", names[i].c_str());

  // A PNG written from a PNG that may hold alpha is counted and trained with
  // it, unless --map gives the palette; an image that turns out opaque goes
  // the way of every other.
  const bool png = EndsWithPng(image.name);
  const bool pngInput = source.format == vq::SourceFormat::Png;
  vq::RgbaTable rgbaTable;
  vq::ColourTable table;
  vq::InitColourTable(table);
  bool alpha = png && pngInput && !mapping && PngMayHaveAlpha(source.png);
  if (alpha) {
    vq::InitRgbaTable(rgbaTable);
    vq::OpenProgressWindow();
    vq::UpdateProgressLabel("vqquant: counting the colours of %s", source.label.c_str());
    CountRgbaColours(source, rgbaTable);
    vq::CloseProgressWindow();
    alpha = !OpaqueColours(rgbaTable, table);
  } else {
    CountColours(source, table);
  }
  // The chunks to carry: complete once the first pass has read the file's
  // end (the texts after the image data are read there).
  vq::PngMetadata metadata;
  if (png && pngInput && !options.strip) {
    vq::ClosePngReader(source.png);
    metadata = source.png.metadata;
  }
  if (options.verbose)
    std::fprintf(stderr, "vqquant: %s: %ix%i pixels, %zu distinct colours%s\n",
                 source.label.c_str(), source.width, source.height,
                 alpha ? rgbaTable.used : table.used, alpha ? " with alpha" : "");

  RenderPlan plan;
  std::vector<uint8_t> map;
  if (alpha) {
    vq::OpenProgressWindow();
    vq::UpdateProgressLabel("vqquant: training %i colours with alpha", options.colours);
    vq::RgbaPalette trained = vq::TrainRgbaPalette(rgbaTable, options.colours, options.seed);
    vq::CloseProgressWindow();
    // Ascending by colour, then alpha, as the palette and codebook files
    // list entries.
    std::vector<std::pair<uint32_t, uint8_t>> entries;
    for (size_t i = 0; i < trained.colours.size(); i++)
      entries.emplace_back(trained.colours[i], trained.alpha[i]);
    std::sort(entries.begin(), entries.end());
    for (size_t i = 0; i < entries.size(); i++) {
      trained.colours[i] = entries[i].first;
      trained.alpha[i] = entries[i].second;
    }
    map = vq::MapRgbaColours(rgbaTable, trained);
    palette = trained.colours;
    plan.alpha = trained.alpha;
    plan.rgbaTable = &rgbaTable;
    for (size_t i = 0; i < plan.alpha.size(); i++)
      if (plan.alpha[i] == 0) plan.ditherSettings.transparentIndex = static_cast<int>(i);
  } else {
    if (mapping) {
      if (options.verbose)
        std::fprintf(stderr, "vqquant: mapping onto the %zu colours of %s\n", palette.size(),
                     options.map.c_str());
    } else if (table.used <= static_cast<size_t>(options.colours)) {
      palette = TableColours(table);
      if (options.verbose)
        std::fprintf(stderr, "vqquant: at most %i colours: the image keeps its own, no training\n",
                     options.colours);
    } else {
      vq::QuantSettings settings;
      settings.colours = options.colours;
      if (options.epsilon >= 0) settings.epsilon = options.epsilon;
      if (options.iterations > 0) settings.iterations = options.iterations;
      settings.seed = options.seed;
      settings.threads = options.threads;
      if (options.verbose) {
        settings.onIteration = [](int iteration, double mse) {
          std::fprintf(stderr, "vqquant: iteration %i: MSE %.4f\n", iteration, mse);
        };
      } else {
        vq::OpenProgressWindow();
        vq::UpdateProgressLabel("vqquant: training %i colours", options.colours);
        settings.onIteration = [](int iteration, double mse) {
          vq::UpdateProgressLabel("vqquant: training, iteration %i, MSE %.4f", iteration, mse);
        };
      }
      vq::QuantReport report{};
      palette = vq::TrainPalette(table, settings, &report);
      vq::CloseProgressWindow();
      if (options.verbose)
        std::fprintf(stderr, "vqquant: training set of %zu vectors, %i iterations\n",
                     report.trainingSize, report.iterations);
    }
    map = vq::MapColours(table, palette, options.threads);
    plan.table = &table;
  }
  plan.palette = palette;
  plan.map = &map;
  plan.dither = options.dither;
  // --dither-level 1 passes the share of the error measured best.
  plan.ditherSettings.level = vq::kDitherShare * options.ditherLevel;
  plan.metadata = png && pngInput && !options.strip ? &metadata : nullptr;

  OpenRunOutputs(set, outputs);
  vq::OpenProgressWindow();
  vq::UpdateProgressLabel("vqquant: writing %s",
                          image.name == "-" ? "standard output" : image.name.c_str());
  LineProgress progress{source.height};
  WriteImage(source, plan, image.file, image.name, png, [&](int y) { progress.Update(y); });
  vq::CloseProgressWindow();
  // The palette and codebook files hold the entries' colours (their alpha,
  // if any, only in the PNG).
  std::vector<uint64_t> freq;
  if (alpha) {
    freq.assign(palette.size(), 0);
    for (size_t s = 0; s < rgbaTable.keys.size(); s++)
      if (rgbaTable.keys[s] != vq::kFreeRgba) freq[map[s]] += rgbaTable.counts[s];
  } else if (!options.codebook.empty()) {
    freq = PaletteFrequencies(table, palette, map);
  }
  if (!options.palette.empty()) WritePaletteImage(palette, paletteFile.file);
  if (!options.codebook.empty())
    WritePaletteCodebook(palette, freq, codebookFile.file, codebookFile.name);
  vq::CommitOutputs(set);

  if (options.verbose) {
    const double mse = alpha ? vq::RgbaMappedError(rgbaTable, {palette, plan.alpha}, map)
                             : vq::MappedError(table, palette, map);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const char* what = alpha ? "premultiplied RGBA MSE" : "MSE";
    if (mse > 0)
      std::fprintf(stderr, "vqquant: %zu colours, %s %.4f, PSNR %.2f dB%s\n", palette.size(), what,
                   mse, 10.0 * std::log10(255.0 * 255.0 / mse),
                   options.dither ? " (before dithering)" : "");
    else
      std::fprintf(stderr, "vqquant: %zu colours, %s 0, PSNR inf dB\n", palette.size(), what);
    std::fprintf(stderr, "vqquant: time %.3f s\n", seconds);
  }
  guard.closed = true;
  vq::CloseSource(source);
  vq::FreeColourTable(table);
}

int Run(int argc, char** argv) {
  QuantOptions options;
  if (!ParseQuantOptions(argc, argv, options)) vq::ExitProcessing(-1);
  if (options.help) {
    PrintQuantUsage(stdout);
    return 0;
  }
  if (options.version) {
    PrintQuantVersion(stdout);
    return 0;
  }
  // Standard output may carry the image: every library message goes to
  // standard error, and the progress line only to a terminal.
  vq::OpenInfoFlow(1);
  vq::SetProgramInfoFlow(stderr);
  vq::SetProgressVisibility(isatty(STDERR_FILENO) && !options.verbose ? 1 : 0);
  // --threads 0 leaves the library's default: every core.
  if (options.threads > 0) vq::SetThreadCount(options.threads);
  if (options.ext.empty()) {
    QuantizeFile(options, options.input, options.output);
    return 0;
  }
  // Many files: each failure is reported (the library's message names the
  // file and the cause) and the next file follows; a failed file's output
  // stays as it was.
  const vq::ErrorHandler old = vq::SetErrorHandler(vq::ThrowError);
  int failed = 0;
  for (const std::string& input : options.inputs) {
    try {
      QuantizeFile(options, input, BesideInput(input, options.ext));
    } catch (const vq::Error&) {
      failed++;
    }
  }
  vq::SetErrorHandler(old);
  if (failed > 0) {
    std::fprintf(stderr, "vqquant: %i of %zu files failed\n", failed, options.inputs.size());
    return 255;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vq::RunProgram(argc, argv, Run, {"vqquant: %s: out of memory\n", &g_inputName});
}
