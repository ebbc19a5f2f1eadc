// Palette PNG encoding: libpng's writer (one thread, its defaults) against the row-block
// parallel deflate of pdeflate.h, and optionally pnmtopng as a program.
//
//   encode [-r RUNS] [-t "1 3 8"] [-p IN.ppm] [-o OUTDIR] [-b BLOCKS] [-k ROWS] PALETTE.png
//
// -b: blocks per band (default 64; the rows of a band are held filtered at once), -k: rows per
// block (default: about 256 KiB of data).
// Reads PALETTE.png's rows as stored (no transforms: the packed indices of its depth), keeps
// its IHDR, PLTE and tRNS, and writes the same rows again: OUTDIR/libpng.png with libpng,
// OUTDIR/parallel-T.png with the parallel encoder on T threads. Checks that every parallel
// output is byte-identical across the thread counts and that libpng decodes each output to
// the input's rows; then times RUNS alternating encodes of each (and `pnmtopng IN.ppm` when
// -p is given, output to OUTDIR/pnmtopng.png) and prints medians, spread, sizes and ratios.
// Exit status 1 when a check fails.
//
// Build: c++ -O2 -std=c++20 -pthread bench/png/encode.cpp $(pkg-config --cflags --libs libpng zlib)
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pdeflate.h"

extern char** environ;

namespace {

struct PaletteImage {
  png_uint_32 width = 0, height = 0;
  int depth = 8;
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;          // tRNS entries, may be empty
  size_t rowBytes = 0;                  // packed bytes of one row, without the filter byte
  std::vector<unsigned char> rows;      // height rows of rowBytes
};

void Fail(png_structp png, png_const_charp message) {
  std::fprintf(stderr, "libpng: %s\n", message);
  png_longjmp(png, 1);
}

// Reads a palette PNG's rows as stored; false when it is not one.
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
  if (type != PNG_COLOR_TYPE_PALETTE || interlace != PNG_INTERLACE_NONE) png_error(png, "not a non-interlaced palette PNG");
  png_colorp entries;
  int n = 0;
  png_get_PLTE(png, info, &entries, &n);
  im.palette.assign(entries, entries + n);
  png_bytep trans;
  int nt = 0;
  if (png_get_tRNS(png, info, &trans, &nt, nullptr)) im.alpha.assign(trans, trans + nt);
  im.rowBytes = png_get_rowbytes(png, info);
  im.rows.resize(im.rowBytes * im.height);
  for (png_uint_32 y = 0; y < im.height; y++) png_read_row(png, im.rows.data() + im.rowBytes * y, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

void SetHeader(png_structp png, png_infop info, const PaletteImage& im) {
  png_set_IHDR(png, info, im.width, im.height, im.depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, im.palette.data(), static_cast<int>(im.palette.size()));
  if (!im.alpha.empty()) png_set_tRNS(png, info, im.alpha.data(), static_cast<int>(im.alpha.size()), nullptr);
}

// libpng's writer with its defaults (level 6; palettes unfiltered), as the library writes now.
bool WriteLibpng(const char* name, const PaletteImage& im) {
  FILE* f = std::fopen(name, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  SetHeader(png, info, im);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < im.height; y++)
    png_write_row(png, const_cast<png_bytep>(im.rows.data() + im.rowBytes * y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// One chunk: length, type, data, CRC of type and data.
void PutChunk(FILE* f, const char* type, const unsigned char* data, size_t n) {
  const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  if (n) crc = crc32_z(crc, data, n);  // a null buffer would reset the CRC
  const unsigned char c[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                              static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  std::fwrite(len, 1, 4, f);
  std::fwrite(type, 1, 4, f);
  if (n) std::fwrite(data, 1, n, f);
  std::fwrite(c, 1, 4, f);
}

// The parallel writer: the header chunks, the rows in blocks of BLOCKROWS (bands of
// BANDBLOCKS blocks, so that only a band of filtered rows is held), one IDAT per piece.
bool WriteParallel(const char* name, const PaletteImage& im, int threads, size_t bandBlocks, size_t blockRows) {
  FILE* f = std::fopen(name, "wb");
  if (!f) return false;
  static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::fwrite(signature, 1, 8, f);
  unsigned char ihdr[13] = {};
  for (int i = 0; i < 4; i++) {
    ihdr[i] = static_cast<unsigned char>(im.width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<unsigned char>(im.height >> (24 - 8 * i));
  }
  ihdr[8] = static_cast<unsigned char>(im.depth);
  ihdr[9] = 3;
  PutChunk(f, "IHDR", ihdr, 13);
  std::vector<unsigned char> plte;
  for (const png_color& c : im.palette) plte.insert(plte.end(), {c.red, c.green, c.blue});
  PutChunk(f, "PLTE", plte.data(), plte.size());
  if (!im.alpha.empty()) PutChunk(f, "tRNS", im.alpha.data(), im.alpha.size());

  pdeflate::ZlibBlockStream s;
  const size_t stride = im.rowBytes + 1;
  s.blockRows = blockRows ? blockRows : pdeflate::DefaultBlockRows(stride);
  const size_t bandRows = s.blockRows * bandBlocks;
  std::vector<unsigned char> band;
  std::vector<unsigned char> pending;  // header and trailer bytes join the next or last piece
  auto sink = [&](const unsigned char* p, size_t n) {
    if (n <= 4) {  // the zlib header or the adler32
      pending.insert(pending.end(), p, p + n);
      return;
    }
    pending.insert(pending.end(), p, p + n);
    PutChunk(f, "IDAT", pending.data(), pending.size());
    pending.clear();
  };
  for (size_t y0 = 0; y0 < im.height; y0 += bandRows) {
    const size_t n = std::min<size_t>(bandRows, im.height - y0);
    band.resize(n * stride);
    for (size_t y = 0; y < n; y++) {
      band[y * stride] = 0;  // filter None, as libpng chooses for palettes
      std::memcpy(&band[y * stride + 1], im.rows.data() + (y0 + y) * im.rowBytes, im.rowBytes);
    }
    pdeflate::DeflateRows(s, band.data(), stride, n, y0 + n == im.height, threads, sink);
  }
  if (!pending.empty()) PutChunk(f, "IDAT", pending.data(), pending.size());
  PutChunk(f, "IEND", nullptr, 0);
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
  size_t bandBlocks = 64, blockRows = 0;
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
    } else if (a == "-b" && i + 1 < argc) {
      bandBlocks = static_cast<size_t>(std::atol(argv[++i]));
    } else if (a == "-k" && i + 1 < argc) {
      blockRows = static_cast<size_t>(std::atol(argv[++i]));
    } else if (a == "-o" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      input = argv[i];
    }
  }
  PaletteImage im;
  if (!input || runs < 1 || counts.empty() || !ReadPalettePng(input, im)) {
    std::fprintf(stderr, "usage: encode [-r RUNS] [-t \"1 3 8\"] [-p IN.ppm] [-o OUTDIR] [-b BLOCKS] [-k ROWS] PALETTE.png\n");
    return 2;
  }
  const std::string ref = dir + "/libpng.png";
  auto par = [&](int t) { return dir + "/parallel-" + std::to_string(t) + ".png"; };
  // Checks: identical bytes for every count, and the same rows decoded back.
  if (!WriteLibpng(ref.c_str(), im)) return 1;
  std::vector<unsigned char> first;
  for (int t : counts) {
    if (!WriteParallel(par(t).c_str(), im, t, bandBlocks, blockRows)) return 1;
    const std::vector<unsigned char> bytes = Slurp(par(t));
    if (first.empty()) first = bytes;
    if (bytes != first) {
      std::printf("FAIL: %s differs from %s\n", par(t).c_str(), par(counts[0]).c_str());
      return 1;
    }
  }
  for (const std::string& name : {ref, par(counts[0])}) {
    PaletteImage back;
    if (!ReadPalettePng(name.c_str(), back) || back.rows != im.rows || back.depth != im.depth) {
      std::printf("FAIL: %s does not decode to the input's rows\n", name.c_str());
      return 1;
    }
  }
  std::printf("check: parallel output byte-identical for threads");
  for (int t : counts) std::printf(" %d", t);
  std::printf("; libpng decodes it and libpng's own output to the input's rows\n");

  // Timing, alternating.
  std::vector<std::string> labels = {"libpng"};
  for (int t : counts) labels.push_back("parallel-" + std::to_string(t));
  if (!ppm.empty()) labels.push_back("pnmtopng");
  std::vector<std::vector<double>> times(labels.size());
  for (int r = 0; r < runs; r++) {
    size_t k = 0;
    times[k++].push_back(Seconds([&] { return WriteLibpng(ref.c_str(), im); }));
    for (int t : counts) times[k++].push_back(Seconds([&] { return WriteParallel(par(t).c_str(), im, t, bandBlocks, blockRows); }));
    if (!ppm.empty()) times[k++].push_back(Seconds([&] { return RunPnmtopng(ppm, dir + "/pnmtopng.png"); }));
  }
  const double base = ppm.empty() ? Median(times[0]) : Median(times.back());
  const double baseSize = static_cast<double>(Slurp(ppm.empty() ? ref : dir + "/pnmtopng.png").size());
  std::printf("%ux%u, depth %d, %zu colours; medians of %d alternating runs; ratios to %s\n", im.width, im.height,
              im.depth, im.palette.size(), runs, ppm.empty() ? "libpng" : "pnmtopng");
  std::printf("%-12s %8s %8s %8s %12s %7s %7s\n", "writer", "median", "min", "max", "bytes", "time", "size");
  for (size_t k = 0; k < labels.size(); k++) {
    const std::string file = labels[k] == "libpng" ? ref : labels[k] == "pnmtopng" ? dir + "/pnmtopng.png" : dir + "/" + labels[k] + ".png";
    const double size = static_cast<double>(Slurp(file).size());
    std::printf("%-12s %8.3f %8.3f %8.3f %12.0f %7.2f %7.4f\n", labels[k].c_str(), Median(times[k]),
                *std::min_element(times[k].begin(), times[k].end()), *std::max_element(times[k].begin(), times[k].end()),
                size, Median(times[k]) / base, size / baseSize);
  }
  return 0;
}
