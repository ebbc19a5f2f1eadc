// Helpers of the fault-injection suite, kept apart from the code under test.
//
//   fault_tool image W H N SEED
//       writes a raw PPM (P6, 255) of W x H pixels using exactly N colours
//       (N <= W * H), in blocks, to standard output.
//   fault_tool flip W H < IN > OUT
//       the raw PPM of W x H on standard input, its lines in reverse order:
//       the same colours in other places (the header is copied as it is).
//   fault_tool pick LOG INPUT SYSCALL CLASS PHASE WHERE COUNT
//       reads the per-thread strace logs LOG.<tid> of a sound run (strace -f
//       -ff -ttt) and prints N for strace's inject "when", which counts the
//       calls of each thread on its own: the calls on a descriptor of CLASS
//       (in: opened by a name holding INPUT; out: created; stdout; any) in
//       PHASE (pass1: before the first output is created; pass2: after;
//       all) are taken at WHERE: first (the earliest one's number in its
//       thread), middle or last (the smallest over the threads of the number
//       of their middle or last such call, so that with "N+" every thread
//       that gets as far fails from there). COUNT "class" numbers a thread's
//       calls among those on CLASS only (for strace -P), "all" among all its
//       calls of SYSCALL. Prints nothing when there is no such call.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

int Image(int w, int h, int n, unsigned seed) {
  if (w <= 0 || h <= 0 || n <= 0 || static_cast<int64_t>(w) * h < n) return 2;
  std::vector<unsigned char> colours;
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // Distinct colours: the index spread over the 24 bits, with a seeded offset.
  uint32_t offset = next() & 0xFFFFFF;
  for (int i = 0; i < n; i++) {
    uint32_t c = (offset + static_cast<uint32_t>(i) * 0x9E3779u) & 0xFFFFFF;
    colours.push_back(static_cast<unsigned char>(c >> 16));
    colours.push_back(static_cast<unsigned char>(c >> 8));
    colours.push_back(static_cast<unsigned char>(c));
  }
  // Equal colours would merge: fall back to plain index colours.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++)
      if (std::equal(&colours[3 * i], &colours[3 * i + 3], &colours[3 * j])) {
        colours[3 * i] = static_cast<unsigned char>(i >> 16);
        colours[3 * i + 1] = static_cast<unsigned char>(i >> 8);
        colours[3 * i + 2] = static_cast<unsigned char>(i);
      }
  printf("P6\n%d %d\n255\n", w, h);
  const int block = 7;
  std::vector<unsigned char> line(3 * static_cast<size_t>(w));
  int64_t pixel = 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++, pixel++) {
      // The first n pixels hold every colour once; blocks of random colours follow.
      int k = pixel < n ? static_cast<int>(pixel)
                        : static_cast<int>(((x / block) * 31 + (y / block) * 17 + (next() % 3 == 0)) % n);
      std::copy(&colours[3 * k], &colours[3 * k + 3], &line[3 * static_cast<size_t>(x)]);
    }
    fwrite(line.data(), 1, line.size(), stdout);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

int Flip(int w, int h) {
  std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const size_t row = 3 * static_cast<size_t>(w);
  const size_t raster = row * static_cast<size_t>(h);
  if (w <= 0 || h <= 0 || all.size() < raster) return 2;
  const size_t header = all.size() - raster;
  std::string out = all.substr(0, header);
  for (int y = h - 1; y >= 0; y--) out += all.substr(header + static_cast<size_t>(y) * row, row);
  fwrite(out.data(), 1, out.size(), stdout);
  return fflush(stdout) == 0 ? 0 : 1;
}

struct Call {
  double time;
  std::string tid;
  std::string name;
  int index;  // 1-based among this thread's calls of this name
  int fd;
};

// The descriptor a call works on: its first argument for read, write, close
// and the like.
int FirstFd(const std::string& args) {
  char* end = nullptr;
  long v = strtol(args.c_str(), &end, 10);
  if (end == args.c_str()) return -1;
  return static_cast<int>(v);
}

int Pick(const std::string& log, const std::string& input, const std::string& syscall,
         const std::string& cls, const std::string& phase, const std::string& where,
         const std::string& count) {
  namespace fs = std::filesystem;
  fs::path base(log);
  std::vector<Call> calls;
  double firstOutput = 1e300;
  struct Open {
    double time;
    int fd;
    std::string cls;
  };
  std::vector<Open> opens = {{-1, 1, "stdout"}};
  for (const auto& e : fs::directory_iterator(base.parent_path().empty() ? "." : base.parent_path())) {
    std::string file = e.path().filename().string();
    std::string prefix = base.filename().string() + ".";
    if (file.rfind(prefix, 0) != 0) continue;
    std::string tid = file.substr(prefix.size());
    std::ifstream in(e.path());
    std::map<std::string, int> counts;
    for (std::string line; std::getline(in, line);) {
      // "1700000000.123456 name(args) = result"
      size_t sp = line.find(' ');
      size_t paren = line.find('(', sp);
      if (sp == std::string::npos || paren == std::string::npos) continue;
      std::string name = line.substr(sp + 1, paren - sp - 1);
      if (name.empty() || name.find(' ') != std::string::npos) continue;
      double time = atof(line.substr(0, sp).c_str());
      std::string args = line.substr(paren + 1);
      int index = ++counts[name];
      size_t eq = line.rfind(") = ");
      long result = eq == std::string::npos ? -1 : strtol(line.c_str() + eq + 4, nullptr, 10);
      if ((name == "openat" || name == "open") && result >= 0) {
        std::string c = args.find("O_CREAT") != std::string::npos ? "out"
                        : args.find("\"" + input + "\"") != std::string::npos ||
                                args.find("/" + input + "\"") != std::string::npos
                            ? "in"
                            : "other";
        opens.push_back({time, static_cast<int>(result), c});
        if (c == "out") firstOutput = std::min(firstOutput, time);
      }
      // An open is classed by the descriptor it gives.
      bool opener = name == "openat" || name == "open";
      calls.push_back({time, tid, name, index, opener ? static_cast<int>(result) : FirstFd(args)});
    }
  }
  std::sort(opens.begin(), opens.end(), [](const Open& a, const Open& b) { return a.time < b.time; });
  // A descriptor's class is that of its latest open before the call.
  auto classOf = [&opens](int fd, double time) {
    std::string c = "other";
    for (const auto& o : opens) {
      if (o.time > time) break;
      if (o.fd == fd) c = o.cls;
    }
    return c;
  };
  // Per thread, in its own order: the number of each call of SYSCALL as
  // strace counts it, and whether it is one of the calls sought.
  std::map<std::string, std::vector<std::pair<int, bool>>> threads;
  std::vector<Call> sought;
  for (const auto& c : calls) {
    if (c.name != syscall) continue;
    std::string k = classOf(c.fd, c.time);
    bool onClass = cls == "any" || k == cls;
    if (count == "class" && !onClass) continue;
    bool wanted = onClass && !(phase == "pass1" && c.time >= firstOutput) &&
                  !(phase == "pass2" && c.time < firstOutput);
    auto& list = threads[c.tid];
    list.push_back({static_cast<int>(list.size()) + 1, wanted});
    if (wanted) sought.push_back(c);
  }
  if (sought.empty()) return 0;
  if (where == "first") {
    const Call* first = &sought[0];
    for (const auto& c : sought)
      if (c.time < first->time) first = &c;
    std::string tid = first->tid;
    // Its number among the thread's counted calls.
    int n = 0;
    for (const auto& c : calls) {
      if (c.tid != tid || c.name != syscall) continue;
      if (count == "class" && !(cls == "any" || classOf(c.fd, c.time) == cls)) continue;
      n++;
      if (c.time == first->time) break;
    }
    printf("%d\n", n);
    return 0;
  }
  int best = 0;
  for (const auto& [tid, list] : threads) {
    std::vector<int> numbers;
    for (const auto& [number, wanted] : list)
      if (wanted) numbers.push_back(number);
    if (numbers.empty()) continue;
    int n = where == "last" ? numbers.back() : numbers[numbers.size() / 2];
    if (best == 0 || n < best) best = n;
  }
  printf("%d\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "image")
    return Image(atoi(a[1].c_str()), atoi(a[2].c_str()), atoi(a[3].c_str()),
                 static_cast<unsigned>(atoi(a[4].c_str())));
  if (a.size() == 3 && a[0] == "flip") return Flip(atoi(a[1].c_str()), atoi(a[2].c_str()));
  if (a.size() == 8 && a[0] == "pick") return Pick(a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  fprintf(stderr, "usage: fault_tool image W H N SEED | flip W H | pick LOG INPUT SYSCALL CLASS PHASE WHERE COUNT\n");
  return 2;
}
