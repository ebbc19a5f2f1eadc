// Parallel zlib compression of PNG scanlines in row blocks, the same bytes for any thread count.
//
// The image data of a PNG is one zlib stream. Here it is cut into blocks of a fixed number of
// rows; each block is deflated on its own (any thread), primed with the 32 KiB of data before
// it (deflateSetDictionary) so that matches reach back across the cut, and ended with a sync
// flush so that it stops on a byte boundary. The segments, concatenated behind one zlib header
// and followed by one adler32 (combined from the blocks' with adler32_combine), form a single
// valid stream, as pigz builds them. Block boundaries depend on the rows only, never on the
// thread count, so the output is byte-identical for any count.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pdeflate {

// The state carried from one band of rows to the next.
struct ZlibBlockStream {
  int level = 6;             // zlib level, as libpng's default
  size_t blockRows = 0;      // rows per block (0: about 256 KiB of data per block)
  uint32_t adler = 1;        // adler32 of everything so far
  bool headerWritten = false;
  std::vector<unsigned char> window;  // the last 32 KiB of data, the next block's dictionary
};

// One block's compressed bytes.
struct Segment {
  std::vector<unsigned char> bytes;
  uint32_t adler = 1;
  size_t length = 0;
};

// Rows per block for rows of ROWBYTES bytes when the stream leaves it open: about 256 KiB of
// data, at least one row; a function of the row size alone.
inline size_t DefaultBlockRows(size_t rowBytes) {
  const size_t target = size_t{1} << 18;
  return std::max<size_t>(1, (target + rowBytes - 1) / rowBytes);
}

// Deflates DATA[0, LENGTH) as one raw segment primed with DICT[0, DICTLENGTH), ending in a
// sync flush (or the final block when LAST). Throws std::runtime_error when zlib fails.
inline Segment DeflateSegment(const unsigned char* data, size_t length, const unsigned char* dict,
                              size_t dictLength, int level, bool last) {
  Segment out;
  out.length = length;
  out.adler = static_cast<uint32_t>(adler32_z(1, data, length));
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  if (dictLength > 0 && deflateSetDictionary(&z, dict, static_cast<uInt>(dictLength)) != Z_OK) {
    deflateEnd(&z);
    throw std::runtime_error("deflateSetDictionary failed");
  }
  out.bytes.resize(deflateBound(&z, static_cast<uLong>(length)) + 16);
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out.bytes.data();
  z.avail_out = static_cast<uInt>(out.bytes.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  const int r = deflate(&z, flush);
  const bool ok = last ? r == Z_STREAM_END : (r == Z_OK && z.avail_in == 0 && z.avail_out > 0);
  out.bytes.resize(out.bytes.size() - z.avail_out);
  deflateEnd(&z);
  if (!ok) throw std::runtime_error("deflate failed");
  return out;
}

// Compresses NROWS rows of ROWBYTES bytes at ROWS (a PNG's filtered scanlines, filter byte
// first) as the next part of S's zlib stream, on up to THREADS threads (at least 1), and
// passes the stream's bytes in order to SINK. LAST ends the stream (final block, adler32).
// Except on the last band, NROWS must be a multiple of the block size, so that blocks fall on
// the same rows whatever the bands. Throws std::runtime_error when zlib fails.
inline void DeflateRows(ZlibBlockStream& s, const unsigned char* rows, size_t rowBytes, size_t nrows,
                        bool last, int threads,
                        const std::function<void(const unsigned char*, size_t)>& sink) {
  if (s.blockRows == 0) s.blockRows = DefaultBlockRows(rowBytes);
  if (!last && nrows % s.blockRows != 0) throw std::runtime_error("band not a whole number of blocks");
  if (!s.headerWritten) {
    // CMF: deflate, 32 KiB window; FLG: the level class, and the check bits.
    const unsigned cmf = 0x78;
    const unsigned flevel = s.level == 1 ? 0 : s.level >= 2 && s.level <= 5 ? 1 : s.level == 6 || s.level < 0 ? 2 : 3;
    unsigned flg = flevel << 6;
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    const unsigned char header[2] = {static_cast<unsigned char>(cmf), static_cast<unsigned char>(flg)};
    sink(header, 2);
    s.headerWritten = true;
  }
  const size_t blocks = nrows == 0 ? (last ? 1 : 0) : (nrows + s.blockRows - 1) / s.blockRows;
  const size_t total = nrows * rowBytes;
  std::vector<Segment> segments(blocks);
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> errors(static_cast<size_t>(std::max(threads, 1)));
  auto work = [&](size_t worker) {
    try {
      for (size_t b = next++; b < blocks; b = next++) {
        const size_t begin = std::min(total, b * s.blockRows * rowBytes);
        const size_t end = std::min(total, begin + s.blockRows * rowBytes);
        // The dictionary: the 32 KiB before the block, from this band and the window kept.
        std::vector<unsigned char> dict;
        const size_t want = 32768;
        const size_t fromBand = std::min(begin, want);
        if (fromBand < want && !s.window.empty()) {
          const size_t fromWindow = std::min(want - fromBand, s.window.size());
          dict.insert(dict.end(), s.window.end() - static_cast<std::ptrdiff_t>(fromWindow), s.window.end());
        }
        dict.insert(dict.end(), rows + begin - fromBand, rows + begin);
        segments[b] = DeflateSegment(rows + begin, end - begin, dict.data(), dict.size(), s.level,
                                     last && b + 1 == blocks);
      }
    } catch (...) {
      errors[worker] = std::current_exception();
      next = blocks;
    }
  };
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), std::max<size_t>(blocks, 1));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < n; t++) pool.emplace_back(work, t);
  work(0);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  for (const Segment& g : segments) {
    sink(g.bytes.data(), g.bytes.size());
    s.adler = static_cast<uint32_t>(adler32_combine(s.adler, g.adler, static_cast<z_off_t>(g.length)));
  }
  // Keep the last 32 KiB for the next band.
  if (total >= 32768) {
    s.window.assign(rows + total - 32768, rows + total);
  } else {
    s.window.insert(s.window.end(), rows, rows + total);
    if (s.window.size() > 32768) s.window.erase(s.window.begin(), s.window.end() - 32768);
  }
  if (last) {
    const unsigned char trailer[4] = {static_cast<unsigned char>(s.adler >> 24), static_cast<unsigned char>(s.adler >> 16),
                                      static_cast<unsigned char>(s.adler >> 8), static_cast<unsigned char>(s.adler)};
    sink(trailer, 4);
  }
}

}  // namespace pdeflate
