// File opening, file names, binary integers and the bit stream.
#include <vq/file.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <vq/interfc.h>

namespace vq {

namespace {

// Streams the library opened, by the name they were opened under. Never
// destroyed: a thread may still look a name up to report a failure while
// another one ends the process. Guarded by its own lock, since writers on
// several threads register and look up names.
union FileNameTable {
  std::unordered_map<FILE*, std::string> names;
  FileNameTable() : names() {}
  ~FileNameTable() {}
};

pthread_mutex_t FileNamesLock = PTHREAD_MUTEX_INITIALIZER;

struct FileNamesGuard {
  FileNamesGuard() { pthread_mutex_lock(&FileNamesLock); }
  ~FileNamesGuard() { pthread_mutex_unlock(&FileNamesLock); }
  FileNamesGuard(const FileNamesGuard&) = delete;
  FileNamesGuard& operator=(const FileNamesGuard&) = delete;
};

std::unordered_map<FILE*, std::string>& FileNames() {
  static FileNameTable table;
  return table.names;
}

// Built before main, with the first static objects of the program.
[[maybe_unused]] const bool kFileNamesBuilt = (FileNames(), true);

}  // namespace

void RegisterFileName(FILE* file, const std::string& name) {
  if (file == nullptr) return;
  bool failed = false;
  {
    FileNamesGuard guard;
    try {
      FileNames()[file] = name;
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  }
  if (failed) ExitOutOfMemory("\nERROR: allocate file name\n");
}

void ForgetFileName(FILE* file) {
  FileNamesGuard guard;
  FileNames().erase(file);
}

std::string FileNameOf(FILE* file) {
  bool failed = false;
  {
    FileNamesGuard guard;
    try {
      auto at = FileNames().find(file);
      if (at != FileNames().end()) return at->second;
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  }
  try {
    if (failed) ExitOutOfMemory("\nERROR: allocate file name\n");
    if (file == stdout) return "standard output";
    if (file == stdin) return "standard input";
    if (file == stderr) return "standard error";
    return "(unnamed)";
  } catch (const std::bad_alloc&) {
    ExitOutOfMemory("\nERROR: allocate file name\n");
  }
}

int CloseFile(FILE* file) {
  ForgetFileName(file);
  return fclose(file);
}

void ExitWriteFailure(const std::string& name) {
  // errno first: the message itself may write and change it.
  int cause = errno;
  // One message, so that an error handler receives the reason with it; and
  // one step, so that of two threads failing at once only the first reports.
  ExitWithError("ERROR: Couldn't write the file: %s\n%s\n", name.c_str(),
                strerror(cause != 0 ? cause : EIO));
}

void ExitWriteFailure(FILE* file) { ExitWriteFailure(FileNameOf(file)); }

int ExistFile(const std::string& name) {
  // Without waiting: a FIFO opened for reading would wait for its writer.
  int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

namespace {

// A report with the system's reason on the next line, where the report's own
// text does not say it (a file that exists but may not be read, too many open
// files, ...); one message, so that an error handler receives both lines.
void ReportWithCause(const char* format, const std::string& name, int cause) {
  if (cause == 0) {
    ErrorMessage(format, name.c_str());
    return;
  }
  ErrorMessage((std::string(format) + "%s\n").c_str(), name.c_str(), strerror(cause));
}

FILE* OpenStream(const std::string& name, int mode, int overwrite) {
  if (mode == FILE_READ) {
    errno = 0;
    FILE* f = fopen(name.c_str(), "rb");
    if (f == nullptr) {
      int cause = errno;
      // "Cannot find" is the whole story only when nothing is there.
      ReportWithCause("ERROR: Cannot find the file: %s\n", name, cause != ENOENT ? cause : 0);
    }
    return f;
  }
  if (mode != FILE_WRITE) {
    // No line end: the text is the one callers and their logs know.
    ErrorMessage("ERROR: Invalid file mode:%d", mode);
    return nullptr;
  }
  if (ExistFile(name)) {
    if (overwrite != 1) {
      ErrorMessage("ERROR: File already exists: %s\n", name.c_str());
      return nullptr;
    }
    // unlink, not remove: a directory of that name is never deleted; the
    // open below then fails on it.
    unlink(name.c_str());
  }
  // Without permission to replace, creation is exclusive: a file that
  // appears after the check above is never clobbered, and neither is the
  // target of a link that points nowhere.
  errno = 0;
  FILE* f = fopen(name.c_str(), overwrite == 1 ? "wb+" : "wb+x");
  if (f == nullptr) {
    int cause = errno;
    // Only a file that has become readable since the check "already
    // exists"; an entry that cannot be read keeps the failed-open report.
    if (overwrite != 1 && cause == EEXIST && ExistFile(name)) {
      ErrorMessage("ERROR: File already exists: %s\n", name.c_str());
    } else {
      ReportWithCause("ERROR: Couldn't open the file: %s\n", name, cause);
    }
  }
  return f;
}

}  // namespace

FILE* FileOpen(const std::string& name, int mode, int overwrite) {
  FILE* f = OpenStream(name, mode, overwrite);
  RegisterFileName(f, name);
  return f;
}

FILE* OpenFile(const std::string& name, int mode, int overwrite) {
  FILE* f = FileOpen(name, mode, overwrite);
  if (f == nullptr) ExitProcessing(-1);
  return f;
}

void CheckFileName(std::string& name, const std::string& extension) {
  size_t at = name.find_last_of("./\\");
  if (at != std::string::npos && name[at] == '.') return;
  name += '.';
  name += extension;
}

void PickFileName(const std::string& source, std::string& destination) {
  destination = source.substr(0, source.find('.'));
}

namespace {

// Folds a to z only, whatever locale a program may have set.
char FoldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int EqualFileNames(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); i++) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return 0;
  }
  return 1;
}

namespace {

int DigitOf(int c, int base) {
  int d = base;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < base ? d : -1;
}

}  // namespace

int ReadTextInteger(FILE* file, int& value) {
  int c;
  do c = getc(file);
  while (c == ' ' || (c >= '\t' && c <= '\r'));
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = getc(file);
  }
  int base = 10;
  bool digits = false;
  if (c == '0') {
    digits = true;
    base = 8;
    c = getc(file);
    if (c == 'x' || c == 'X') {
      base = 16;
      c = getc(file);
    }
  }
  // The magnitude stops growing once it is past any int; later digits are
  // still consumed, so the next field starts after the number.
  uint64_t magnitude = 0;
  for (int d; (d = DigitOf(c, base)) >= 0; c = getc(file)) {
    digits = true;
    if (magnitude <= 2147483648ull)
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (c != EOF) ungetc(c, file);
  if (!digits) return 0;
  if (magnitude > (negative ? 2147483648ull : 2147483647ull)) return -1;
  value = negative ? static_cast<int>(-static_cast<int64_t>(magnitude))
                   : static_cast<int>(magnitude);
  return 1;
}

// Values are assembled in 32 unsigned bits so that shifting a set top bit is
// defined; the result is then the two's-complement int of those bits.
int ReadIntegerFromFile(FILE* file, int& value, int n) {
  uint32_t v = 0;
  int count = 0;
  for (int i = 0; i < n; i++) {
    v <<= 8;
    int c = getc(file);
    if (c == EOF) {
      ErrorMessage("ERROR: unable to read from file.\n");
      break;
    }
    v |= static_cast<uint32_t>(c);
    count++;
  }
  value = static_cast<int>(v);
  return count;
}

int ReadLittleEndianIntegerFromFile(FILE* file, int& value, int n) {
  uint32_t v = 0;
  int count = 0;
  for (int i = 0; i < n; i++) {
    int c = getc(file);
    if (c == EOF) {
      ErrorMessage("ERROR: unable to read from file.\n");
      break;
    }
    // Bytes past the fourth have no place in 32 bits and are dropped.
    if (i < 4) v |= static_cast<uint32_t>(c) << (8 * i);
    count++;
  }
  value = static_cast<int>(v);
  return count;
}

int WriteIntegerToFile(FILE* file, int value, int n) {
  if (n <= 3 && (n <= 0 ? value : value >> (8 * n)) > 0) {
    ErrorMessage("ERROR: Vector element value is too big (%d). Increase bytes/elem ratio.\n", value);
    return 0;
  }
  int count = 0;
  for (int k = 0; k < n; k++) {
    // Bytes above the fourth are the sign's extension.
    int shift = 8 * (n - 1 - k);
    int byte = (shift < 32 ? value >> shift : (value < 0 ? -1 : 0)) & 0xFF;
    if (putc(byte, file) == EOF) ExitWriteFailure(file);
    count++;
  }
  return count;
}

BitStream& InitializeBitStream(BitStream& stream, FILE* file) {
  stream.File = file;
  stream.BitCount = 0;
  stream.Buffer = 0;
  return stream;
}

int InputBit(BitStream& stream) {
  if (stream.BitCount == 0) {
    int c = getc(stream.File);
    if (c == EOF) {
      ErrorMessage("Unexpected EOF in input file.\n");
      return -1;
    }
    stream.Buffer = c;
    stream.BitCount = 8;
  }
  int bit = (stream.Buffer >> 7) & 1;
  stream.Buffer = (stream.Buffer << 1) & 0xFF;
  stream.BitCount--;
  return bit;
}

void OutputBit(BitStream& stream, int bit) {
  assert(bit == 0 || bit == 1);
  stream.Buffer = (stream.Buffer << 1) | bit;
  if (++stream.BitCount == 8) {
    if (putc(stream.Buffer & 0xFF, stream.File) == EOF) ExitWriteFailure(stream.File);
    stream.BitCount = 0;
    stream.Buffer = 0;
  }
}

void FlushInput(BitStream& stream) { stream.BitCount = 0; }

void FlushOutput(BitStream& stream) {
  if (stream.BitCount == 0) return;
  if (putc((stream.Buffer << (8 - stream.BitCount)) & 0xFF, stream.File) == EOF)
    ExitWriteFailure(stream.File);
  stream.BitCount = 0;
  stream.Buffer = 0;
}

int InputValue(BitStream& stream, int n) {
  int value = 0;
  for (int i = 0; i < n; i++) {
    int bit = InputBit(stream);
    if (bit < 0) return -1;
    if (bit != 0 && i < 32) value |= static_cast<int>(1u << i);
  }
  return value;
}

void OutputValue(BitStream& stream, int value, int n) {
  for (int i = 1; i <= n; i++) {
    OutputBit(stream, value & 1);
    value >>= 1;
  }
}

}  // namespace vq
