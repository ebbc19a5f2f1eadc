// Vector quantization: integer vectors, codebook entries, codebooks and
// training sets with their file format, and vector distances.
#pragma once

#include <cstdint>
#include <cstdio>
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
// A 64-bit sum over a count, rounded half up: the rule of every mean and
// centroid element (VectorMean, centroids of codebooks and partitions).
// Quotients beyond int give INT_MAX or INT_MIN, 0 / 0 gives 0.
int RoundedQuotient(int64_t sum, double count);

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
// The same from an open stream at the start of the file (name is only quoted
// in messages); the stream stays open.
void ReadCodebookFile(FILE* file, const std::string& name, Codebook& codebook);
// Sets TotalFreq to the sum of the frequencies in use, then writes the file
// in the current layout with the current version line of the record's kind;
// overwrite 1 allows replacing a file. When the record cannot be stored
// faithfully (element too big for BytesPerElement, bad header or text) or the
// file cannot be opened, a message is printed and nothing is written.
void WriteCodebook(const std::string& name, Codebook& codebook, int overwrite);
// The same bytes, checks and messages as WriteCodebook, written at the
// current position of an open stream (name is only quoted in messages); the
// stream stays open. False, after a message and with nothing written, when
// the record cannot be stored faithfully; a failed write ends the program
// with -1 after a message naming name.
bool WriteCodebookFile(FILE* file, const std::string& name, Codebook& codebook);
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
// sum + distance x weight, saturating at the int64_t limits where the exact
// value lies beyond them (a saturated distance times a frequency), for the
// weighted sums of the error measures.
int64_t AddWeightedDistance(int64_t sum, int64_t distance, int64_t weight);
// 1, -1 or 0 as a is greater than, smaller than or equal to b in its first n
// elements (first difference decides).
int CompareVectors(const Vector& a, const Vector& b, int n);

// ---- partitionings and clustering ----

// Error function codes of the clustering steps and error measures.
constexpr int EF_MSE = 0;       // squared Euclidean, mean per element
constexpr int EF_SC = 1;        // cross entropy, SC value
constexpr int EF_MSE2 = 2;      // codebook step and DistType only
constexpr int EF_JACCARD = 11;  // Jaccard distance, mean per element
constexpr int EF_DICE = 12;     // Dice distance, mean per element

// Running sums of one partition.
struct CentroidCalc {
  std::vector<int64_t> Sum;  // Dimension entries: sum of Freq x element k
  int Freq = 0;              // sum of the members' Freq
};

// Assignment of the vectors of one training set to partitions, with member
// lists and exact sums. Vector v is the training set's Book[v].
struct Partitioning {
  std::string VersionString;  // "VQ PARTITIONING 2.0" after creation
  int PartitionCount = 0;     // partitions 0..PartitionCount-1 in use
  int TrainingSetSize = 0;    // BookSize of the training set it is for
  std::vector<int> Map;       // TrainingSetSize: partition of v, -1 for none
  std::vector<int> First;     // AllocatedPartitions: list head, -1 if empty
  std::vector<int> Next;      // TrainingSetSize: next member, -1 at the end
  std::vector<CentroidCalc> CC;    // AllocatedPartitions running sums
  std::vector<int> PartitionSize;  // AllocatedPartitions member counts
  int Dimension = 0;               // BlockSizeX x BlockSizeY of the set
  std::string GenerationMethod;    // at most 79 characters; empty: none
  int AllocatedPartitions = 0;     // >= PartitionCount; partitions from
                                   // PartitionCount up are empty
};

// ---- partitionings ----

// partitioning = a fresh one of count partitions for the training set, all
// its vectors in partition 0 in ascending order. A set without vectors, a
// count below 1 or no memory ends the program with -1 after a message.
void CreateNewPartitioning(Partitioning& partitioning, const Codebook& set,
                           int count);
// Releases every array of the record; the counts become 0.
void FreePartitioning(Partitioning& partitioning);
// Grows the per-partition arrays to n entries (never shrinks); added
// partitions are empty. n below PartitionCount ends the program with -1.
void SetNumberOfAllocatedPartitions(Partitioning& partitioning, int n);
// PartitionCount = n, adding empty partitions; n <= PartitionCount ends the
// program with -1 after a message.
void IncreaseNumberOfPartitions(Partitioning& partitioning, int n);
// PartitionCount = n (capacity kept). n >= PartitionCount, n <= 0 or a
// non-empty partition from n up ends the program with -1 after a message.
void DecreaseNumberOfPartitions(Partitioning& partitioning, int n);
// Decreases, keeps or increases PartitionCount to n as the two above.
void ChangeNumberOfPartitions(Partitioning& partitioning, int n);
// One partition per training vector (vector i in partition i); partitions
// from BookSize up must be empty, else as DecreaseNumberOfPartitions.
void PutAllInOwnPartition(const Codebook& set, Partitioning& partitioning);
// Moves vector v to the head of partition target (-1: to no partition),
// keeping the sums exact. Indices are the caller's to keep in range.
void ChangePartition(const Codebook& set, Partitioning& partitioning,
                     int target, int v);
// Appends partition source to destination, then moves the last partition's
// members into source (reversed) and drops the last partition.
void JoinPartitions(const Codebook& set, Partitioning& partitioning,
                    int destination, int source);
// node's Vector, Freq and VectorMean = the rounded centroid of partition p;
// a partition without frequency ends the program with -1 after a message.
void PartitionCentroid(const Partitioning& partitioning, int p,
                       BookNode& node);
// Gives each partition without frequency the training vector of largest
// Freq-weighted error against its code vector (entry i of codebook serves
// partition i), updating the codebook entries of both partitions involved.
void FillEmptyPartitions(const Codebook& set, Codebook& codebook,
                         Partitioning& partitioning);
// Copies source into the existing destination, whose extra partitions are
// emptied. Too small a capacity or another training set ends with -1.
void CopyPartitioning(const Partitioning& source, Partitioning& destination);

// ---- partitioning files ----

// Writes the text file (overwrite 1 allows replacing a file). An unopenable
// file prints FileOpen's message and writes nothing; a partitioning for
// another training set or a failed write ends the program with -1.
void WritePartitioning(const std::string& name,
                       const Partitioning& partitioning, const Codebook& set,
                       int overwrite);
// partitioning = a new one read from the file for the training set. A
// missing file, a broken header, a file for another set, a missing or
// invalid partition number ends the program with -1 after a message.
void ReadPartitioning(const std::string& name, Partitioning& partitioning,
                      const Codebook& set);

// ---- optimal partitioning and codebook ----

// Index of the codebook vector nearest to node's Vector, starting from
// (and keeping on ties) start, else the lowest index; stops at distance 0.
// distance gets the distance. start must be an entry of the codebook.
int FindNearestVector(const BookNode& node, const Codebook& codebook,
                      int64_t& distance, int start, int metric);
// Moves every training vector to its nearest code vector's partition; the
// Freq-weighted mean distance per element against the codebook as given.
double GenerateOptimalPartitioningMeanError(const Codebook& set,
                                            const Codebook& codebook,
                                            Partitioning& partitioning,
                                            int metric);
// The partition step for error function ef (0, 1, 11, 12); returns the
// error of the new partitioning. Another ef ends the program with -1.
double GenerateOptimalPartitioningGeneral(const Codebook& set,
                                          const Codebook& codebook,
                                          Partitioning& partitioning, int ef);
// Codebook entry i = centroid of partition i, or only Freq 0 when it has no
// frequency. ef outside 0, 1, 2, 11, 12 ends the program with -1.
void GenerateOptimalCodebookGeneral(const Codebook& set, Codebook& codebook,
                                    const Partitioning& partitioning, int ef);
// Re-assigns only the members of partition p to their nearest code vectors.
void LocalRepartitioningGeneral(const Codebook& set, const Codebook& codebook,
                                Partitioning& partitioning, int p,
                                int metric);
// Moves each training vector to the first of the listed code vectors that
// is strictly nearer than its current one, if any.
void RepartitionDueToNewVectorsGeneral(const Codebook& set,
                                       const Codebook& codebook,
                                       Partitioning& partitioning,
                                       const std::vector<int>& list, int n,
                                       int metric);
// The same for the one code vector c.
void RepartitionDueToNewVectorGeneral(const Codebook& set,
                                      const Codebook& codebook,
                                      Partitioning& partitioning, int c,
                                      int metric);

// ---- error measures ----
// A training set without frequency (TotalFreq 0, or no vectors where each
// counts once) measures 0.0.

// The distance metric of error function ef; an unknown ef ends with -1.
int DistType(int ef);
// Error of codebook with the assignment of partitioning under ef (0, 1, 11,
// 12); another ef ends the program with -1.
double AverageErrorForSolution(const Codebook& set, const Codebook& codebook,
                               const Partitioning& partitioning, int ef);
// The SC value of the solution (error function 1).
double AverageErrorForSolutionSC(const Codebook& set, const Codebook& codebook,
                                 const Partitioning& partitioning);
// Error of the partitioning under its own centroids; ef as for
// AverageErrorForSolution.
double AverageErrorForPartitioning(const Codebook& set,
                                   const Partitioning& partitioning, int ef);
// Error of codebook under nearest-neighbour assignment (partitioning, may be
// null, only gives first guesses); ef as for AverageErrorForSolution.
double AverageErrorCBFast(const Codebook& set, const Codebook& codebook,
                          const Partitioning* partitioning, int ef);
// The above for metrics 0, 11, 12: Freq-weighted when set and codebook are
// of different kinds, each vector counted once when of the same kind.
double AverageErrorCBFastMeanError(const Codebook& set,
                                   const Codebook& codebook,
                                   const Partitioning* partitioning,
                                   int metric);
// The above for error function 1 (SC value of the nearest assignment).
double AverageErrorCBFastSC(const Codebook& set, const Codebook& codebook);
// error per vector (x dimension) for binary data (MaxValue 1), else error.
double PrintableError(double error, const Codebook& reference);

}  // namespace vq
