// Entry point of the colour quantizer: reduces an image, or many with --ext,
// to a palette of at most COLOURS colours, flat unless --dither, with alpha
// in a palette PNG, for the bit plane separation.
#include <fcntl.h>
#include <unistd.h>
#include <vq/cb.h>
#include <vq/colour.h>
#include <vq/dither.h>
#include <vq/file.h>
#include <vq/inks.h>
#include <vq/interfc.h>
#include <vq/output.h>
#include <vq/pgm.h>
#include <vq/png.h>
#include <vq/program.h>
#include <vq/quant.h>
#include <vq/render.h>
#include <vq/separate.h>
#include <vq/source.h>
#include <vq/threads.h>
#include <vq/trace.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "options.h"
#include "palette.h"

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
  std::string name;      // as given; "-" is standard output
  FILE* file = nullptr;  // set by OpenRunOutputs
  size_t slot = 0;       // its place in the output set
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

// Pixels start .. end - 1 of the current line at or above the alpha cut
// (all of them without a cut).
uint64_t OpaqueIn(const vq::ImageSource& source, int cut, int start, int end) {
  if (cut < 0) return static_cast<uint64_t>(end - start);
  uint64_t n = 0;
  for (int x = start; x < end; x++) n += source.alpha[static_cast<size_t>(x)] >= cut;
  return n;
}

// The first pass: every distinct colour with its pixel count, one table
// update per run of equal pixels. Pixels below the alpha cut (cut >= 0)
// are not counted: they weigh nothing in the training. Returns how many
// pixels were left out so.
uint64_t CountColours(vq::ImageSource& source, vq::ColourTable& table, int cut) {
  vq::OpenProgressWindow();
  vq::UpdateProgressLabel("vqquant: counting the colours of %s", source.label.c_str());
  LineProgress progress{source.height};
  if (vq::PassesInBands(source)) {
    vq::CountColoursInBands(source, table, [&](int y) { progress.Update(y); });
    vq::CloseProgressWindow();
    return 0;
  }
  uint64_t transparent = 0;
  for (int y = 0; y < source.height; y++) {
    vq::ReadSourceLine(source);
    vq::ForEachColourRun(source.row, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
      const uint64_t opaque = OpaqueIn(source, cut, start, end);
      transparent += static_cast<uint64_t>(end - start) - opaque;
      if (opaque > 0) vq::AddColour(table, vq::PackColour(r, g, b), opaque);
    });
    progress.Update(y + 1);
  }
  vq::CloseProgressWindow();
  return transparent;
}

// The second pass: every run of pixels takes its colour's palette entry,
// written as RGB triples or as palette indices, one write per line, to out
// (none: no image). With an alpha cut (cut >= 0) a pixel below it is
// transparent: the background in a PPM, one more, transparent entry in a
// PNG (when hasClear: some pixel is below the cut). With inks, every
// pixel's entry (or NO_PLANE) goes there as well. With dither (may be null)
// the entries come from error diffusion, which never crosses the cut; a
// PNG carries metadata (may be null).
void WriteMapped(vq::ImageSource& source, const vq::ColourTable& table,
                 const std::vector<uint32_t>& palette, const std::vector<uint8_t>& map,
                 const Output* out, int cut, bool hasClear, vq::InkMap* inks,
                 const vq::DitherSettings* dither, const vq::PngMetadata* metadata) {
  const bool png = out != nullptr && EndsWithPng(out->name);
  if (dither == nullptr && vq::PassesInBands(source)) {
    vq::OpenProgressWindow();
    if (out != nullptr)
      vq::UpdateProgressLabel("vqquant: writing %s",
                              out->name == "-" ? "standard output" : out->name.c_str());
    else
      vq::UpdateProgressLabel("vqquant: separating %s", source.label.c_str());
    vq::BandedOutput banded;
    if (out != nullptr) {
      banded.file = out->file;
      banded.name = out->name;
      banded.png = png;
      banded.metadata = metadata;
    }
    if (inks != nullptr) banded.ink = inks->ink.data();
    LineProgress progress{source.height};
    vq::WriteMappedInBands(source, table, palette, map, banded, [&](int y) { progress.Update(y); });
    vq::CloseProgressWindow();
    return;
  }
  const size_t width = static_cast<size_t>(source.width);
  std::vector<unsigned char> line, dithered;
  try {
    line.resize(png ? width : 3 * width);
    if (dither != nullptr) dithered.resize(width);
  } catch (const std::bad_alloc&) {
    vq::ExitOutOfMemory("vqquant: %s: out of memory\n", out == nullptr     ? source.label
                                                        : out->name == "-" ? "standard output"
                                                                           : out->name);
  }
  const uint32_t ground =
      vq::PackColour(source.background[0], source.background[1], source.background[2]);
  // The transparent entry of a PNG comes after the palette.
  const unsigned char clear = static_cast<unsigned char>(palette.size());
  vq::PngWriter writer;
  if (png && cut >= 0 && hasClear) {
    std::vector<uint32_t> entries = palette;
    std::vector<uint8_t> alpha(palette.size(), 255);
    entries.push_back(ground);
    alpha.push_back(0);
    vq::OpenPalettePngWriter(out->file, out->name, source.width, source.height, entries, alpha,
                             metadata, writer);
  } else if (png) {
    vq::OpenPalettePngWriter(out->file, out->name, source.width, source.height, palette, {},
                             metadata, writer);
  } else if (out != nullptr) {
    vq::WritePnmHeader(out->file, source.width, source.height, 255, vq::TYPE_PPM);
  }

  vq::OpenProgressWindow();
  if (out != nullptr)
    vq::UpdateProgressLabel("vqquant: writing %s",
                            out->name == "-" ? "standard output" : out->name.c_str());
  else
    vq::UpdateProgressLabel("vqquant: separating %s", source.label.c_str());
  vq::Ditherer ditherer;
  if (dither != nullptr) {
    vq::DitherSettings settings = *dither;
    settings.alphaCut = cut >= 0 ? cut : 0;
    settings.transparentIndex = 0;  // overwritten below with the clear entry
    vq::OpenDitherer(source.width, palette, settings, ditherer);
  }
  LineProgress progress{source.height};
  vq::RewindSource(source);
  unsigned char* at = line.data();
  for (int y = 0; y < source.height; y++) {
    vq::ReadSourceLine(source);
    uint16_t* ink = inks != nullptr ? inks->ink.data() + static_cast<size_t>(y) * width : nullptr;
    if (dither != nullptr) {
      unsigned char* d = dithered.data();
      vq::DitherRow(ditherer, vq::CurrentLine(source.row, 0), vq::CurrentLine(source.row, 1),
                    vq::CurrentLine(source.row, 2), cut >= 0 ? source.alpha.data() : nullptr, d);
      for (size_t x = 0; x < width; x++) {
        const bool clearHere = cut >= 0 && source.alpha[x] < cut;
        if (ink != nullptr) ink[x] = clearHere ? vq::NO_PLANE : uint16_t{d[x]};
        if (png) {
          at[x] = clearHere ? clear : d[x];
        } else if (out != nullptr) {
          const uint32_t c = clearHere ? ground : palette[d[x]];
          at[3 * x] = static_cast<unsigned char>(c >> 16);
          at[3 * x + 1] = static_cast<unsigned char>(c >> 8);
          at[3 * x + 2] = static_cast<unsigned char>(c);
        }
      }
    } else {
      vq::ForEachColourRun(source.row, [&](unsigned r, unsigned g, unsigned b, int start, int end) {
        const bool opaque = OpaqueIn(source, cut, start, end) > 0;
        const size_t slot = opaque ? vq::FindColour(table, vq::PackColour(r, g, b)) : 0;
        if (slot == SIZE_MAX) {
          vq::ErrorMessage("vqquant: %s: changed while it was read\n", source.label.c_str());
          vq::ExitProcessing(-1);
        }
        const uint8_t index = opaque ? map[slot] : 0;
        if (ink != nullptr) std::fill(ink + start, ink + end, uint16_t{index});
        if (png) std::fill(at + start, at + end, index);
        if (!png && out != nullptr) {
          const uint32_t c = palette[index];
          const unsigned char cr = static_cast<unsigned char>(c >> 16);
          const unsigned char cg = static_cast<unsigned char>(c >> 8);
          const unsigned char cb = static_cast<unsigned char>(c);
          for (int x = start; x < end; x++) {
            at[3 * x] = cr;
            at[3 * x + 1] = cg;
            at[3 * x + 2] = cb;
          }
        }
        if (cut < 0) return;
        // The pixels of the run below the cut: no ink.
        for (int x = start; x < end; x++) {
          if (source.alpha[static_cast<size_t>(x)] >= cut) continue;
          if (ink != nullptr) ink[x] = vq::NO_PLANE;
          if (png) {
            at[x] = clear;
          } else {
            at[3 * x] = source.background[0];
            at[3 * x + 1] = source.background[1];
            at[3 * x + 2] = source.background[2];
          }
        }
      });
    }
    if (png)
      vq::WritePngRow(writer, at);
    else if (out != nullptr && fwrite(at, 1, line.size(), out->file) != line.size())
      vq::ExitWriteFailure(out->file);
    progress.Update(y + 1);
  }
  if (png) vq::ClosePngWriter(writer);
  vq::CloseProgressWindow();
}

// The rest of a run whose palette PNG keeps the alpha of its input: the
// palette trained on the premultiplied colours of table, the outputs
// written and committed.
void QuantizeWithAlpha(const QuantOptions& options, vq::ImageSource& source,
                       const vq::RgbaTable& table, Output& image, Output* paletteFile,
                       Output* codebookFile, std::vector<Output*>& outputs, vq::OutputSet& set,
                       const vq::DitherSettings& dither, const vq::PngMetadata* carried) {
  vq::OpenProgressWindow();
  vq::UpdateProgressLabel("vqquant: training %i colours with alpha", options.colours);
  vq::RgbaPalette trained = vq::TrainRgbaPalette(table, options.colours, options.seed);
  vq::CloseProgressWindow();
  // Ascending by colour, then alpha, as the palette and codebook files list
  // entries.
  std::vector<std::pair<uint32_t, uint8_t>> entries;
  for (size_t i = 0; i < trained.colours.size(); i++)
    entries.emplace_back(trained.colours[i], trained.alpha[i]);
  std::sort(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); i++) {
    trained.colours[i] = entries[i].first;
    trained.alpha[i] = entries[i].second;
  }
  const std::vector<uint8_t> map = vq::MapRgbaColours(table, trained);
  vq::RenderPlan plan;
  plan.palette = trained.colours;
  plan.alpha = trained.alpha;
  plan.rgbaTable = &table;
  plan.map = &map;
  plan.dither = options.dither;
  plan.ditherSettings = dither;
  for (size_t i = 0; i < plan.alpha.size(); i++)
    if (plan.alpha[i] == 0) plan.ditherSettings.transparentIndex = static_cast<int>(i);
  plan.metadata = carried;

  OpenRunOutputs(set, outputs);
  vq::OpenProgressWindow();
  vq::UpdateProgressLabel("vqquant: writing %s",
                          image.name == "-" ? "standard output" : image.name.c_str());
  LineProgress progress{source.height};
  vq::WriteImage(source, plan, image.file, image.name, true, [&](int y) { progress.Update(y); });
  vq::CloseProgressWindow();
  // The palette and codebook files hold the entries' colours (their alpha
  // only in the PNG).
  std::vector<uint64_t> freq(trained.colours.size(), 0);
  for (size_t s = 0; s < table.keys.size(); s++)
    if (table.keys[s] != vq::kFreeRgba) freq[map[s]] += table.counts[s];
  if (paletteFile != nullptr) WritePaletteImage(trained.colours, paletteFile->file);
  if (codebookFile != nullptr)
    WritePaletteCodebook(trained.colours, freq, codebookFile->file, codebookFile->name);
  vq::CommitOutputs(set);
  if (options.verbose) {
    const double mse = vq::RgbaMappedError(table, trained, map);
    if (mse > 0)
      std::fprintf(stderr, "vqquant: %zu colours, premultiplied RGBA MSE %.4f, PSNR %.2f dB%s\n",
                   trained.colours.size(), mse, 10.0 * std::log10(255.0 * 255.0 / mse),
                   options.dither ? " (before dithering)" : "");
    else
      std::fprintf(stderr, "vqquant: %zu colours, premultiplied RGBA MSE 0, PSNR inf dB\n",
                   trained.colours.size());
  }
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

// Quantizes inputName into outputName (empty: no image) with the other
// outputs of options; errors end the run through the library's error exit.
void QuantizeFile(const QuantOptions& options, const std::string& inputName,
                  const std::string& outputName) {
  const auto started = std::chrono::steady_clock::now();
  // Separations: transparency is no ink there (and wherever --alpha-cut is given).
  vq::SeparationRequest separation;
  separation.base = options.planes;
  separation.svg = options.svg;
  separation.preview = options.preview;
  separation.trace.layers = options.svgCut ? vq::TRACE_CUT : vq::TRACE_STACK;
  separation.trace.turdsize = options.traceTurdsize;
  separation.trace.alphamax = options.traceAlphamax;
  separation.trace.opticurve = options.traceLongcurve ? 0 : 1;
  separation.trace.opttolerance = options.traceOpttolerance;
  const bool separating =
      !separation.base.empty() || !separation.svg.empty() || !separation.preview.empty();
  const int cut = options.alphaCut >= 0 ? options.alphaCut : separating ? 128 : -1;
  if (!separation.svg.empty() && !vq::TraceAvailable()) {
    vq::ErrorMessage("vqquant: --svg needs a build with libpotrace (Debian libpotrace-dev)\n");
    vq::ExitProcessing(-1);
  }

  g_inputName = inputName == "-" ? "standard input" : inputName;
  vq::ImageSource source;
  source.program = "vqquant";
  source.keepAlpha = cut >= 0;
  vq::OpenSource(inputName, options.background, source);
  SourceGuard guard{source};
  if (source.format == vq::SourceFormat::Png && source.png.metadata.hasPhys &&
      source.png.metadata.physUnit == 1) {
    separation.trace.pixelsPerMetreX = source.png.metadata.physX;
    separation.trace.pixelsPerMetreY = source.png.metadata.physY;
  }
  std::vector<uint32_t> palette;
  const bool mapping = !options.map.empty();
  if (mapping) palette = LoadMapPalette(options.map, options.background, options.colours);

  // The output names are checked before the work; nothing is created or
  // replaced at any of them until all are written. An existing file is
  // replaced only with --force, which lets the image replace the input as
  // well: it has been read twice when the outputs are moved into place, and
  // its open descriptor keeps the old file readable until then. The palette
  // and the codebook may not: the image must never be lost.
  // The separation's files follow, laid out by the library; the number of
  // planes is known only with the palette, so a run with planes checks all
  // names then, still before anything is created.
  Output image{outputName}, paletteFile{options.palette}, codebookFile{options.codebook};
  std::vector<Output*> outputs;
  if (!outputName.empty()) outputs.push_back(&image);
  if (!options.palette.empty()) outputs.push_back(&paletteFile);
  if (!options.codebook.empty()) outputs.push_back(&codebookFile);
  std::vector<std::string> names;
  for (Output* output : outputs) {
    output->slot = names.size();
    names.push_back(output->name);
  }
  vq::OutputSet set;
  const size_t separationSlot = names.size();
  const int input = InputIdentity(inputName);
  auto prepare = [&](size_t inks) {
    vq::AddSeparationNames(separation, inks, names);
    vq::PrepareOutputs(set, names, 1, input, outputName.empty() || !options.force ? -1 : 0);
    if (input != STDIN_FILENO && input >= 0) close(input);
    // What would replace a file (or a link) at its name needs --force; a
    // stream ("-", a FIFO, a device, a descriptor link) is written in place
    // and replaces nothing. Nothing is created yet: the set discards itself.
    for (size_t i = 0; i < names.size() && !options.force; i++)
      if (set.existed[i] && set.kinds[i] == vq::OUTPUT_FILE)
        vq::ExitWithError("ERROR: File already exists: %s\n", names[i].c_str());
  };
  if (separation.base.empty()) prepare(0);

  // A PNG written from a PNG that may hold alpha is counted and trained with
  // it, unless an alpha cut, a separation or --map decides the palette; an
  // image that turns out opaque goes the way of every other.
  const bool png = !outputName.empty() && EndsWithPng(outputName);
  const bool pngInput = source.format == vq::SourceFormat::Png;
  vq::RgbaTable rgbaTable;
  vq::ColourTable table;
  vq::InitColourTable(table);
  bool alpha = png && pngInput && !mapping && cut < 0 && vq::PngMayHaveAlpha(source.png);
  uint64_t transparent = 0;
  if (alpha) {
    vq::InitRgbaTable(rgbaTable);
    vq::OpenProgressWindow();
    vq::UpdateProgressLabel("vqquant: counting the colours of %s", source.label.c_str());
    vq::CountRgbaColours(source, rgbaTable);
    vq::CloseProgressWindow();
    alpha = !vq::OpaqueColours(rgbaTable, table);
  } else {
    transparent = CountColours(source, table, cut);
  }
  // The chunks to carry: complete once the first pass has read the file's
  // end (the texts after the image data are read there).
  vq::PngMetadata metadata;
  if (png && pngInput && !options.strip) {
    vq::ClosePngReader(source.png);
    metadata = source.png.metadata;
  }
  const vq::PngMetadata* carried = png && pngInput && !options.strip ? &metadata : nullptr;
  if (options.verbose)
    std::fprintf(stderr, "vqquant: %s: %ix%i pixels, %zu distinct colours%s\n",
                 source.label.c_str(), source.width, source.height,
                 alpha ? rgbaTable.used : table.used, alpha ? " with alpha" : "");
  if (cut >= 0 && table.used == 0 && !mapping) {
    vq::ErrorMessage(
        "vqquant: %s: every pixel is transparent (alpha below %i): no colour to "
        "separate\n",
        source.label.c_str(), cut);
    vq::ExitProcessing(-1);
  }

  vq::DitherSettings ditherSettings;
  // --dither-level 1 passes the share of the error measured best.
  ditherSettings.level = vq::kDitherShare * options.ditherLevel;
  if (alpha) {
    QuantizeWithAlpha(
        options, source, rgbaTable, image, options.palette.empty() ? nullptr : &paletteFile,
        options.codebook.empty() ? nullptr : &codebookFile, outputs, set, ditherSettings, carried);
    if (options.verbose) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::fprintf(stderr, "vqquant: time %.3f s\n", seconds);
    }
    guard.closed = true;
    vq::CloseSource(source);
    return;
  }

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
  const std::vector<uint8_t> map = vq::MapColours(table, palette, options.threads);
  const bool hasClear = cut >= 0 && transparent > 0;
  if (hasClear && palette.size() >= 256 && png) {
    vq::ErrorMessage(
        "vqquant: %s: 256 colours and a transparent entry do not fit one PNG "
        "palette; ask for at most 255\n",
        outputName.c_str());
    vq::ExitProcessing(-1);
  }
  // The sheet's PNG palette holds the inks and 4 colours of its own.
  if (!separation.preview.empty() && palette.size() > 252) {
    vq::ErrorMessage("vqquant: %s: a preview shows at most 252 colours, not %zu\n",
                     separation.preview.c_str(), palette.size());
    vq::ExitProcessing(-1);
  }
  if (!separation.base.empty()) prepare(palette.size());

  vq::InkMap inks;
  if (separating) vq::InitInkMap(inks, source.width, source.height, palette);
  OpenRunOutputs(set, outputs);
  WriteMapped(source, table, palette, map, outputName.empty() ? nullptr : &image, cut, hasClear,
              separating ? &inks : nullptr, options.dither ? &ditherSettings : nullptr, carried);
  if (!options.palette.empty()) WritePaletteImage(palette, paletteFile.file);
  if (!options.codebook.empty())
    WritePaletteCodebook(palette, PaletteFrequencies(table, palette, map), codebookFile.file,
                         codebookFile.name);
  if (separating) vq::WriteSeparation(set, separationSlot, separation, inks);
  vq::CommitOutputs(set);

  if (options.verbose) {
    const double mse = vq::MappedError(table, palette, map);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (mse > 0)
      std::fprintf(stderr, "vqquant: %zu colours, MSE %.4f, PSNR %.2f dB%s\n", palette.size(), mse,
                   10.0 * std::log10(255.0 * 255.0 / mse),
                   options.dither ? " (before dithering)" : "");
    else
      std::fprintf(stderr, "vqquant: %zu colours, MSE 0, PSNR inf dB\n", palette.size());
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
