// Vector layers through libpotrace. Each layer is one bitmap handed to
// potrace_trace; its paths come back as a tree (outlines, their holes, the
// islands inside the holes), and each outline is written with its holes as
// one path element under fill-rule evenodd, which fills by nesting depth
// whichever way potrace turned the curves.
#include <vq/trace.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <vq/interfc.h>
#include <vq/threads.h>

#ifdef VQ_HAVE_POTRACE
#include <potracelib.h>
#endif

namespace vq {

#ifdef VQ_HAVE_POTRACE

namespace {

constexpr int kWordBits = static_cast<int>(sizeof(potrace_word) * CHAR_BIT);

struct ParamFree {
  void operator()(potrace_param_t* p) const { potrace_param_free(p); }
};
struct StateFree {
  void operator()(potrace_state_t* s) const { potrace_state_free(s); }
};

// A number as SVG takes it: at most three decimals, no trailing zeros.
void AppendNumber(std::string& out, double v) {
  if (std::fabs(v) < 0.0005) v = 0;  // no "-0"
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 3);
  if (ec != std::errc()) end = text;
  char* dot = std::find(text, end, '.');
  if (dot != end) {
    while (end[-1] == '0') end--;
    if (end[-1] == '.') end--;
  }
  out.append(text, end);
}

void AppendPoint(std::string& out, const potrace_dpoint_t& p) {
  AppendNumber(out, p.x);
  out += ' ';
  AppendNumber(out, p.y);
}

// One closed curve: potrace's segments start where the last one ends.
void AppendCurve(std::string& out, const potrace_curve_t& curve) {
  if (curve.n <= 0) return;
  out += 'M';
  AppendPoint(out, curve.c[curve.n - 1][2]);
  for (int i = 0; i < curve.n; i++) {
    if (curve.tag[i] == POTRACE_CORNER) {
      out += 'L';
      AppendPoint(out, curve.c[i][1]);
      out += 'L';
      AppendPoint(out, curve.c[i][2]);
    } else {
      out += 'C';
      AppendPoint(out, curve.c[i][0]);
      out += ' ';
      AppendPoint(out, curve.c[i][1]);
      out += ' ';
      AppendPoint(out, curve.c[i][2]);
    }
  }
  out += 'Z';
}

// Appends every outline of the sibling list at path with its holes to out,
// then the islands inside those holes the same way. Nesting is as deep as
// the picture's rings, so the recursion is bounded by the image size.
void AppendOutlines(const potrace_path_t* path, std::string& out) {
  for (const potrace_path_t* p = path; p != nullptr; p = p->sibling) {
    out += "<path d=\"";
    AppendCurve(out, p->curve);
    for (const potrace_path_t* hole = p->childlist; hole != nullptr; hole = hole->sibling)
      AppendCurve(out, hole->curve);
    out += "\"/>\n";
    for (const potrace_path_t* hole = p->childlist; hole != nullptr; hole = hole->sibling)
      AppendOutlines(hole->childlist, out);
  }
}

// Fills bitmap with layer k of map: its own pixels, and under TRACE_STACK
// those of every later ink. Rows go in in file order, so potrace's
// coordinates come out as the image's own (y down) and need no flip.
// Returns the number of pixels set.
size_t FillLayer(const InkMap& map, int k, int layers, std::vector<potrace_word>& words,
                 int dy) {
  std::fill(words.begin(), words.end(), potrace_word{0});
  size_t set = 0;
  const uint16_t ink = static_cast<uint16_t>(k);
  const size_t width = static_cast<size_t>(map.width);
  for (int y = 0; y < map.height; y++) {
    const uint16_t* row = map.ink.data() + static_cast<size_t>(y) * width;
    potrace_word* line = words.data() + static_cast<size_t>(y) * static_cast<size_t>(dy);
    for (size_t x = 0; x < width; x++) {
      const uint16_t v = row[x];
      const bool on = layers == TRACE_STACK ? v != NO_PLANE && v >= ink : v == ink;
      if (on) {
        line[x / kWordBits] |= potrace_word{1} << (kWordBits - 1 - static_cast<int>(x % kWordBits));
        set++;
      }
    }
  }
  return set;
}

// Traces layer k of map into out (its path elements) with the worker's own
// bitmap words; ends the program as TraceInks says when potrace fails.
void TraceLayer(const InkMap& map, size_t k, int layers, const potrace_param_t& param,
                std::vector<potrace_word>& words, int dy, std::string& out) {
  if (FillLayer(map, static_cast<int>(k), layers, words, dy) == 0) return;
  potrace_bitmap_t bitmap{map.width, map.height, dy, words.data()};
  errno = 0;
  std::unique_ptr<potrace_state_t, StateFree> state(potrace_trace(&param, &bitmap));
  if (!state || state->status != POTRACE_STATUS_OK) {
    if (!state && errno == ENOMEM) ExitOutOfMemory("\nERROR: allocate trace of an ink\n");
    ErrorMessage("ERROR: TraceInks: potrace failed on ink %zu: %s\n", k + 1,
                 errno != 0 ? std::strerror(errno) : "incomplete trace");
    ExitProcessing(-1);
  }
  AppendOutlines(state->plist, out);
}

void WriteHeader(const InkMap& map, const TraceSettings& settings, FILE* file) {
  std::string width, height;
  if (settings.pixelsPerMetreX > 0 && settings.pixelsPerMetreY > 0) {
    AppendNumber(width, map.width * 1000.0 / settings.pixelsPerMetreX);
    AppendNumber(height, map.height * 1000.0 / settings.pixelsPerMetreY);
    width += "mm";
    height += "mm";
  } else {
    width = std::to_string(map.width);
    height = std::to_string(map.height);
  }
  std::fprintf(file,
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\""
               " xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\""
               " version=\"1.1\" width=\"%s\" height=\"%s\" viewBox=\"0 0 %i %i\">\n",
               width.c_str(), height.c_str(), map.width, map.height);
}

}  // namespace

int TraceAvailable() { return 1; }

void TraceInks(const InkMap& map, const TraceSettings& settings, FILE* file) {
  if ((settings.layers != TRACE_STACK && settings.layers != TRACE_CUT) || settings.turdsize < 0 ||
      !(settings.alphamax >= 0) || !(settings.opttolerance >= 0) ||
      (settings.opticurve != 0 && settings.opticurve != 1)) {
    ErrorMessage("ERROR: TraceInks: bad settings (layers %i, turdsize %i, alphamax %g, "
                 "opticurve %i, opttolerance %g)\n",
                 settings.layers, settings.turdsize, settings.alphamax, settings.opticurve,
                 settings.opttolerance);
    ExitProcessing(-1);
  }
  std::unique_ptr<potrace_param_t, ParamFree> param(potrace_param_default());
  if (!param) ExitOutOfMemory("\nERROR: allocate trace settings\n");
  param->turdsize = settings.turdsize;
  param->alphamax = settings.alphamax;
  param->opticurve = settings.opticurve;
  param->opttolerance = settings.opttolerance;

  // Layers are traced on several threads, each into its own text, and
  // written in palette order: the same bytes for any thread count.
  const size_t inks = map.palette.size();
  const int threads = std::max(1, std::min(ThreadCount(), static_cast<int>(std::min<size_t>(inks, 64))));
  const int dy = map.width / kWordBits + 1;
  std::vector<std::vector<potrace_word>> words(static_cast<size_t>(threads));
  std::vector<std::string> layers;
  std::vector<std::exception_ptr> failures(static_cast<size_t>(threads));
  try {
    layers.resize(inks);
    for (auto& w : words) w.resize(static_cast<size_t>(dy) * static_cast<size_t>(map.height));
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: allocate trace bitmap\n");
  }
  RunParallel(inks, threads, [&](int worker, size_t k) {
    // A throwing error handler's exception goes back to the caller's thread.
    std::exception_ptr& failure = failures[static_cast<size_t>(worker)];
    if (failure) return;
    try {
      TraceLayer(map, k, settings.layers, *param, words[static_cast<size_t>(worker)], dy, layers[k]);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (!failure) continue;
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory("\nERROR: allocate trace of an ink\n");
    }
  }

  WriteHeader(map, settings, file);
  for (size_t k = 0; k < inks; k++) {
    const uint32_t c = map.palette[k];
    const unsigned r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
    std::fprintf(file,
                 "<g id=\"ink-%zu-%02x%02x%02x\" inkscape:groupmode=\"layer\""
                 " inkscape:label=\"%zu #%02x%02x%02x\" fill=\"#%02x%02x%02x\""
                 " fill-rule=\"evenodd\">\n",
                 k + 1, r, g, b, k + 1, r, g, b, r, g, b);
    std::fwrite(layers[k].data(), 1, layers[k].size(), file);
    std::fputs("</g>\n", file);
  }
  std::fputs("</svg>\n", file);
}

#else  // no libpotrace in this build

int TraceAvailable() { return 0; }

void TraceInks(const InkMap&, const TraceSettings&, FILE*) {
  ErrorMessage("ERROR: vector layers need a build with libpotrace (Debian libpotrace-dev)\n");
  ExitProcessing(-1);
}

#endif

}  // namespace vq
