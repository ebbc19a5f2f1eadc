// The deflate encoder against zlib: every output is inflated by zlib's raw decoder, segments
// primed with the data before them decode as one stream, and on palette-index rows the output
// is smaller than zlib's own level 9.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <vq/deflate.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Inflates a raw deflate stream with zlib; the stream must end with its final block and use
// every byte. dictionary, when given, primes the window as the encoder's was.
Bytes Inflate(const Bytes& compressed, size_t expected, const Bytes& dictionary = {}) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  if (!dictionary.empty()) {
    EXPECT_EQ(inflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
  }
  Bytes out(expected + 1);
  z.next_in = const_cast<unsigned char*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  EXPECT_EQ(status, Z_STREAM_END) << (z.msg != nullptr ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// zlib's best: level 9, the largest hash memory, raw output (no header or checksum).
size_t ZlibBest(const Bytes& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

Bytes Deflate(const Bytes& data) {
  Bytes out;
  vq::DeflateSegment(data.data(), data.size(), 0, 1, out);
  return out;
}

// A small linear congruential generator, so the inputs are the same on every run.
struct Lcg {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

Bytes RandomBytes(size_t n, uint32_t seed) {
  Lcg r{seed};
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(r.Next());
  return b;
}

Bytes TextLike(size_t n) {
  static const char* const words[] = {"the ", "colour ", "of ", "each ", "plane ", "is ", "a ",
                                      "separation ", "ink ", "and ", "palette ", "row.\n"};
  Lcg r{7};
  Bytes b;
  while (b.size() < n) {
    const std::string w = words[r.Next() % 12];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// PNG-style scanlines of palette indices (filter byte 0 before each row): flat regions
// bounded by curves, a dithered-looking band and scattered noise, as a quantized photo gives.
// bits: 8 or 4 (two indices per byte).
Bytes IndexImage(int width, int height, int colours, int bits, uint32_t seed) {
  Lcg r{seed};
  Bytes b;
  const int rowBytes = bits == 8 ? width : (width + 1) / 2;
  for (int y = 0; y < height; y++) {
    b.push_back(0);
    unsigned char packed = 0;
    for (int x = 0; x < width; x++) {
      int v = ((x * x / 97 + y * 3) / 40 + (x + y * y / 53) / 60) % colours;
      if (y > height / 3 && y < height / 2) v = (v + ((x + y) & 1)) % colours;  // checker band
      if (r.Next() % 29 == 0) v = static_cast<int>(r.Next() % static_cast<uint32_t>(colours));
      if (bits == 8) {
        b.push_back(static_cast<unsigned char>(v));
      } else if (x % 2 == 0) {
        packed = static_cast<unsigned char>(v << 4);
        if (x + 1 == width) b.push_back(packed);
      } else {
        b.push_back(static_cast<unsigned char>(packed | v));
      }
    }
    (void)rowBytes;
  }
  return b;
}

struct Case {
  const char* name;
  Bytes data;
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"empty", {}});
  c.push_back({"one byte", {0x5a}});
  c.push_back({"two bytes", {0, 0}});
  c.push_back({"run of one value, 1 MiB", Bytes(size_t{1} << 20, 0)});
  Bytes runs;
  for (int i = 0; i < 200; i++) runs.insert(runs.end(), static_cast<size_t>(1 + (i * 37) % 700), static_cast<unsigned char>(i % 5));
  c.push_back({"runs of varying lengths", runs});
  c.push_back({"random, 300 KiB", RandomBytes(300 * 1024, 1)});
  c.push_back({"text", TextLike(200 * 1024)});
  c.push_back({"8-bit indices, 16 colours", IndexImage(640, 400, 16, 8, 3)});
  c.push_back({"8-bit indices, 256 colours", IndexImage(512, 300, 256, 8, 4)});
  c.push_back({"4-bit indices", IndexImage(999, 300, 16, 4, 5)});
  Bytes mixed = IndexImage(1024, 700, 64, 8, 6);
  const Bytes noise = RandomBytes(100000, 9);
  mixed.insert(mixed.begin() + 300000, noise.begin(), noise.end());
  mixed.resize(size_t{1} << 20);
  c.push_back({"1 MiB of indices and noise", mixed});
  return c;
}

TEST(DeflateTest, RoundTripsThroughZlib) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes z = Deflate(c.data);
    EXPECT_EQ(Inflate(z, c.data.size()), c.data);
    // Never much above storing the bytes: five header bytes per stored block, and a block
    // of 65535 bytes at most, for every 32 KiB at worst.
    EXPECT_LE(z.size(), c.data.size() + 5 * (c.data.size() / 32768 + 1) + 8);
  }
}

TEST(DeflateTest, EmptyFinalStreamIsOneFixedBlock) {
  // BFINAL 1, fixed codes (01), end code 0000000: the bits 1 1 0 0000000, low bit first.
  EXPECT_EQ(Deflate({}), (Bytes{0x03, 0x00}));
}

TEST(DeflateTest, SameInputSameBytes) {
  const Bytes in = IndexImage(300, 200, 16, 8, 11);
  EXPECT_EQ(Deflate(in), Deflate(in));
}

TEST(DeflateTest, ThreadsAtOnceGiveTheSequentialBytes) {
  const std::vector<Case> cases = Cases();
  std::vector<Bytes> alone;
  for (const Case& c : cases) alone.push_back(Deflate(c.data));
  std::vector<Bytes> together(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); i++)
    threads.emplace_back([&, i] { together[i] = Deflate(cases[i].data); });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(together[i], alone[i]) << cases[i].name;
}

TEST(DeflateTest, RunIsTiny) {
  // One megabyte of one value is a literal and 4065 matches of 258 at distance 1: two bits
  // each at least (a length code and a distance code), 1017 bytes, and the code tables of
  // one block per 64 KiB parsed at once (16 of them), under 20 bytes each for three symbols.
  const Bytes in(size_t{1} << 20, 7);
  const Bytes z = Deflate(in);
  EXPECT_GE(z.size(), 1017u);
  EXPECT_LT(z.size(), 1017u + 16 * 20);
  EXPECT_EQ(Inflate(z, in.size()), in);
}

TEST(DeflateTest, RandomBytesAreStored) {
  const Bytes in = RandomBytes(70000, 2);
  const Bytes z = Deflate(in);
  // Parsed 64 KiB at a time, and a stored block holds at most 65535 bytes: blocks of
  // 65535, 1 and 4464 bytes, five header bytes each.
  EXPECT_EQ(z.size(), in.size() + 15);
  EXPECT_EQ(Inflate(z, in.size()), in);
}

// Cuts data into segments, each primed with up to 32 KiB before it, and inflates the
// concatenation as one stream.
void CheckSegments(const Bytes& data, size_t segment) {
  Bytes z;
  for (size_t at = 0; at < data.size() || (at == 0 && data.empty());) {
    const size_t n = std::min(segment, data.size() - at);
    const bool last = at + n == data.size();
    const size_t before = z.size();
    vq::DeflateSegment(data.data() + at, n, std::min<size_t>(at, 32768), last ? 1 : 0, z);
    if (!last) {
      ASSERT_GE(z.size() - before, 4u);
      EXPECT_EQ(Bytes(z.end() - 4, z.end()), (Bytes{0x00, 0x00, 0xff, 0xff})) << "sync flush";
    }
    at += n;
    if (last) break;
  }
  EXPECT_EQ(Inflate(z, data.size()), data);
}

TEST(DeflateTest, SegmentsConcatenateIntoOneStream) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (size_t segment : {size_t{5000}, size_t{70000}, size_t{256 * 1024}}) {
      SCOPED_TRACE(segment);
      CheckSegments(c.data, segment);
    }
  }
}

TEST(DeflateTest, EmptyNonFinalSegmentIsASyncFlush) {
  Bytes z;
  vq::DeflateSegment(nullptr, 0, 0, 0, z);
  EXPECT_EQ(z, (Bytes{0x00, 0x00, 0x00, 0xff, 0xff}));
}

TEST(DeflateTest, DictionaryIsUsed) {
  // The second copy of 20000 random bytes, primed with the first: a few matches of 258.
  const Bytes half = RandomBytes(20000, 5);
  Bytes both = half;
  both.insert(both.end(), half.begin(), half.end());
  Bytes z;
  vq::DeflateSegment(both.data() + half.size(), half.size(), half.size(), 1, z);
  EXPECT_LT(z.size(), 300u);
  EXPECT_EQ(Inflate(z, half.size(), half), half);
  // A dictionary longer than the window is cut to its last 32 KiB.
  const Bytes far = RandomBytes(40000, 6);
  Bytes all = far;
  all.insert(all.end(), far.end() - 1000, far.end());
  Bytes y;
  vq::DeflateSegment(all.data() + far.size(), 1000, far.size(), 1, y);
  EXPECT_LT(y.size(), 50u);
  EXPECT_EQ(Inflate(y, 1000, Bytes(far.end() - 32768, far.end())), Bytes(far.end() - 1000, far.end()));
}

TEST(DeflateTest, SmallerThanZlibBestOnPaletteRows) {
  for (const Case& c : Cases()) {
    const std::string name = c.name;
    if (name.find("indices") == std::string::npos) continue;
    SCOPED_TRACE(name);
    const size_t ours = Deflate(c.data).size();
    const size_t zlib = ZlibBest(c.data);
    EXPECT_LT(ours, zlib);
    std::printf("%-30s ours %8zu  zlib -9 %8zu  %.3f\n", c.name, ours, zlib,
                static_cast<double>(ours) / static_cast<double>(zlib));
  }
}

}  // namespace
