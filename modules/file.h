// File utilities: opening with existence and overwrite rules, file-name
// rules, big- and little-endian integers of 1 to 4 bytes, and a bit stream.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace vq {

constexpr int FILE_WRITE = 0;  // create for writing and reading back
constexpr int FILE_READ = 1;   // open an existing file for reading

// 1 if the file can be opened for reading (it is closed again), else 0.
int ExistFile(const std::string& name);

// Opens name in binary mode. FILE_READ: the file must exist. FILE_WRITE: an
// existing file is replaced only when overwrite is 1; otherwise creation is
// exclusive (a file appearing meanwhile is refused as existing). Gives
// nullptr after an error message; never ends the program.
// The caller owns and closes the stream.
FILE* FileOpen(const std::string& name, int mode, int overwrite);
// As FileOpen, but ends the program with status -1 where FileOpen fails.
FILE* OpenFile(const std::string& name, int mode, int overwrite);

// Names of open streams, so that code holding only a FILE* can say which file
// failed. OpenFile and FileOpen register the name they opened; CloseFile and
// FileCloser forget it. Registering a stream again replaces its name.
void RegisterFileName(FILE* file, const std::string& name);
void ForgetFileName(FILE* file);
// The registered name; for an unregistered stream "standard output",
// "standard input" or "standard error" for those, else "(unnamed)".
std::string FileNameOf(FILE* file);
// Forgets the name, then closes; gives fclose's result (0, or EOF).
int CloseFile(FILE* file);

// Reports "ERROR: Couldn't write the file: <name>\n" and, on the next line,
// the system's reason for errno (as it is on entry), then ends the program
// with status -1. For the first failed write of a writer.
[[noreturn]] void ExitWriteFailure(FILE* file);
// The same with the name given (for a stream that is already closed).
[[noreturn]] void ExitWriteFailure(const std::string& name);

// Owns an open stream and closes it when it goes out of scope; for files that
// a reader opens and closes itself.
struct FileCloser {
  void operator()(FILE* file) const { CloseFile(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Appends "." and extension when the name has no extension of its own (the
// text after a last "." that no "/" or "\\" follows).
void CheckFileName(std::string& name, const std::string& extension);
// destination = source cut at its first ".".
void PickFileName(const std::string& source, std::string& destination);
// 1 if the names are equal ignoring the case of a to z, else 0.
int EqualFileNames(const std::string& a, const std::string& b);

// Reads one integer written as text by the rules of scanf's "%i": white
// space skipped, an optional sign, hexadecimal after 0x (a bare "0x" is 0),
// octal after a leading 0, decimal otherwise; the first character after the
// number is pushed back. 1 when a number that fits an int was read into
// value; 0 when no digits were found; -1 when the number does not fit an int
// (all its digits are consumed). value changes only on 1. Unlike fscanf,
// defined for every input.
int ReadTextInteger(FILE* file, int& value);

// Reads n (1..4) bytes big-endian into value; returns the bytes read. A short
// read reports "ERROR: unable to read from file.\n" and returns fewer than n.
int ReadIntegerFromFile(FILE* file, int& value, int n);
// The same, little-endian (older codebook files).
int ReadLittleEndianIntegerFromFile(FILE* file, int& value, int n);
// Writes the low n bytes of value big-endian; returns the bytes written, 0
// (and a message) when a value does not fit n bytes (n <= 3). A byte that
// cannot be written ends the program as ExitWriteFailure.
int WriteIntegerToFile(FILE* file, int value, int n);

struct BitStream {
  FILE* File;    // stream read from or written to
  int BitCount;  // reading: bits left in Buffer; writing: bits collected (0..7)
  int Buffer;    // the byte in hand, most significant bit first
};

// Binds stream to an open file (still owned by the caller), nothing in hand.
BitStream& InitializeBitStream(BitStream& stream, FILE* file);
// The next bit, or -1 (after a message) at the end of the file.
int InputBit(BitStream& stream);
// bit must be 0 or 1 (asserted); a byte is written when 8 are collected.
// A failed write of the bit stream ends the program as ExitWriteFailure.
void OutputBit(BitStream& stream, int bit);
// Drops the rest of the byte in hand; the next bit starts a new byte.
void FlushInput(BitStream& stream);
// Writes a partly collected byte, its missing low bits 0; nothing if empty.
void FlushOutput(BitStream& stream);
// n bits, least significant first. At the end of the file stops and gives
// -1, reported once; for n <= 31 a value read whole is never negative.
int InputValue(BitStream& stream, int n);
// Writes the low n bits of value, least significant first.
void OutputValue(BitStream& stream, int value, int n);

}  // namespace vq
