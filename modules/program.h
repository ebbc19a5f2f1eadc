// The entry of a program built on the library: its body run so that an
// allocation failure anywhere ends it the library's way.
#pragma once

#include <string>

namespace vq {

// What an allocation failure that leaves a program body names: when subject
// is not empty, ExitOutOfMemory(format, *subject) reports it (format holds
// one %s), else the library's plain out-of-memory message. Both may be null.
struct ProgramMemoryReport {
  const char* format = nullptr;
  const std::string* subject = nullptr;
};

// Runs body(argc, argv) and returns its status. First a write past a
// file-size limit is made a failed write (IgnoreFileSizeSignal), so it is
// reported by name. A std::bad_alloc that leaves the body ends the process
// with the out-of-memory message of report and status 255 (ExitOutOfMemory);
// every other failure the library reports on its own.
int RunProgram(int argc, char** argv, int (*body)(int, char**), ProgramMemoryReport report = {});

}  // namespace vq
