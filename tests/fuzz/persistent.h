// The loop every fuzz driver runs its check in: with AFL++, many inputs in
// one process, each from shared memory (persistent mode); otherwise the one
// file named on the command line, as the replays run it.
//
// A driver defines Check(path, bytes): it reads the input at path (which
// holds bytes), verifies what the readers promise and aborts on a broken
// promise. A refusal of the library is a vq::Error (the error handler
// throws), which ends the input cleanly: in a replay with status 255, the
// status of every refusal, and in the loop by going on to the next input.
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <string>

#include <dirent.h>

#include <sys/mman.h>
#include <unistd.h>  // read(), in AFL++'s input macros

#include <vq/interfc.h>
#include <vq/random.h>

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

namespace fuzz {

// Ends the run as a crash, which the fuzzer keeps, when a promise of the
// code under test is broken.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: broken promise: %s\n", program_invocation_short_name, what);
    std::abort();
  }
}

// Squared distance of two packed colours (red << 16 | green << 8 | blue).
inline int64_t ColourDistance(uint32_t a, uint32_t b) {
  int64_t d = 0;
  for (int shift : {16, 8, 0}) {
    const int64_t e = int64_t(a >> shift & 255) - int64_t(b >> shift & 255);
    d += e * e;
  }
  return d;
}

// What the driver checks on one input.
void Check(const std::string& path, const std::string& bytes);

// Puts the library's process-wide state back where a fresh process has it,
// so that no input sees what an earlier one left: the error handler (a
// throwing one), the progress flags, the random generator's state. The PBM
// bit state and an open progress line are reset by the library itself
// before the handler throws.
inline void ResetLibrary() {
  vq::SetErrorHandler(vq::ThrowError);
  static const int showProgress = vq::__ShowProgress, showBar = vq::__ShowProgressBar;
  vq::__ShowProgress = showProgress;
  vq::__ShowProgressBar = showBar;
  vq::__ProgressCreated = 0;
  vq::setrangen2(12345, 67890);
}

// The descriptors open in this process.
inline std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  for (dirent* e; (e = readdir(dir)) != nullptr;)
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

// One input through Check: 0 when it passed, 255 when the library refused it.
// A descriptor the input left open (a stream of a reader that a refusal
// unwound without closing) would pile up over the loop until every open
// fails: it is a fault, reported at once.
inline int RunOne(const std::string& path, const std::string& bytes) {
  const std::set<int> before = OpenDescriptors();
  ResetLibrary();
  int status = 0;
  try {
    Check(path, bytes);
  } catch (const vq::Error&) {
    status = 255;
  }
  for (int fd : OpenDescriptors()) {
    if (before.count(fd) != 0) continue;
    std::fprintf(stderr, "fuzz: descriptor %d left open by %s\n", fd, status ? "a refused input" : "an input");
    std::abort();
  }
  return status;
}

// The drivers' main: "DRIVER FILE..." checks each FILE (the status is the
// last one's); "DRIVER" alone, built by
// AFL++, takes inputs from afl-fuzz until it has done 100000. The readers
// take names, so each input is first put into a file in memory (memfd),
// named through /proc/self/fd: no file system work per input.
inline int Main(int argc, char** argv, const char* usage) {
#ifdef __AFL_FUZZ_TESTCASE_LEN
  // The fork server starts here in either mode: afl-showmap and afl-cmin
  // run a driver on files through it.
  __AFL_INIT();
#endif
  // Several files run one after another in this one process, as the
  // persistent loop runs them: what an input leaves behind shows up here.
  if (argc >= 2) {
    int status = 0;
    for (int i = 1; i < argc; i++) {
      std::ifstream in(argv[i], std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      status = RunOne(argv[i], bytes);
    }
    return status;
  }
#ifdef __AFL_FUZZ_TESTCASE_LEN
  // AFL++'s loop macros are GNU statement expressions.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
  if (argc == 1) {
    const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;
    const int fd = memfd_create("fuzz-input", 0);
    if (fd < 0) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    while (__AFL_LOOP(100000)) {
      const std::string bytes(reinterpret_cast<const char*>(buffer), __AFL_FUZZ_TESTCASE_LEN);
      if (ftruncate(fd, 0) != 0 ||
          pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
      RunOne(path, bytes);
    }
    return 0;
  }
#pragma clang diagnostic pop
#endif
  std::fprintf(stderr, "usage: %s\n", usage);
  return 2;
}

}  // namespace fuzz
