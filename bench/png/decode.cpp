// PNG decoding, libpng against libspng, on the conversions the library's reader asks for:
// every colour type to RGBA of 8 bits (16 for 16-bit files), palettes and low depths
// expanded, tRNS turned into alpha, grey widened, an opaque alpha added, Adam7 undone.
//
//   decode [-r RUNS] FILE.png...
//
// For each file it first decodes the whole image with both libraries and compares every
// sample (16-bit ones in host order) and the ancillary chunks a PNG output carries over
// (pHYs, gAMA, cHRM, sRGB, iCCP, text); then it times RUNS alternating decodes of each
// (rows streamed into one row buffer, as the reader reads, except interlaced files, which
// both decode whole) and prints the medians, the spread and spng / libpng. Exit status 1
// when a file decodes differently or fails in one library only.
//
// Build: c++ -O2 -std=c++20 bench/png/decode.cpp $(pkg-config --cflags --libs libpng spng)
#include <png.h>
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What both decoders report about one file.
struct Decoded {
  uint32_t width = 0, height = 0;
  int depth = 0, colourType = 0, interlaced = 0;
  std::vector<unsigned char> pixels;  // RGBA8, or RGBA16 host-endian for 16-bit files
  std::string chunks;                 // the carried ancillary chunks, one line each
  uint64_t hash = 0;                  // of the streamed rows (timing mode)
};

// A row sink: keeps the rows (check) or only folds them into a hash (timing).
struct Sink {
  bool keep;
  Decoded* out;
  void Row(uint32_t y, const unsigned char* row, size_t bytes) {
    if (keep) {
      std::memcpy(out->pixels.data() + static_cast<size_t>(y) * bytes, row, bytes);
      return;
    }
    uint64_t h = out->hash;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
      uint64_t v;
      std::memcpy(&v, row + i, 8);
      h = (h ^ v) * 0x100000001B3ull;
    }
    out->hash = h;
  }
};

std::string Hex(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// ---- libpng ---------------------------------------------------------------------------

void PngFail(png_structp png, png_const_charp message) {
  std::fprintf(stderr, "libpng: %s\n", message);
  png_longjmp(png, 1);
}
void PngQuiet(png_structp, png_const_charp) {}

std::string LibpngChunks(png_structp png, png_infop info) {
  std::string s;
  png_uint_32 rx, ry;
  int unit;
  if (png_get_pHYs(png, info, &rx, &ry, &unit))
    s += "pHYs " + std::to_string(rx) + " " + std::to_string(ry) + " " + std::to_string(unit) + "\n";
  png_fixed_point gamma;
  if (png_get_gAMA_fixed(png, info, &gamma)) s += "gAMA " + std::to_string(gamma) + "\n";
  png_fixed_point c[8];
  if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7])) {
    s += "cHRM";
    for (png_fixed_point v : c) s += " " + std::to_string(v);
    s += "\n";
  }
  int intent;
  if (png_get_sRGB(png, info, &intent)) s += "sRGB " + std::to_string(intent) + "\n";
  png_charp name;
  int method;
  png_bytep profile;
  png_uint_32 length;
  if (png_get_iCCP(png, info, &name, &method, &profile, &length))
    s += std::string("iCCP ") + name + " " + std::to_string(length) + " " +
         Hex(profile, std::min<size_t>(length, 16)) + "\n";
  png_textp text;
  int n = 0;
  if (png_get_text(png, info, &text, &n) > 0)
    for (int i = 0; i < n; i++)
      s += std::string("text ") + text[i].key + "=" +
           std::string(text[i].text, text[i].itxt_length ? text[i].itxt_length : text[i].text_length) + "\n";
  return s;
}

// Decodes NAME with the reader's transforms into SINK; false when libpng refuses it.
bool DecodeLibpng(const char* name, Decoded& d, Sink sink) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  std::vector<unsigned char> buffer;  // declared before setjmp: no destructor skipped
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, &end);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  int depth, type, interlace;
  png_get_IHDR(png, info, &d.width, &d.height, &depth, &type, &interlace, nullptr, nullptr);
  d.depth = depth;
  d.colourType = type;
  d.interlaced = interlace != PNG_INTERLACE_NONE;
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFFFF, PNG_FILLER_AFTER);
  if (depth == 16) png_set_swap(png);  // host order, as libspng gives it (little-endian hosts)
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  if (sink.keep) d.pixels.assign(rowBytes * d.height, 0);
  if (passes > 1) {
    buffer.assign(rowBytes * d.height, 0);
    rows.resize(d.height);
    for (uint32_t y = 0; y < d.height; y++) rows[y] = buffer.data() + rowBytes * y;
    png_read_image(png, rows.data());
    for (uint32_t y = 0; y < d.height; y++) sink.Row(y, rows[y], rowBytes);
  } else {
    buffer.assign(rowBytes, 0);
    for (uint32_t y = 0; y < d.height; y++) {
      png_read_row(png, buffer.data(), nullptr);
      sink.Row(y, buffer.data(), rowBytes);
    }
  }
  png_read_end(png, end);
  if (sink.keep) d.chunks = LibpngChunks(png, info) + LibpngChunks(png, end);
  png_destroy_read_struct(&png, &info, &end);
  std::fclose(f);
  return true;
}

// ---- libspng --------------------------------------------------------------------------

std::string SpngChunks(spng_ctx* ctx) {
  std::string s;
  spng_phys phys;
  if (spng_get_phys(ctx, &phys) == 0)
    s += "pHYs " + std::to_string(phys.ppu_x) + " " + std::to_string(phys.ppu_y) + " " +
         std::to_string(phys.unit_specifier) + "\n";
  uint32_t gamma;
  if (spng_get_gama_int(ctx, &gamma) == 0) s += "gAMA " + std::to_string(gamma) + "\n";
  spng_chrm_int c;
  if (spng_get_chrm_int(ctx, &c) == 0) {
    const uint32_t v[8] = {c.white_point_x, c.white_point_y, c.red_x,  c.red_y,
                           c.green_x,       c.green_y,       c.blue_x, c.blue_y};
    s += "cHRM";
    for (uint32_t x : v) s += " " + std::to_string(x);
    s += "\n";
  }
  uint8_t intent;
  if (spng_get_srgb(ctx, &intent) == 0) s += "sRGB " + std::to_string(intent) + "\n";
  spng_iccp iccp;
  if (spng_get_iccp(ctx, &iccp) == 0)
    s += std::string("iCCP ") + iccp.profile_name + " " + std::to_string(iccp.profile_len) + " " +
         Hex(iccp.profile, std::min<size_t>(iccp.profile_len, 16)) + "\n";
  uint32_t n = 0;
  if (spng_get_text(ctx, nullptr, &n) == 0 && n > 0) {
    std::vector<spng_text> text(n);
    spng_get_text(ctx, text.data(), &n);
    for (const spng_text& t : text) s += std::string("text ") + t.keyword + "=" + std::string(t.text, t.length) + "\n";
  }
  return s;
}

bool DecodeSpng(const char* name, Decoded& d, Sink sink) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  spng_ctx* ctx = spng_ctx_new(0);
  bool ok = false;
  spng_ihdr ihdr;
  if (spng_set_png_file(ctx, f) == 0 && spng_get_ihdr(ctx, &ihdr) == 0) {
    d.width = ihdr.width;
    d.height = ihdr.height;
    d.depth = ihdr.bit_depth;
    d.colourType = ihdr.color_type;
    d.interlaced = ihdr.interlace_method != 0;
    const int fmt = ihdr.bit_depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    size_t size = 0;
    if (spng_decoded_image_size(ctx, fmt, &size) == 0 &&
        spng_decode_image(ctx, nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) == 0) {
      const size_t rowBytes = size / ihdr.height;
      if (sink.keep) d.pixels.assign(size, 0);
      int err = 0;
      if (d.interlaced) {  // rows come once per pass: keep the whole image
        std::vector<unsigned char> image(size);
        spng_row_info info;
        do {
          err = spng_get_row_info(ctx, &info);
          if (err) break;
          err = spng_decode_row(ctx, image.data() + rowBytes * info.row_num, rowBytes);
        } while (!err);
        if (err == SPNG_EOI)
          for (uint32_t y = 0; y < ihdr.height; y++) sink.Row(y, image.data() + rowBytes * y, rowBytes);
      } else {
        std::vector<unsigned char> row(rowBytes);
        for (uint32_t y = 0; y < ihdr.height && !err; y++) {
          err = spng_decode_row(ctx, row.data(), rowBytes);
          if (err == 0 || err == SPNG_EOI) sink.Row(y, row.data(), rowBytes);
        }
      }
      if (err == SPNG_EOI) err = spng_decode_chunks(ctx);  // the chunks after the image data
      ok = err == 0;
      if (!ok) std::fprintf(stderr, "libspng: %s\n", spng_strerror(err));
      if (ok && sink.keep) d.chunks = SpngChunks(ctx);
    }
  }
  spng_ctx_free(ctx);
  std::fclose(f);
  return ok;
}

// ---- driver ---------------------------------------------------------------------------

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ancillary chunk types that stand in the file itself, read from its bytes.
std::string FileChunkTypes(const char* name) {
  std::string types;
  FILE* f = std::fopen(name, "rb");
  if (!f) return types;
  unsigned char head[8];
  if (std::fread(head, 1, 8, f) == 8) {
    while (std::fread(head, 1, 8, f) == 8) {
      const long length = static_cast<long>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
      const std::string type(reinterpret_cast<char*>(head + 4), 4);
      if (type == "IEND" || std::fseek(f, length + 4, SEEK_CUR) != 0) break;
      if (type == "tEXt" || type == "zTXt" || type == "iTXt") types += "text ";
      else if (type[0] >= 'a' && type[0] <= 'z') types += type + " ";
    }
  }
  std::fclose(f);
  return types;
}

// The lines of a chunk report whose type is not in the file: what a library derived.
std::string Derived(const std::string& report, const std::string& fileTypes) {
  std::string out;
  size_t i = 0;
  while (i < report.size()) {
    const size_t j = report.find('\n', i);
    const std::string line = report.substr(i, j - i);
    const std::string type = line.substr(0, line.find(' '));
    if (fileTypes.find(type + " ") == std::string::npos) out += line + "\n";
    i = j + 1;
  }
  return out;
}

// Sorted lines, since text chunks before and after the image data may come in either order.
std::string Sorted(const std::string& s) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < s.size()) {
    const size_t j = s.find('\n', i);
    lines.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, status = 0;
  std::vector<const char*> files;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else
      files.push_back(argv[i]);
  }
  if (files.empty() || runs < 1) {
    std::fprintf(stderr, "usage: decode [-r RUNS] FILE.png...\n");
    return 2;
  }
  std::printf("libpng %s, libspng %s; seconds: median [min..max] of %d alternating runs\n",
              png_get_libpng_ver(nullptr), spng_version_string(), runs);
  std::printf("%-28s %-16s %-8s %24s %24s %6s\n", "file", "type", "chunks", "libpng", "libspng", "ratio");
  for (const char* name : files) {
    Decoded a, b;
    const bool okA = DecodeLibpng(name, a, Sink{true, &a});
    const bool okB = DecodeSpng(name, b, Sink{true, &b});
    if (!okA || !okB) {
      std::printf("%-28s libpng %s, libspng %s\n", name, okA ? "reads it" : "refuses it",
                  okB ? "reads it" : "refuses it");
      if (okA != okB) status = 1;
      continue;
    }
    const bool same = a.width == b.width && a.height == b.height && a.pixels == b.pixels;
    // libpng reports a cHRM it derives from sRGB; such lines are compared apart.
    const std::string types = FileChunkTypes(name);
    const std::string derivedA = Derived(a.chunks, types), derivedB = Derived(b.chunks, types);
    std::string keptA, keptB;
    for (const std::string* r : {&a.chunks, &b.chunks}) {
      std::string& kept = r == &a.chunks ? keptA : keptB;
      const std::string& derived = r == &a.chunks ? derivedA : derivedB;
      size_t i = 0;
      while (i < r->size()) {
        const size_t j = r->find('\n', i);
        const std::string line = r->substr(i, j - i + 1);
        if (derived.find(line) == std::string::npos) kept += line;
        i = j + 1;
      }
    }
    if (!derivedA.empty() || !derivedB.empty())
      std::printf("%-28s not in the file, reported by libpng: %s; by libspng: %s\n", name,
                  derivedA.empty() ? "-" : derivedA.substr(0, derivedA.size() - 1).c_str(),
                  derivedB.empty() ? "-" : derivedB.substr(0, derivedB.size() - 1).c_str());
    const bool sameChunks = Sorted(keptA) == Sorted(keptB) && derivedB.empty();
    if (!same || !sameChunks) {
      std::printf("%-28s DIFFERENT %s\n", name, !same ? "pixels" : "ancillary chunks");
      if (!sameChunks) std::printf("libpng:\n%slibspng:\n%s", a.chunks.c_str(), b.chunks.c_str());
      status = 1;
      continue;
    }
    std::vector<double> ta, tb;
    uint64_t ha = 0, hb = 0;
    for (int r = 0; r < runs; r++) {
      Decoded x, y;
      ta.push_back(Seconds([&] { DecodeLibpng(name, x, Sink{false, &x}); }));
      tb.push_back(Seconds([&] { DecodeSpng(name, y, Sink{false, &y}); }));
      ha = x.hash;
      hb = y.hash;
    }
    if (ha != hb) {
      std::printf("%-28s DIFFERENT streamed rows\n", name);
      status = 1;
      continue;
    }
    char type[32], sa[64], sb[64];
    std::snprintf(type, sizeof type, "ct%d/%d%s %ux%u", a.colourType, a.depth, a.interlaced ? "/i" : "",
                  a.width, a.height);
    std::snprintf(sa, sizeof sa, "%.3f [%.3f..%.3f]", Median(ta), *std::min_element(ta.begin(), ta.end()),
                  *std::max_element(ta.begin(), ta.end()));
    std::snprintf(sb, sizeof sb, "%.3f [%.3f..%.3f]", Median(tb), *std::min_element(tb.begin(), tb.end()),
                  *std::max_element(tb.begin(), tb.end()));
    const char* base = std::strrchr(name, '/');
    std::printf("%-28s %-16s %-8d %24s %24s %6.2f\n", base ? base + 1 : name, type,
                static_cast<int>(std::count(a.chunks.begin(), a.chunks.end(), '\n')), sa, sb,
                Median(tb) / Median(ta));
    std::fflush(stdout);
  }
  return status;
}
