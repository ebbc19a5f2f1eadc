// The entry of a program built on the library.
#include <vq/program.h>

#include <new>

#include <vq/interfc.h>
#include <vq/output.h>

namespace vq {

int RunProgram(int argc, char** argv, int (*body)(int, char**), ProgramMemoryReport report) {
  // Past a file-size limit (a spooled pipe, an output) a write fails and is
  // reported by name instead of the signal ending the run without a word.
  IgnoreFileSizeSignal();
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    // The modules report their own allocations; this catches the program's.
    if (report.format != nullptr && report.subject != nullptr && !report.subject->empty())
      ExitOutOfMemory(report.format, *report.subject);
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}

}  // namespace vq
