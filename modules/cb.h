// Vector quantization: integer vectors, codebook entries, codebooks and
// training sets with their file format, and vector distances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// File type codes of VQ files and of the records' version lines.
constexpr int NOFILETYPE = 0;
constexpr int TSFILE = 1;  // training set, "VQ TRAINING SET"
constexpr int CBFILE = 2;  // codebook, "VQ CODEBOOK"
constexpr int PAFILE = 3;  // partitioning, "VQ PARTITIONING"

// Text fields (version line, generation method, names) hold at most this
// many characters.
constexpr int MAXTEXTLENGTH = 79;

// Distance metric codes of VectorDistance.
constexpr int DIST_SQUARED_EUCLIDEAN = 0;
constexpr int DIST_CROSS_ENTROPY = 1;  // code: probabilities x 1e6; input 0/1e6
constexpr int DIST_JACCARD = 11;
constexpr int DIST_DICE = 12;

// The elements of one vector. Its length is the dimension BlockSizeX x
// BlockSizeY of its codebook; operations are given the element count and
// treat a vector shorter than that as missing.
using Vector = std::vector<int>;

// One codebook entry.
struct BookNode {
  std::vector<int> Vector;  // dimension elements, owned
  int VectorMean = 0;       // rounded mean of the elements
  int Freq = 0;             // training vectors (pixels) this entry stands for
  std::string Name;         // optional name, at most 79 characters; empty: none
};

// A codebook or a training set; they differ only in VersionString.
struct Codebook {
  std::string VersionString;  // kind and format version, at most 79 characters
  int BlockSizeX = 0;         // first factor of the dimension
  int BlockSizeY = 0;         // second factor of the dimension
  int BookSize = 0;           // entries in use, 0..AllocatedSize
  int TotalFreq = 0;          // sum of Freq over the entries in use, where kept
  int BytesPerElement = 0;    // width of one element in the file body, 1..4
  int HeaderValue6 = 0;       // carried unchanged, never interpreted
  int MaxValue = 0;           // largest element value of the data
  int HeaderValue8 = 0;       // carried unchanged, never interpreted
  std::string GenerationMethod;  // what made it, at most 79 characters
  std::vector<BookNode> Book;    // AllocatedSize entries, each with its Vector
  int AllocatedSize = 0;         // entries allocated in Book (== Book.size())
};

// ---- version texts ----

// destination = the version line of the file type ("%s %s" of the kind and
// "2.0"). An unknown type ends the program with -1 after a message.
void SetVerString(std::string& destination, int type);
// Makes the text empty.
void ClearString(std::string& text);
// Appends source to destination keeping at most limit characters in all. A
// source longer than limit ends the program with -1 after a message.
void AddString(std::string& destination, const std::string& source, int limit);

// ---- vectors ----

// A new vector of n elements (zeroed). No memory ends the program with -1.
Vector CreateEmptyVector(int n);
// Releases the elements.
void FreeVector(Vector& vector);
// Copies n elements; either vector shorter than n ends the program with -1.
void CopyVector(const Vector& source, Vector& destination, int n);
// Prints a x b elements with "%3i " and then "\n" through PrintMessage.
void PrintVector(const Vector& vector, int a, int b);

// ---- entries ----

// A new entry: a vector of dimension elements, VectorMean 0, Freq 0, no Name.
BookNode CreateEmptyNode(int dimension);
// Releases the entry's Vector and Name (the entry is left empty).
void FreeNode(BookNode& node);
// Copies dimension elements, Freq, VectorMean and Name (or none) of source
// into destination; copying an entry onto itself does nothing.
void CopyNode(const BookNode& source, BookNode& destination, int dimension);
// Replaces the entry's Name by a copy of name; an empty name means none.
void ChangeVectorName(BookNode& node, const std::string& name);

// ---- codebooks ----

// codebook = a new codebook ("VQ CODEBOOK 2.0", empty GenerationMethod) of
// size entries, header values and TotalFreq from the template; entries have
// fresh vectors, VectorMean 0, no Name. The old contents are released.
void CreateNewCodebook(Codebook& codebook, int size, const Codebook& templ);
// A new training set ("VQ TRAINING SET 2.0", TotalFreq 0) of size entries
// with the given header values and generation text (at most 79 characters).
void CreateNewTrainingSet(Codebook& set, int size, int blockSizeX,
                          int blockSizeY, int bytesPerElement,
                          int headerValue6, int maxValue, int headerValue8,
                          const std::string& generationMethod);
// Releases every entry and the Book array; header fields stay.
void FreeCodebook(Codebook& codebook);
// Grows the allocation to exactly n entries (never shrinks); the entries in
// use keep their contents. n <= BookSize ends the program with -1.
void SetAllocatedCodebookSize(Codebook& codebook, int n);
// BookSize = n > BookSize, growing the allocation to exactly n if needed;
// n <= BookSize ends the program with -1 (no message).
void IncreaseCodebookSize(Codebook& codebook, int n);
// BookSize = n for 0 <= n < BookSize; otherwise ends with -1 (no message).
void DecreaseCodebookSize(Codebook& codebook, int n);
// Decreases, keeps or increases BookSize to n as the two above.
void ChangeCodebookSize(Codebook& codebook, int n);
// Copies every header field (VersionString .. GenerationMethod, BookSize
// included); Book and AllocatedSize are not touched.
void CopyCodebookHeader(const Codebook& source, Codebook& destination);
// Copies the header and the entries in use. A destination allocation below
// the source's BookSize ends the program with -1 after a message.
void CopyCodebook(const Codebook& source, Codebook& destination);
// Appends the other's entries (same dimension), adds its TotalFreq and marks
// GenerationMethod with "++" once. An empty other ends the program with -1.
void AddCodebook(Codebook& codebook, const Codebook& other);
// Entries in use minus the distinct vectors among them.
int DuplicatesInCodebook(const Codebook& codebook);
// result (dimension elements, the caller's) = the Freq-weighted mean vector
// over TotalFreq, rounded; untouched when TotalFreq is 0.
void CodebookCentroid(const Codebook& codebook, Vector& result);
// VectorMean of every entry in use = the rounded mean of its elements.
void CalculateVectorMeans(Codebook& codebook);
// Replaces each entry of frequency f > 0 by f copies of frequency 1 in a new
// array of TotalFreq entries; never writes past it. Header fields stay.
void UnrollTrainingSet(Codebook& set);

// ---- codebook files ----

// Fills the record from the file (current or old layout); Book gets exactly
// BookSize entries. A missing file, a broken or implausible header, a broken
// entry name or no memory ends the program with -1 after a message; a short
// number is reported and reading goes on; a TotalFreq differing from the sum
// of the frequencies is only a warning, the sum is kept.
void ReadCodebook(const std::string& name, Codebook& codebook);
// Sets TotalFreq to the sum of the frequencies in use, then writes the file
// in the current layout with the current version line of the record's kind;
// overwrite 1 allows replacing a file. When the record cannot be stored
// faithfully (element too big for BytesPerElement, bad header or text) or the
// file cannot be opened, a message is printed and nothing is written.
void WriteCodebook(const std::string& name, Codebook& codebook, int overwrite);
// Lists the codebook through PrintMessage.
void PrintCodebook(const Codebook& codebook);
// File type code for a text beginning like a version line, else NOFILETYPE.
int RecognizeVersionstr(const std::string& text);
// Type of the VQ file named, trying "ts" (1), "cb" (2), "pa" (3) extensions
// in the order of order's decimal digits when the name itself is no VQ file;
// the name found is stored in name. An invalid digit reached ends with -1.
int DetermineCBFileTypeConsideringOrder(std::string& name, int order);

// ---- distances ----

// Distance of input from code over dimension (>= 1) elements under metric;
// metrics 0 and 1 stop once the sum reaches bound (the result is then at or
// above bound). An unsupported metric, or under metric 1 an input element
// other than 0 or 1000000, ends the program with -1 after a message.
int64_t VectorDistance(const Vector& code, const Vector& input, int dimension,
                       int64_t bound, int metric);
// 1, -1 or 0 as a is greater than, smaller than or equal to b in its first n
// elements (first difference decides).
int CompareVectors(const Vector& a, const Vector& b, int n);

}  // namespace vq

// ---- partitionings and clustering follow ----
