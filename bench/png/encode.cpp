// Palette PNG encoding: the library's writer (vq::OpenPalettePngWriter, as vqquant writes its
// PNG output) on several thread counts, against pnmtopng and against libpng writing the same
// rows with the settings the library's writer used before its image data went in row blocks
// (one zlib stream, level 9, memLevel 9, rows unfiltered, 64 KiB IDAT chunks).
//
//   encode [-r RUNS] [-t "1 3 8"] [-p IN.ppm] [-o OUTDIR] PALETTE.png
//
// Reads PALETTE.png (a palette PNG, e.g. pnmtopng's of IN.ppm) as one index a byte with its
// palette and tRNS, and writes it again: OUTDIR/library-T.png with the library on T threads,
// OUTDIR/libpng.png with libpng from the library's own file order. Checks that the library's
// outputs are byte-identical across the counts and that libpng decodes each output to the
// input's pixels; then times RUNS alternating encodes of each (and `pnmtopng IN.ppm` when -p
// is given, output to OUTDIR/pnmtopng.png) and prints medians, spread, sizes and ratios.
// Exit status 1 when a check fails.
//
// Build (bench/png/run does this): c++ -O2 -std=c++20 -I LIB/include bench/png/encode.cpp
//   LIB/lib/libvq.a $(pkg-config --cflags --libs libpng zlib) -pthread
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <vq/png.h>
#include <vq/threads.h>

extern char** environ;

namespace {

struct PaletteImage {
  png_uint_32 width = 0, height = 0;
  int depth = 8;
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;      // tRNS entries, may be empty
  std::vector<unsigned char> rows;  // height rows of width indices
};

void Fail(png_structp png, png_const_charp message) {
  std::fprintf(stderr, "libpng: %s\n", message);
  png_longjmp(png, 1);
}

// Reads a palette PNG's indices, one a byte; false when it is not one.
bool ReadPalettePng(const char* name, PaletteImage& im) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  int type, interlace;
  png_get_IHDR(png, info, &im.width, &im.height, &im.depth, &type, &interlace, nullptr, nullptr);
  if (type != PNG_COLOR_TYPE_PALETTE || interlace != PNG_INTERLACE_NONE)
    png_error(png, "not a non-interlaced palette PNG");
  png_colorp entries;
  int n = 0;
  png_get_PLTE(png, info, &entries, &n);
  im.palette.assign(entries, entries + n);
  png_bytep trans;
  int nt = 0;
  im.alpha.clear();
  if (png_get_tRNS(png, info, &trans, &nt, nullptr)) im.alpha.assign(trans, trans + nt);
  if (im.depth < 8) png_set_packing(png);
  png_read_update_info(png, info);
  im.rows.resize(static_cast<size_t>(im.width) * im.height);
  for (png_uint_32 y = 0; y < im.height; y++)
    png_read_row(png, im.rows.data() + static_cast<size_t>(im.width) * y, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

// RGBA of every pixel.
std::vector<unsigned char> Rgba(const PaletteImage& im) {
  std::vector<unsigned char> out;
  out.reserve(im.rows.size() * 4);
  for (unsigned char i : im.rows) {
    const png_color c = i < im.palette.size() ? im.palette[i] : png_color{0, 0, 0};
    out.insert(out.end(), {c.red, c.green, c.blue, i < im.alpha.size() ? im.alpha[i] : png_byte{255}});
  }
  return out;
}

// The library's writer on the current thread count.
bool WriteLibrary(const std::string& name, const PaletteImage& im) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return false;
  std::vector<uint32_t> palette;
  std::vector<uint8_t> alpha;
  for (size_t i = 0; i < im.palette.size(); i++) {
    const png_color& c = im.palette[i];
    palette.push_back(static_cast<uint32_t>(c.red) << 16 | static_cast<uint32_t>(c.green) << 8 | c.blue);
    if (!im.alpha.empty()) alpha.push_back(i < im.alpha.size() ? im.alpha[i] : 255);
  }
  vq::PngWriter writer;
  vq::OpenPalettePngWriter(f, name, static_cast<int>(im.width), static_cast<int>(im.height), palette, alpha,
                           nullptr, writer);
  for (png_uint_32 y = 0; y < im.height; y++)
    vq::WritePngRow(writer, im.rows.data() + static_cast<size_t>(im.width) * y);
  vq::ClosePngWriter(writer);
  return std::fclose(f) == 0;
}

// libpng with the library writer's former settings, from an image in the file order.
bool WriteLibpng(const std::string& name, const PaletteImage& im) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, im.width, im.height, im.depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, im.palette.data(), static_cast<int>(im.palette.size()));
  if (!im.alpha.empty()) png_set_tRNS(png, info, im.alpha.data(), static_cast<int>(im.alpha.size()), nullptr);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 9);
  png_set_compression_mem_level(png, 9);
  png_set_compression_buffer_size(png, 1u << 16);
  png_write_info(png, info);
  if (im.depth < 8) png_set_packing(png);
  for (png_uint_32 y = 0; y < im.height; y++)
    png_write_row(png, im.rows.data() + static_cast<size_t>(im.width) * y);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

std::vector<unsigned char> Slurp(const std::string& name) {
  std::vector<unsigned char> v;
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return v;
  unsigned char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

bool RunPnmtopng(const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("pnmtopng"), const_cast<char*>(in.c_str()), nullptr};
  pid_t pid;
  const int r = posix_spawnp(&pid, "pnmtopng", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return r == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  if (!f()) {
    std::fprintf(stderr, "encode: a timed run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<int> counts = {1, 3, 8};
  std::string ppm, dir = ".";
  const char* input = nullptr;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "-r" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "-t" && i + 1 < argc) {
      counts.clear();
      std::istringstream in(argv[++i]);
      for (int t; in >> t;) counts.push_back(t);
    } else if (a == "-p" && i + 1 < argc) {
      ppm = argv[++i];
    } else if (a == "-o" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      input = argv[i];
    }
  }
  PaletteImage im;
  if (!input || runs < 1 || counts.empty() || !ReadPalettePng(input, im)) {
    std::fprintf(stderr, "usage: encode [-r RUNS] [-t \"1 3 8\"] [-p IN.ppm] [-o OUTDIR] PALETTE.png\n");
    return 2;
  }
  auto lib = [&](int t) { return dir + "/library-" + std::to_string(t) + ".png"; };
  const std::string ref = dir + "/libpng.png";
  // Checks: identical bytes for every count, the input's pixels decoded back.
  std::vector<unsigned char> first;
  for (int t : counts) {
    vq::SetThreadCount(t);
    if (!WriteLibrary(lib(t), im)) return 1;
    const std::vector<unsigned char> bytes = Slurp(lib(t));
    if (first.empty()) first = bytes;
    if (bytes != first) {
      std::printf("FAIL: %s differs from %s\n", lib(t).c_str(), lib(counts[0]).c_str());
      return 1;
    }
  }
  PaletteImage fileOrder;
  if (!ReadPalettePng(lib(counts[0]).c_str(), fileOrder) || Rgba(fileOrder) != Rgba(im)) {
    std::printf("FAIL: %s does not decode to the input's pixels\n", lib(counts[0]).c_str());
    return 1;
  }
  if (!WriteLibpng(ref, fileOrder)) return 1;
  PaletteImage back;
  if (!ReadPalettePng(ref.c_str(), back) || back.rows != fileOrder.rows) {
    std::printf("FAIL: %s does not decode to the library's rows\n", ref.c_str());
    return 1;
  }
  std::printf("check: library output byte-identical for threads");
  for (int t : counts) std::printf(" %d", t);
  std::printf("; libpng decodes it to the input's pixels\n");

  // Timing, alternating.
  std::vector<std::string> labels = {"libpng"};
  for (int t : counts) labels.push_back("library-" + std::to_string(t));
  if (!ppm.empty()) labels.push_back("pnmtopng");
  std::vector<std::vector<double>> times(labels.size());
  for (int r = 0; r < runs; r++) {
    size_t k = 0;
    times[k++].push_back(Seconds([&] { return WriteLibpng(ref, fileOrder); }));
    for (int t : counts) {
      vq::SetThreadCount(t);
      times[k++].push_back(Seconds([&] { return WriteLibrary(lib(t), im); }));
    }
    if (!ppm.empty()) times[k++].push_back(Seconds([&] { return RunPnmtopng(ppm, dir + "/pnmtopng.png"); }));
  }
  const bool peer = !ppm.empty();
  const double base = peer ? Median(times.back()) : Median(times[0]);
  const double baseSize = static_cast<double>(Slurp(peer ? dir + "/pnmtopng.png" : ref).size());
  const double libpngSize = static_cast<double>(Slurp(ref).size());
  std::printf("%ux%u, depth %d, %zu colours; medians of %d alternating runs; ratios to %s\n", im.width, im.height,
              im.depth, im.palette.size(), runs, peer ? "pnmtopng" : "libpng");
  std::printf("%-12s %8s %8s %8s %12s %7s %7s %9s\n", "writer", "median", "min", "max", "bytes", "time", "size",
              "/libpng");
  for (size_t k = 0; k < labels.size(); k++) {
    const std::string file = dir + "/" + labels[k] + ".png";
    const double size = static_cast<double>(Slurp(file).size());
    std::printf("%-12s %8.3f %8.3f %8.3f %12.0f %7.3f %7.4f %9.5f\n", labels[k].c_str(), Median(times[k]),
                *std::min_element(times[k].begin(), times[k].end()),
                *std::max_element(times[k].begin(), times[k].end()), size, Median(times[k]) / base,
                size / baseSize, size / libpngSize);
  }
  return 0;
}
