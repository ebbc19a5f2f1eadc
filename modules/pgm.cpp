// Portable anymap formats: headers, lines and pixels of P2, P4, P5 and P6.
#include <vq/pgm.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/stat.h>

#include <vq/file.h>
#include <vq/interfc.h>

// A PBM sample other than 0 or 1 is a caller's programming error that must
// never pass silently, whatever the build's NDEBUG.
#undef NDEBUG
#include <cassert>

namespace vq {

namespace {

// PBM bits are packed most significant first. CurrentBitMask is the mask of
// the next bit within the byte in hand (0: no byte in hand, or it is full);
// BitQueue is that byte. A full byte on the writing side is written only
// when the next bit arrives or at the flush, so a flush after a full byte
// writes it and a second flush writes a zero byte.
struct BitState {
  int CurrentBitMask;
  int BitQueue;
};
BitState InputBitState{0, 0};
BitState OutputBitState{128, 0};

constexpr size_t STACK_CHUNK = 4096;

// Each byte value as the eight 0/1 samples it holds, first pixel first.
constexpr std::array<std::array<unsigned char, 8>, 256> MakeUnpackTable() {
  std::array<std::array<unsigned char, 8>, 256> t{};
  for (int b = 0; b < 256; b++)
    for (int k = 0; k < 8; k++) t[b][k] = static_cast<unsigned char>((b >> (7 - k)) & 1);
  return t;
}
constexpr auto UNPACK = MakeUnpackTable();

// Each byte value with its bit order reversed.
constexpr std::array<unsigned char, 256> MakeReversedTable() {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; b++) {
    int r = 0;
    for (int k = 0; k < 8; k++) r |= ((b >> k) & 1) << (7 - k);
    t[b] = static_cast<unsigned char>(r);
  }
  return t;
}
constexpr auto REVERSED = MakeReversedTable();

// Packs groups of eight 0/1 samples into bytes, first sample in the high
// bit. False (out undefined) if any sample is not 0 or 1, so that the
// caller's per-bit path reports it through the assertion.
bool PackGroups(const unsigned char* __restrict in, unsigned char* __restrict out,
                size_t groups) {
  uint64_t stray = 0;
  size_t g = 0;
#if defined(__SSE2__)
  // Sixteen samples at a time: each sample's low bit moved to its byte's top
  // bit and gathered by movemask (sample j at bit j), then each byte's bit
  // order reversed so that the first sample is the high bit.
  __m128i strayv = _mm_setzero_si128();
  for (; g + 2 <= groups; g += 2) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * g));
    strayv = _mm_or_si128(strayv, v);
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)));
    out[g] = REVERSED[m & 0xFF];
    out[g + 1] = REVERSED[m >> 8];
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), strayv);
  stray = lanes[0] | lanes[1];
#endif
  for (; g < groups; g++) {
    uint64_t w;
    std::memcpy(&w, in + 8 * g, 8);
    stray |= w;
    if constexpr (std::endian::native == std::endian::little) {
      // Sample k sits at bit 8k; the multiplier moves it to bit 63 - k with
      // no two terms meeting, so the top byte is the packed byte.
      out[g] = static_cast<unsigned char>((w * 0x8040201008040201ull) >> 56);
    } else {
      unsigned v = 0;
      for (int k = 0; k < 8; k++) v = (v << 1) | (in[8 * g + k] & 1u);
      out[g] = static_cast<unsigned char>(v);
    }
  }
  return (stray & 0xFEFEFEFEFEFEFEFEull) == 0;
}

// Every byte the writers hand to a stream is checked: the first that does
// not go through ends the run with the file's name and the system's reason,
// instead of a file found short only at its close, if ever.
void PutByte(int byte, FILE* file) {
  if (putc(byte, file) == EOF) ExitWriteFailure(file);
}

void PutBytes(const void* bytes, size_t n, FILE* file) {
  if (n > 0 && fwrite(bytes, 1, n, file) != n) ExitWriteFailure(file);
}

unsigned char ReadBit(FILE* file) {
  BitState& s = InputBitState;
  if (s.CurrentBitMask == 0) {
    int c = getc(file);
    if (c == EOF) {
      ErrorMessage("\nUnexpected EOF in input file.\n");
      return 255;
    }
    s.BitQueue = c;
    s.CurrentBitMask = 128;
  }
  unsigned char bit = (s.BitQueue & s.CurrentBitMask) != 0 ? 1 : 0;
  s.CurrentBitMask >>= 1;
  return bit;
}

void WriteBit(FILE* file, unsigned char bit) {
  assert(bit == 0 || bit == 1);
  BitState& s = OutputBitState;
  if (s.CurrentBitMask == 0) {
    PutByte(s.BitQueue, file);
    s.BitQueue = 0;
    s.CurrentBitMask = 128;
  }
  if (bit == 1) s.BitQueue |= s.CurrentBitMask;
  s.CurrentBitMask >>= 1;
}

// Skips white space and "#" comments (to the end of their line), as every
// anymap reader does: image programs such as GIMP write a comment line after
// the magic. Returns the first other character, or EOF.
int SkipHeaderSpace(FILE* file) {
  int c = getc(file);
  for (;;) {
    if (c == '#') {
      do c = getc(file);
      while (c != EOF && c != '\n' && c != '\r');
    } else if (c != EOF && isspace(c)) {
      c = getc(file);
    } else {
      return c;
    }
  }
}

// Name of the file whose header is being read, for the messages; null when
// the caller gave none.
const char* HeaderFileName = nullptr;

// Header messages name the file: the message itself, then the name on a
// line of its own, so that the message text stays as it is.
VQ_PRINTF(1, 2) void HeaderError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[512];
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  if (HeaderFileName != nullptr)
    ErrorMessage("%sImage file: %s\n", text, HeaderFileName);
  else
    ErrorMessage("%s", text);
}

// Sets the name for the messages of one header read.
struct NamedHeader {
  explicit NamedHeader(const char* name) { HeaderFileName = name; }
  ~NamedHeader() { HeaderFileName = nullptr; }
  NamedHeader(const NamedHeader&) = delete;
  NamedHeader& operator=(const NamedHeader&) = delete;
};

enum class NumberRead { Ok, NotANumber, TooBig };

bool IsWhite(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One header number as the format defines it: white space and comments
// skipped, then decimal digits only (a leading 0 is decimal; a sign or "0x"
// is no number). The first character after the digits is pushed back; but
// for the header's last number (after which one byte of any value ends the
// header) it must be white space or a comment, so that "0x10" or "4x4" is no
// number rather than a number and a broken rest. A value beyond int is
// refused (all its digits consumed); value is set only when Ok.
NumberRead ReadNumber(FILE* file, int& value, bool last = false) {
  int c = SkipHeaderSpace(file);
  if (c < '0' || c > '9') {
    if (c != EOF) ungetc(c, file);
    return NumberRead::NotANumber;
  }
  long long v = 0;
  for (; c >= '0' && c <= '9'; c = getc(file))
    if (v <= INT_MAX) v = v * 10 + (c - '0');
  if (c != EOF) ungetc(c, file);
  if (!last && c != EOF && c != '#' && !IsWhite(c)) return NumberRead::NotANumber;
  if (v > INT_MAX) return NumberRead::TooBig;
  value = static_cast<int>(v);
  return NumberRead::Ok;
}

int ReadHeaderNumber(FILE* file, int& value, const char* what, bool last = false) {
  switch (ReadNumber(file, value, last)) {
    case NumberRead::Ok:
      return 1;
    case NumberRead::NotANumber:
      HeaderError("ERROR: Image header: the %s is not a number.\n", what);
      return 0;
    case NumberRead::TooBig:
      break;
  }
  HeaderError("ERROR: Image header: the %s does not fit in an int.\n", what);
  return 0;
}

// The height is the last number of a P4 header.
int ReadHeaderSize(FILE* file, int& width, int& height, bool pbm) {
  return ReadHeaderNumber(file, width, "width") &&
         ReadHeaderNumber(file, height, "height", pbm);
}

// Sizes are checked before anyone allocates by them: a line, in the stream
// and in memory (width + 1 bytes a plane), must be counted in an int.
int CheckHeaderSize(int width, int /*height*/, int type) {
  long long line = PnmLineBytes(type, width);
  if (line < static_cast<long long>(width) + 1) line = static_cast<long long>(width) + 1;
  if (line > INT_MAX) {
    HeaderError("ERROR: Image header: width %i makes a line of more than %i bytes.\n", width,
                 INT_MAX);
    return 0;
  }
  return 1;
}

// The two magic bytes: the digit after "P", or -1.
int ReadMagic(FILE* file) {
  int p = getc(file);
  int digit = getc(file);
  return p == 'P' && digit != EOF ? digit : -1;
}

// Takes the one byte that ends the header whatever it is, so that a raw
// raster starts right after it, a "#" too. In a plain raster, where
// comments may stand between samples, a "#" there starts one.
void EndHeader(FILE* file, int type) {
  const int c = getc(file);
  if (c == '#' && type == TYPE_ASCIIPGM) ungetc(c, file);
}

// maxvalue + 1 without overflow, for the "%i levels" messages.
long long Levels(int maxvalue) { return static_cast<long long>(maxvalue) + 1; }

// An older reader of one format: magic, sizes, maximum value 255 (not for
// P4), size check, one byte.
int ReadFixedHeader(FILE* file, int digit, int type, const char* magicMessage,
                    const char* levelMessage, int& width, int& height, int& maxvalue) {
  if (ReadMagic(file) != digit) {
    HeaderError("%s", magicMessage);
    return 0;
  }
  if (!ReadHeaderSize(file, width, height, type == TYPE_PBM)) return 0;
  if (type != TYPE_PBM) {
    if (!ReadHeaderNumber(file, maxvalue, "maximum value", true)) return 0;
    if (maxvalue != 255) {
      HeaderError(levelMessage, Levels(maxvalue));
      return 0;
    }
  }
  if (!CheckHeaderSize(width, height, type)) return 0;
  EndHeader(file, type);
  return 1;
}

// Keeps the first characters of a refused sample for its message.
void AddToToken(PnmSampleFault& fault, size_t& n, int c) {
  if (n + 1 < sizeof fault.token) fault.token[n++] = static_cast<char>(c);
  fault.token[n] = '\0';
}

enum class SampleRead { Ok, End, Refused };

// The next sample of a plain raster (P1: one digit 0 or 1, no separator
// needed; P2, P3: a decimal number 0..max ended by white space, a comment or
// the end of the stream), "#" comments standing wherever white space may.
// For a refused sample, fault gets its kind and text (the column is the
// caller's). Reads with getc_unlocked: the caller holds the stream's lock,
// so a character costs what a copy from stdio's block buffer costs, and the
// stream stays exactly at the end of the sample for whatever reads next.
SampleRead ReadPlainSample(FILE* file, bool bit, unsigned max, unsigned& value,
                           PnmSampleFault& fault) {
  int c = getc_unlocked(file);
  for (;;) {
    if (c == '#') {
      do c = getc_unlocked(file);
      while (c != EOF && c != '\n' && c != '\r');
    } else if (IsWhite(c)) {
      c = getc_unlocked(file);
    } else {
      break;
    }
  }
  if (c == EOF) return SampleRead::End;
  size_t n = 0;
  fault.token[0] = '\0';
  if (bit) {
    if (c == '0' || c == '1') {
      value = static_cast<unsigned>(c - '0');
      return SampleRead::Ok;
    }
    AddToToken(fault, n, c);
    fault.kind = PNM_SAMPLE_NOT_A_NUMBER;
    return SampleRead::Refused;
  }
  unsigned long long v = 0;
  bool digits = false;
  for (; c >= '0' && c <= '9'; c = getc_unlocked(file)) {
    digits = true;
    AddToToken(fault, n, c);
    if (v <= 65535) v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (digits && (c == EOF || IsWhite(c) || c == '#')) {
    if (c == '#') ungetc(c, file);
    if (v > max) {
      fault.kind = PNM_SAMPLE_ABOVE;
      return SampleRead::Refused;
    }
    value = static_cast<unsigned>(v);
    return SampleRead::Ok;
  }
  // Anything else up to the next white space is the refused token.
  for (; c != EOF && !IsWhite(c) && c != '#'; c = getc_unlocked(file)) AddToToken(fault, n, c);
  if (c == '#') ungetc(c, file);
  fault.kind = PNM_SAMPLE_NOT_A_NUMBER;
  return SampleRead::Refused;
}

// count plain samples of at most max into out (0 for those the stream no
// longer holds). 1 whole, 0 ran out, -1 refused (fault filled, its column
// counted from 1 in pixels of `channels` samples).
int ReadPlainSamples(FILE* file, bool bit, unsigned max, int channels, unsigned* out,
                     size_t count, PnmSampleFault& fault) {
  int result = 1;
  flockfile(file);
  size_t i = 0;
  for (; i < count; i++) {
    const SampleRead r = ReadPlainSample(file, bit, max, out[i], fault);
    if (r == SampleRead::Ok) continue;
    if (r == SampleRead::End) {
      result = 0;
    } else {
      fault.column = static_cast<int>(i / static_cast<size_t>(channels)) + 1;
      fault.maxvalue = static_cast<int>(max);
      result = -1;
    }
    break;
  }
  funlockfile(file);
  for (; i < count; i++) out[i] = 0;
  return result;
}

// Checks 16-bit samples (high byte in hi, low in lo, `stride` bytes apart)
// against max: -1 with fault at the first above it, else 1.
int CheckWideSamples(const unsigned char* bytes, size_t samples, int channels, unsigned max,
                     PnmSampleFault& fault) {
  for (size_t k = 0; k < samples; k++) {
    const unsigned v = bytes[2 * k] * 256u + bytes[2 * k + 1];
    if (v > max) {
      fault.kind = PNM_SAMPLE_ABOVE;
      fault.column = static_cast<int>(k / static_cast<size_t>(channels)) + 1;
      fault.maxvalue = static_cast<int>(max);
      snprintf(fault.token, sizeof fault.token, "%u", v);
      return -1;
    }
  }
  return 1;
}

const char* const EIGHT_BIT_MESSAGE =
    "This module supports 8-bit color components only.The current image file has %lli levels.\n";
const char* const GREY_RANGE_MESSAGE =
    "This module supports from 8 to 16 bit gray components for PGM.The current image file has "
    "%lli levels.\n";
const char* const GREY_256_MESSAGE =
    "This module supports 256 gray scales only.The current image file has %lli levels.\n";

// De-interleaving and interleaving of raw samples. The planes and the
// scratch line never overlap. Stride-3 byte shuffles are some ten times
// faster with SSSE3 than in scalar code, so on GCC for x86-64 these loops get
// a vectorized clone picked at load time, with the plain one as fallback.
// Not under ThreadSanitizer: the clone picker runs before its runtime is up.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VQ_SHUFFLE_LOOP __attribute__((target_clones("default", "ssse3"), optimize("O3")))
#else
#define VQ_SHUFFLE_LOOP
#endif
VQ_SHUFFLE_LOOP void Split3(const unsigned char* __restrict in, unsigned char* __restrict a,
            unsigned char* __restrict b, unsigned char* __restrict c, size_t n) {
  for (size_t k = 0; k < n; k++) {
    a[k] = in[3 * k];
    b[k] = in[3 * k + 1];
    c[k] = in[3 * k + 2];
  }
}

VQ_SHUFFLE_LOOP void Split2(const unsigned char* __restrict in, unsigned char* __restrict a,
            unsigned char* __restrict b, size_t n) {
  for (size_t k = 0; k < n; k++) {
    a[k] = in[2 * k];
    b[k] = in[2 * k + 1];
  }
}

VQ_SHUFFLE_LOOP void Join3(const unsigned char* __restrict a, const unsigned char* __restrict b,
           const unsigned char* __restrict c, unsigned char* __restrict out, size_t n) {
  for (size_t k = 0; k < n; k++) {
    out[3 * k] = a[k];
    out[3 * k + 1] = b[k];
    out[3 * k + 2] = c[k];
  }
}

VQ_SHUFFLE_LOOP void Join2(const unsigned char* __restrict a, const unsigned char* __restrict b,
           unsigned char* __restrict out, size_t n) {
  for (size_t k = 0; k < n; k++) {
    out[2 * k] = a[k];
    out[2 * k + 1] = b[k];
  }
}

// count raw bytes into out; bytes missing at the end of the stream are 255
// (EOF taken as a byte). False when the stream ran out.
bool ReadRaw(FILE* file, unsigned char* out, size_t want) {
  const size_t got = fread(out, 1, want, file);
  if (got == want) return true;
  std::memset(out + got, 0xFF, want - got);
  return false;
}

// Raw samples of `bytes` bytes a pixel through the scratch buffer; missing
// bytes at the end of the stream are 255 (EOF taken as a byte).
int ReadInterleaved(FILE* file, int bytes, unsigned char* plane0, unsigned char* plane1,
                    unsigned char* plane2, int count, unsigned char* scratch, size_t size) {
  const size_t chunk = size / static_cast<size_t>(bytes);
  int complete = 1;
  for (int first = 0; first < count;) {
    size_t n = static_cast<size_t>(count - first);
    if (n > chunk) n = chunk;
    size_t want = n * static_cast<size_t>(bytes);
    size_t got = fread(scratch, 1, want, file);
    if (got < want) {
      std::memset(scratch + got, 0xFF, want - got);
      complete = 0;
    }
    if (bytes == 3)
      Split3(scratch, plane0 + first, plane1 + first, plane2 + first, n);
    else
      Split2(scratch, plane0 + first, plane1 + first, n);
    first += static_cast<int>(n);
  }
  return complete;
}

void WriteInterleaved(FILE* file, int bytes, const unsigned char* plane0,
                      const unsigned char* plane1, const unsigned char* plane2, int count,
                      unsigned char* scratch, size_t size) {
  const size_t chunk = size / static_cast<size_t>(bytes);
  for (int first = 0; first < count;) {
    size_t n = static_cast<size_t>(count - first);
    if (n > chunk) n = chunk;
    if (bytes == 3)
      Join3(plane0 + first, plane1 + first, plane2 + first, scratch, n);
    else
      Join2(plane0 + first, plane1 + first, scratch, n);
    PutBytes(scratch, n * static_cast<size_t>(bytes), file);
    first += static_cast<int>(n);
  }
}

// PBM bits through the scratch buffer, leaving the bit state exactly as
// ReadBit would: a partly used last byte stays in hand.
int ReadBits(FILE* file, unsigned char* out, int count, unsigned char* scratch, size_t size) {
  BitState& s = InputBitState;
  int i = 0;
  while (i < count && s.CurrentBitMask != 0) {
    out[i++] = (s.BitQueue & s.CurrentBitMask) != 0 ? 1 : 0;
    s.CurrentBitMask >>= 1;
  }
  while (i < count) {
    size_t want = (static_cast<size_t>(count - i) + 7) / 8;
    if (want > size) want = size;
    size_t got = fread(scratch, 1, want, file);
    for (size_t k = 0; k < got; k++) {
      const unsigned char b = scratch[k];
      s.BitQueue = b;
      if (count - i >= 8) {
        std::memcpy(out + i, UNPACK[b].data(), 8);
        i += 8;
        s.CurrentBitMask = 0;
      } else {
        s.CurrentBitMask = 128;
        while (i < count) {
          out[i++] = (b & s.CurrentBitMask) != 0 ? 1 : 0;
          s.CurrentBitMask >>= 1;
        }
      }
    }
    if (got < want) {
      // Every further bit meets the end of the stream, as ReadBit does.
      while (i < count) out[i++] = ReadBit(file);
      return 0;
    }
  }
  return 1;
}

void WriteBits(FILE* file, const unsigned char* in, int count, int endline,
               unsigned char* scratch, size_t size) {
  BitState& s = OutputBitState;
  size_t pos = 0;
  auto makeRoom = [&]() {
    if (pos == size) {
      PutBytes(scratch, pos, file);
      pos = 0;
    }
  };
  auto emit = [&](int byte) {
    makeRoom();
    scratch[pos++] = static_cast<unsigned char>(byte);
  };
  int i = 0;
  while (i < count) {
    if (s.CurrentBitMask == 0) {
      emit(s.BitQueue);
      s.BitQueue = 0;
      s.CurrentBitMask = 128;
    }
    if (s.CurrentBitMask == 128 && count - i >= 8) {
      makeRoom();
      size_t groups = std::min(static_cast<size_t>(count - i) / 8, size - pos);
      if (PackGroups(in + i, scratch + pos, groups)) {
        // The last full byte stays in hand, as if packed bit by bit.
        pos += groups - 1;
        s.BitQueue = scratch[pos];
        s.CurrentBitMask = 0;
        i += static_cast<int>(groups * 8);
        continue;
      }
    }
    unsigned char bit = in[i++];
    assert(bit == 0 || bit == 1);
    if (bit == 1) s.BitQueue |= s.CurrentBitMask;
    s.CurrentBitMask >>= 1;
  }
  if (endline) {
    emit(s.BitQueue);
    s.BitQueue = 0;
    s.CurrentBitMask = 128;
  }
  PutBytes(scratch, pos, file);
}

// "%i " of each sample, gathered into the scratch buffer.
void WriteTokens(FILE* file, const unsigned char* in, int count, unsigned char* scratch,
                 size_t size) {
  size_t pos = 0;
  for (int i = 0; i < count; i++) {
    if (pos + 4 > size) {
      PutBytes(scratch, pos, file);
      pos = 0;
    }
    unsigned v = in[i];
    if (v >= 100) scratch[pos++] = static_cast<unsigned char>('0' + v / 100);
    if (v >= 10) scratch[pos++] = static_cast<unsigned char>('0' + v / 10 % 10);
    scratch[pos++] = static_cast<unsigned char>('0' + v % 10);
    scratch[pos++] = ' ';
  }
  PutBytes(scratch, pos, file);
}

int ReadOnStack(FILE* file, int type, unsigned char* p0, unsigned char* p1, unsigned char* p2,
                int count) {
  unsigned char scratch[STACK_CHUNK];
  return ReadPnmLineBulk(file, type, p0, p1, p2, count, scratch, sizeof scratch);
}

void WriteOnStack(FILE* file, int type, const unsigned char* p0, const unsigned char* p1,
                  const unsigned char* p2, int count, int endline) {
  unsigned char scratch[STACK_CHUNK];
  WritePnmLineBulk(file, type, p0, p1, p2, count, endline, scratch, sizeof scratch);
}

}  // namespace

// ---- Generic calls -------------------------------------------------------

int ReadPnmHeader(FILE* file, const std::string& name, int& width, int& height, int& maxvalue,
                  int& type) {
  NamedHeader named(name.empty() ? nullptr : name.c_str());
  return ReadPnmHeader(file, width, height, maxvalue, type);
}

int ReadPnmHeader(FILE* file, int& width, int& height, int& maxvalue, int& type) {
  int digit = ReadMagic(file);
  if (digit != '2' && digit != '4' && digit != '5' && digit != '6') {
    HeaderError("PPM-identification flag not supported. (P2, P4, P5 or P6 expected).\n");
    return 0;
  }
  if (!ReadHeaderSize(file, width, height, digit == '4')) return 0;
  type = digit == '2' ? TYPE_ASCIIPGM : digit == '4' ? TYPE_PBM : digit == '6' ? TYPE_PPM : TYPE_PGM;
  if (type == TYPE_PBM) {
    maxvalue = 1;
  } else {
    if (!ReadHeaderNumber(file, maxvalue, "maximum value", true)) return 0;
    if (digit == '5') {
      if (maxvalue < 255 || maxvalue > 65535) {
        HeaderError(GREY_RANGE_MESSAGE, Levels(maxvalue));
        return 0;
      }
      if (maxvalue > 255) type = TYPE_EXTENDEDPGM;
    } else if (maxvalue != 255) {
      HeaderError(EIGHT_BIT_MESSAGE, Levels(maxvalue));
      return 0;
    }
  }
  if (!CheckHeaderSize(width, height, type)) return 0;
  EndHeader(file, type);
  return 1;
}

int ReadPnmHeaderFields(FILE* file, const char* digits, PnmHeader& header) {
  const int digit = ReadMagic(file);
  if (digit < '1' || digit > '6' || std::strchr(digits, digit) == nullptr) return PNM_HEADER_MAGIC;
  header.format = digit - '0';
  header.maxvalue = 1;
  struct Field {
    int* value;
    const char* name;
  };
  const Field fields[] = {{&header.width, "width"},
                          {&header.height, "height"},
                          {&header.maxvalue, "maximum value"}};
  const int used = header.format == 1 || header.format == 4 ? 2 : 3;
  for (int k = 0; k < used; k++) {
    const NumberRead r = ReadNumber(file, *fields[k].value, k == used - 1);
    if (r != NumberRead::Ok) {
      header.field = fields[k].name;
      return r == NumberRead::NotANumber ? PNM_HEADER_NOT_A_NUMBER : PNM_HEADER_TOO_BIG;
    }
  }
  header.field = nullptr;
  // One byte ends the header. In a plain raster, where comments may stand
  // between samples, a "#" there starts one.
  const int c = getc(file);
  if (c == '#' && (header.format <= 3)) ungetc(c, file);
  return PNM_HEADER_OK;
}

void ReportPnmSampleFault(const std::string& name, int line, const PnmSampleFault& fault) {
  if (fault.kind == PNM_SAMPLE_ABOVE)
    ErrorMessage("ERROR: %s: raster line %i, column %i: sample %s is above the maximum value %i.\n",
                 name.c_str(), line, fault.column, fault.token, fault.maxvalue);
  else
    ErrorMessage("ERROR: %s: raster line %i, column %i: \"%s\" is not a sample (a decimal number "
                 "of 0 to %i).\n",
                 name.c_str(), line, fault.column, fault.token, fault.maxvalue);
}

long long PnmRasterBytes(int format, long long width, long long height, int maxvalue) {
  if (width < 0 || height < 0) return -1;
  const long long pixels = width * height;
  const long long bytes = maxvalue > 255 ? 2 : 1;
  switch (format) {
    case 1: return pixels;                              // a digit each
    case 2: return pixels == 0 ? 0 : 2 * pixels - 1;    // digits and separators
    case 3: return pixels == 0 ? 0 : 6 * pixels - 1;
    case 4: return (width + 7) / 8 * height;
    case 5: return pixels * bytes;
    case 6: return 3 * pixels * bytes;
    default: return -1;
  }
}

int PnmRasterShort(FILE* file, long long need, long long& have) {
  struct stat st {};
  const long at = ftell(file);
  if (need < 0 || at < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  have = std::max<long long>(0, static_cast<long long>(st.st_size) - at);
  return have < need ? 1 : 0;
}

unsigned char ScalePnmSample(unsigned value, unsigned maxvalue) {
  if (maxvalue == 255) return static_cast<unsigned char>(value);
  return static_cast<unsigned char>((value * 510u + maxvalue) / (2u * maxvalue));
}

void StartPnmReader(PnmReader& reader, FILE* file, const PnmHeader& header) {
  reader.file = file;
  reader.format = header.format;
  reader.width = header.width;
  reader.height = header.height;
  reader.maxvalue = header.maxvalue;
  reader.line = 0;
  const int channels = header.format == 3 || header.format == 6 ? 3 : 1;
  const size_t bytes = header.maxvalue > 255 ? 2 : 1;
  const size_t samples = static_cast<size_t>(header.width) * static_cast<size_t>(channels);
  try {
    // Raw samples as they are in the stream; plain ones as unsigned values.
    reader.scratch.assign(std::max<size_t>(samples * bytes, 8), 0);
    if (header.format <= 3) reader.values.assign(std::max<size_t>(samples, 1), 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  } catch (const std::length_error&) {
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}

int ReadPnmRgbLine(PnmReader& reader, unsigned char* red, unsigned char* green,
                   unsigned char* blue, PnmSampleFault& fault) {
  const int width = reader.width;
  const unsigned max = static_cast<unsigned>(reader.maxvalue);
  const int channels = reader.format == 3 || reader.format == 6 ? 3 : 1;
  const size_t samples = static_cast<size_t>(width) * static_cast<size_t>(channels);
  unsigned char* scratch = reader.scratch.data();
  reader.line++;
  int result = 1;
  switch (reader.format) {
    case 1:
    case 2:
    case 3: {
      unsigned* v = reader.values.data();
      result = ReadPlainSamples(reader.file, reader.format == 1, max, channels, v, samples, fault);
      if (result < 0) return result;
      if (reader.format == 1) {
        // A 1 is black.
        for (int x = 0; x < width; x++) red[x] = v[x] != 0 ? 0 : 255;
      } else if (channels == 1) {
        for (int x = 0; x < width; x++) red[x] = ScalePnmSample(v[x], max);
      } else {
        for (int x = 0; x < width; x++) {
          red[x] = ScalePnmSample(v[3 * x], max);
          green[x] = ScalePnmSample(v[3 * x + 1], max);
          blue[x] = ScalePnmSample(v[3 * x + 2], max);
        }
      }
      break;
    }
    case 4:
      result = ReadBits(reader.file, red, width, scratch, reader.scratch.size());
      FlushInputBitBuffer(reader.file);
      for (int x = 0; x < width; x++) red[x] = red[x] == 1 ? 0 : 255;
      break;
    default:
      if (max == 255 && channels == 1) {
        result = ReadRaw(reader.file, red, static_cast<size_t>(width)) ? 1 : 0;
        break;
      }
      if (max == 255 && channels == 3) {
        result = ReadInterleaved(reader.file, 3, red, green, blue, width, scratch,
                                 reader.scratch.size());
        break;
      }
      if (max > 255) {
        if (!ReadRaw(reader.file, scratch, 2 * samples)) return 0;
        if (CheckWideSamples(scratch, samples, channels, max, fault) < 0) return -1;
        unsigned char* planes[3] = {red, green, blue};
        for (size_t k = 0; k < samples; k++)
          planes[k % static_cast<size_t>(channels)][k / static_cast<size_t>(channels)] =
              ScalePnmSample(scratch[2 * k] * 256u + scratch[2 * k + 1], max);
        break;
      }
      if (!ReadRaw(reader.file, scratch, samples)) return 0;
      for (size_t k = 0; k < samples; k++) {
        if (scratch[k] > max) {
          fault.kind = PNM_SAMPLE_ABOVE;
          fault.column = static_cast<int>(k / static_cast<size_t>(channels)) + 1;
          fault.maxvalue = static_cast<int>(max);
          snprintf(fault.token, sizeof fault.token, "%u", scratch[k]);
          return -1;
        }
      }
      if (channels == 1) {
        for (int x = 0; x < width; x++) red[x] = ScalePnmSample(scratch[x], max);
      } else {
        for (int x = 0; x < width; x++) {
          red[x] = ScalePnmSample(scratch[3 * x], max);
          green[x] = ScalePnmSample(scratch[3 * x + 1], max);
          blue[x] = ScalePnmSample(scratch[3 * x + 2], max);
        }
      }
      break;
  }
  if (channels == 1) {
    std::memcpy(green, red, static_cast<size_t>(width));
    std::memcpy(blue, red, static_cast<size_t>(width));
  }
  return result;
}

int WritePnmHeader(FILE* file, int width, int height, int maxvalue, int type) {
  static const char digits[] = {'4', '5', '6', '2', '5'};
  bool ok = true;
  if (type >= 1 && type <= 5) ok = fprintf(file, "P%c\n", digits[type - 1]) >= 0;
  ok = ok && fprintf(file, "%i %i\n", width, height) >= 0;
  if (type != TYPE_PBM) ok = ok && fprintf(file, "%i\n", maxvalue) >= 0;
  if (!ok) ExitWriteFailure(file);
  return 1;
}

int ReadPnmSamples(FILE* file, int type, int maxvalue, unsigned char* plane0,
                   unsigned char* plane1, unsigned char* plane2, int count,
                   unsigned char* scratch, size_t size, PnmSampleFault* fault) {
  if (count <= 0) return 1;
  if (scratch == nullptr || size < 8) {
    unsigned char stack[STACK_CHUNK];
    return ReadPnmSamples(file, type, maxvalue, plane0, plane1, plane2, count, stack,
                          sizeof stack, fault);
  }
  PnmSampleFault ignored;
  PnmSampleFault& f = fault != nullptr ? *fault : ignored;
  switch (type) {
    case TYPE_PBM:
      return ReadBits(file, plane0, count, scratch, size);
    case TYPE_PGM:
      return ReadRaw(file, plane0, static_cast<size_t>(count)) ? 1 : 0;
    case TYPE_PPM:
      return ReadInterleaved(file, 3, plane0, plane1, plane2, count, scratch, size);
    case TYPE_EXTENDEDPGM: {
      if (!ReadInterleaved(file, 2, plane0, plane1, plane2, count, scratch, size)) return 0;
      const unsigned max = static_cast<unsigned>(std::clamp(maxvalue, 0, 65535));
      for (int x = 0; x < count; x++) {
        const unsigned v = plane0[x] * 256u + plane1[x];
        if (v > max) {
          f.kind = PNM_SAMPLE_ABOVE;
          f.column = x + 1;
          f.maxvalue = static_cast<int>(max);
          snprintf(f.token, sizeof f.token, "%u", v);
          return -1;
        }
      }
      return 1;
    }
    case TYPE_ASCIIPGM: {
      // Samples in chunks, as unsigned values.
      const unsigned max = static_cast<unsigned>(std::clamp(maxvalue, 0, 65535));
      unsigned values[1024];
      const size_t chunk = sizeof values / sizeof values[0];
      for (int first = 0; first < count;) {
        const int n = static_cast<int>(std::min<size_t>(chunk, static_cast<size_t>(count - first)));
        const int r = ReadPlainSamples(file, false, max, 1, values, static_cast<size_t>(n), f);
        for (int k = 0; k < n; k++) plane0[first + k] = static_cast<unsigned char>(values[k]);
        if (r != 1) {
          if (r < 0) f.column += first;
          for (int k = first + n; k < count; k++) plane0[k] = 0;
          return r;
        }
        first += n;
      }
      return 1;
    }
    default:
      return 1;
  }
}

int ReadPnmLineBulk(FILE* file, int type, unsigned char* plane0, unsigned char* plane1,
                    unsigned char* plane2, int count, unsigned char* scratch, size_t size) {
  return ReadPnmSamples(file, type, type == TYPE_EXTENDEDPGM ? 65535 : 255, plane0, plane1,
                        plane2, count, scratch, size, nullptr);
}

int WritePnmLineBulk(FILE* file, int type, const unsigned char* plane0,
                     const unsigned char* plane1, const unsigned char* plane2, int count,
                     int endline, unsigned char* scratch, size_t size) {
  if (count < 0) count = 0;
  if (scratch == nullptr || size < 8) {
    WriteOnStack(file, type, plane0, plane1, plane2, count, endline);
    return 1;
  }
  switch (type) {
    case TYPE_PBM:
      WriteBits(file, plane0, count, endline, scratch, size);
      break;
    case TYPE_PGM:
      PutBytes(plane0, static_cast<size_t>(count), file);
      break;
    case TYPE_PPM:
      WriteInterleaved(file, 3, plane0, plane1, plane2, count, scratch, size);
      break;
    case TYPE_EXTENDEDPGM:
      WriteInterleaved(file, 2, plane0, plane1, plane2, count, scratch, size);
      break;
    case TYPE_ASCIIPGM:
      WriteTokens(file, plane0, count, scratch, size);
      break;
    default:
      break;
  }
  return 1;
}

long long PnmLineBytes(int type, long long width) {
  if (width < 0) return 0;
  switch (type) {
    case TYPE_PBM: return (width + 7) / 8;
    case TYPE_PGM: return width;
    case TYPE_PPM: return 3 * width;
    case TYPE_EXTENDEDPGM: return 2 * width;
    default: return 0;
  }
}

int ReadPnmLine(FILE* file, int type, unsigned char* plane0, unsigned char* plane1,
                unsigned char* plane2, int count) {
  int complete = ReadOnStack(file, type, plane0, plane1, plane2, count);
  FlushInputBitBuffer(file);
  return complete;
}

int ReadPnmPixel(FILE* file, int type, unsigned char& sample0, unsigned char& sample1,
                 unsigned char& sample2) {
  // getc's EOF taken as a byte gives the end-of-file sample 255, as the bulk reads give.
  bool ended = false;
  auto sample = [&]() {
    int c = getc(file);
    if (c == EOF) ended = true;
    return static_cast<unsigned char>(c);
  };
  switch (type) {
    case TYPE_PBM:
      // Only the end of the stream gives a bit of 255.
      sample0 = ReadBit(file);
      ended = sample0 == 255;
      break;
    case TYPE_PGM:
      sample0 = sample();
      break;
    case TYPE_PPM:
      sample0 = sample();
      sample1 = sample();
      sample2 = sample();
      break;
    case TYPE_ASCIIPGM: {
      unsigned v = 0;
      PnmSampleFault fault;
      const int r = ReadPlainSamples(file, false, 255, 1, &v, 1, fault);
      sample0 = static_cast<unsigned char>(v);
      if (r < 0) return -1;
      ended = r == 0;
      break;
    }
    case TYPE_EXTENDEDPGM:
      sample0 = sample();
      sample1 = sample();
      break;
    default:
      break;
  }
  return ended ? 0 : 1;
}

int WritePnmLine(FILE* file, int type, const unsigned char* plane0,
                 const unsigned char* plane1, const unsigned char* plane2, int count) {
  WriteOnStack(file, type, plane0, plane1, plane2, count, 0);
  return 1;
}

int WritePnmPixel(FILE* file, int type, unsigned char sample0, unsigned char sample1,
                  unsigned char sample2) {
  switch (type) {
    case TYPE_PBM:
      WriteBit(file, sample0);
      break;
    case TYPE_PGM:
      PutByte(sample0, file);
      break;
    case TYPE_PPM:
      PutByte(sample0, file);
      PutByte(sample1, file);
      PutByte(sample2, file);
      break;
    case TYPE_ASCIIPGM:
      if (fprintf(file, "%i ", sample0) < 0) ExitWriteFailure(file);
      break;
    case TYPE_EXTENDEDPGM:
      PutByte(sample0, file);
      PutByte(sample1, file);
      break;
    default:
      break;
  }
  return 1;
}

void ResetPnmBitState() {
  InputBitState = BitState{0, 0};
  OutputBitState = BitState{128, 0};
}

namespace {
// A failure caught by an error handler may leave a line half-way.
[[maybe_unused]] const bool RESET_REGISTERED = (RegisterErrorReset(&ResetPnmBitState), true);
}  // namespace

int FlushInputBitBuffer(FILE* /*file*/) {
  InputBitState.CurrentBitMask = 0;
  return 1;
}

int FlushOutputBitBuffer(FILE* file) {
  PutByte(OutputBitState.BitQueue, file);
  OutputBitState.BitQueue = 0;
  OutputBitState.CurrentBitMask = 128;
  return 1;
}

// ---- File-type probe -----------------------------------------------------

int AnalyzeFileType(const std::string& name) {
  // A probe: a file that cannot be read is no type, and says nothing.
  FileHandle file(fopen(name.c_str(), "rb"));
  if (!file) return 0;
  int digit = ReadMagic(file.get());
  switch (digit) {
    case '2': return TYPE_ASCIIPGM;
    case '4': return TYPE_PBM;
    case '6': return TYPE_PPM;
    case '5': break;
    default: return TYPE_NONE;
  }
  int width = 0, height = 0, maxvalue = 0;
  // A probe says only what the file is: numbers that don't convert give 0.
  if (ReadNumber(file.get(), width) != NumberRead::Ok ||
      ReadNumber(file.get(), height) != NumberRead::Ok ||
      ReadNumber(file.get(), maxvalue, true) != NumberRead::Ok)
    return TYPE_NONE;
  if (maxvalue == 255) return TYPE_PGM;
  if (maxvalue > 255 && maxvalue <= 65535) return TYPE_EXTENDEDPGM;
  NamedHeader named(name.empty() ? nullptr : name.c_str());
  HeaderError(GREY_RANGE_MESSAGE, Levels(maxvalue));
  return TYPE_NONE;
}

int DetermineFileFormat(const std::string& name) {
  int type = AnalyzeFileType(name);
  for (const char* extension : {"pbm", "pgm", "ppm"}) {
    if (type != TYPE_NONE) break;
    std::string candidate = name;
    CheckFileName(candidate, extension);
    type = AnalyzeFileType(candidate);
  }
  return type;
}

const char* FileFormatName(int type) {
  if (type == TYPE_PBM) return "pbm";
  if (type == TYPE_PPM) return "ppm";
  return "pgm";
}

// ---- Older per-format calls ------------------------------------------------

int ReadPgmHeader(FILE* file, int& width, int& height, int& maxvalue) {
  return ReadFixedHeader(file, '5', TYPE_PGM, "PGM-identification flag not found\a. (P5 was expected).\n",
                         GREY_256_MESSAGE, width, height, maxvalue);
}

int ReadASCIIPgmHeader(FILE* file, int& width, int& height, int& maxvalue) {
  return ReadFixedHeader(file, '2', TYPE_ASCIIPGM,
                         "PGM-identification flag not found\a. (P2 was expected).\n",
                         GREY_256_MESSAGE, width, height, maxvalue);
}

int ReadPgmLine(FILE* file, unsigned char* array, int count) {
  return ReadOnStack(file, TYPE_PGM, array, nullptr, nullptr, count);
}

int ReadASCIIPgmLine(FILE* file, unsigned char* array, int count) {
  return ReadOnStack(file, TYPE_ASCIIPGM, array, nullptr, nullptr, count);
}

int WritePgmHeader(FILE* file, int width, int height, int maxvalue) {
  return WritePnmHeader(file, width, height, maxvalue, TYPE_PGM);
}

int WritePgmLine(FILE* file, const unsigned char* array, int count) {
  WriteOnStack(file, TYPE_PGM, array, nullptr, nullptr, count, 0);
  return 1;
}

int ReadPpmHeader(FILE* file, int& width, int& height, int& maxvalue) {
  return ReadFixedHeader(file, '6', TYPE_PPM, "PPM-identification flag not found\a. (P6 was expected).\n",
                         EIGHT_BIT_MESSAGE, width, height, maxvalue);
}

int ReadPpmLine(FILE* file, unsigned char* red, unsigned char* green, unsigned char* blue,
                int count) {
  return ReadOnStack(file, TYPE_PPM, red, green, blue, count);
}

int ReadPpmPixel(FILE* file, unsigned char& red, unsigned char& green, unsigned char& blue) {
  return ReadPnmPixel(file, TYPE_PPM, red, green, blue);
}

int WritePpmHeader(FILE* file, int width, int height, int maxvalue) {
  return WritePnmHeader(file, width, height, maxvalue, TYPE_PPM);
}

int WritePpmLine(FILE* file, const unsigned char* red, const unsigned char* green,
                 const unsigned char* blue, int count) {
  WriteOnStack(file, TYPE_PPM, red, green, blue, count, 0);
  return 1;
}

int WritePpmPixel(FILE* file, unsigned char red, unsigned char green, unsigned char blue) {
  return WritePnmPixel(file, TYPE_PPM, red, green, blue);
}

int ReadPbmHeader(FILE* file, int& width, int& height) {
  int unused = 1;
  return ReadFixedHeader(file, '4', TYPE_PBM, "PBM-identification flag not found\a. (P4 was expected).\n",
                         nullptr, width, height, unused);
}

int ReadPbmLine(FILE* file, unsigned char* array, int count) {
  return ReadPnmLine(file, TYPE_PBM, array, nullptr, nullptr, count);
}

int ReadPbmBitLine(FILE* file, unsigned char* array, int count) {
  return count <= 0 || ReadRaw(file, array, static_cast<size_t>(count)) ? 1 : 0;
}

int WritePbmHeader(FILE* file, int width, int height) {
  return WritePnmHeader(file, width, height, 1, TYPE_PBM);
}

int WritePbmLine(FILE* file, const unsigned char* array, int count) {
  WriteOnStack(file, TYPE_PBM, array, nullptr, nullptr, count, 1);
  return 1;
}

int WritePbmBitLine(FILE* file, const unsigned char* array, int count) {
  if (count > 0) PutBytes(array, static_cast<size_t>(count), file);
  return 1;
}

// ---- Packed PBM lines ----------------------------------------------------

void InitPbmBand(PbmBand& band, int width, int lines) {
  band.linebytes = (static_cast<size_t>(std::max(width, 0)) + 7) / 8;
  band.lines = std::max(lines, 0);
  band.bits.reset();
  const size_t bytes = band.linebytes * static_cast<size_t>(band.lines);
  band.bits.reset(static_cast<unsigned char*>(std::calloc(std::max<size_t>(bytes, 1), 1)));
  if (band.bits == nullptr) ExitOutOfMemory("\nERROR: allocate PBM lines\n");
  try {
    band.low.assign(static_cast<size_t>(band.lines), 0);
    band.high.assign(static_cast<size_t>(band.lines), 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: allocate PBM lines\n");
  } catch (const std::length_error&) {
    ExitOutOfMemory("\nERROR: allocate PBM lines\n");
  }
}

void ClearPbmBand(PbmBand& band) {
  for (size_t y = 0; y < static_cast<size_t>(band.lines); y++) {
    if (band.low[y] < band.high[y])
      std::memset(band.bits.get() + y * band.linebytes + band.low[y], 0, band.high[y] - band.low[y]);
    band.low[y] = band.high[y] = 0;
  }
}

int WritePbmBand(FILE* file, const PbmBand& band, int lines) {
  lines = std::clamp(lines, 0, band.lines);
  PutBytes(band.bits.get(), PbmBandBytes(band, lines), file);
  return 1;
}

}  // namespace vq
