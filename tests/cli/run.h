// Runs the built program in a scratch folder and collects what it printed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fixtures.h"

namespace cli {

struct Result {
  int status = -1;  // exit status, or -1000 - signal when killed
  std::string out;  // standard output
  std::string err;  // standard error
};

using fixtures::ReadFile;
using fixtures::WriteFile;

// The program under test, from VORMAK_BIN (ctest sets it). Without it no
// test could run the program, so the whole run stops and says why.
inline std::string Program() {
  const char* bin = std::getenv("VORMAK_BIN");
  if (bin == nullptr || *bin == '\0') {
    fprintf(stderr,
            "cli_test: VORMAK_BIN is not set; run the tests through ctest, or set it to "
            "the path of the built vormak program.\n");
    std::exit(2);
  }
  return bin;
}

// The folder holding this process's scratch folders, removed with all of
// them when the process exits. The child forked in Run leaves only through
// exec or _exit, so it never removes it.
inline const std::filesystem::path& ScratchRoot() {
  static const struct Root {
    std::filesystem::path path = fixtures::ScratchBase() / ("vormak-cli-" + std::to_string(getpid()));
    ~Root() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } root;
  return root.path;
}

// A fresh empty folder per test.
inline std::filesystem::path ScratchDir(const std::string& name) {
  auto dir = ScratchRoot() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs the program with args in dir; stdin is /dev/null. addressLimit, when
// not 0, caps the child's address space (bytes).
// With merged, standard error goes to the same file as standard output.
inline Result Run(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  rlim_t addressLimit = 0, bool merged = false) {
  auto outPath = dir / ".stdout";
  auto errPath = dir / ".stderr";
  std::string program = Program();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = merged ? out : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer reserves terabytes of shadow address space at
    // start-up, so no address-space cap can apply to a sanitized program;
    // its own allocator bounds the run instead.
    addressLimit = 0;
#endif
    if (addressLimit != 0) fixtures::LimitAddressSpace(addressLimit);
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(122);
  }
  Result r;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.status = -1000 - WTERMSIG(status);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return r;
}

// s quoted for the shell.
inline std::string ShellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The quantizer beside the program under test, quoted for the shell.
inline std::string QuantizerCommand() {
  return ShellQuoted((std::filesystem::path(Program()).parent_path() / "vqquant").string());
}

// Runs command (a shell command) in dir with standard input /dev/null
// unless the command redirects it, and collects what it printed.
inline Result RunShell(const std::filesystem::path& dir, const std::string& command) {
  const std::filesystem::path out = dir / ".stdout", err = dir / ".stderr";
  const std::string line = "cd " + ShellQuoted(dir.string()) + " && { " + command + " ; } >" +
                           ShellQuoted(out.string()) + " 2>" + ShellQuoted(err.string()) + " </dev/null";
  const int status = std::system(line.c_str());
  Result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

// True when text contains a match of pattern (POSIX extended syntax, with
// "." not matching a line end, so "^...\n$" pins a one-line message). POSIX
// regex keeps these tests clear of <regex>, whose headers warn under GCC 12.
inline bool Contains(const std::string& text, const std::string& pattern) {
  std::string ere;
  bool escaped = false, bracket = false;
  for (char c : pattern) {
    if (!escaped && !bracket && c == '.') {
      ere += "[^\n]";
      continue;
    }
    if (!escaped && c == '[') bracket = true;
    if (!escaped && c == ']') bracket = false;
    escaped = !escaped && !bracket && c == '\\';
    ere += c;
  }
  regex_t re;
  if (regcomp(&re, ere.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

// Files in dir other than the captured streams, sorted.
inline std::vector<std::string> ListFiles(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n != ".stdout" && n != ".stderr") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The address space within which a bad input must be refused (bytes).
inline constexpr rlim_t kAddressLimit = rlim_t{4} << 30;

// An input image the program must refuse.
struct Hostile {
  std::string name;
  std::string bytes;
  std::string error;  // regex the standard error must match
};

// A pattern for Contains that matches exactly text, whole.
inline std::string Exactly(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    if (std::string_view("\\.[](){}*+?|^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

// Runs the program on c as in.ppm within kAddressLimit: it must end with
// status 255 and the message, print nothing on standard output and leave
// no file behind.
inline void ExpectRefused(const Hostile& c) {
  SCOPED_TRACE(c.name);
  auto dir = ScratchDir("refused-" + c.name);
  WriteFile(dir / "in.ppm", c.bytes);
  auto r = Run(dir, {"in.ppm", "-X", "-Q0"}, kAddressLimit);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(r.err, c.error)) << "stderr: " << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ListFiles(dir), std::vector<std::string>{"in.ppm"});
}

// A raw PPM of width x height pixels given as 0xRRGGBB, row by row.
inline std::string Ppm(int width, int height, const std::vector<uint32_t>& pixels) {
  std::string s = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (uint32_t p : pixels) {
    s += static_cast<char>(p >> 16);
    s += static_cast<char>(p >> 8);
    s += static_cast<char>(p);
  }
  return s;
}

// Pseudo-random colours clustered around six centres, each channel within
// spread of its centre (clamped to 0..255), the same for the same seed.
inline std::vector<uint32_t> ClusteredNoise(int width, int height, uint32_t seed, int spread) {
  std::vector<uint32_t> p;
  uint32_t state = seed;
  auto next = [&] { return state = state * 1103515245u + 12345u, state >> 16 & 0x7FFF; };
  const uint32_t centres[] = {0x2050A0, 0xE0C010, 0x30B040, 0xF0F0F0, 0x101010, 0xC02060};
  const uint32_t span = static_cast<uint32_t>(2 * spread + 1);
  for (int i = 0; i < width * height; i++) {
    const uint32_t c = centres[next() % 6];
    uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
      int v = static_cast<int>(c >> shift & 255) + static_cast<int>(next() % span) - spread;
      out |= static_cast<uint32_t>(std::clamp(v, 0, 255)) << shift;
    }
    p.push_back(out);
  }
  return p;
}

// The bits of a raw PBM of width x height, one 0/1 per pixel (a failure of
// the test when it is none).
inline std::vector<int> ParsePbm(const std::string& bytes, int width, int height) {
  int w = 0, h = 0, used = 0;
  if (sscanf(bytes.c_str(), "P4 %d %d%n", &w, &h, &used) != 2 || w != width || h != height) {
    ADD_FAILURE() << "not a P4 of " << width << "x" << height;
    return std::vector<int>(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  }
  const size_t start = static_cast<size_t>(used) + 1, row = static_cast<size_t>(width + 7) / 8;
  EXPECT_EQ(bytes.size(), start + row * static_cast<size_t>(height));
  std::vector<int> bits;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const size_t at = start + row * static_cast<size_t>(y) + static_cast<size_t>(x / 8);
      bits.push_back(at < bytes.size() && (static_cast<unsigned char>(bytes[at]) >> (7 - x % 8) & 1));
    }
  return bits;
}

}  // namespace cli
