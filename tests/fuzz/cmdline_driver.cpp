// Parses a command line given as a file: arguments separated by NUL bytes,
// the program's own option table and file-name slots. Checks that every
// option value that parsing accepts lies in its range.
// Usage: fuzz_cmdline FILE. Bad command lines end with 255,
// the status of every refusal; only a signal counts as a crash.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "parameter.h"
#include "persistent.h"

void fuzz::Check(const std::string&, const std::string& bytes) {
  std::vector<std::string> args{"vormak"};
  size_t start = 0;
  while (start < bytes.size() && args.size() < 64) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argp;
  for (const auto& a : args) argp.push_back(a.c_str());
  argp.push_back(nullptr);

  std::string input;
  std::string base;
  auto slots = ProgramFileSlots(input, base);
  ParseParameters(static_cast<int>(args.size()), argp.data(), slots);

  for (int i = 1; i <= PARAMETER_COUNT; i++) {
    if (Value_(i) < Min_(i) || Value_(i) > Max_(i)) {
      std::fprintf(stderr, "fuzz_cmdline: option %c out of range: %d\n", Key_(i), Value_(i));
      std::abort();
    }
  }
  if (input.empty()) {
    std::fprintf(stderr, "fuzz_cmdline: required input name left empty\n");
    std::abort();
  }
  PrintSelectedOptions();
}

int main(int argc, char** argv) { return fuzz::Main(argc, argv, "fuzz_cmdline FILE"); }
