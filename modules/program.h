// The entry of a program built on the library: its body run so that an
// allocation failure anywhere ends it the library's way.
#pragma once

namespace vq {

// Runs body(argc, argv) and returns its status. A std::bad_alloc that leaves
// the body ends the process with the out-of-memory message and status 255
// (ExitOutOfMemory); every other failure the library reports on its own.
int RunProgram(int argc, char** argv, int (*body)(int, char**));

}  // namespace vq
