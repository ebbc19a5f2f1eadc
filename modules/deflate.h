// Raw deflate (RFC 1951) with an optimal parse, for image data that zlib's lazy parse leaves larger.
#pragma once

#include <cstddef>
#include <vector>

namespace vq {

// Appends the raw deflate of data[0, size) to out. Matches may reach back into the
// dictionarySize bytes (at most 32768) that precede data in memory, which the caller keeps
// readable. With last, the final block ends the stream; otherwise the bytes end with an empty
// stored block (00 00 ff ff, a sync flush) on a byte boundary, so that the segments of
// consecutive calls concatenate into one stream. Keeps no state between calls: any thread may
// call it, and the bytes depend on the arguments alone. Throws std::bad_alloc, with out as it
// was, when an allocation fails: callers on worker threads pass the failure back.
void DeflateSegment(const unsigned char* data, size_t size, size_t dictionarySize, int last,
                    std::vector<unsigned char>& out);

}  // namespace vq
