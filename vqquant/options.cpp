// Option parsing and usage text of the colour quantizer.
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef VQQUANT_VERSION
// Fallback used when the build does not define the macro itself. It must stay a string literal,
// because PrintQuantVersion passes it to a %s conversion.
#define VQQUANT_VERSION "0.01"
#endif

namespace {

// Returns false in every case, so a caller can report and leave with a single "return Fail(...)".
bool Fail(const std::string& cause) {
  // The cause goes in as an argument, not as part of the format, so a percent sign in something
  // the user typed is printed as it stands.
  std::fprintf(stderr, "vqquant: %s\nTry 'vqquant --help' for more information.\n", cause.c_str());
  return false;
}

// A whole decimal number within [low, high].
bool ParseInteger(const char* text, long long low, long long high, long long& value) {
  // strtoll would skip leading blanks, so the first character must be a sign or a digit. The empty
  // string needs its own test, since strchr also finds the terminating zero and would let it
  // through.
  if (*text == '\0' || std::strchr("+-0123456789", *text) == nullptr) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a value left from an
  // earlier call would look like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // A lone "+" converts nothing and leaves end at the start, so the test of *end rejects it, as it
  // does trailing text such as "12x". The result is written only after every test has passed.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// Decimal counterpart of ParseInteger with inclusive bounds. The value keeps its old content on
// failure, which lets callers pass an options field directly.
bool ParseReal(const char* text, double low, double high, double& value) {
  if (*text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // NaN compares false with both bounds and would slip through the range test, so isfinite has to
  // catch it.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
  value = v;
  return true;
}

// "R,G,B", each 0..255.
bool ParseColour(const char* text, unsigned char rgb[3]) {
  std::string_view rest(text);
  for (int k = 0; k < 3; k++) {
    size_t comma = rest.find(',');
    // The first two parts must be followed by a comma and the third must not. "1,2" fails at k = 1
    // because no comma is left, and "1,2,3,4" fails at k = 2 because one still is.
    if ((k < 2) != (comma != std::string_view::npos)) return false;
    // Copied into a string because ParseInteger needs a terminating zero, which a view into the
    // middle of the text lacks. Without a comma the count is npos, which takes all that remains.
    std::string part(rest.substr(0, comma));
    long long v = 0;
    // ParseInteger accepts signs, so "+5" and "-0" are turned away here. It runs first and refuses
    // an empty part, as in "1,,3".
    if (!ParseInteger(part.c_str(), 0, 255, v) || part[0] == '+' || part[0] == '-') return false;
    // Components are stored as they are read: "10,20,300" returns false with the first two already
    // replaced, so the array counts only after a true result.
    rgb[k] = static_cast<unsigned char>(v);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

}  // namespace

// Defaults and ranges are written out in this text by hand. A change to a default in QuantOptions
// or to a limit in ParseQuantOptions has to be repeated here.
void PrintQuantUsage(FILE* stream) {
  std::fputs(
      "Usage: vqquant [options] COLOURS [INPUT [OUTPUT]]\n"
      "       vqquant --ext SUFFIX [options] COLOURS FILE...\n"
      "Reduces an image to at most COLOURS (1..256) colours, flat unless --dither,\n"
      "so that vormak can split it into bit planes.\n"
      "\n"
      "INPUT: PPM, PGM, PBM (raw or plain) or PNG; OUTPUT: a raw PPM, or a palette\n"
      "PNG (1 to 8 bits, alpha kept) when its name ends in .png. Both default to -\n"
      "(standard input and output). An existing output is replaced only with -f.\n"
      "\n"
      "Options:\n"
      "  -e, --epsilon X        stop training when the MSE drops by less than the\n"
      "                         fraction X in one iteration (default 0.0001)\n"
      "  -i, --iterations N     at most N Lloyd iterations per training run\n"
      "                         (default 100)\n"
      "  -s, --seed N           seed of the random generator (default 1)\n"
      "  -t, --threads N        threads for training and mapping (default 0: every\n"
      "                         core); the output is the same for any count\n"
      "  -b, --background R,G,B colour under transparent PNG pixels where the\n"
      "                         output keeps no alpha (default 255,255,255)\n"
      "  -c, --codebook FILE    also write the palette as a codebook file (- for\n"
      "                         standard output when OUTPUT is a file)\n"
      "  -m, --map FILE         map onto the palette of FILE instead of training: a\n"
      "                         codebook file or an image of at most COLOURS colours\n"
      "  -p, --palette FILE     also write the palette as a 1 x N PPM, ascending\n"
      "      --dither           diffuse the error of the mapping (Floyd-Steinberg)\n"
      "      --dither-level L   share of the error diffused, 0 to 1 (default 1);\n"
      "                         implies --dither\n"
      "      --strip            carry no ancillary chunks of a PNG input\n"
      "      --ext SUFFIX       every name after COLOURS is an input; each output is\n"
      "                         written beside it, the extension replaced by SUFFIX\n"
      "  -f, --force            replace existing outputs, the input too\n"
      "\n"
      "Separations (transparent pixels are no ink in these runs):\n"
      "      --planes BASE      also write BASE-1.pbm .. BASE-N.pbm, one bit plane per\n"
      "                         palette entry in palette order, and their list BASE.txt\n"
      "      --svg FILE         also write the planes as vector layers (potrace)\n"
      "      --svg-layers stack|cut  layers run on under the ones above them (stack,\n"
      "                         the default) or are disjoint (cut)\n"
      "      --trace-turdsize N     drop speckles of at most N pixels (default 2)\n"
      "      --trace-alphamax X     corner threshold, 0 to 1.3334 (default 1)\n"
      "      --trace-opttolerance X curve optimization tolerance (default 0.2)\n"
      "      --trace-longcurve      no curve optimization\n"
      "      --preview FILE     also write a PNG of the picture beside every plane\n"
      "      --alpha-cut A      pixels of alpha below A (0..255, default 128) are\n"
      "                         transparent: no palette entry, no plane\n"
      "                         With one of these and no OUTPUT, no image is written.\n"
      "\n"
      "  -v, --verbose          report colours, training and error on standard error\n"
      "  -h, --help             print this help and exit\n"
      "      --version          print the version and exit\n",
      stream);
}

void PrintQuantVersion(FILE* stream) { std::fprintf(stream, "vqquant %s\n", VQQUANT_VERSION); }

// Works in two passes: the loop stores options and collects the other arguments in names, then the
// checks after it interpret names and reject combinations that conflict. Options may therefore
// stand before, between or after the names, and a repeated option takes its last value. After a
// false return options may be partly filled.
bool ParseQuantOptions(int argc, char** argv, QuantOptions& options) {
  std::vector<std::string> names;
  bool optionsEnd = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // A lone "-" is a name, standing for standard input or output, and so is an empty argument.
    // After "--" everything is a name, even if it starts with a dash.
    if (optionsEnd || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      names.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    // --name=value or --name value; -x value.
    std::string name = arg, value;
    // Kept apart from value because "--map=" gives an empty value that must not be mistaken for a
    // missing one and swallow the next argument.
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      // Split at the first equals sign, so the value may contain more of them. Short options are
      // not split: "-s=5" stays whole and ends as an unknown option.
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inlineValue = true;
      }
    }
    auto is = [&](const char* s, const char* l) { return name == s || name == l; };
    if (is("-h", "--help")) {
      // Parsing goes on, so an invalid option after --help still makes the call fail.
      options.help = true;
      continue;
    }
    if (name == "--version") {
      options.version = true;
      continue;
    }
    if (is("-v", "--verbose")) {
      options.verbose = true;
      continue;
    }
    if (is("-f", "--force")) {
      options.force = true;
      continue;
    }
    if (name == "--dither") {
      options.dither = true;
      continue;
    }
    if (name == "--strip") {
      options.strip = true;
      continue;
    }
    if (name == "--trace-longcurve") {
      options.traceLongcurve = true;
      continue;
    }
    // This list and the chain of branches below must agree. A name added only here would reach the
    // final else and be stored as the palette file.
    const bool takesValue = is("-e", "--epsilon") || is("-i", "--iterations") ||
                            is("-s", "--seed") || is("-t", "--threads") ||
                            is("-b", "--background") || is("-c", "--codebook") ||
                            is("-m", "--map") || is("-p", "--palette") ||
                            name == "--dither-level" || name == "--ext" || name == "--planes" ||
                            name == "--svg" || name == "--preview" || name == "--alpha-cut" ||
                            name == "--svg-layers" || name == "--trace-turdsize" ||
                            name == "--trace-alphamax" || name == "--trace-opttolerance";
    if (!takesValue) return Fail("unknown option '" + arg + "'");
    if (!inlineValue) {
      if (i + 1 >= argc) return Fail("option '" + name + "' needs a value");
      // The next argument is taken whatever it looks like, so "--map -" works, and "-s -5" reaches
      // the range check instead of being read as an option. Advancing i keeps the value out of
      // names.
      value = argv[++i];
    }
    long long n = 0;
    if (is("-e", "--epsilon")) {
      // The lower bound of 0 keeps a given value apart from the negative default, which means the
      // trainer's own setting.
      if (!ParseReal(value.c_str(), 0.0, 1.0, options.epsilon))
        return Fail("--epsilon: '" + value + "' is not a number from 0 to 1");
    } else if (is("-i", "--iterations")) {
      if (!ParseInteger(value.c_str(), 1, 100000, n))
        return Fail("--iterations: '" + value + "' is not a whole number from 1 to 100000");
      options.iterations = static_cast<int>(n);
    } else if (is("-s", "--seed")) {
      // The upper limit is the largest uint32_t, so the cast below loses nothing.
      if (!ParseInteger(value.c_str(), 0, 4294967295ll, n))
        return Fail("--seed: '" + value + "' is not a whole number from 0 to 4294967295");
      options.seed = static_cast<uint32_t>(n);
    } else if (is("-t", "--threads")) {
      if (!ParseInteger(value.c_str(), 0, 1024, n))
        return Fail("--threads: '" + value + "' is not a whole number from 0 to 1024");
      options.threads = static_cast<int>(n);
    } else if (name == "--dither-level") {
      if (!ParseReal(value.c_str(), 0.0, 1.0, options.ditherLevel))
        return Fail("--dither-level: '" + value + "' is not a number from 0 to 1");
      // Set even for level 0, and regardless of whether --dither is given too.
      options.dither = true;
    } else if (name == "--ext") {
      // An empty ext marks a run without --ext in the checks after the loop, so an empty suffix
      // cannot be accepted. A slash would lead out of the input's directory.
      if (value.empty() || value.find('/') != std::string::npos)
        return Fail("--ext: '" + value + "' is not a suffix for a file name");
      options.ext = value;
    } else if (is("-b", "--background")) {
      if (!ParseColour(value.c_str(), options.background))
        return Fail("--background: '" + value + "' is not R,G,B with each 0 to 255");
    } else if (name == "--alpha-cut") {
      if (!ParseInteger(value.c_str(), 0, 255, n))
        return Fail("--alpha-cut: '" + value + "' is not a whole number from 0 to 255");
      options.alphaCut = static_cast<int>(n);
    } else if (name == "--svg-layers") {
      if (value != "stack" && value != "cut")
        return Fail("--svg-layers: '" + value + "' is neither stack nor cut");
      // Assigned either way, so a later "stack" undoes an earlier "cut".
      options.svgCut = value == "cut";
    } else if (name == "--trace-turdsize") {
      if (!ParseInteger(value.c_str(), 0, 100000000, n))
        return Fail("--trace-turdsize: '" + value + "' is not a whole number from 0 to 100000000");
      options.traceTurdsize = static_cast<int>(n);
    } else if (name == "--trace-alphamax") {
      if (!ParseReal(value.c_str(), 0.0, 1.3334, options.traceAlphamax))
        return Fail("--trace-alphamax: '" + value + "' is not a number from 0 to 1.3334");
    } else if (name == "--trace-opttolerance") {
      if (!ParseReal(value.c_str(), 0.0, 100.0, options.traceOpttolerance))
        return Fail("--trace-opttolerance: '" + value + "' is not a number from 0 to 100");
    } else if (value.empty()) {
      // The options left at this point all name files. Their fields use the empty string for "not
      // given", so an empty name would otherwise be dropped without a word.
      return Fail("option '" + name + "' needs a file name");
    } else if (is("-c", "--codebook")) {
      options.codebook = value;
    } else if (is("-m", "--map")) {
      options.map = value;
    } else if (name == "--planes") {
      options.planes = value;
    } else if (name == "--svg") {
      options.svg = value;
    } else if (name == "--preview") {
      options.preview = value;
    } else {
      options.palette = value;
    }
  }
  // Comes before the checks on names, so that "vqquant --help" succeeds without COLOURS.
  if (options.help || options.version) return true;
  if (names.empty()) return Fail("COLOURS missing");
  // Without --ext there are at most three names: COLOURS, INPUT and OUTPUT. names[3] is the first
  // one too many.
  if (options.ext.empty() && names.size() > 3)
    return Fail("too many arguments: '" + names[3] + "'");
  long long colours = 0;
  // A leading dash gets here only after "--", since "-5" is otherwise taken for an option, but
  // "+5" arrives directly.
  if (!ParseInteger(names[0].c_str(), 1, 256, colours) || names[0][0] == '+' || names[0][0] == '-')
    return Fail("COLOURS must be a whole number from 1 to 256, not '" + names[0] + "'");
  options.colours = static_cast<int>(colours);
  if (!options.ext.empty()) {
    // Each output is named from its input: an input needs a name, and one
    // palette or codebook file cannot serve many images.
    options.inputs.assign(names.begin() + 1, names.end());
    if (options.inputs.empty()) return Fail("--ext: no input FILE given");
    for (const std::string& input : options.inputs)
      if (input == "-") return Fail("--ext: standard input has no name to write an output beside");
    if (!options.palette.empty() || !options.codebook.empty())
      return Fail("--ext: --palette and --codebook take one image each, not many");
    // Standard input can be read to its end only once, so a palette from it would be gone after
    // the first file.
    if (options.map == "-") return Fail("--ext: --map - would read standard input for each file");
    if (!options.planes.empty() || !options.svg.empty() || !options.preview.empty())
      return Fail("--ext: --planes, --svg and --preview take one image each, not many");
    // Leaves before the single-file handling: input and output keep their "-" defaults, and inputs
    // holds the files to work on.
    return true;
  }
  if (names.size() > 1) options.input = names[1];
  if (names.size() > 2) options.output = names[2];
  if (options.map == "-" && options.input == "-")
    return Fail("standard input cannot hold both the image and the --map palette");
  // A separation run without OUTPUT writes no image, so standard output is free.
  const bool separating = !options.planes.empty() || !options.svg.empty() || !options.preview.empty();
  // Clears only the default. An OUTPUT given as "-" is the third name and stays. For "vqquant
  // --svg a.svg 4 in.png" names has two entries, so output becomes empty.
  if (separating && names.size() <= 2) options.output.clear();
  // Has to follow the clearing above: a separation run without OUTPUT may then send its codebook
  // to standard output.
  if (options.codebook == "-" && options.output == "-")
    return Fail("standard output cannot hold both the image and the --codebook file");
  return true;
}
