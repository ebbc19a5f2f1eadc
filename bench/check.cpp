// Independent check of a bit plane split, written apart from the program it checks.
//
//   check INPUT.ppm BASE [--list FILE] [--any-header]
//       BASE-1.pbm .. BASE-N.pbm must exist for the N distinct colours of INPUT and
//       BASE-(N+1).pbm must not; plane i holds exactly the pixels of the i-th colour in
//       ascending (red, green, blue) order, black = bit 1, pad bits 0, no trailing bytes.
//       Each header must read "P4\nW H\n" unless --any-header (then any valid raw PBM header).
//       --list FILE: FILE must be exactly the colour list, one "%3i %3i %3i \n" per colour.
//   check INPUT.ppm BASE --too-many --list FILE --stderr FILE
//       INPUT must hold more than 256 colours, FILE the full colour list, the error file
//       exactly "ERROR: Destination codebook is too small (N -> 256).\n", and BASE-1.pbm
//       must not exist.
// Prints one "OK ..." line and exits 0, or names the first fault on stderr and exits 1.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The colour of the RGB pixel at p as red << 16 | green << 8 | blue, so that
// ascending numbers are ascending (red, green, blue).
std::uint32_t rgbAt(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

std::string planeName(const std::string& base, std::size_t k) { return base + "-" + std::to_string(k) + ".pbm"; }

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "check: FAILED: %s\n", what.c_str());
    std::exit(1);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool exists(const std::string& name) {
    File f(std::fopen(name.c_str(), "rb"));
    return bool(f);
}

std::string slurp(const std::string& name) {
    File f(std::fopen(name.c_str(), "rb"));
    if (!f) fault("cannot open " + name);
    std::string s;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) s.append(buf, n);
    if (std::ferror(f.get())) fault("read error on " + name);
    return s;
}

// Netpbm header rules: tokens separated by white space, '#' comments to the line end,
// exactly one white-space byte after the last number.
struct HeaderReader {
    const std::string& d;
    std::size_t p = 0;
    bool skip() {
        while (p < d.size()) {
            char c = d[p];
            if (c == '#') {
                while (p < d.size() && d[p] != '\n') ++p;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++p;
            } else {
                return true;
            }
        }
        return false;
    }
    long number() {
        if (!skip() || d[p] < '0' || d[p] > '9') return -1;
        long v = 0;
        while (p < d.size() && d[p] >= '0' && d[p] <= '9') {
            v = v * 10 + (d[p++] - '0');
            if (v > 1000000000L) return -1;
        }
        return v;
    }
    bool oneSpace() {
        if (p >= d.size()) return false;
        char c = d[p++];
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
};

struct Ppm {
    long w = 0, h = 0;
    std::string data;  // whole file
    std::size_t raster = 0;
};

Ppm readPpm(const std::string& name) {
    Ppm img;
    img.data = slurp(name);
    if (img.data.size() < 2 || img.data[0] != 'P' || img.data[1] != '6') fault(name + ": not a raw PPM (P6)");
    HeaderReader r{img.data, 2};
    img.w = r.number();
    img.h = r.number();
    long maxval = r.number();
    if (img.w <= 0 || img.h <= 0 || maxval != 255 || !r.oneSpace()) fault(name + ": bad PPM header");
    img.raster = r.p;
    std::size_t need = std::size_t(img.w) * std::size_t(img.h) * 3;
    if (img.data.size() - img.raster != need) fault(name + ": raster size does not match the header");
    return img;
}

std::string colourText(std::uint32_t c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "(%u,%u,%u)", c >> 16, (c >> 8) & 255, c & 255);
    return buf;
}

// The colour list as the program prints it, compared without building it whole.
void checkList(const std::string& name, const std::vector<std::uint32_t>& colours) {
    std::string got = slurp(name);
    std::size_t p = 0;
    char line[32];
    for (std::size_t i = 0; i < colours.size(); ++i) {
        std::uint32_t c = colours[i];
        int n = std::snprintf(line, sizeof line, "%3u %3u %3u \n", c >> 16, (c >> 8) & 255, c & 255);
        if (got.compare(p, std::size_t(n), line) != 0)
            fault(name + ": colour list line " + std::to_string(i + 1) + " should be \"" +
                  std::string(line, std::size_t(n) - 1) + "\"");
        p += std::size_t(n);
    }
    if (p != got.size()) fault(name + ": colour list has " + std::to_string(got.size() - p) + " extra bytes after its " +
                               std::to_string(colours.size()) + " colours");
}

struct Plane {
    std::string name;
    File f;
};

}  // namespace

int main(int argc, char** argv) {
    std::string input, base, listFile, stderrFile;
    bool tooMany = false, anyHeader = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--list" && i + 1 < argc) listFile = argv[++i];
        else if (a == "--stderr" && i + 1 < argc) stderrFile = argv[++i];
        else if (a == "--too-many") tooMany = true;
        else if (a == "--any-header") anyHeader = true;
        else if (input.empty()) input = a;
        else if (base.empty()) base = a;
        else fault("usage: check INPUT.ppm BASE [--list FILE] [--any-header] | --too-many --list FILE --stderr FILE");
    }
    if (input.empty() || base.empty() || (tooMany && (listFile.empty() || stderrFile.empty())))
        fault("usage: check INPUT.ppm BASE [--list FILE] [--any-header] | --too-many --list FILE --stderr FILE");

    Ppm img = readPpm(input);
    const auto* px = reinterpret_cast<const unsigned char*>(img.data.data() + img.raster);
    const std::size_t npix = std::size_t(img.w) * std::size_t(img.h);

    // Colour census in a direct table over all 2^24 colours: ascending index = ascending (r,g,b).
    std::vector<std::uint8_t> present(1u << 24, 0);
    for (std::size_t i = 0; i < npix; ++i)
        present[rgbAt(px + 3 * i)] = 1;
    std::vector<std::uint32_t> colours;
    for (std::uint32_t c = 0; c < (1u << 24); ++c)
        if (present[c]) colours.push_back(c);
    const std::size_t n = colours.size();

    if (!listFile.empty()) checkList(listFile, colours);

    if (tooMany) {
        if (n <= 256) fault(input + " has only " + std::to_string(n) + " colours, not more than 256");
        std::string want = "ERROR: Destination codebook is too small (" + std::to_string(n) + " -> 256).\n";
        if (slurp(stderrFile) != want) fault(stderrFile + ": standard error should be exactly \"" +
                                             want.substr(0, want.size() - 1) + "\\n\"");
        if (exists(planeName(base, 1))) fault(planeName(base, 1) + " exists although the run must write no plane");
        std::printf("OK %zu colours (> 256), list and error message exact, no plane written\n", n);
        return 0;
    }
    if (n > 256) fault(input + " has " + std::to_string(n) + " colours; a split needs at most 256");

    std::vector<std::uint16_t> planeOf(1u << 24, 0xFFFF);
    for (std::size_t k = 0; k < n; ++k) planeOf[colours[k]] = std::uint16_t(k);

    const std::size_t rowBytes = (std::size_t(img.w) + 7) / 8;
    const unsigned padBits = unsigned(rowBytes * 8 - std::size_t(img.w));
    const unsigned char padMask = (unsigned char)((1u << padBits) - 1u);
    const std::string canonical = "P4\n" + std::to_string(img.w) + " " + std::to_string(img.h) + "\n";

    std::vector<Plane> planes(n);
    for (std::size_t k = 0; k < n; ++k) {
        Plane& pl = planes[k];
        pl.name = planeName(base, k + 1);
        pl.f.reset(std::fopen(pl.name.c_str(), "rb"));
        if (!pl.f) fault(pl.name + " is missing (" + std::to_string(n) + " colours)");
        std::string head(64, '\0');
        head.resize(std::fread(head.data(), 1, head.size(), pl.f.get()));
        std::size_t start;
        if (anyHeader) {
            if (head.size() < 2 || head[0] != 'P' || head[1] != '4') fault(pl.name + ": not a raw PBM (P4)");
            HeaderReader r{head, 2};
            long w = r.number(), h = r.number();
            if (w != img.w || h != img.h || !r.oneSpace())
                fault(pl.name + ": header does not give the size " + std::to_string(img.w) + "x" + std::to_string(img.h));
            start = r.p;
        } else {
            if (head.compare(0, canonical.size(), canonical) != 0)
                fault(pl.name + ": header is not exactly \"P4\\n" + std::to_string(img.w) + " " + std::to_string(img.h) + "\\n\"");
            start = canonical.size();
        }
        if (std::fseek(pl.f.get(), 0, SEEK_END) != 0) fault(pl.name + ": cannot seek");
        long size = std::ftell(pl.f.get());
        std::size_t want = start + rowBytes * std::size_t(img.h);
        if (size < 0 || std::size_t(size) != want)
            fault(pl.name + ": " + std::to_string(size) + " bytes, a " + std::to_string(img.w) + "x" +
                  std::to_string(img.h) + " raw PBM with this header has " + std::to_string(want));
        if (std::fseek(pl.f.get(), long(start), SEEK_SET) != 0) fault(pl.name + ": cannot seek");
    }
    if (exists(planeName(base, n + 1)))
        fault(planeName(base, n + 1) + " exists but the image has only " + std::to_string(n) + " colours");

    // Row by row: every pixel's bit is set in its own plane, and each plane row has exactly as
    // many set bits as the row has pixels of that colour, so no pixel is set anywhere else.
    std::vector<unsigned char> rows(n * rowBytes);
    std::vector<std::size_t> count(n);
    for (long y = 0; y < img.h; ++y) {
        for (std::size_t k = 0; k < n; ++k)
            if (std::fread(&rows[k * rowBytes], 1, rowBytes, planes[k].f.get()) != rowBytes)
                fault(planes[k].name + ": short read at row " + std::to_string(y + 1));
        std::fill(count.begin(), count.end(), 0);
        const unsigned char* line = px + std::size_t(y) * std::size_t(img.w) * 3;
        for (long x = 0; x < img.w; ++x) {
            std::uint32_t c = rgbAt(line + 3 * x);
            std::size_t k = planeOf[c];
            ++count[k];
            if (!(rows[k * rowBytes + std::size_t(x) / 8] & (0x80u >> (x % 8))))
                fault(planes[k].name + ": row " + std::to_string(y + 1) + ", column " + std::to_string(x + 1) +
                      ": pixel of colour " + colourText(c) + " is white in its own plane");
        }
        for (std::size_t k = 0; k < n; ++k) {
            const unsigned char* r = &rows[k * rowBytes];
            if (r[rowBytes - 1] & padMask)
                fault(planes[k].name + ": row " + std::to_string(y + 1) + ": pad bits are not zero");
            std::size_t bits = 0;
            for (std::size_t b = 0; b < rowBytes; ++b) bits += std::size_t(std::popcount(unsigned(r[b])));
            if (bits != count[k]) {
                for (long x = 0; x < img.w; ++x)
                    if ((r[std::size_t(x) / 8] & (0x80u >> (x % 8))) && planeOf[rgbAt(line + 3 * x)] != k)
                        fault(planes[k].name + ": row " + std::to_string(y + 1) + ", column " + std::to_string(x + 1) +
                              ": black, but the pixel belongs to another plane");
                fault(planes[k].name + ": row " + std::to_string(y + 1) + ": wrong number of black pixels");
            }
        }
    }
    std::printf("OK %zu colours, %ldx%ld, %s-1.pbm .. %s-%zu.pbm exact%s\n", n, img.w, img.h, base.c_str(), base.c_str(), n,
                listFile.empty() ? "" : ", colour list exact");
    return 0;
}
