// The entry of a program built on the library.
#include <vq/program.h>

#include <new>

#include <vq/interfc.h>

namespace vq {

int RunProgram(int argc, char** argv, int (*body)(int, char**)) {
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    // The modules report their own allocations; this catches the program's.
    ExitOutOfMemory("\nERROR: Out of memory.\n");
  }
}

}  // namespace vq
