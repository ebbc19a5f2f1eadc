// Codebook and training-set files: reading (current and old layouts),
// writing (current layout), listing, and recognising VQ files.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <vq/cb.h>
#include <vq/file.h>
#include <vq/output.h>
#include <vq/interfc.h>

namespace vq {

namespace {

// Current layout (format version 2), as WriteCodebook produces it:
//   version line            "VQ CODEBOOK 2.0\n" (or the training-set kind)
//   eight integer lines     BlockSizeX, BlockSizeY, BookSize, TotalFreq,
//                           BytesPerElement, HeaderValue6, MaxValue,
//                           HeaderValue8 ("%i\n"; read with sign, octal, hex)
//   generation line         GenerationMethod, absent when empty
//   separator               37 hyphens and "\n"
//   BookSize entries        name bytes, 0x00, d elements of BytesPerElement
//                           bytes and a 4-byte Freq, all most significant
//                           byte first
// Old layout (version digit 0 or 1, read only):
//   version line, BlockSizeX, BlockSizeY, BookSize, HeaderValue8, three
//   ignored integers, MaxValue, a generation line only for "VQ CODEBOOK",
//   the separator, then entries of d one-byte elements and a 2-byte Freq,
//   least significant byte first, without names.
// The reader decides on a generation line by the first character after the
// integers (white space skipped), so such a line cannot begin with '-' and
// loses its leading blanks.

constexpr const char* kSeparator = "-------------------------------------";
constexpr int kNameBuffer = 80;  // a name with its terminator

int FormatVersion(const std::string& line) {
  for (char c : line)
    if (c >= '0' && c <= '9') return c - '0';
  return -1;
}

// A header text line of at most 79 characters into text, its "\n" dropped.
// The rest of a longer line is skipped, so the next field starts on the
// next line even for a text of exactly 79 characters.
void ReadHeaderLine(FILE* file, std::string& text) {
  char line[MAXTEXTLENGTH + 1];
  int length = 0;
  int c = getc(file);
  if (c == EOF) {
    ErrorMessage("ERROR: empty header (NULL)\n");
    ExitProcessing(-1);
  }
  while (c != EOF && c != '\n') {
    if (length == MAXTEXTLENGTH) {
      while (c != EOF && c != '\n') c = getc(file);
      break;
    }
    line[length++] = static_cast<char>(c);
    c = getc(file);
  }
  if (length > 0 && line[0] == '\0') {
    ErrorMessage("ERROR: empty header (0x00)\n");
    ExitProcessing(-1);
  }
  // A text ends at its first 0x00, as any C text would.
  text.assign(line, strnlen(line, static_cast<size_t>(length)));
}

void ReadHeaderInteger(FILE* file, const std::string& name, const char* field,
                       int& value) {
  if (ReadTextInteger(file, value) != 1) {
    ErrorMessage("ERROR: header field %s of %s is missing or out of range.\n",
                 field, name.c_str());
    ExitProcessing(-1);
  }
  // White space after the number, line ends included, belongs to it.
  int c;
  do c = getc(file);
  while (c != EOF && isspace(c));
  if (c != EOF) ungetc(c, file);
}

// An optional generation line, then the separator and its line end.
void ReadGenerationAndSeparator(FILE* file, std::string& method) {
  int c = getc(file);
  if (c != EOF) ungetc(c, file);
  if (c == '-')
    method.clear();
  else
    ReadHeaderLine(file, method);
  do c = getc(file);
  while (c == '-');
}

void ReadNewCodebookFileHeader(FILE* file, const std::string& name,
                               Codebook& cb) {
  ReadHeaderInteger(file, name, "BlockSizeX", cb.BlockSizeX);
  ReadHeaderInteger(file, name, "BlockSizeY", cb.BlockSizeY);
  ReadHeaderInteger(file, name, "BookSize", cb.BookSize);
  ReadHeaderInteger(file, name, "TotalFreq", cb.TotalFreq);
  ReadHeaderInteger(file, name, "BytesPerElement", cb.BytesPerElement);
  ReadHeaderInteger(file, name, "HeaderValue6", cb.HeaderValue6);
  ReadHeaderInteger(file, name, "MaxValue", cb.MaxValue);
  ReadHeaderInteger(file, name, "HeaderValue8", cb.HeaderValue8);
  ReadGenerationAndSeparator(file, cb.GenerationMethod);
}

void ReadOldCodebookFileHeader(FILE* file, const std::string& name,
                               Codebook& cb) {
  int ignored = 0;
  ReadHeaderInteger(file, name, "BlockSizeX", cb.BlockSizeX);
  ReadHeaderInteger(file, name, "BlockSizeY", cb.BlockSizeY);
  ReadHeaderInteger(file, name, "BookSize", cb.BookSize);
  ReadHeaderInteger(file, name, "HeaderValue8", cb.HeaderValue8);
  for (int i = 0; i < 3; i++) ReadHeaderInteger(file, name, "ignored", ignored);
  ReadHeaderInteger(file, name, "MaxValue", cb.MaxValue);
  if (cb.VersionString.starts_with("VQ CODEBOOK")) {
    ReadGenerationAndSeparator(file, cb.GenerationMethod);
  } else {
    cb.GenerationMethod.clear();
    int c;
    do c = getc(file);
    while (c == '-');
  }
  cb.TotalFreq = 0;
  cb.BytesPerElement = 1;
  cb.HeaderValue6 = 0;
}

// Reads the header; returns the format version digit.
int ReadCodebookFileHeader(FILE* file, const std::string& name,
                           Codebook& cb) {
  ReadHeaderLine(file, cb.VersionString);
  int version = FormatVersion(cb.VersionString);
  if (version < 0) {
    ErrorMessage("ERROR: No version number found in header.\n");
    ExitProcessing(-1);
  }
  if (version > 2) {
    ErrorMessage("ERROR: Unknown file version number (%d).\n", version);
    ExitProcessing(-1);
  }
  if (version < 2)
    ReadOldCodebookFileHeader(file, name, cb);
  else
    ReadNewCodebookFileHeader(file, name, cb);
  return version;
}

// Refuses header counts that would make the reader allocate nonsense or
// more than the file can fill; returns the dimension.
int CheckHeaderCounts(FILE* file, const std::string& name, const Codebook& cb,
                      int version) {
  if (cb.BookSize < 0) {
    ErrorMessage("ERROR: Negative number of vectors (%d) in %s.\n",
                 cb.BookSize, name.c_str());
    ExitProcessing(-1);
  }
  int64_t dimension = static_cast<int64_t>(cb.BlockSizeX) * cb.BlockSizeY;
  if (cb.BlockSizeX < 1 || cb.BlockSizeY < 1 || dimension > INT_MAX) {
    ErrorMessage("ERROR: Invalid vector dimension %d x %d in %s.\n",
                 cb.BlockSizeX, cb.BlockSizeY, name.c_str());
    ExitProcessing(-1);
  }
  if (cb.BytesPerElement < 1 || cb.BytesPerElement > 4) {
    ErrorMessage("ERROR: Invalid bytes per element (%d) in %s.\n",
                 cb.BytesPerElement, name.c_str());
    ExitProcessing(-1);
  }
  // Smallest entry: terminator, elements and Freq (old layout: no name).
  int64_t entry = version >= 2 ? 1 + dimension * cb.BytesPerElement + 4
                               : dimension + 2;
  long here = ftell(file);
  if (here >= 0 && fseek(file, 0, SEEK_END) == 0) {
    long end = ftell(file);
    fseek(file, here, SEEK_SET);
    int64_t left = end > here ? end - here : 0;
    if (cb.BookSize > left / entry) {
      ErrorMessage(
          "ERROR: %s holds %lld bytes of vectors, too few for %d vectors.\n",
          name.c_str(), static_cast<long long>(left), cb.BookSize);
      ExitProcessing(-1);
    }
  }
  return static_cast<int>(dimension);
}

// Takes n bytes from the entry's bytes as ReadIntegerFromFile or
// ReadLittleEndianIntegerFromFile would from the file: the bytes run out
// only at the end of the file, which is reported and leaves a partial value.
int TakeInteger(const unsigned char*& p, size_t& left, int n, bool big) {
  uint32_t v = 0;
  for (int k = 0; k < n; k++) {
    if (big) v <<= 8;
    if (left == 0) {
      ErrorMessage("ERROR: unable to read from file.\n");
      break;
    }
    v |= big ? *p : static_cast<uint32_t>(*p) << (8 * k);
    p++;
    left--;
  }
  return static_cast<int>(v);
}

void ReadVectorFromFile(FILE* file, const std::string& fileName, int index,
                        BookNode& node, int dimension, int width, int version,
                        std::vector<unsigned char>& bytes) {
  bool current = version >= 2;
  if (current) {
    char name[kNameBuffer + 1];
    int length = 0;
    for (;;) {
      int c = getc(file);
      if (c == EOF) {
        ErrorMessage("ERROR: premature end of file\n");
        ExitProcessing(-1);
      }
      if (c == 0) break;
      name[length++] = static_cast<char>(c);
      if (length == kNameBuffer) {
        name[length] = '\0';
        ErrorMessage("ERROR: Too long vector name:\n%*s\nMaximum is %d "
                     "characters.\n",
                     kNameBuffer, name, kNameBuffer);
        ExitProcessing(-1);
      }
    }
    try {
      node.Name.assign(name, static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      ExitOutOfMemory("ERROR: Not enough memory for new vector name.\n");
    }
  }
  // One read per entry; the elements and Freq are decoded from memory.
  size_t left = fread(bytes.data(), 1, bytes.size(), file);
  const unsigned char* p = bytes.data();
  int64_t sum = 0;
  for (int k = 0; k < dimension; k++) {
    node.Vector[k] = TakeInteger(p, left, width, current);
    sum += node.Vector[k];
  }
  node.Freq = TakeInteger(p, left, current ? 4 : 2, current);
  // Four bytes can hold 2^31 or more, which an int frequency cannot: such a
  // count is no more plausible than a negative number of vectors.
  if (node.Freq < 0) {
    ErrorMessage("ERROR: Frequency %u of vector %d in %s is above %d.\n",
                 static_cast<unsigned>(node.Freq), index, fileName.c_str(),
                 INT_MAX);
    ExitProcessing(-1);
  }
  node.VectorMean = RoundedQuotient(sum, dimension);
}

int FileTypeOfFirstLine(const std::string& name) {
  // A probe: a file that cannot be read is no type, and says nothing.
  FileHandle file(fopen(name.c_str(), "rb"));
  if (!file) return NOFILETYPE;
  char line[MAXTEXTLENGTH + 1];
  if (!fgets(line, sizeof line, file.get())) return NOFILETYPE;
  return RecognizeVersionstr(line);
}

// A text the reader gets back: one line of at most 79 characters that the
// reader cannot take for the separator.
bool StorableText(const std::string& text) {
  if (text.size() > static_cast<size_t>(MAXTEXTLENGTH)) return false;
  if (text.find('\n') != std::string::npos) return false;
  if (text.find('\0') != std::string::npos) return false;
  size_t first = 0;
  while (first < text.size() &&
         isspace(static_cast<unsigned char>(text[first])))
    first++;
  return first == text.size() || text[first] != '-';
}

// Checks that the record can be written so that it reads back as it stands
// (but for the format's own losses: blanks before a generation text and the
// sign of elements narrower than 4 bytes); prints why not and returns false.
bool CheckWritable(const Codebook& cb, int& dimension) {
  if (cb.BookSize < 0 || static_cast<size_t>(cb.BookSize) > cb.Book.size()) {
    ErrorMessage("ERROR: Codebook of %d vectors has %zu allocated.\n",
                 cb.BookSize, cb.Book.size());
    return false;
  }
  int64_t d = static_cast<int64_t>(cb.BlockSizeX) * cb.BlockSizeY;
  if (cb.BlockSizeX < 1 || cb.BlockSizeY < 1 || d > INT_MAX) {
    ErrorMessage("ERROR: Invalid vector dimension %d x %d.\n", cb.BlockSizeX,
                 cb.BlockSizeY);
    return false;
  }
  dimension = static_cast<int>(d);
  if (cb.BytesPerElement < 1 || cb.BytesPerElement > 4) {
    ErrorMessage("ERROR: Invalid bytes per element (%d).\n",
                 cb.BytesPerElement);
    return false;
  }
  if (RecognizeVersionstr(cb.VersionString) == NOFILETYPE) {
    ErrorMessage("ERROR: Unknown file type in version line \"%s\".\n",
                 cb.VersionString.c_str());
    return false;
  }
  if (!StorableText(cb.GenerationMethod)) {
    ErrorMessage("ERROR: Generation method cannot be stored: \"%s\".\n",
                 cb.GenerationMethod.c_str());
    return false;
  }
  for (int i = 0; i < cb.BookSize; i++) {
    const BookNode& node = cb.Book[i];
    if (node.Name.size() > static_cast<size_t>(MAXTEXTLENGTH) ||
        node.Name.find('\0') != std::string::npos) {
      ErrorMessage("ERROR: Name of vector %d cannot be stored: \"%s\".\n", i,
                   node.Name.c_str());
      return false;
    }
    if (node.Vector.size() < static_cast<size_t>(dimension)) {
      ErrorMessage("ERROR: Vector %d has %zu of %d elements.\n", i,
                   node.Vector.size(), dimension);
      return false;
    }
  }
  if (cb.BytesPerElement < 4) {
    int shift = 8 * cb.BytesPerElement;
    for (int i = 0; i < cb.BookSize; i++)
      for (int k = 0; k < dimension; k++) {
        int value = cb.Book[i].Vector[k];
        // Negative values pass and keep their low bytes, as written.
        if ((value >> shift) > 0) {
          ErrorMessage("ERROR: Vector element value is too big (%d). "
                       "Increase bytes/elem ratio.\n",
                       value);
          return false;
        }
      }
  }
  return true;
}

void AppendBigEndian(std::vector<unsigned char>& out, int value, int n) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int k = n - 1; k >= 0; k--)
    out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

}  // namespace

void ReadCodebook(const std::string& name, Codebook& codebook) {
  FileHandle file(FileOpen(name, FILE_READ, 0));
  if (!file) ExitProcessing(-1);
  ReadCodebookFile(file.get(), name, codebook);
}

void ReadCodebookFile(FILE* stream, const std::string& name, Codebook& codebook) {
  FILE* file = stream;
  int version = ReadCodebookFileHeader(file, name, codebook);
  int dimension = CheckHeaderCounts(file, name, codebook, version);
  int width = codebook.BytesPerElement;
  std::vector<BookNode> book;
  std::vector<unsigned char> bytes;
  try {
    book.resize(static_cast<size_t>(codebook.BookSize));
    // Only entries bound the dimension by the file size; an empty book of a
    // huge dimension needs no entry buffer.
    if (codebook.BookSize > 0)
      bytes.resize(static_cast<size_t>(dimension) * static_cast<size_t>(width) +
                   (version >= 2 ? 4 : 2));
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("ERROR: allocate CB->Book\n");
  }
  for (BookNode& node : book) node.Vector = CreateEmptyVector(dimension);
  int64_t sum = 0;
  for (int i = 0; i < codebook.BookSize; i++) {
    BookNode& node = book[static_cast<size_t>(i)];
    ReadVectorFromFile(file, name, i, node, dimension, width, version,
                       bytes);
    sum += node.Freq;
    // TotalFreq and every partition's frequency are ints: a total beyond
    // them could only wrap.
    if (sum > INT_MAX) {
      ErrorMessage("ERROR: Frequencies in %s add up to more than %d.\n",
                   name.c_str(), INT_MAX);
      ExitProcessing(-1);
    }
  }
  int total = static_cast<int>(sum);
  if (version == 2 && total != codebook.TotalFreq) {
    PrintMessage("WARNING: TotalFreq header field = %d but ",
                 codebook.TotalFreq);
    PrintMessage("calculated totalfreq = %d.\n", total);
  }
  codebook.TotalFreq = total;
  codebook.Book = std::move(book);
  codebook.AllocatedSize = codebook.BookSize;
}

namespace {

// Sets TotalFreq to the sum of the frequencies in use and checks that the
// record can be stored faithfully; its dimension in dimension.
bool PrepareToWrite(Codebook& codebook, int& dimension) {
  if (codebook.BookSize >= 0 &&
      static_cast<size_t>(codebook.BookSize) <= codebook.Book.size()) {
    int64_t sum = 0;
    for (int i = 0; i < codebook.BookSize; i++) sum += codebook.Book[i].Freq;
    codebook.TotalFreq = static_cast<int>(static_cast<uint32_t>(sum));
  }
  return CheckWritable(codebook, dimension);
}

// Writes a checked record to f in the current layout; a failed write ends
// the program after a message naming name.
void WriteCheckedCodebook(FILE* f, const std::string& name,
                          const Codebook& codebook, int dimension) {
  // The body is always the current layout, so the version line must say so.
  std::string version;
  SetVerString(version, RecognizeVersionstr(codebook.VersionString));
  bool ok = fprintf(f, "%s\n", version.c_str()) > 0;
  const int fields[] = {codebook.BlockSizeX,   codebook.BlockSizeY,
                        codebook.BookSize,     codebook.TotalFreq,
                        codebook.BytesPerElement, codebook.HeaderValue6,
                        codebook.MaxValue,     codebook.HeaderValue8};
  for (int value : fields) ok = ok && fprintf(f, "%i\n", value) > 0;
  if (!codebook.GenerationMethod.empty())
    ok = ok && fprintf(f, "%s\n", codebook.GenerationMethod.c_str()) > 0;
  ok = ok && fprintf(f, "%s\n", kSeparator) > 0;
  std::vector<unsigned char> entry;
  try {
    entry.reserve(MAXTEXTLENGTH + 1 +
                  static_cast<size_t>(dimension) * codebook.BytesPerElement + 4);
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("ERROR: allocate CB->Book for %s\n", name);
  }
  for (int i = 0; ok && i < codebook.BookSize; i++) {
    const BookNode& node = codebook.Book[i];
    // The name's bytes as they are, whatever the signedness of char.
    entry.clear();
    for (char c : node.Name) entry.push_back(static_cast<unsigned char>(c));
    entry.push_back(0);
    for (int k = 0; k < dimension; k++)
      AppendBigEndian(entry, node.Vector[k], codebook.BytesPerElement);
    AppendBigEndian(entry, node.Freq, 4);
    ok = fwrite(entry.data(), 1, entry.size(), f) == entry.size();
  }
  ok = fflush(f) == 0 && ok;
  if (!ok) {
    ErrorMessage("ERROR: unable to write to file %s.\n", name.c_str());
    ExitProcessing(-1);
  }
}

}  // namespace

void WriteCodebook(const std::string& name, Codebook& codebook,
                   int overwrite) {
  int dimension = 0;
  // Checked before the file is opened, so a refused record creates nothing.
  if (!PrepareToWrite(codebook, dimension)) return;
  // A temporary moved into place: a failed write keeps the old file.
  WriteOutputFile(name, overwrite, [&](FILE* file) {
    WriteCheckedCodebook(file, name, codebook, dimension);
  });
}

bool WriteCodebookFile(FILE* file, const std::string& name,
                       Codebook& codebook) {
  int dimension = 0;
  if (!PrepareToWrite(codebook, dimension)) return false;
  WriteCheckedCodebook(file, name, codebook, dimension);
  return true;
}

void PrintCodebook(const Codebook& codebook) {
  PrintMessage("Codebook generated: %s\n", codebook.GenerationMethod.c_str());
  PrintMessage("Vectors=%i, Totalfreq=%i \n", codebook.BookSize,
               codebook.TotalFreq);
  int64_t d = static_cast<int64_t>(codebook.BlockSizeX) * codebook.BlockSizeY;
  std::string line;
  char item[64];
  for (int i = 0; i < codebook.BookSize; i++) {
    const BookNode& node = codebook.Book[i];
    snprintf(item, sizeof item, "%-3i: (f=%-4i, vm=%-3i)  ", i, node.Freq,
             node.VectorMean);
    line = item;
    for (int64_t k = 0; k < d && k < static_cast<int64_t>(node.Vector.size());
         k++) {
      snprintf(item, sizeof item, "%3i ", node.Vector[static_cast<size_t>(k)]);
      line += item;
    }
    PrintMessage("%s\n", line.c_str());
  }
}

int RecognizeVersionstr(const std::string& text) {
  if (text.starts_with("VQ CODEBOOK")) return CBFILE;
  if (text.starts_with("VQ TRAINING SET")) return TSFILE;
  if (text.starts_with("VQ PARTITIONING")) return PAFILE;
  return NOFILETYPE;
}

int DetermineCBFileTypeConsideringOrder(std::string& name, int order) {
  int type = FileTypeOfFirstLine(name);
  if (type != NOFILETYPE) return type;
  for (char digit : std::to_string(order)) {
    const char* extension = nullptr;
    switch (digit) {
      case '1': extension = "ts"; break;
      case '2': extension = "cb"; break;
      case '3': extension = "pa"; break;
      default:
        ErrorMessage("ERROR: invalid priority order in "
                     "DetermineCBFileTypeConsideringOrder: %d\n",
                     order);
        ExitProcessing(-1);
    }
    std::string candidate = name;
    CheckFileName(candidate, extension);
    type = FileTypeOfFirstLine(candidate);
    if (type != NOFILETYPE) {
      name = candidate;
      return type;
    }
  }
  return NOFILETYPE;
}

}  // namespace vq
