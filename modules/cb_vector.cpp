// Vectors, codebook entries and codebooks in memory.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <vq/cb.h>
#include <vq/interfc.h>

namespace vq {

namespace {

// Creates, resizes, copies, joins and averages codebooks and training sets in memory; both are a
// Codebook whose Book array owns the entries and their vectors. BookSize counts the entries in use
// and AllocatedSize those that exist, so growing reallocates only once it passes AllocatedSize,
// and shrinking just lowers BookSize. The vector length is not stored but derived from BlockSizeX
// and BlockSizeY when needed, so those two must be set before the entries are built and must keep
// matching them. Copies run from the codebook through CopyNode to CopyVector, which writes into
// storage the destination already has. Invalid sizes and exhausted memory end the program instead
// of returning an error code.
constexpr const char* kNoVectorMemory =
    "ERROR: Not enough memory for new vector element.\n";
constexpr const char* kNoBookMemory = "ERROR: allocate CB->Book\n";
constexpr const char* kNoNameMemory =
    "ERROR: Not enough memory for new vector name.\n";

// The dimension of a codebook's vectors; a negative or overflowing product
// is a caller's error that would otherwise allocate nonsense.
int Dimension(const Codebook& codebook) {
  // The product is formed in 64 bits: 65536 x 65536 would wrap to 0 in a 32-bit int and pass as a
  // valid dimension.
  int64_t d = static_cast<int64_t>(codebook.BlockSizeX) * codebook.BlockSizeY;
  // The signs are tested separately because two negative sizes, such as -2 x -3, give a
  // harmless-looking 6. A zero size is accepted and yields vectors without elements.
  if (codebook.BlockSizeX < 0 || codebook.BlockSizeY < 0 || d > INT_MAX) {
    ErrorMessage("ERROR: Invalid vector dimension %d x %d.\n",
                 codebook.BlockSizeX, codebook.BlockSizeY);
    ExitProcessing(-1);
  }
  return static_cast<int>(d);
}

void CheckSize(int size) {
  if (size < 0) {
    ErrorMessage("ERROR: Invalid codebook size (%d).\n", size);
    ExitProcessing(-1);
  }
}

// size entries without vectors.
std::vector<BookNode> AllocateEntries(int size) {
  // Checked before the cast to size_t below, which would turn a negative size into an enormous
  // request.
  CheckSize(size);
  std::vector<BookNode> book;
  try {
    book.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoBookMemory);
  }
  return book;
}

// size fresh entries, each with its own vector of dimension elements.
std::vector<BookNode> NewBook(int size, int dimension) {
  std::vector<BookNode> book = AllocateEntries(size);
  for (BookNode& node : book) node.Vector = CreateEmptyVector(dimension);
  return book;
}

void CopyName(const std::string& source, std::string& destination) {
  try {
    destination = source;
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoNameMemory);
  }
}

}  // namespace

// Adds 0.5 and truncates, so 7 / 2 becomes 4.0 and gives 4, while -7 / 2 becomes -3.0 and gives
// -3. A zero count is allowed: 0 / 0 is NaN and gives 0, and a nonzero sum gives an infinity that
// the range checks turn into INT_MAX or INT_MIN.
int RoundedQuotient(int64_t sum, double count) {
  const double q = static_cast<double>(sum) / count + 0.5;
  // The conversion truncates toward zero and is defined only for values
  // whose truncation is an int; an inconsistent count (a total set by hand,
  // a zero divisor) saturates instead.
  if (std::isnan(q)) return 0;
  if (q >= 2147483648.0) return INT_MAX;
  // The bound is one below INT_MIN because a value such as -2147483648.5 still truncates to
  // INT_MIN and may be converted.
  if (q <= -2147483649.0) return INT_MIN;
  return static_cast<int>(q);
}

// ---- version texts ----

void SetVerString(std::string& destination, int type) {
  const char* kind = nullptr;
  switch (type) {
    case TSFILE: kind = "VQ TRAINING SET"; break;
    case CBFILE: kind = "VQ CODEBOOK"; break;
    case PAFILE: kind = "VQ PARTITIONING"; break;
    default:
      ErrorMessage("ERROR: Unknown file type (SetVersionString)\n");
      ExitProcessing(-1);
  }
  // The default case has ended the program, so kind is set here. PAFILE, for example, gives "VQ
  // PARTITIONING 2.0".
  CopyName(std::string(kind) + " 2.0", destination);
}

void ClearString(std::string& text) { text.clear(); }

// Two different rules apply to limit: a source that alone exceeds it ends the program, while a
// joined text that exceeds it is silently cut. With limit 10, adding 5 characters to 8 keeps the
// first 10 of the 13.
void AddString(std::string& destination, const std::string& source,
               int limit) {
  if (static_cast<int64_t>(source.size()) > limit) {
    ErrorMessage("ERROR: string too long:\n%*s\n", limit, source.c_str());
    ExitProcessing(-1);
  }
  try {
    std::string joined = destination + source;
    if (static_cast<int64_t>(joined.size()) > limit)
      joined.resize(static_cast<size_t>(limit));
    destination = std::move(joined);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoNameMemory);
  }
}

// ---- vectors ----

Vector CreateEmptyVector(int n) {
  if (n < 0) {
    ErrorMessage("ERROR: Invalid vector dimension (%d).\n", n);
    ExitProcessing(-1);
  }
  try {
    // The size constructor sets the elements to 0, so fresh entries start as zero vectors.
    return Vector(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoVectorMemory);
  }
}

// Swapping with a temporary gives the memory back; clear() would only set the size to 0 and keep
// the capacity.
void FreeVector(Vector& vector) { Vector().swap(vector); }

// Overwrites the first n elements and never resizes: the destination must already hold at least n,
// and elements beyond n keep their values. An n of zero or less is a no-op, even for empty
// vectors.
void CopyVector(const Vector& source, Vector& destination, int n) {
  if (n <= 0) return;
  size_t count = static_cast<size_t>(n);
  if (source.size() < count || destination.size() < count) {
    ErrorMessage("ERROR: CopyVector source=%p dest=%p\n",
                 static_cast<const void*>(source.data()),
                 static_cast<const void*>(destination.data()));
    ExitProcessing(-1);
  }
  std::copy_n(source.begin(), count, destination.begin());
}

void PrintVector(const Vector& vector, int a, int b) {
  // A zero or negative product passes this check and skips the loop, so just an empty line is
  // printed.
  int64_t n = static_cast<int64_t>(a) * b;
  if (n > static_cast<int64_t>(vector.size())) {
    ErrorMessage("ERROR: PrintVector: vector of %zu elements, %lld asked.\n",
                 vector.size(), static_cast<long long>(n));
    ExitProcessing(-1);
  }
  std::string line;
  // The longest item is "-2147483648 ", 12 characters plus the terminating zero, so 16 bytes are
  // enough.
  char item[16];
  try {
    for (int64_t i = 0; i < n; i++) {
      snprintf(item, sizeof item, "%3i ", vector[static_cast<size_t>(i)]);
      line += item;
    }
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory(kNoVectorMemory);
  }
  PrintMessage("%s\n", line.c_str());
}

// ---- entries ----

BookNode CreateEmptyNode(int dimension) {
  BookNode node;
  node.Vector = CreateEmptyVector(dimension);
  return node;
}

void FreeNode(BookNode& node) {
  FreeVector(node.Vector);
  std::string().swap(node.Name);
}

// The destination must already have a vector of at least dimension elements, as from
// CreateEmptyNode; otherwise CopyVector ends the program. Frequency, mean and name are replaced
// along with the elements.
void CopyNode(const BookNode& source, BookNode& destination, int dimension) {
  if (&source == &destination) return;
  CopyVector(source.Vector, destination.Vector, dimension);
  destination.Freq = source.Freq;
  destination.VectorMean = source.VectorMean;
  CopyName(source.Name, destination.Name);
}

void ChangeVectorName(BookNode& node, const std::string& name) {
  std::string().swap(node.Name);
  CopyName(name, node.Name);
}

// ---- codebooks ----

namespace {

// The header numbers a new codebook takes from its model, and a header copy
// carries over (BookSize and the texts are handled by the callers).
void CopyHeaderNumbers(const Codebook& source, Codebook& destination) {
  destination.BlockSizeX = source.BlockSizeX;
  destination.BlockSizeY = source.BlockSizeY;
  destination.BytesPerElement = source.BytesPerElement;
  destination.HeaderValue6 = source.HeaderValue6;
  destination.MaxValue = source.MaxValue;
  destination.HeaderValue8 = source.HeaderValue8;
  destination.TotalFreq = source.TotalFreq;
}

}  // namespace

void CreateNewCodebook(Codebook& codebook, int size, const Codebook& templ) {
  // The template may be the codebook itself: take its values first.
  int dimension = Dimension(templ);
  std::vector<BookNode> book = NewBook(size, dimension);
  // GenerationMethod is not taken from the template; the new codebook starts with the default one.
  // TotalFreq does come from the template, although the entries are new.
  Codebook made;
  CopyHeaderNumbers(templ, made);
  SetVerString(made.VersionString, CBFILE);
  made.Book = std::move(book);
  made.BookSize = size;
  made.AllocatedSize = size;
  codebook = std::move(made);
}

void CreateNewTrainingSet(Codebook& set, int size, int blockSizeX,
                          int blockSizeY, int bytesPerElement,
                          int headerValue6, int maxValue, int headerValue8,
                          const std::string& generationMethod) {
  Codebook made;
  SetVerString(made.VersionString, TSFILE);
  made.BlockSizeX = blockSizeX;
  made.BlockSizeY = blockSizeY;
  made.BytesPerElement = bytesPerElement;
  made.HeaderValue6 = headerValue6;
  made.MaxValue = maxValue;
  made.HeaderValue8 = headerValue8;
  made.TotalFreq = 0;
  AddString(made.GenerationMethod, generationMethod, MAXTEXTLENGTH);
  // Dimension reads the block sizes from made, so this has to follow their assignment above.
  made.Book = NewBook(size, Dimension(made));
  made.BookSize = size;
  made.AllocatedSize = size;
  set = std::move(made);
}

// BookSize and the header keep their values. The AllocatedSize of 0 makes CopyCodebook refuse this
// codebook as the destination for a source that has entries.
void FreeCodebook(Codebook& codebook) {
  std::vector<BookNode>().swap(codebook.Book);
  codebook.AllocatedSize = 0;
}

// Grows the storage without changing BookSize; a request that the current storage already covers
// changes nothing, so this never shrinks. With BookSize 3, AllocatedSize 4 and n 8, entries 0 to 2
// are moved and 3 to 7 are new, which discards whatever the unused entry 3 held.
void SetAllocatedCodebookSize(Codebook& codebook, int n) {
  if (n <= codebook.BookSize) {
    ErrorMessage(
        "CB::SetAllocatedCodebookSize: New allocated size (%i) <= logical "
        "booksize (%i).\n",
        n, codebook.BookSize);
    ExitProcessing(-1);
  }
  if (codebook.AllocatedSize >= n) return;
  assert(codebook.BookSize <= static_cast<int64_t>(codebook.Book.size()));
  int dimension = Dimension(codebook);
  std::vector<BookNode> book = AllocateEntries(n);
  // The entries in use move over whole; the rest are fresh.
  for (int i = 0; i < n; i++) {
    if (i < codebook.BookSize)
      book[i] = std::move(codebook.Book[i]);
    else
      book[i].Vector = CreateEmptyVector(dimension);
  }
  codebook.Book = std::move(book);
  codebook.AllocatedSize = n;
}

// Entries gained within the existing storage are not reset. Going from 8 entries down to 5 and
// then up to 7 brings back entries 5 and 6 with their old contents.
void IncreaseCodebookSize(Codebook& codebook, int n) {
  if (n <= codebook.BookSize) ExitProcessing(-1);
  if (codebook.AllocatedSize < n) SetAllocatedCodebookSize(codebook, n);
  codebook.BookSize = n;
}

void DecreaseCodebookSize(Codebook& codebook, int n) {
  if (n < 0 || n >= codebook.BookSize) ExitProcessing(-1);
  codebook.BookSize = n;
}

// An unchanged size must be skipped here, since both functions below end the program when n equals
// BookSize.
void ChangeCodebookSize(Codebook& codebook, int n) {
  if (n < codebook.BookSize)
    DecreaseCodebookSize(codebook, n);
  else if (n > codebook.BookSize)
    IncreaseCodebookSize(codebook, n);
}

// Sets BookSize without touching Book or AllocatedSize, so the caller must make sure that the
// destination really has that many entries.
void CopyCodebookHeader(const Codebook& source, Codebook& destination) {
  if (&source == &destination) return;
  CopyName(source.VersionString, destination.VersionString);
  CopyHeaderNumbers(source, destination);
  destination.BookSize = source.BookSize;
  CopyName(source.GenerationMethod, destination.GenerationMethod);
}

void CopyCodebook(const Codebook& source, Codebook& destination) {
  // Compared with AllocatedSize, not BookSize, because the header copy below replaces the
  // destination's BookSize.
  if (destination.AllocatedSize < source.BookSize) {
    ErrorMessage("ERROR: Destination codebook is too small (%d -> %d).\n",
                 source.BookSize, destination.AllocatedSize);
    ExitProcessing(-1);
  }
  if (&source == &destination) return;
  CopyCodebookHeader(source, destination);
  int dimension = Dimension(source);
  for (int i = 0; i < source.BookSize; i++)
    CopyNode(source.Book[i], destination.Book[i], dimension);
}

void AddCodebook(Codebook& codebook, const Codebook& other) {
  // other may be codebook itself: keep its values before growing.
  int oldSize = codebook.BookSize;
  int otherSize = other.BookSize;
  int otherFreq = other.TotalFreq;
  int64_t newSize = static_cast<int64_t>(oldSize) + otherSize;
  if (newSize > INT_MAX) {
    ErrorMessage("ERROR: Joined codebook too large (%d + %d).\n", oldSize,
                 otherSize);
    ExitProcessing(-1);
  }
  // The new size must be larger than the old one, so other needs at least one entry. When other is
  // codebook itself with 3 entries, the loop below reads 0 to 2 and writes 3 to 5.
  IncreaseCodebookSize(codebook, static_cast<int>(newSize));
  int dimension = Dimension(codebook);
  for (int i = 0; i < otherSize; i++)
    CopyNode(other.Book[i], codebook.Book[oldSize + i], dimension);
  codebook.TotalFreq += otherFreq;
  const std::string& method = codebook.GenerationMethod;
  // The mark is added once, however many codebooks are joined later. A text of 77 characters grows
  // to 79, the longest header line the partitioning reader keeps to; longer ones stay unmarked
  // rather than being cut.
  if (method.size() <= 77 && !method.ends_with("++"))
    AddString(codebook.GenerationMethod, "++", MAXTEXTLENGTH);
}

// Counts the entries that have an equal vector further on, which is BookSize minus the number of
// distinct vectors: A, A, A gives 2 and A, B, A gives 1. Names and frequencies are ignored.
// Comparing pairs makes the time quadratic in BookSize.
int DuplicatesInCodebook(const Codebook& codebook) {
  size_t dimension = static_cast<size_t>(Dimension(codebook));
  int duplicates = 0;
  for (int i = 0; i + 1 < codebook.BookSize; i++) {
    const int* a = codebook.Book[i].Vector.data();
    for (int j = i + 1; j < codebook.BookSize; j++) {
      if (std::equal(a, a + dimension, codebook.Book[j].Vector.data())) {
        duplicates++;
        // Stopping at the first match keeps an entry with several later copies from being counted
        // more than once.
        break;
      }
    }
  }
  return duplicates;
}

// Averages the vectors weighted by frequency. Values 10 with Freq 1 and 20 with Freq 3 sum to 70,
// and 70 / 4 = 17.5 is stored as 18. The divisor is the stored TotalFreq, so it must equal the sum
// of the entries' frequencies. With a TotalFreq of 0, result is left untouched.
void CodebookCentroid(const Codebook& codebook, Vector& result) {
  if (codebook.TotalFreq == 0) return;
  int dimension = Dimension(codebook);
  if (result.size() < static_cast<size_t>(dimension)) {
    ErrorMessage("ERROR: CopyVector source=%p dest=%p\n",
                 static_cast<const void*>(nullptr),
                 static_cast<const void*>(result.data()));
    ExitProcessing(-1);
  }
  for (int k = 0; k < dimension; k++) {
    int64_t sum = 0;
    for (int i = 0; i < codebook.BookSize; i++)
      sum += static_cast<int64_t>(codebook.Book[i].Vector[k]) *
             codebook.Book[i].Freq;
    result[k] = RoundedQuotient(sum, codebook.TotalFreq);
  }
}

void CalculateVectorMeans(Codebook& codebook) {
  int dimension = Dimension(codebook);
  for (int i = 0; i < codebook.BookSize; i++) {
    BookNode& node = codebook.Book[i];
    int64_t sum = 0;
    for (int k = 0; k < dimension; k++) sum += node.Vector[k];
    // Elements 1, 2, 2, 5 sum to 10, and 10 / 4 = 2.5 is stored as 3.
    node.VectorMean = dimension > 0 ? RoundedQuotient(sum, dimension) : 0;
  }
}

// Replaces an entry of frequency 3 by three copies of frequency 1, in the original order; entries
// with a frequency of zero or less disappear. TotalFreq itself stays as it was and becomes the new
// BookSize, with a negative one counting as 0.
void UnrollTrainingSet(Codebook& set) {
  int dimension = Dimension(set);
  int total = std::max(set.TotalFreq, 0);
  std::vector<BookNode> book = NewBook(total, dimension);
  int next = 0;
  // A TotalFreq below the sum of the frequencies caps the copies at the new
  // array's end; above it, the trailing entries stay as created.
  for (int i = 0; i < set.BookSize && next < total; i++) {
    const BookNode& node = set.Book[i];
    for (int f = 0; f < node.Freq && next < total; f++, next++) {
      CopyNode(node, book[next], dimension);
      // Has to follow CopyNode, which has just copied the original frequency into the new entry.
      book[next].Freq = 1;
    }
  }
  set.Book = std::move(book);
  set.BookSize = total;
  set.AllocatedSize = total;
}

}  // namespace vq
