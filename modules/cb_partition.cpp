// Partitionings: creation, partition counts, moving and joining members,
// centroids, refilling empty partitions, copying, and the text file format.
#include <algorithm>
#include <cassert>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <vq/cb.h>
#include <vq/file.h>
#include <vq/output.h>
#include <vq/interfc.h>

namespace vq {

namespace {

constexpr const char* kNoMemory = "ERROR: allocate partitioning\n";
constexpr const char* kSeparator = "-------------------------------------";

// Adds (sign 1) or removes (sign -1) one vector's contribution; the products
// are formed in 64 bits so that removal cancels addition exactly.
void Account(CentroidCalc& cc, const BookNode& node, int dimension, int sign) {
  const int* element = node.Vector.data();
  int64_t freq = static_cast<int64_t>(node.Freq) * sign;
  for (int k = 0; k < dimension; k++) cc.Sum[k] += freq * element[k];
  cc.Freq += sign * node.Freq;
}

void MakeEmpty(Partitioning& p, int i) {
  p.First[i] = -1;
  std::fill(p.CC[i].Sum.begin(), p.CC[i].Sum.end(), 0);
  p.CC[i].Freq = 0;
  p.PartitionSize[i] = 0;
}

// The centroid of running sums into node, as PartitionCentroid documents.
void StoreCentroid(const CentroidCalc& cc, int dimension, BookNode& node) {
  assert(node.Vector.size() >= static_cast<size_t>(dimension));
  int64_t total = 0;
  for (int k = 0; k < dimension; k++) {
    node.Vector[k] = RoundedQuotient(cc.Sum[k], cc.Freq);
    total += node.Vector[k];
  }
  node.Freq = cc.Freq;
  node.VectorMean = RoundedQuotient(total, dimension);
}

// Reads a file in blocks so that the per-vector body is parsed without a
// stdio call per byte.
class Reader {
 public:
  explicit Reader(FILE* file) : file_(file) {}
  int Peek() {
    if (pos_ == end_ && !Fill()) return EOF;
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  int Get() {
    int c = Peek();
    if (c != EOF) pos_++;
    return c;
  }

 private:
  bool Fill() {
    pos_ = 0;
    end_ = fread(buffer_, 1, sizeof buffer_, file_);
    return end_ > 0;
  }
  FILE* file_;
  char buffer_[65536];
  size_t pos_ = 0;
  size_t end_ = 0;
};

void SkipSpace(Reader& in) {
  while (in.Peek() != EOF && isspace(in.Peek())) in.Get();
}

// An integer as "%i" reads it: white space skipped, optional sign, "0x" hex,
// leading "0" octal, else decimal. False when no digits are found or the
// value does not fit an int.
bool ReadNumber(Reader& in, int& value) {
  SkipSpace(in);
  bool negative = false;
  if (in.Peek() == '+' || in.Peek() == '-') negative = in.Get() == '-';
  int base = 10;
  bool digits = false;
  if (in.Peek() == '0') {
    in.Get();
    digits = true;
    base = 8;
    if (in.Peek() == 'x' || in.Peek() == 'X') {
      in.Get();
      if (in.Peek() == EOF || !isxdigit(in.Peek())) {
        value = 0;
        return true;
      }
      base = 16;
    }
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  for (;;) {
    int c = in.Peek();
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) break;
    in.Get();
    digits = true;
    magnitude = magnitude * base + d;
    if (magnitude > static_cast<uint64_t>(INT_MAX) + 1) overflow = true;
    if (overflow) magnitude = static_cast<uint64_t>(INT_MAX) + 2;
  }
  if (!digits || overflow) return false;
  if (!negative && magnitude > static_cast<uint64_t>(INT_MAX)) return false;
  value = negative ? static_cast<int>(-static_cast<int64_t>(magnitude))
                   : static_cast<int>(magnitude);
  return true;
}

// A header text line of at most 79 characters, its "\n" dropped. The rest of
// a longer line is skipped, so that a text of exactly 79 characters is not
// followed by a stray line end taken for the next field.
void ReadTextLine(Reader& in, std::string& text) {
  char line[MAXTEXTLENGTH];
  int length = 0;
  int c = in.Get();
  if (c == EOF) {
    ErrorMessage("ERROR: empty header (NULL)\n");
    ExitProcessing(-1);
  }
  while (c != EOF && c != '\n') {
    if (length < MAXTEXTLENGTH) line[length++] = static_cast<char>(c);
    c = in.Get();
  }
  if (length > 0 && line[0] == '\0') {
    ErrorMessage("ERROR: empty header (0x00)\n");
    ExitProcessing(-1);
  }
  text.assign(line, strnlen(line, static_cast<size_t>(length)));
}

// A header number and the white space after it.
int ReadHeaderNumber(Reader& in, const std::string& name, const char* what) {
  int value = 0;
  if (!ReadNumber(in, value)) {
    ErrorMessage("ERROR: %s of partitioning file %s is missing or out of "
                 "range.\n",
                 what, name.c_str());
    ExitProcessing(-1);
  }
  SkipSpace(in);
  return value;
}

// A partitioning of set into count partitions, all of them empty and every
// Map entry 0; ends the program on a set or count it cannot hold.
Partitioning EmptyPartitioning(const Codebook& set, int count) {
  int n = set.BookSize;
  int64_t dimension = static_cast<int64_t>(set.BlockSizeX) * set.BlockSizeY;
  if (n < 1 || set.Book.size() < static_cast<size_t>(n)) {
    ErrorMessage("ERROR: CreateNewPartitioning: training set without vectors "
                 "(BookSize %d).\n",
                 n);
    ExitProcessing(-1);
  }
  if (count < 1) {
    ErrorMessage("ERROR: CreateNewPartitioning: partition count (%d) below "
                 "1.\n",
                 count);
    ExitProcessing(-1);
  }
  if (dimension < 1 || dimension > INT_MAX) {
    ErrorMessage("ERROR: CreateNewPartitioning: invalid dimension %d x %d.\n",
                 set.BlockSizeX, set.BlockSizeY);
    ExitProcessing(-1);
  }
  int d = static_cast<int>(dimension);
  for (int v = 0; v < n; v++) {
    if (set.Book[v].Vector.size() < static_cast<size_t>(d)) {
      ErrorMessage("ERROR: CreateNewPartitioning: training vector %d has "
                   "fewer than %d elements.\n",
                   v, d);
      ExitProcessing(-1);
    }
  }
  Partitioning made;
  try {
    SetVerString(made.VersionString, PAFILE);
    made.PartitionCount = count;
    made.TrainingSetSize = n;
    made.Dimension = d;
    made.AllocatedPartitions = count;
    made.Map.assign(n, 0);
    made.Next.resize(n);
    made.First.assign(count, -1);
    made.PartitionSize.assign(count, 0);
    made.CC.resize(count);
    for (CentroidCalc& cc : made.CC) cc.Sum.assign(d, 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  return made;
}

// Header of a partitioning file (body: one line per training vector, its
// partition counted from 1, optionally followed by a space and a name):
//   version line         any non-empty text, not kept
//   partition count      "%i\n"
//   vector count         "%i\n", must equal the training set's BookSize
//   generation line      GenerationMethod, absent when the next char is '-'
//   separator            a row of '-' and one character after it
// The vector count is checked before anything is allocated, and the
// partition count must lie in 1 .. vector count: a file's surplus partitions
// could only be empty, and a forged count must not exhaust the memory.
void ReadPartitioningFileHeader(Reader& in, const std::string& name,
                                Partitioning& p, const Codebook& set) {
  std::string version;
  ReadTextLine(in, version);
  int count = ReadHeaderNumber(in, name, "partition count");
  int vectors = ReadHeaderNumber(in, name, "vector count");
  if (vectors != set.BookSize) {
    ErrorMessage("ERROR: Partitioning is not for this training set (%d != "
                 "%d).\n",
                 vectors, set.BookSize);
    ExitProcessing(-1);
  }
  if (count < 1 || count > vectors) {
    ErrorMessage("ERROR: partition count (%d) of partitioning file %s is not "
                 "within 1 .. %d.\n",
                 count, name.c_str(), vectors);
    ExitProcessing(-1);
  }
  // Empty: the caller links each vector into the partition the file names.
  p = EmptyPartitioning(set, count);
  if (in.Peek() != '-') ReadTextLine(in, p.GenerationMethod);
  while (in.Peek() == '-') in.Get();
  in.Get();
}

}  // namespace

// ---- partitionings ----

void CreateNewPartitioning(Partitioning& partitioning, const Codebook& set,
                           int count) {
  Partitioning made = EmptyPartitioning(set, count);
  const int n = made.TrainingSetSize;
  made.First[0] = 0;
  for (int v = 0; v < n; v++) {
    made.Next[v] = v + 1;
    Account(made.CC[0], set.Book[v], made.Dimension, 1);
  }
  made.Next[n - 1] = -1;
  made.PartitionSize[0] = n;
  partitioning = std::move(made);
}

void FreePartitioning(Partitioning& partitioning) {
  std::vector<int>().swap(partitioning.Map);
  std::vector<int>().swap(partitioning.First);
  std::vector<int>().swap(partitioning.Next);
  std::vector<CentroidCalc>().swap(partitioning.CC);
  std::vector<int>().swap(partitioning.PartitionSize);
  partitioning.PartitionCount = 0;
  partitioning.TrainingSetSize = 0;
  partitioning.AllocatedPartitions = 0;
}

void SetNumberOfAllocatedPartitions(Partitioning& partitioning, int n) {
  Partitioning& p = partitioning;
  if (p.PartitionCount > n) {
    ErrorMessage("CB::SetNumberOfAllocatedPartitions: New allocated size of "
                 "partitions (%i) < logical partition count (%i).\n",
                 n, p.PartitionCount);
    ExitProcessing(-1);
  }
  if (p.AllocatedPartitions >= n) return;
  // Partitions from PartitionCount up are empty already, so growing in place
  // gives the same arrays as building new ones.
  try {
    p.First.resize(n, -1);
    p.PartitionSize.resize(n, 0);
    p.CC.resize(n);
    for (int i = p.AllocatedPartitions; i < n; i++)
      p.CC[i].Sum.assign(p.Dimension, 0);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  p.AllocatedPartitions = n;
}

void IncreaseNumberOfPartitions(Partitioning& partitioning, int n) {
  if (n <= partitioning.PartitionCount) {
    ErrorMessage("CB::IncreaseNumberOfPartitions: New partition count (%i) "
                 "less or equal to old (%i).\n",
                 n, partitioning.PartitionCount);
    ExitProcessing(-1);
  }
  if (n > partitioning.AllocatedPartitions)
    SetNumberOfAllocatedPartitions(partitioning, n);
  partitioning.PartitionCount = n;
}

void DecreaseNumberOfPartitions(Partitioning& partitioning, int n) {
  if (n >= partitioning.PartitionCount) {
    ErrorMessage("CB::DecreaseNumberOfPartitions: New partition count (%i) "
                 "greater or equal to old (%i).\n",
                 n, partitioning.PartitionCount);
    ExitProcessing(-1);
  }
  if (n <= 0) {
    ErrorMessage("CB::DecreaseNumberOfPartitions: New partition count (%i) "
                 "less than or equal to zero.\n",
                 n);
    ExitProcessing(-1);
  }
  for (int i = n; i < partitioning.PartitionCount; i++) {
    if (partitioning.First[i] != -1) {
      ErrorMessage("CB::DecreaseNumberOfPartitions: Partition %i not "
                   "empty.\n",
                   i);
      ExitProcessing(-1);
    }
  }
  partitioning.PartitionCount = n;
}

void ChangeNumberOfPartitions(Partitioning& partitioning, int n) {
  if (n < partitioning.PartitionCount)
    DecreaseNumberOfPartitions(partitioning, n);
  else if (n > partitioning.PartitionCount)
    IncreaseNumberOfPartitions(partitioning, n);
}

void PutAllInOwnPartition(const Codebook& set, Partitioning& partitioning) {
  Partitioning& p = partitioning;
  ChangeNumberOfPartitions(p, set.BookSize);
  for (int i = 0; i < p.PartitionCount; i++) {
    MakeEmpty(p, i);
    p.Map[i] = i;
    p.First[i] = i;
    p.Next[i] = -1;
    Account(p.CC[i], set.Book[i], p.Dimension, 1);
    p.PartitionSize[i] = 1;
  }
}

void ChangePartition(const Codebook& set, Partitioning& partitioning,
                     int target, int v) {
  Partitioning& p = partitioning;
  const BookNode& node = set.Book[v];
  int old = p.Map[v];
  if (old != -1) {
    if (p.First[old] == v) {
      p.First[old] = p.Next[v];
    } else {
      int u = p.First[old];
      while (p.Next[u] != v) u = p.Next[u];
      p.Next[u] = p.Next[v];
    }
    p.Map[v] = -1;
    p.Next[v] = -1;
    Account(p.CC[old], node, p.Dimension, -1);
    p.PartitionSize[old]--;
  }
  if (target != -1) {
    p.Map[v] = target;
    p.Next[v] = p.First[target];
    p.First[target] = v;
    Account(p.CC[target], node, p.Dimension, 1);
    p.PartitionSize[target]++;
  }
}

void JoinPartitions(const Codebook& set, Partitioning& partitioning,
                    int destination, int source) {
  Partitioning& p = partitioning;
  int d = destination;
  int s = source;
  assert(d != s);
  if (p.First[d] == -1) {
    p.First[d] = p.First[s];
  } else {
    int u = p.First[d];
    while (p.Next[u] != -1) u = p.Next[u];
    p.Next[u] = p.First[s];
  }
  for (int v = p.First[s]; v != -1; v = p.Next[v]) p.Map[v] = d;
  // Moving every member's contribution equals moving the exact totals.
  for (int k = 0; k < p.Dimension; k++) {
    p.CC[d].Sum[k] += p.CC[s].Sum[k];
    p.CC[s].Sum[k] = 0;
  }
  p.CC[d].Freq += p.CC[s].Freq;
  p.CC[s].Freq = 0;
  p.PartitionSize[d] += p.PartitionSize[s];
  p.PartitionSize[s] = 0;
  p.First[s] = -1;
  int last = p.PartitionCount - 1;
  if (s != last)
    while (p.First[last] != -1) ChangePartition(set, p, s, p.First[last]);
  p.PartitionCount--;
}

void PartitionCentroid(const Partitioning& partitioning, int p,
                       BookNode& node) {
  int f = partitioning.CC[p].Freq;
  if (f <= 0) {
    ErrorMessage("ERROR: PartitionCentroid Pindex=%i CCFreq=%i\n", p, f);
    ExitProcessing(-1);
  }
  StoreCentroid(partitioning.CC[p], partitioning.Dimension, node);
}

void FillEmptyPartitions(const Codebook& set, Codebook& codebook,
                         Partitioning& partitioning) {
  Partitioning& p = partitioning;
  int empty = 0;
  for (int i = 0; i < p.PartitionCount; i++)
    if (p.CC[i].Freq == 0) empty++;
  if (empty == 0) return;
  const int dimension = p.Dimension;
  int keep = std::min(empty, set.BookSize);
  // Candidates by descending weighted error; equal errors keep index order.
  std::vector<std::pair<int64_t, int>> best;
  try {
    best.reserve(static_cast<size_t>(keep) + 1);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  for (int v = 0; v < set.BookSize; v++) {
    int code = p.Map[v];
    assert(code >= 0 && code < codebook.BookSize);
    int64_t error = AddWeightedDistance(
        0,
        VectorDistance(codebook.Book[code].Vector, set.Book[v].Vector,
                       dimension, INT64_MAX, DIST_SQUARED_EUCLIDEAN),
        set.Book[v].Freq);
    auto place = std::find_if(best.begin(), best.end(),
                              [error](const std::pair<int64_t, int>& c) {
                                return c.first < error;
                              });
    if (place == best.end() && static_cast<int>(best.size()) == keep) continue;
    best.insert(place, {error, v});
    if (static_cast<int>(best.size()) > keep) best.pop_back();
  }
  size_t next = 0;
  for (int i = 0; i < p.PartitionCount && next < best.size(); i++) {
    if (p.CC[i].Freq != 0) continue;
    int v = best[next++].second;
    int old = p.Map[v];
    assert(i < codebook.BookSize);
    CopyNode(set.Book[v], codebook.Book[i], dimension);
    ChangePartition(set, p, i, v);
    if (p.CC[old].Freq > 0)
      StoreCentroid(p.CC[old], dimension, codebook.Book[old]);
    else
      codebook.Book[old].Freq = 0;
  }
}

void CopyPartitioning(const Partitioning& source, Partitioning& destination) {
  const Partitioning& s = source;
  Partitioning& d = destination;
  if (d.AllocatedPartitions < s.PartitionCount) {
    ErrorMessage("ERROR: Destination partitioning is too small (%d -> %d).\n",
                 s.PartitionCount, d.AllocatedPartitions);
    ExitProcessing(-1);
  }
  if (d.TrainingSetSize != s.TrainingSetSize || d.Dimension != s.Dimension) {
    ErrorMessage("ERROR: Partitionings are not for same training set.\n");
    ExitProcessing(-1);
  }
  if (&s == &d) return;
  try {
    d.VersionString = s.VersionString;
    d.GenerationMethod = s.GenerationMethod;
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  d.PartitionCount = s.PartitionCount;
  std::copy(s.Map.begin(), s.Map.begin() + s.TrainingSetSize, d.Map.begin());
  std::copy(s.Next.begin(), s.Next.begin() + s.TrainingSetSize,
            d.Next.begin());
  for (int i = 0; i < s.PartitionCount; i++) {
    d.First[i] = s.First[i];
    std::copy(s.CC[i].Sum.begin(), s.CC[i].Sum.end(), d.CC[i].Sum.begin());
    d.CC[i].Freq = s.CC[i].Freq;
    d.PartitionSize[i] = s.PartitionSize[i];
  }
  for (int i = s.PartitionCount; i < d.AllocatedPartitions; i++)
    MakeEmpty(d, i);
}

// ---- partitioning files ----

void WritePartitioning(const std::string& name,
                       const Partitioning& partitioning, const Codebook& set,
                       int overwrite) {
  const Partitioning& p = partitioning;
  // A temporary moved into place: a failed write keeps the old file.
  WriteOutputFile(name, overwrite, [&](FILE* file) {
    if (p.TrainingSetSize != set.BookSize) {
      ErrorMessage("ERROR: Partitioning is not for this training set (%d != "
                   "%d).\n",
                   p.TrainingSetSize, set.BookSize);
      ExitProcessing(-1);
    }
    std::string out;
    bool good = true;
    auto flush = [&]() {
      if (!out.empty() && fwrite(out.data(), 1, out.size(), file) != out.size())
        good = false;
      out.clear();
    };
    try {
      out += p.VersionString + "\n";
      out += std::to_string(p.PartitionCount) + "\n";
      out += std::to_string(p.TrainingSetSize) + "\n";
      if (!p.GenerationMethod.empty()) out += p.GenerationMethod + "\n";
      out += kSeparator;
      out += "\n";
      out.reserve(1 << 16);
      for (int v = 0; v < p.TrainingSetSize && good; v++) {
        out += std::to_string(p.Map[v] + 1);
        if (!set.Book[v].Name.empty()) {
          out += ' ';
          out += set.Book[v].Name;
        }
        out += '\n';
        if (out.size() >= 60000) flush();
      }
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory("ERROR: allocate partitioning file %s\n", name);
    }
    flush();
    if (fflush(file) != 0) good = false;
    if (!good) {
      ErrorMessage("ERROR: unable to write partitioning file %s.\n",
                   name.c_str());
      ExitProcessing(-1);
    }
  });
}

void ReadPartitioning(const std::string& name, Partitioning& partitioning,
                      const Codebook& set) {
  FileHandle file(FileOpen(name, FILE_READ, 0));
  if (!file) ExitProcessing(-1);
  std::unique_ptr<Reader> in;
  try {
    in = std::make_unique<Reader>(file.get());
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoMemory);
  }
  Partitioning& p = partitioning;
  ReadPartitioningFileHeader(*in, name, p, set);
  for (int i = 0; i < set.BookSize; i++) {
    int number = 0;
    if (!ReadNumber(*in, number)) {
      ErrorMessage("ERROR reading partitioning.\n");
      ExitProcessing(-1);
    }
    int c;
    do c = in->Get();
    while (c != EOF && c != '\n');
    if (number > p.PartitionCount || number <= 0) {
      ErrorMessage("ERROR: Invalid partition index (%d) found.\n", number);
      ExitProcessing(-1);
    }
    p.Map[i] = number - 1;
  }
  // Linking every vector at the head of its partition in index order gives
  // the lists (descending) and sums of moving the vectors one by one, without
  // the walks through partition 0 that would make reading quadratic.
  for (int v = 0; v < set.BookSize; v++) {
    int q = p.Map[v];
    p.Next[v] = p.First[q];
    p.First[q] = v;
    Account(p.CC[q], set.Book[v], p.Dimension, 1);
    p.PartitionSize[q]++;
  }
}

}  // namespace vq
