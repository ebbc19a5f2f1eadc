// Re-encodes the image data of palette PNGs with the library's deflate encoder, in the row
// blocks of the parallel writer, and compares the time with zlib level 9 on the same blocks.
//
//   deflate-size IN.png OUT.png
//
// IN.png: a non-interlaced PNG (vqquant's output). Its IDAT data is inflated to the filtered
// scanlines; these are cut into blocks of whole rows, about 256 KiB each (a function of the row
// size alone), each block deflated by vq::DeflateSegment primed with the 32 KiB before it, and
// the segments behind one zlib header and the adler32 of all rows form the new IDAT data. Every
// other chunk is copied as it is; the IDAT data is cut into chunks as long as IN.png's longest.
// The same blocks are deflated once more by zlib (level 9, memLevel 9, primed the same way,
// sync flush), for the time. Prints one line:
//   IN-bytes OUT-bytes zlib-blocks-bytes megapixels ours-seconds zlib-seconds
// Exit status 1 when the file cannot be read or the new stream does not inflate to the rows.
//
// Build: c++ -O2 -std=c++20 -Ibuild/include bench/png/deflate-size.cpp build/lib/libvq.a
//          $(pkg-config --cflags --libs libpng zlib) -pthread
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vq/deflate.h>

namespace {

using Bytes = std::vector<unsigned char>;

struct Chunk {
  std::string type;
  Bytes data;
};

uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void PutBe32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

bool ReadFile(const char* name, Bytes& out) {
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

void WriteChunk(Bytes& out, const std::string& type, const unsigned char* data, size_t n) {
  PutBe32(out, static_cast<uint32_t>(n));
  const size_t at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data, data + n);
  PutBe32(out, static_cast<uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(n + 4))));
}

bool InflateAll(const Bytes& in, Bytes& out, size_t expected) {
  out.resize(expected);
  uLongf n = expected;
  return uncompress(out.data(), &n, in.data(), in.size()) == Z_OK && n == expected;
}

// zlib on one block, as the parallel writer with zlib would run it.
size_t ZlibSegment(const unsigned char* data, size_t n, size_t dict, bool last) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  if (dict > 0) deflateSetDictionary(&z, data - dict, static_cast<uInt>(dict));
  Bytes out(deflateBound(&z, n) + 16);
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: deflate-size IN.png OUT.png\n");
    return 1;
  }
  Bytes file;
  if (!ReadFile(argv[1], file) || file.size() < 8 + 25 || std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) != 0) {
    std::fprintf(stderr, "deflate-size: %s is not a PNG file\n", argv[1]);
    return 1;
  }
  std::vector<Chunk> chunks;
  Bytes idat;
  size_t longestIdat = 0;
  for (size_t at = 8; at + 12 <= file.size();) {
    const size_t n = Be32(file.data() + at);
    if (at + 12 + n > file.size()) return 1;
    Chunk c{std::string(reinterpret_cast<const char*>(file.data() + at + 4), 4),
            Bytes(file.begin() + static_cast<long>(at + 8), file.begin() + static_cast<long>(at + 8 + n))};
    if (c.type == "IDAT") {
      idat.insert(idat.end(), c.data.begin(), c.data.end());
      longestIdat = std::max(longestIdat, n);
    }
    chunks.push_back(std::move(c));
    at += 12 + n;
  }
  const Bytes& ihdr = chunks.at(0).data;
  const uint32_t width = Be32(ihdr.data()), height = Be32(ihdr.data() + 4);
  const int depth = ihdr[8], colourType = ihdr[9], interlace = ihdr[12];
  if (colourType != 3 || interlace != 0) {
    std::fprintf(stderr, "deflate-size: %s is not a non-interlaced palette PNG\n", argv[1]);
    return 1;
  }
  const size_t rowBytes = 1 + (static_cast<size_t>(width) * static_cast<size_t>(depth) + 7) / 8;
  Bytes rows;
  if (!InflateAll(idat, rows, rowBytes * height)) {
    std::fprintf(stderr, "deflate-size: %s: IDAT does not inflate to its rows\n", argv[1]);
    return 1;
  }
  // Blocks of whole rows, about 256 KiB.
  const size_t blockRows = std::max<size_t>(1, ((size_t{1} << 18) + rowBytes - 1) / rowBytes);
  const size_t blockBytes = blockRows * rowBytes;

  Bytes stream = {0x78, 0xda};
  auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < rows.size() || at == 0; at += blockBytes) {
    const size_t n = std::min(blockBytes, rows.size() - at);
    vq::DeflateSegment(rows.data() + at, n, std::min<size_t>(at, 32768), at + n == rows.size(), stream);
    if (at + n == rows.size()) break;
  }
  const double ours = Seconds(start);
  PutBe32(stream, static_cast<uint32_t>(adler32(1, rows.data(), static_cast<uInt>(rows.size()))));

  start = std::chrono::steady_clock::now();
  size_t zlibBytes = 6;
  for (size_t at = 0; at < rows.size() || at == 0; at += blockBytes) {
    const size_t n = std::min(blockBytes, rows.size() - at);
    zlibBytes += ZlibSegment(rows.data() + at, n, std::min<size_t>(at, 32768), at + n == rows.size());
    if (at + n == rows.size()) break;
  }
  const double zlibTime = Seconds(start);

  Bytes check;
  if (!InflateAll(stream, check, rows.size()) || check != rows) {
    std::fprintf(stderr, "deflate-size: the new stream of %s does not inflate to its rows\n", argv[1]);
    return 1;
  }
  Bytes out(file.begin(), file.begin() + 8);
  bool idatWritten = false;
  for (const Chunk& c : chunks) {
    if (c.type != "IDAT") {
      WriteChunk(out, c.type, c.data.data(), c.data.size());
      continue;
    }
    if (idatWritten) continue;
    idatWritten = true;
    for (size_t at = 0; at < stream.size(); at += longestIdat)
      WriteChunk(out, "IDAT", stream.data() + at, std::min(longestIdat, stream.size() - at));
  }
  FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "deflate-size: cannot write %s\n", argv[2]);
    return 1;
  }
  // The zlib figure as a whole file: the same chunks, its stream in place of ours.
  const size_t idatChunks = (zlibBytes + longestIdat - 1) / longestIdat;
  const size_t streamChunks = (stream.size() + longestIdat - 1) / longestIdat;
  const size_t zlibFile = out.size() - stream.size() - 12 * streamChunks + zlibBytes + 12 * idatChunks;
  std::printf("%zu %zu %zu %.4f %.4f %.4f\n", file.size(), out.size(), zlibFile,
              static_cast<double>(width) * height / 1e6, ours, zlibTime);
  return 0;
}
