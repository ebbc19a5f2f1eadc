// Fixtures shared by several test files.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fixtures {

// The program's complete usage text.
inline const std::string kUsage =
    "VORMAK     Version 0.01                (last modified 12.4.01)\n"
    "Bit plane separation.\n"
    "Usage: VORMAK inputfile outputfile [-options]\n"
    "\n"
    "  Options:\n"
    "  -O               = Overwrite (default=NO)\n"
    "  -Qn              = Quiet level (0..99, default=2)\n"
    "  -X               = Output quantized image (default=NO)\n"
    "\n"
    "VORMAK     Version 0.01\n";

// The whole file at path; "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file at path by bytes.
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Everything written to f so far; the position is kept.
inline std::string Contents(FILE* f) {
  fflush(f);
  long at = ftell(f);
  rewind(f);
  std::string s;
  for (int c; (c = getc(f)) != EOF;) s += static_cast<char>(c);
  fseek(f, at, SEEK_SET);
  return s;
}

// A temporary stream holding `text`, positioned at its start.
struct Stream {
  FILE* f = tmpfile();
  explicit Stream(const std::string& text = "") {
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
  }
  ~Stream() { fclose(f); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Everything written so far; the position is kept.
  std::string Contents() { return fixtures::Contents(f); }
};

// The folder under which the tests keep their scratch files: the build
// tree's, which CMake passes in (VQ_TEST_SCRATCH), so that no run leaves
// anything in /tmp; created on first use.
inline const std::filesystem::path& ScratchBase() {
  static const std::filesystem::path base = [] {
#ifdef VQ_TEST_SCRATCH
    std::filesystem::path p = VQ_TEST_SCRATCH;
#else
    std::filesystem::path p = std::filesystem::temp_directory_path();
#endif
    std::filesystem::create_directories(p);
    return p;
  }();
  return base;
}

// True in the child that a "threadsafe" death test starts: a fresh run of
// this program that executes one test's body and ends inside it, so that
// the test's TearDown never runs there.
inline bool InDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// A fresh empty folder per test, named after the test and the process, and
// removed when the test ends.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterized names hold '/', which would nest folders that TearDown
    // leaves behind.
    std::replace(name.begin(), name.end(), '/', '-');
    // A death test's child works in its parent's folder, which the parent
    // removes: the child ends before any TearDown of its own.
    if (InDeathTestChild()) {
      dir_ = ScratchBase() / (name + "-" + std::to_string(getppid()));
      std::filesystem::create_directories(dir_);
      return;
    }
    dir_ = ScratchBase() / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The path of name inside the folder.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Writes bytes to name inside the folder; returns its path.
  std::string Put(const std::string& name, const std::string& bytes) const {
    WriteFile(Path(name), bytes);
    return Path(name);
  }

 private:
  std::filesystem::path dir_;
};

// Caps the address space of this process (a death test's child) at bytes, so
// that larger allocations fail.
inline void LimitAddressSpace(rlim_t bytes) {
  rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace fixtures
