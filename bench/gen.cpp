// Test image generator for the benchmarks: writes raw PPM (P6, maxval 255) to stdout.
//
//   gen regions W H NCOLOURS SEED   smooth map-like regions using exactly NCOLOURS colours
//   gen ascending W H               pixel i (raster order) gets colour (i>>16, i>>8, i) & 255
//
// Standalone on purpose: the harness must not depend on the code it measures.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

struct Rng {  // splitmix64: tiny, seedable, same stream on every platform
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return double(next() >> 11) * 0x1.0p-53; }
    std::uint32_t below(std::uint32_t n) { return std::uint32_t(next() % n); }
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gen: %s\n", what);
    std::exit(2);
}

long parse(const char* s, long lo, long hi, const char* what) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (*s == '\0' || *end != '\0' || v < lo || v > hi) fail(what);
    return v;
}

void writeHeader(long w, long h) {
    if (std::printf("P6\n%ld %ld\n255\n", w, h) < 0) fail("write failed");
}

void writeRow(const std::vector<unsigned char>& row) {
    if (std::fwrite(row.data(), 1, row.size(), stdout) != row.size()) fail("write failed");
}

// Voronoi cells on a jittered grid, their borders bent by low-frequency waves, then the
// non-empty cells dealt the palette in shuffled order so neighbours of one colour merge
// into larger, irregular regions. Every colour is guaranteed to appear.
void regions(long w, long h, long ncol, std::uint64_t seed) {
    Rng rng{seed};
    long want = std::max(400L, 3 * ncol);
    double cell = std::sqrt(double(w) * double(h) / double(want));
    long gx = std::max(1L, long(std::ceil(double(w) / cell)));
    long gy = std::max(1L, long(std::ceil(double(h) / cell)));
    if (gx * gy < ncol) fail("image too small for that many colours");

    std::vector<double> sx(gx * gy), sy(gx * gy);
    for (long j = 0; j < gy; ++j)
        for (long i = 0; i < gx; ++i) {
            sx[j * gx + i] = (double(i) + rng.unit()) * cell;
            sy[j * gx + i] = (double(j) + rng.unit()) * cell;
        }

    // Three waves per axis, wavelengths of a few cells, amplitude below half a cell.
    double amp[3], fx[3], fy[3], ph[3], amp2[3], fx2[3], fy2[3], ph2[3];
    for (int k = 0; k < 3; ++k) {
        amp[k] = cell * (0.10 + 0.08 * rng.unit());
        fx[k] = (0.5 + 2.0 * rng.unit()) / (cell * 2.0);
        fy[k] = (0.5 + 2.0 * rng.unit()) / (cell * 2.0);
        ph[k] = 6.283185307179586 * rng.unit();
        amp2[k] = cell * (0.10 + 0.08 * rng.unit());
        fx2[k] = (0.5 + 2.0 * rng.unit()) / (cell * 2.0);
        fy2[k] = (0.5 + 2.0 * rng.unit()) / (cell * 2.0);
        ph2[k] = 6.283185307179586 * rng.unit();
    }

    std::vector<std::uint32_t> id(std::size_t(w) * std::size_t(h));
    std::vector<std::uint64_t> used(gx * gy, 0);
    // With at most half a cell of bending (0.54 cell), the nearest seed lies within three cells.
    const long reach = 3;
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x) {
            double px = double(x) + 0.5, py = double(y) + 0.5;
            double dx = 0, dy = 0;
            for (int k = 0; k < 3; ++k) {
                dx += amp[k] * std::sin(fx[k] * px + fy[k] * py + ph[k]);
                dy += amp2[k] * std::sin(fx2[k] * px - fy2[k] * py + ph2[k]);
            }
            double qx = px + dx, qy = py + dy;
            long ci = std::clamp(long(qx / cell), 0L, gx - 1);
            long cj = std::clamp(long(qy / cell), 0L, gy - 1);
            double best = 1e300;
            std::uint32_t bi = 0;
            for (long j = std::max(0L, cj - reach); j <= std::min(gy - 1, cj + reach); ++j)
                for (long i = std::max(0L, ci - reach); i <= std::min(gx - 1, ci + reach); ++i) {
                    long s = j * gx + i;
                    double ex = sx[s] - qx, ey = sy[s] - qy, d = ex * ex + ey * ey;
                    if (d < best) { best = d; bi = std::uint32_t(s); }
                }
            id[std::size_t(y) * std::size_t(w) + std::size_t(x)] = bi;
            ++used[bi];
        }

    std::vector<std::uint32_t> live;
    for (std::uint32_t s = 0; s < used.size(); ++s)
        if (used[s]) live.push_back(s);
    if (long(live.size()) < ncol) fail("too few non-empty regions for that many colours");
    for (std::size_t k = live.size(); k > 1; --k) std::swap(live[k - 1], live[rng.below(std::uint32_t(k))]);

    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> palette;
    while (long(palette.size()) < ncol) {
        std::uint32_t c = std::uint32_t(rng.next() & 0xFFFFFF);
        if (seen.insert(c).second) palette.push_back(c);
    }
    std::vector<std::uint32_t> colourOf(gx * gy, 0);
    for (std::size_t k = 0; k < live.size(); ++k) colourOf[live[k]] = palette[k % std::size_t(ncol)];

    writeHeader(w, h);
    std::vector<unsigned char> row(std::size_t(w) * 3);
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x) {
            std::uint32_t c = colourOf[id[std::size_t(y) * std::size_t(w) + std::size_t(x)]];
            row[3 * x] = (unsigned char)(c >> 16);
            row[3 * x + 1] = (unsigned char)(c >> 8);
            row[3 * x + 2] = (unsigned char)c;
        }
        writeRow(row);
    }
}

void ascending(long w, long h) {
    writeHeader(w, h);
    std::vector<unsigned char> row(std::size_t(w) * 3);
    std::uint64_t i = 0;
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x, ++i) {
            row[3 * x] = (unsigned char)(i >> 16);
            row[3 * x + 1] = (unsigned char)(i >> 8);
            row[3 * x + 2] = (unsigned char)i;
        }
        writeRow(row);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "regions" && argc == 6) {
        long w = parse(argv[2], 1, 100000, "bad width");
        long h = parse(argv[3], 1, 100000, "bad height");
        long n = parse(argv[4], 1, 1L << 24, "bad colour count");
        long s = parse(argv[5], 0, 0x7FFFFFFFL, "bad seed");
        regions(w, h, n, std::uint64_t(s));
    } else if (mode == "ascending" && argc == 4) {
        ascending(parse(argv[2], 1, 100000, "bad width"), parse(argv[3], 1, 100000, "bad height"));
    } else {
        std::fprintf(stderr, "usage: gen regions W H NCOLOURS SEED | gen ascending W H  (P6 on stdout)\n");
        return 2;
    }
    if (std::fflush(stdout) != 0) fail("write failed");
    return 0;
}
