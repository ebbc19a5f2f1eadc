// Plain PBM and PPM reading.
#include <vq/pnm_plain.h>

#include <climits>
#include <new>

#include <vq/interfc.h>

namespace vq {

namespace {

// Turns P1, P2, P3, P5 and P6 streams into 8-bit red, green and blue lines. Bytes are drawn from a
// block buffer kept in the reader; the header parse fills in kind, size and maximum value, and
// each line read goes on from the byte where the last one stopped. A header must therefore be read
// successfully before the first line, and lines come in file order with no way back. No row count
// is kept here, so the caller stops after height lines.
constexpr size_t BLOCK = 65536;

// The next byte, or -1 at the end of the stream.
inline int NextByte(PlainPnmReader& r) {
  // A short read is not taken for the end: only a read of no bytes sets eof, and from then on the
  // stream is not touched again.
  if (r.at == r.end) {
    if (r.eof) return -1;
    r.end = fread(r.block.data(), 1, r.block.size(), r.file);
    r.at = 0;
    if (r.end == 0) {
      r.eof = true;
      return -1;
    }
  }
  return r.block[r.at++];
}

inline bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and comments; the first other byte, or -1.
inline int SkipSpace(PlainPnmReader& r) {
  for (;;) {
    int c = NextByte(r);
    // The byte that ends the comment is consumed too, and the outer loop then goes on behind it,
    // so several comment lines in a row are skipped.
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != -1) c = NextByte(r);
      if (c == -1) return -1;
      continue;
    }
    if (!IsSpace(c)) return c;
  }
}

enum class Token { Ok, End, Bad };

// A decimal number up to limit; the byte after it is consumed (it must be
// white space, a comment start or the end of the stream).
Token ReadNumber(PlainPnmReader& r, long long limit, long long& value) {
  int c = SkipSpace(r);
  if (c == -1) return Token::End;
  if (c < '0' || c > '9') return Token::Bad;
  value = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10 + (c - '0');
    // Testing after every digit stops a long run of digits before value can overflow. With limit
    // 255, "256" grows as 2, 25, 256 and is refused at the third digit; leading zeros do no harm.
    if (value > limit) return Token::Bad;
    c = NextByte(r);
  }
  // Just one byte after the number is taken, or a comment through its line end. In P5 and P6 the
  // raster starts right there, so skipping further white space would swallow samples that happen
  // to have such values.
  if (c == '#') {
    while (c != '\n' && c != '\r' && c != -1) c = NextByte(r);
  } else if (c != -1 && !IsSpace(c)) {
    return Token::Bad;
  }
  return Token::Ok;
}

// Adding half the divisor rounds v * 255 / max to nearest: v 1 of max 4 gives (510 + 4) / 8 = 64
// for an exact 63.75. Needs max above 0 and v at most max, or the result would not fit a byte; at
// max 65535 the product still fits 32 bits.
inline unsigned char Scale(unsigned v, unsigned max) {
  return static_cast<unsigned char>(max == 255 ? v : (v * 510u + max) / (2u * max));
}

int ReadRawLine(PlainPnmReader& r, unsigned char* red, unsigned char* green, unsigned char* blue) {
  const unsigned max = static_cast<unsigned>(r.maxvalue);
  const bool wide = max > 255;
  const int channels = r.kind == RAW_PPM ? 3 : 1;
  unsigned char* planes[3] = {red, green, blue};
  for (int x = 0; x < r.width; x++) {
    for (int k = 0; k < channels; k++) {
      // The two reads are separate statements because their order matters: the high byte comes
      // first, so bytes 1 and 2 make 258. For one-byte samples low stays 0 and cannot trip the end
      // test.
      int high = NextByte(r);
      int low = wide ? NextByte(r) : 0;
      if (high < 0 || low < 0) {
        ErrorMessage("ERROR: %s is truncated: its raster ends early.\n", r.name.c_str());
        return 0;
      }
      const unsigned v = wide ? static_cast<unsigned>(high) * 256u + static_cast<unsigned>(low)
                              : static_cast<unsigned>(high);
      // Possible only when max is below what the sample's bytes can hold, such as 100 or 1000; it
      // keeps Scale within its range.
      if (v > max) {
        ErrorMessage("ERROR: %s: raster holds a sample above the maximum value %u.\n",
                     r.name.c_str(), max);
        return 0;
      }
      planes[k][x] = Scale(v, max);
    }
    // Grey samples went into planes[0], which is red, so the other two planes are filled from
    // there.
    if (channels == 1) green[x] = blue[x] = red[x];
  }
  return 1;
}

}  // namespace

namespace {

int ReadHeader(FILE* file, const std::string& name, PlainPnmReader& reader, bool report) {
  reader.file = file;
  reader.name = name;
  // Emptying the block makes the first NextByte read from the file and lets a reader be used again
  // for another image.
  reader.at = reader.end = 0;
  reader.eof = false;
  try {
    reader.block.assign(BLOCK, 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
  const int p = NextByte(reader);
  const int digit = NextByte(reader);
  if (p != 'P' || digit < '1' || digit > '6' || digit == '4') {
    if (report)
      ErrorMessage("ERROR: %s is not a PBM, PGM or PPM image (P1, P2, P3, P5 or P6 expected).\n",
                   name.c_str());
    return 0;
  }
  reader.kind = digit - '0';
  long long width = 0, height = 0, maxvalue = 1;
  // The reads run left to right and stop at the first failure. P1 has no maximum value in its
  // header, so none is read and maxvalue keeps its 1.
  if (ReadNumber(reader, INT_MAX, width) != Token::Ok ||
      ReadNumber(reader, INT_MAX, height) != Token::Ok ||
      (reader.kind != PLAIN_PBM && ReadNumber(reader, 65535, maxvalue) != Token::Ok)) {
    if (report) ErrorMessage("ERROR: %s: broken header (width, height%s expected).\n", name.c_str(),
                 reader.kind != PLAIN_PBM ? ", maximum value 1..65535" : "");
    return 0;
  }
  // ReadNumber accepts 0, so it is refused here; a maxvalue of 0 would later be a divisor in
  // Scale.
  if (width == 0 || height == 0 || maxvalue == 0) {
    if (report) ErrorMessage("ERROR: %s has no pixels (%lldx%lld) or a maximum value of 0.\n", name.c_str(),
                 width, height);
    return 0;
  }
  // The limits given to ReadNumber make these casts lossless. Until here a refused header leaves
  // the size fields as they were, though file, name and block are already replaced.
  reader.width = static_cast<int>(width);
  reader.height = static_cast<int>(height);
  reader.maxvalue = static_cast<int>(maxvalue);
  return 1;
}

}  // namespace

int OpenPlainPnmReader(FILE* file, const std::string& name, PlainPnmReader& reader) {
  return ReadHeader(file, name, reader, true);
}

int ProbePlainPnmHeader(FILE* file, const std::string& name, PlainPnmReader& reader) {
  return ReadHeader(file, name, reader, false);
}

int ReadPlainPnmLine(PlainPnmReader& reader, unsigned char* red, unsigned char* green,
                     unsigned char* blue) {
  if (reader.kind == PLAIN_PBM) {
    for (int x = 0; x < reader.width; x++) {
      // One byte is one pixel, so "0110" gives four pixels with or without spaces between them;
      // ReadNumber would take it for a single number.
      const int c = SkipSpace(reader);
      if (c != '0' && c != '1') {
        ErrorMessage(c == -1 ? "ERROR: %s is truncated: its raster ends early.\n"
                             : "ERROR: %s: raster holds something other than 0 and 1.\n",
                     reader.name.c_str());
        return 0;
      }
      red[x] = green[x] = blue[x] = c == '1' ? 0 : 255;
    }
    return 1;
  }
  const long long max = reader.maxvalue;
  if (reader.kind == RAW_PGM || reader.kind == RAW_PPM) return ReadRawLine(reader, red, green, blue);
  unsigned char* planes[3] = {red, green, blue};
  const int channels = reader.kind == PLAIN_PPM ? 3 : 1;
  for (int x = 0; x < reader.width; x++) {
    for (int k = 0; k < channels; k++) {
      unsigned char* plane = planes[k];
      long long v = 0;
      // Passing max as the limit refuses a sample that is too large while it is parsed, which
      // gives Scale the range it needs. After a failure the pixels before this one are already
      // stored.
      const Token t = ReadNumber(reader, max, v);
      if (t != Token::Ok) {
        ErrorMessage(t == Token::End ? "ERROR: %s is truncated: its raster ends early.\n"
                                     : "ERROR: %s: raster holds a sample that is no number "
                                       "of 0 to the maximum value.\n",
                     reader.name.c_str());
        return 0;
      }
      plane[x] = Scale(static_cast<unsigned>(v), static_cast<unsigned>(max));
    }
    if (channels == 1) green[x] = blue[x] = red[x];
  }
  return 1;
}

}  // namespace vq
