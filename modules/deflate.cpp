// Raw deflate with an optimal parse: a binary-tree match finder keeps, for each position, a
// distance for each longer match length it meets; a shortest-path pass over those candidates,
// priced by the bit costs of the previous parse's statistics (per block), chooses literals and
// matches; the symbols are cut into blocks where the statistics change, and each block is
// written with the cheapest of dynamic, fixed and stored coding.
#include "deflate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "interfc.h"

namespace vq {
namespace {

constexpr size_t kWindow = 32768;
constexpr size_t kWindowMask = kWindow - 1;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
// Input parsed at once; bounds the memory of a call (about 3.5 MiB) whatever its size, which
// counts once per writer thread. 128 KiB gave files 0.2 % smaller for twice the memory.
constexpr size_t kChunk = size_t{1} << 16;
constexpr size_t kPiece = size_t{1} << 30;
constexpr int kHashBits = 16;
constexpr size_t kHashSize = size_t{1} << kHashBits;
// Tree nodes visited per position.
constexpr int kMaxDepth = 1024;
// Distinct (length, distance) steps kept per position; a longer match at a farther
// distance also serves every shorter length, so dropping a step loses only bits.
constexpr int kMaxCandidates = 8;
// A match this long is taken as it is and the positions it covers are not searched:
// runs of equal bytes and repeated rows stay linear in time.
constexpr int kNiceLength = 258;
// Parse passes, each priced by the statistics of the one before.
constexpr int kPasses = 3;
// Smallest block worth its own code tables, and the cut points tried per split.
constexpr size_t kMinBlockBytes = 4096;
constexpr int kSplitPoints = 24;
constexpr size_t kMaxBlocks = kChunk / kMinBlockBytes + 2;

constexpr int kLitLenSymbols = 286;
constexpr int kDistSymbols = 30;
constexpr int kEndOfBlock = 256;
constexpr int kMaxBits = 15;
constexpr int kMaxCodeLengthBits = 7;

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                  15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// Length -> length code (0..28), and distance - 1 -> distance code through two ranges.
struct CodeTables {
  std::array<uint8_t, kMaxMatch + 1> lengthCode{};
  std::array<uint8_t, 512> distCode{};
};

constexpr CodeTables MakeCodeTables() {
  CodeTables t{};
  for (int c = 0; c < 29; c++) {
    const int end = c == 28 ? 259 : kLengthBase[c + 1];
    for (int l = kLengthBase[c]; l < end && l <= kMaxMatch; l++) t.lengthCode[l] = static_cast<uint8_t>(c);
  }
  t.lengthCode[258] = 28;
  for (int c = 0; c < 30; c++) {
    const int end = c == 29 ? 32769 : kDistBase[c + 1];
    for (int d = kDistBase[c]; d < end; d++) {
      if (d <= 256) t.distCode[d - 1] = static_cast<uint8_t>(c);
      else t.distCode[256 + ((d - 1) >> 7)] = static_cast<uint8_t>(c);
    }
  }
  return t;
}

constexpr CodeTables kCodes = MakeCodeTables();

inline int DistCode(int d) {
  return d <= 256 ? kCodes.distCode[d - 1] : kCodes.distCode[256 + ((d - 1) >> 7)];
}

// One parsed step: a literal (dist 0, value in len) or a match.
struct Symbol {
  uint16_t len;
  uint16_t dist;
};

struct Histogram {
  std::array<uint32_t, kLitLenSymbols> litLen{};
  std::array<uint32_t, kDistSymbols> dist{};
};

void Count(const Symbol& s, Histogram& h) {
  if (s.dist == 0) {
    h.litLen[s.len]++;
  } else {
    h.litLen[257 + kCodes.lengthCode[s.len]]++;
    h.dist[DistCode(s.dist)]++;
  }
}

// Bits per literal, per match length (code and extra bits) and per distance code (with
// extra bits), estimated from a histogram.
struct CostTable {
  std::array<float, 256> literal{};
  std::array<float, kMaxMatch + 1> length{};
  std::array<float, kDistSymbols> dist{};
};

void CostsFromHistogram(const Histogram& h, CostTable& t) {
  uint64_t litTotal = 0, distTotal = 0;
  for (uint32_t c : h.litLen) litTotal += c;
  for (uint32_t c : h.dist) distTotal += c;
  // An unseen symbol costs as one seen once: it may still pay off where it is taken.
  const auto bits = [](uint32_t count, uint64_t total) {
    if (total == 0) return 8.0f;
    return static_cast<float>(std::log2(static_cast<double>(total)) -
                              std::log2(static_cast<double>(count == 0 ? 1 : count)));
  };
  std::array<float, kLitLenSymbols> ll{};
  for (int s = 0; s < kLitLenSymbols; s++) ll[s] = bits(h.litLen[s], litTotal);
  for (int b = 0; b < 256; b++) t.literal[b] = ll[b];
  for (int l = kMinMatch; l <= kMaxMatch; l++) {
    const int c = kCodes.lengthCode[l];
    t.length[l] = ll[257 + c] + kLengthExtra[c];
  }
  for (int c = 0; c < kDistSymbols; c++) t.dist[c] = bits(h.dist[c], distTotal) + kDistExtra[c];
}

// Length-limited Huffman code lengths by package-merge. Symbols of zero count get no code;
// when fewer than two symbols are used, two get one bit so that every code is complete.
struct MergeItem {
  uint64_t weight;
  int32_t leaf;   // symbol, or -1 for a package
  int32_t child;  // first of the two items of the level below that form the package
};

class LengthLimiter {
 public:
  void Compute(const uint32_t* counts, int n, int limit, uint8_t* lengths) {
    std::fill(lengths, lengths + n, 0);
    leaves_.clear();
    for (int s = 0; s < n; s++)
      if (counts[s] != 0) leaves_.push_back({counts[s], s, 0});
    if (leaves_.size() < 2) {
      // Zero or one symbol used: give two symbols one bit each (a complete code).
      const int a = leaves_.empty() ? 0 : leaves_[0].leaf;
      const int b = a == 0 ? 1 : 0;
      lengths[a] = 1;
      lengths[b] = 1;
      return;
    }
    std::stable_sort(leaves_.begin(), leaves_.end(),
                     [](const MergeItem& x, const MergeItem& y) { return x.weight < y.weight; });
    const size_t m = leaves_.size();
    levels_.resize(static_cast<size_t>(limit));
    levels_[0] = leaves_;
    for (int j = 1; j < limit; j++) {
      const std::vector<MergeItem>& below = levels_[static_cast<size_t>(j - 1)];
      std::vector<MergeItem>& level = levels_[static_cast<size_t>(j)];
      level.clear();
      size_t li = 0, pi = 0;
      const size_t packages = below.size() / 2;
      while (li < m || pi < packages) {
        const uint64_t pw = pi < packages ? below[2 * pi].weight + below[2 * pi + 1].weight : 0;
        if (pi >= packages || (li < m && leaves_[li].weight <= pw)) {
          level.push_back(leaves_[li++]);
        } else {
          level.push_back({pw, -1, static_cast<int32_t>(2 * pi)});
          pi++;
        }
      }
    }
    for (size_t i = 0; i < 2 * m - 2; i++) Mark(limit - 1, static_cast<int32_t>(i), lengths);
  }

 private:
  void Mark(int level, int32_t index, uint8_t* lengths) {
    const MergeItem& item = levels_[static_cast<size_t>(level)][static_cast<size_t>(index)];
    if (item.leaf >= 0) {
      lengths[item.leaf]++;
      return;
    }
    Mark(level - 1, item.child, lengths);
    Mark(level - 1, item.child + 1, lengths);
  }

  std::vector<MergeItem> leaves_;
  std::vector<std::vector<MergeItem>> levels_;
};

// The code lengths of a dynamic block, run-length coded with the code-length alphabet.
struct DynamicHeader {
  std::array<uint8_t, kLitLenSymbols> litLen{};
  std::array<uint8_t, kDistSymbols> dist{};
  int hlit = 257, hdist = 1, hclen = 4;
  std::array<uint8_t, kLitLenSymbols + kDistSymbols> tokens{};  // code-length symbols
  std::array<uint8_t, kLitLenSymbols + kDistSymbols> extra{};   // their extra-bit values
  int tokenCount = 0;
  std::array<uint8_t, 19> clLengths{};
  uint64_t bits = 0;  // the header's size after the three block-type bits
};

void BuildHeader(LengthLimiter& limiter, DynamicHeader& h) {
  h.hlit = kLitLenSymbols;
  while (h.hlit > 257 && h.litLen[static_cast<size_t>(h.hlit - 1)] == 0) h.hlit--;
  h.hdist = kDistSymbols;
  while (h.hdist > 1 && h.dist[static_cast<size_t>(h.hdist - 1)] == 0) h.hdist--;
  std::array<uint8_t, kLitLenSymbols + kDistSymbols> all{};
  const int total = h.hlit + h.hdist;
  for (int i = 0; i < h.hlit; i++) all[static_cast<size_t>(i)] = h.litLen[static_cast<size_t>(i)];
  for (int i = 0; i < h.hdist; i++) all[static_cast<size_t>(h.hlit + i)] = h.dist[static_cast<size_t>(i)];
  h.tokenCount = 0;
  std::array<uint32_t, 19> clCounts{};
  for (int i = 0; i < total;) {
    const uint8_t v = all[static_cast<size_t>(i)];
    int run = 1;
    while (i + run < total && all[static_cast<size_t>(i + run)] == v) run++;
    int left = run;
    if (v == 0) {
      while (left >= 11) {
        const int r = std::min(left, 138);
        h.tokens[static_cast<size_t>(h.tokenCount)] = 18;
        h.extra[static_cast<size_t>(h.tokenCount++)] = static_cast<uint8_t>(r - 11);
        clCounts[18]++;
        left -= r;
      }
      if (left >= 3) {
        h.tokens[static_cast<size_t>(h.tokenCount)] = 17;
        h.extra[static_cast<size_t>(h.tokenCount++)] = static_cast<uint8_t>(left - 3);
        clCounts[17]++;
        left = 0;
      }
    } else {
      h.tokens[static_cast<size_t>(h.tokenCount)] = v;
      h.extra[static_cast<size_t>(h.tokenCount++)] = 0;
      clCounts[v]++;
      left--;
      while (left >= 3) {
        const int r = std::min(left, 6);
        h.tokens[static_cast<size_t>(h.tokenCount)] = 16;
        h.extra[static_cast<size_t>(h.tokenCount++)] = static_cast<uint8_t>(r - 3);
        clCounts[16]++;
        left -= r;
      }
    }
    while (left > 0) {
      h.tokens[static_cast<size_t>(h.tokenCount)] = v;
      h.extra[static_cast<size_t>(h.tokenCount++)] = 0;
      clCounts[v]++;
      left--;
    }
    i += run;
  }
  limiter.Compute(clCounts.data(), 19, kMaxCodeLengthBits, h.clLengths.data());
  h.hclen = 19;
  while (h.hclen > 4 && h.clLengths[kCodeLengthOrder[static_cast<size_t>(h.hclen - 1)]] == 0) h.hclen--;
  uint64_t bits = 5 + 5 + 4 + 3 * static_cast<uint64_t>(h.hclen);
  for (int t = 0; t < h.tokenCount; t++) {
    const uint8_t s = h.tokens[static_cast<size_t>(t)];
    bits += h.clLengths[s];
    bits += s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0;
  }
  h.bits = bits;
}

// The bits of a block's symbols (end of block included) under the given code lengths.
uint64_t DataBits(const Histogram& hist, const uint8_t* litLen, const uint8_t* dist) {
  uint64_t bits = litLen[kEndOfBlock];
  for (int s = 0; s < kLitLenSymbols; s++) {
    if (s == kEndOfBlock || hist.litLen[s] == 0) continue;
    uint64_t b = litLen[s];
    if (s > kEndOfBlock) b += kLengthExtra[static_cast<size_t>(s - 257)];
    bits += b * hist.litLen[s];
  }
  for (int c = 0; c < kDistSymbols; c++) bits += static_cast<uint64_t>(dist[c] + kDistExtra[c]) * hist.dist[c];
  return bits;
}

struct FixedCodes {
  std::array<uint8_t, 288> litLen{};
  std::array<uint8_t, 32> dist{};
};

constexpr FixedCodes MakeFixedCodes() {
  FixedCodes f{};
  for (int s = 0; s < 288; s++) f.litLen[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  for (int s = 0; s < 32; s++) f.dist[s] = 5;
  return f;
}

constexpr FixedCodes kFixed = MakeFixedCodes();

// Stored blocks for `bytes` bytes: each piece of at most 65535 costs its header (three bits,
// padding counted as five) and the four length bytes.
uint64_t StoredBits(size_t bytes) {
  const uint64_t pieces = bytes == 0 ? 1 : (bytes + 65534) / 65535;
  return pieces * (3 + 5 + 32) + 8 * static_cast<uint64_t>(bytes);
}

enum class BlockType { kStored, kFixed, kDynamic };

// The cheapest coding of a block with this histogram; header holds the dynamic tables.
uint64_t BlockBits(LengthLimiter& limiter, Histogram hist, size_t bytes, DynamicHeader& header,
                   BlockType& type) {
  hist.litLen[kEndOfBlock] = 1;
  limiter.Compute(hist.litLen.data(), kLitLenSymbols, kMaxBits, header.litLen.data());
  limiter.Compute(hist.dist.data(), kDistSymbols, kMaxBits, header.dist.data());
  BuildHeader(limiter, header);
  const uint64_t dynamic = 3 + header.bits + DataBits(hist, header.litLen.data(), header.dist.data());
  const uint64_t fixed = 3 + DataBits(hist, kFixed.litLen.data(), kFixed.dist.data());
  const uint64_t stored = StoredBits(bytes);
  type = BlockType::kDynamic;
  uint64_t best = dynamic;
  if (fixed <= best) {
    best = fixed;
    type = BlockType::kFixed;
  }
  if (stored < best) {
    best = stored;
    type = BlockType::kStored;
  }
  return best;
}

class BitWriter {
 public:
  explicit BitWriter(std::vector<unsigned char>& out) : out_(out) {}
  void Put(uint32_t value, int count) {
    buffer_ |= static_cast<uint64_t>(value) << used_;
    used_ += count;
    while (used_ >= 8) {
      out_.push_back(static_cast<unsigned char>(buffer_));
      buffer_ >>= 8;
      used_ -= 8;
    }
  }
  void Align() {
    if (used_ > 0) Put(0, 8 - used_);
  }
  void Bytes(const unsigned char* p, size_t n) { out_.insert(out_.end(), p, p + n); }

 private:
  std::vector<unsigned char>& out_;
  uint64_t buffer_ = 0;
  int used_ = 0;
};

// Canonical codes, bit-reversed for LSB-first output.
void MakeCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  std::array<uint16_t, kMaxBits + 1> count{}, next{};
  for (int s = 0; s < n; s++) count[lengths[s]]++;
  count[0] = 0;
  uint16_t code = 0;
  for (int b = 1; b <= kMaxBits; b++) {
    code = static_cast<uint16_t>((code + count[static_cast<size_t>(b - 1)]) << 1);
    next[static_cast<size_t>(b)] = code;
  }
  for (int s = 0; s < n; s++) {
    const int len = lengths[s];
    if (len == 0) {
      codes[s] = 0;
      continue;
    }
    uint16_t c = next[static_cast<size_t>(len)]++;
    uint16_t r = 0;
    for (int i = 0; i < len; i++) {
      r = static_cast<uint16_t>((r << 1) | (c & 1));
      c = static_cast<uint16_t>(c >> 1);
    }
    codes[s] = r;
  }
}

void WriteSymbols(BitWriter& w, const Symbol* syms, size_t count, const uint8_t* litLen,
                  const uint8_t* dist) {
  std::array<uint16_t, 288> llCode{};
  std::array<uint16_t, 32> dCode{};
  MakeCodes(litLen, 288, llCode.data());
  MakeCodes(dist, 32, dCode.data());
  for (size_t i = 0; i < count; i++) {
    const Symbol& s = syms[i];
    if (s.dist == 0) {
      w.Put(llCode[s.len], litLen[s.len]);
      continue;
    }
    const int lc = kCodes.lengthCode[s.len];
    w.Put(llCode[static_cast<size_t>(257 + lc)], litLen[257 + lc]);
    if (kLengthExtra[static_cast<size_t>(lc)] != 0)
      w.Put(static_cast<uint32_t>(s.len - kLengthBase[static_cast<size_t>(lc)]), kLengthExtra[static_cast<size_t>(lc)]);
    const int dc = DistCode(s.dist);
    w.Put(dCode[static_cast<size_t>(dc)], dist[dc]);
    if (kDistExtra[static_cast<size_t>(dc)] != 0)
      w.Put(static_cast<uint32_t>(s.dist - kDistBase[static_cast<size_t>(dc)]), kDistExtra[static_cast<size_t>(dc)]);
  }
  w.Put(llCode[kEndOfBlock], litLen[kEndOfBlock]);
}

void WriteBlock(BitWriter& w, LengthLimiter& limiter, const Symbol* syms, size_t count,
                const unsigned char* bytes, size_t byteCount, bool final) {
  Histogram hist;
  for (size_t i = 0; i < count; i++) Count(syms[i], hist);
  DynamicHeader header;
  BlockType type;
  BlockBits(limiter, hist, byteCount, header, type);
  if (type == BlockType::kStored) {
    size_t done = 0;
    do {
      const size_t n = std::min<size_t>(byteCount - done, 65535);
      const bool lastPiece = done + n == byteCount;
      w.Put(final && lastPiece ? 1 : 0, 3);
      w.Align();
      const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                    static_cast<unsigned char>(~n), static_cast<unsigned char>(~n >> 8)};
      w.Bytes(len, 4);
      w.Bytes(bytes + done, n);
      done += n;
    } while (done < byteCount);
    return;
  }
  if (type == BlockType::kFixed) {
    w.Put(final ? 1 : 0, 1);
    w.Put(1, 2);
    WriteSymbols(w, syms, count, kFixed.litLen.data(), kFixed.dist.data());
    return;
  }
  w.Put(final ? 1 : 0, 1);
  w.Put(2, 2);
  w.Put(static_cast<uint32_t>(header.hlit - 257), 5);
  w.Put(static_cast<uint32_t>(header.hdist - 1), 5);
  w.Put(static_cast<uint32_t>(header.hclen - 4), 4);
  for (int i = 0; i < header.hclen; i++) w.Put(header.clLengths[kCodeLengthOrder[static_cast<size_t>(i)]], 3);
  std::array<uint16_t, 19> clCode{};
  MakeCodes(header.clLengths.data(), 19, clCode.data());
  for (int t = 0; t < header.tokenCount; t++) {
    const uint8_t s = header.tokens[static_cast<size_t>(t)];
    w.Put(clCode[s], header.clLengths[s]);
    if (s == 16) w.Put(header.extra[static_cast<size_t>(t)], 2);
    if (s == 17) w.Put(header.extra[static_cast<size_t>(t)], 3);
    if (s == 18) w.Put(header.extra[static_cast<size_t>(t)], 7);
  }
  std::array<uint8_t, 288> ll{};
  std::array<uint8_t, 32> d{};
  std::copy(header.litLen.begin(), header.litLen.end(), ll.begin());
  std::copy(header.dist.begin(), header.dist.end(), d.begin());
  WriteSymbols(w, syms, count, ll.data(), d.data());
}

// Everything one call works in, allocated once per call and sized by its chunk.
struct Work {
  std::vector<int32_t> head;
  std::vector<int32_t> child;  // per window slot: the two subtrees, smaller and greater
  std::vector<uint32_t> candStart;  // per position: first step in steps
  std::vector<uint32_t> steps;      // length | distance << 9, lengths rising per position
  std::vector<float> cost;
  std::vector<uint32_t> from;  // per position: the step that reaches it (length | distance << 16)
  std::vector<Symbol> symbols, best;
  std::vector<size_t> blockStart, bestBlockStart;  // in positions of the chunk
  std::vector<CostTable> costs;
  LengthLimiter limiter;
};

inline uint32_t Hash3(const unsigned char* p) {
  const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16;
  return (v * 2654435761u) >> (32 - kHashBits);
}

inline int MatchLength(const unsigned char* a, const unsigned char* b, int limit) {
  int n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + __builtin_ctzll(x ^ y) / 8;
    n += 8;
  }
  while (n < limit && a[n] == b[n]) n++;
  return n;
}

// One walk of the binary tree of the earlier positions with the same hash, ordered by their
// next kMaxMatch bytes. With update, position p becomes the root (its bytes must reach
// kMaxMatch ahead so that the order holds); without, the tree is only searched. Each match
// longer than those before is stored in steps (lengths cut to limit); returns the longest.
int TreeWalk(Work& w, const unsigned char* base, size_t p, int compare, int limit, bool update,
             uint32_t* steps, int& count) {
  const unsigned char* here = base + p;
  const uint32_t h = Hash3(here);
  int32_t cur = w.head[h];
  int32_t scratch[2];
  int32_t* lt = scratch;
  int32_t* gt = scratch + 1;
  if (update) {
    w.head[h] = static_cast<int32_t>(p);
    lt = &w.child[2 * (p & kWindowMask)];
    gt = lt + 1;
  }
  int ltLen = 0, gtLen = 0, best = 0;
  for (int depth = kMaxDepth;; depth--) {
    if (cur < 0 || p - static_cast<size_t>(cur) >= kWindow || depth == 0) {
      *lt = -1;
      *gt = -1;
      return best;
    }
    const unsigned char* there = base + cur;
    int32_t* node = &w.child[2 * (static_cast<size_t>(cur) & kWindowMask)];
    int len = std::min(ltLen, gtLen);
    if (there[len] == here[len]) {
      len = len + 1 + MatchLength(here + len + 1, there + len + 1, compare - len - 1);
      const int kept = std::min(len, limit);
      if (kept > best) {
        best = kept;
        if (kept >= kMinMatch && steps != nullptr) {
          const uint32_t step = static_cast<uint32_t>(kept) | static_cast<uint32_t>(p - static_cast<size_t>(cur)) << 9;
          if (count == kMaxCandidates) {
            steps[count - 1] = step;
          } else {
            steps[count++] = step;
          }
        }
      }
      if (len >= compare) {
        *lt = node[0];
        *gt = node[1];
        return best;
      }
    }
    if (there[len] < here[len]) {
      *lt = cur;
      lt = &node[1];
      cur = *lt;
      ltLen = len;
    } else {
      *gt = cur;
      gt = &node[0];
      cur = *gt;
      gtLen = len;
    }
    if (!update) {
      lt = scratch;
      gt = scratch + 1;
    }
  }
}

// Fills the steps of every position of [start, end) (positions of base, which holds total
// bytes); positions inside a match of kNiceLength or more get none. The tree carries over
// from the chunk before; with prime, it starts afresh from the window before start.
void FindMatches(Work& w, const unsigned char* base, size_t start, size_t end, size_t total, bool prime) {
  int none = 0;
  if (prime) {
    std::fill(w.head.begin(), w.head.end(), -1);
    const size_t primeFrom = start > kWindow ? start - kWindow : 0;
    for (size_t p = primeFrom; p < start && p + kMaxMatch <= total; p++)
      TreeWalk(w, base, p, kMaxMatch, kMaxMatch, true, nullptr, none);
  }
  uint32_t next = 0;
  for (size_t p = start; p < end;) {
    w.candStart[p - start] = next;
    const int limit = static_cast<int>(std::min<size_t>(kMaxMatch, end - p));
    const int compare = static_cast<int>(std::min<size_t>(kMaxMatch, total - p));
    if (limit < kMinMatch) {
      // The chunk's last bytes: kept in the tree for the next chunk.
      if (compare == kMaxMatch) TreeWalk(w, base, p, kMaxMatch, kMaxMatch, true, nullptr, none);
      p++;
      continue;
    }
    int count = 0;
    const int best = TreeWalk(w, base, p, compare, limit, compare == kMaxMatch, &w.steps[next], count);
    next += static_cast<uint32_t>(count);
    if (best >= kNiceLength) {
      for (size_t q = p + 1; q < p + static_cast<size_t>(best); q++) {
        w.candStart[q - start] = next;
        if (q + kMaxMatch <= total) TreeWalk(w, base, q, kMaxMatch, kMaxMatch, true, nullptr, none);
      }
      p += static_cast<size_t>(best);
    } else {
      p++;
    }
  }
  w.candStart[end - start] = next;
}

// Shortest path over the n bytes of chunk, each step priced by the cost table of the block
// (w.blockStart, w.costs) it starts in. Fills w.symbols.
void Parse(Work& w, const unsigned char* chunk, size_t n) {
  const float inf = std::numeric_limits<float>::max();
  std::fill(w.cost.begin(), w.cost.begin() + static_cast<long>(n) + 1, inf);
  w.cost[0] = 0;
  size_t block = 0;
  size_t nextBlock = w.blockStart.size() > 1 ? w.blockStart[1] : n + 1;
  for (size_t i = 0; i < n; i++) {
    while (i >= nextBlock) {
      block++;
      nextBlock = block + 1 < w.blockStart.size() ? w.blockStart[block + 1] : n + 1;
    }
    const CostTable& t = w.costs[block];
    const float c0 = w.cost[i];
    const float lit = c0 + t.literal[chunk[i]];
    if (lit < w.cost[i + 1]) {
      w.cost[i + 1] = lit;
      w.from[i + 1] = 1;
    }
    int prevLen = kMinMatch - 1;
    for (uint32_t k = w.candStart[i]; k < w.candStart[i + 1]; k++) {
      const int len = static_cast<int>(w.steps[k] & 511);
      const uint32_t dist = w.steps[k] >> 9;
      const float base = c0 + t.dist[static_cast<size_t>(DistCode(static_cast<int>(dist)))];
      float* cost = &w.cost[i];
      uint32_t* from = &w.from[i];
      // Every length: which one pays depends on where the next step can start.
      for (int l = prevLen + 1; l <= len; l++) {
        const float c = base + t.length[static_cast<size_t>(l)];
        if (c < cost[l]) {
          cost[l] = c;
          from[l] = static_cast<uint32_t>(l) | dist << 16;
        }
      }
      prevLen = len;
    }
  }
  // Walk back from the end, then turn the steps around.
  w.symbols.clear();
  for (size_t i = n; i > 0;) {
    const uint32_t f = w.from[i];
    const size_t len = f & 0xffff;
    const uint16_t dist = static_cast<uint16_t>(f >> 16);
    i -= len;
    w.symbols.push_back(dist == 0 ? Symbol{chunk[i], 0} : Symbol{static_cast<uint16_t>(len), dist});
  }
  std::reverse(w.symbols.begin(), w.symbols.end());
}

size_t SymbolBytes(const Symbol& s) { return s.dist == 0 ? 1 : s.len; }

// Cuts the symbols into blocks: a range is split at the best of kSplitPoints cut points while
// that saves bits, recursively. Fills cuts with the symbol index where each block starts and
// w.blockStart with its position; returns the total estimated bits.
uint64_t SplitBlocks(Work& w, std::vector<size_t>& cuts) {
  const std::vector<Symbol>& syms = w.symbols;
  // Byte offset of every symbol, for the stored size and for the position boundaries.
  cuts.clear();
  cuts.push_back(0);
  cuts.push_back(syms.size());
  std::vector<size_t>& offsets = w.bestBlockStart;  // scratch here; offsets[i] = position of symbol i
  offsets.resize(syms.size() + 1);
  size_t pos = 0;
  for (size_t i = 0; i < syms.size(); i++) {
    offsets[i] = pos;
    pos += SymbolBytes(syms[i]);
  }
  offsets[syms.size()] = pos;
  DynamicHeader header;
  BlockType type;
  const auto rangeBits = [&](size_t a, size_t b) {
    Histogram h;
    for (size_t i = a; i < b; i++) Count(syms[i], h);
    return BlockBits(w.limiter, h, offsets[b] - offsets[a], header, type);
  };
  uint64_t total = 0;
  // Ranges still to try, as a stack of [a, b) with their bits.
  struct Range {
    size_t a, b;
    uint64_t bits;
  };
  std::array<Range, 64> stack{};
  size_t top = 0;
  stack[top++] = {0, syms.size(), rangeBits(0, syms.size())};
  std::vector<size_t> done;
  done.reserve(kMaxBlocks + 1);
  while (top > 0) {
    const Range r = stack[--top];
    const size_t bytes = offsets[r.b] - offsets[r.a];
    if (bytes < 2 * kMinBlockBytes || top + 2 > stack.size()) {
      done.push_back(r.a);
      total += r.bits;
      continue;
    }
    // Histogram prefix sums at each cut point, in one scan.
    Histogram whole, left;
    for (size_t i = r.a; i < r.b; i++) Count(syms[i], whole);
    uint64_t bestBits = r.bits;
    size_t bestCut = 0;
    uint64_t bestLeft = 0, bestRight = 0;
    size_t i = r.a;
    for (int k = 1; k < kSplitPoints; k++) {
      const size_t target = offsets[r.a] + bytes * static_cast<size_t>(k) / kSplitPoints;
      while (i < r.b && offsets[i] < target) Count(syms[i++], left);
      if (offsets[i] - offsets[r.a] < kMinBlockBytes || offsets[r.b] - offsets[i] < kMinBlockBytes) continue;
      Histogram right = whole;
      for (int s = 0; s < kLitLenSymbols; s++) right.litLen[s] -= left.litLen[s];
      for (int s = 0; s < kDistSymbols; s++) right.dist[s] -= left.dist[s];
      const uint64_t lb = BlockBits(w.limiter, left, offsets[i] - offsets[r.a], header, type);
      const uint64_t rb = BlockBits(w.limiter, right, offsets[r.b] - offsets[i], header, type);
      if (lb + rb < bestBits) {
        bestBits = lb + rb;
        bestCut = i;
        bestLeft = lb;
        bestRight = rb;
      }
    }
    if (bestCut == 0) {
      done.push_back(r.a);
      total += r.bits;
      continue;
    }
    stack[top++] = {bestCut, r.b, bestRight};
    stack[top++] = {r.a, bestCut, bestLeft};
  }
  std::sort(done.begin(), done.end());
  cuts.assign(done.begin(), done.end());
  // Positions of the cuts, for pricing the next parse.
  w.blockStart.clear();
  for (size_t c : cuts) w.blockStart.push_back(offsets[c]);
  return total;
}

// The estimated bits of w.symbols cut at the positions of w.blockStart; fills cuts with the
// symbol indices where those blocks start.
uint64_t CutBits(Work& w, std::vector<size_t>& cuts) {
  cuts.clear();
  uint64_t total = 0;
  DynamicHeader header;
  BlockType type;
  size_t pos = 0, i = 0;
  for (size_t b = 0; b < w.blockStart.size(); b++) {
    const size_t end = b + 1 < w.blockStart.size() ? w.blockStart[b + 1] : std::numeric_limits<size_t>::max();
    cuts.push_back(i);
    Histogram h;
    const size_t from = pos;
    while (i < w.symbols.size() && pos < end) {
      Count(w.symbols[i], h);
      pos += SymbolBytes(w.symbols[i++]);
    }
    total += BlockBits(w.limiter, h, pos - from, header, type);
  }
  return total;
}

void DeflateChunk(Work& w, const unsigned char* base, size_t start, size_t end, size_t total,
                  bool prime, bool final, BitWriter& out) {
  const size_t n = end - start;
  const unsigned char* chunk = base + start;
  FindMatches(w, base, start, end, total, prime);
  // First prices: a greedy parse (longest match everywhere).
  Histogram greedy;
  for (size_t i = 0; i < n;) {
    const uint32_t a = w.candStart[i], b = w.candStart[i + 1];
    if (a == b) {
      greedy.litLen[chunk[i]]++;
      i++;
    } else {
      const uint32_t step = w.steps[b - 1];
      const Symbol s{static_cast<uint16_t>(step & 511), static_cast<uint16_t>(step >> 9)};
      Count(s, greedy);
      i += s.len;
    }
  }
  w.blockStart.assign(1, 0);
  w.costs.resize(1);
  CostsFromHistogram(greedy, w.costs[0]);
  // The first parse is cut into blocks; later passes are priced per block from the parse
  // before, keep those cuts, and the best parse is cut again at the end.
  uint64_t bestBits = std::numeric_limits<uint64_t>::max();
  std::vector<size_t> cuts, bestCuts;
  for (int pass = 0; pass < kPasses; pass++) {
    Parse(w, chunk, n);
    uint64_t bits;
    if (pass == 0) {
      bits = SplitBlocks(w, cuts);
    } else {
      bits = CutBits(w, cuts);
    }
    if (bits < bestBits) {
      bestBits = bits;
      w.best.swap(w.symbols);
      bestCuts = cuts;
    }
    if (pass + 1 == kPasses) break;
    // Price the next pass per block, from the best parse so far.
    w.costs.resize(bestCuts.size());
    for (size_t b = 0; b < bestCuts.size(); b++) {
      Histogram h;
      const size_t to = b + 1 < bestCuts.size() ? bestCuts[b + 1] : w.best.size();
      for (size_t i = bestCuts[b]; i < to; i++) Count(w.best[i], h);
      CostsFromHistogram(h, w.costs[b]);
    }
  }
  w.symbols.swap(w.best);
  SplitBlocks(w, bestCuts);
  w.best.swap(w.symbols);
  size_t pos = 0;
  for (size_t b = 0; b < bestCuts.size(); b++) {
    const size_t from = bestCuts[b];
    const size_t to = b + 1 < bestCuts.size() ? bestCuts[b + 1] : w.best.size();
    size_t bytes = 0;
    for (size_t i = from; i < to; i++) bytes += SymbolBytes(w.best[i]);
    WriteBlock(out, w.limiter, w.best.data() + from, to - from, chunk + pos, bytes,
               final && b + 1 == bestCuts.size());
    pos += bytes;
  }
}

}  // namespace

void DeflateSegment(const unsigned char* data, size_t size, size_t dictionarySize, int last,
                    std::vector<unsigned char>& out) {
  // Matches reach at most one window back.
  dictionarySize = std::min(dictionarySize, kWindow);
  const size_t start = out.size();
  try {
    // Room for the worst case (stored blocks), growing geometrically over repeated calls.
    const size_t need = out.size() + size + size / 8 + 64;
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    BitWriter writer(out);
    if (size == 0) {
      if (last) {
        // A fixed block holding only its end code.
        writer.Put(1, 1);
        writer.Put(1, 2);
        writer.Put(0, 7);
      }
    } else {
      Work w;
      const size_t chunk = std::min(size, kChunk);
      w.head.resize(kHashSize);
      w.child.assign(2 * kWindow, -1);
      w.candStart.resize(chunk + 1);
      w.steps.resize(chunk * kMaxCandidates);
      w.cost.resize(chunk + 1);
      w.from.resize(chunk + 1);
      w.symbols.reserve(chunk);
      w.best.reserve(chunk);
      w.blockStart.reserve(kMaxBlocks + 1);
      w.bestBlockStart.reserve(chunk + 1);
      w.costs.reserve(kMaxBlocks + 1);
      // The tree holds 32-bit positions: a huge input goes in pieces, each with its own tree.
      for (size_t off = 0; off < size; off += kPiece) {
        const size_t n = std::min(kPiece, size - off);
        const size_t dictionary = std::min(kWindow, dictionarySize + off);
        const unsigned char* base = data + off - dictionary;
        const size_t total = dictionary + n;
        for (size_t s = dictionary; s < total; s += kChunk) {
          const size_t e = std::min(total, s + kChunk);
          DeflateChunk(w, base, s, e, total, s == dictionary, last && off + n == size && e == total, writer);
        }
      }
    }
    if (!last) {
      // Sync flush: an empty stored block ends the segment on a byte boundary.
      writer.Put(0, 3);
      writer.Align();
      const unsigned char flush[4] = {0x00, 0x00, 0xff, 0xff};
      writer.Bytes(flush, 4);
    } else {
      writer.Align();
    }
  } catch (const std::bad_alloc&) {
    // The caller's bytes stay as they were, so it can report the failure.
    out.resize(start);
    throw;
  }
}

}  // namespace vq
