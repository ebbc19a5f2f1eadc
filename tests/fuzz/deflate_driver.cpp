// Deflates the input in segments, each primed with the 32 KiB before it, and inflates the
// concatenation with zlib: it must give the input back, end with the final block, and stay
// within the stored size. The first byte chooses the segment size (1 to 16 KiB, at least an
// eighth of the data, or the whole
// input), the rest is the data.
// Usage: fuzz_deflate FILE.
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vq/deflate.h>

#include "persistent.h"

void fuzz::Check(const std::string&, const std::string& bytes) {
  if (bytes.empty()) return;
  const unsigned char pick = static_cast<unsigned char>(bytes[0]);
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::vector<unsigned char> data(raw + 1, raw + bytes.size());
  // At most 8 segments: each call primes its dictionary anew (up to 32 KiB into the match
  // tree), so thousands of one-byte segments would time out without finding anything new.
  const size_t segment = pick >= 240 ? std::max<size_t>(1, data.size())
                                     : std::max(size_t{1} + pick % 16 * 1024, (data.size() + 7) / 8);
  std::vector<unsigned char> z;
  size_t at = 0;
  do {
    const size_t n = std::min(segment, data.size() - at);
    const bool last = at + n == data.size();
    vq::DeflateSegment(data.data() + at, n, std::min<size_t>(at, 32768), last ? 1 : 0, z);
    at += n;
  } while (at < data.size());
  const size_t segments = data.empty() ? 1 : (data.size() + segment - 1) / segment;
  // Stored blocks cost five bytes each, at most one per segment and per 32 KiB beyond, and
  // each segment but the last ends with a five-byte sync flush.
  fuzz::Require(z.size() <= data.size() + 10 * segments + 5 * (data.size() / 32768 + 1) + 8,
                "no larger than stored");

  z_stream s{};
  fuzz::Require(inflateInit2(&s, -15) == Z_OK, "zlib starts");
  std::vector<unsigned char> out(data.size() + 1);
  s.next_in = z.data();
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&s, Z_FINISH);
  const size_t produced = s.total_out;
  const uInt left = s.avail_in;
  inflateEnd(&s);
  fuzz::Require(status == Z_STREAM_END && left == 0, "one whole stream");
  out.resize(produced);
  fuzz::Require(out == data, "inflates to the input");
}

int main(int argc, char** argv) { return fuzz::Main(argc, argv, "fuzz_deflate FILE"); }
