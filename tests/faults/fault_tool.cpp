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
//       calls of SYSCALL. Prints nothing when there is no such call. The
//       descriptors of a pipe (pipe, pipe2 in the log) are of no class.
//   fault_tool at SYSCALL N GLOB ACTION -- PROGRAM ARG...
//       runs PROGRAM under ptrace and waits for the N-th call of SYSCALL
//       (over all its threads, in the order they make them) on a file whose
//       name matches GLOB (fnmatch on the last name component, or on the
//       whole path when GLOB holds a '/'; for openat the file it opened).
//       ACTION "run:CMD" runs sh -c CMD while that call waits at its entry
//       (at its return for openat); "signal:SIG" sends SIG to the program
//       when the call has returned. The program then runs on untraced, and
//       the tool ends as the program did (its status, or its signal). Exits
//       with 3 when the program ended before the call was made.
//       SYSCALL: read pread64 readv preadv write pwrite64 writev pwritev
//       close fsync fdatasync ftruncate openat newfstatat.
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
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
      // A pipe's two descriptors belong to no file of the run: a close of
      // either (as a sanitizer's memory probe makes on every new thread) is
      // no close of an output that had the same number before.
      // (strace pads short calls before their " = ", so the result is read
      // after the last '=').
      const size_t last = line.rfind('=');
      if ((name == "pipe" || name == "pipe2") && last != std::string::npos &&
          strtol(line.c_str() + last + 1, nullptr, 10) == 0) {
        int ends[2] = {-1, -1};
        if (sscanf(args.c_str(), "[%d, %d]", &ends[0], &ends[1]) == 2)
          for (int fd : ends) opens.push_back({time, fd, "other"});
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


// The name the descriptor fd of thread tid refers to; "" when it has none.
std::string FdName(pid_t tid, long fd) {
  const std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool NameMatches(const std::string& glob, const std::string& path) {
  if (path.empty()) return false;
  if (glob.find('/') != std::string::npos) return fnmatch(glob.c_str(), path.c_str(), 0) == 0;
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return fnmatch(glob.c_str(), base.c_str(), 0) == 0;
}

int At(const std::string& syscall, int n, const std::string& glob, const std::string& action,
       char** program) {
  static const std::map<std::string, long> numbers = {
      {"read", SYS_read},       {"pread64", SYS_pread64}, {"readv", SYS_readv},
      {"preadv", SYS_preadv},   {"write", SYS_write},     {"pwrite64", SYS_pwrite64},
      {"writev", SYS_writev},   {"pwritev", SYS_pwritev}, {"close", SYS_close},
      {"fsync", SYS_fsync},     {"fdatasync", SYS_fdatasync}, {"ftruncate", SYS_ftruncate},
      {"openat", SYS_openat},   {"newfstatat", SYS_newfstatat}};
  const auto found = numbers.find(syscall);
  std::string command;
  int signal = 0;
  if (action.rfind("run:", 0) == 0) {
    command = action.substr(4);
  } else if (action.rfind("signal:", 0) == 0) {
    const std::string name = action.substr(7);
    static const std::map<std::string, int> signals = {
        {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"PIPE", SIGPIPE},
        {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"XFSZ", SIGXFSZ}, {"USR1", SIGUSR1}};
    const auto s = signals.find(name.rfind("SIG", 0) == 0 ? name.substr(3) : name);
    if (s != signals.end()) signal = s->second;
  }
  if (found == numbers.end() || n < 1 || (command.empty() && signal == 0)) {
    fprintf(stderr, "fault_tool at: bad call, count or action\n");
    return 2;
  }
  const long nr = found->second;
  const bool opens = nr == SYS_openat;

  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    // A sanitized program's leak check cannot run under ptrace: it goes without.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string options =
        asan != nullptr && *asan != '\0' ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execvp(program[0], program);
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 2;
  ptrace(PTRACE_SETOPTIONS, child, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  std::set<pid_t> known = {child};
  int calls = 0;
  bool done = false;       // the action has run; no more system-call stops
  pid_t signalAfter = 0;   // the thread whose call, when it returns, gets the signal
  int childStatus = -1;
  ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  for (;;) {
    const pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) break;  // every thread has ended
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == child) childStatus = status;
      known.erase(tid);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info);
      if (!done && info.op == PTRACE_SYSCALL_INFO_ENTRY && static_cast<long>(info.entry.nr) == nr &&
          !opens && NameMatches(glob, FdName(tid, static_cast<long>(info.entry.args[0]))) &&
          ++calls == n) {
        if (signal != 0) {
          signalAfter = tid;
        } else {
          if (system(command.c_str()) != 0) fprintf(stderr, "fault_tool at: the command failed\n");
          done = true;
        }
      } else if (!done && info.op == PTRACE_SYSCALL_INFO_EXIT) {
        if (tid == signalAfter) {
          kill(child, signal);
          done = true;
        } else if (opens && info.exit.rval >= 0 && !info.exit.is_error) {
          // An openat's exit: only entries of openat reach here with a new descriptor.
          const std::string name = FdName(tid, static_cast<long>(info.exit.rval));
          if (NameMatches(glob, name) && ++calls == n) {
            if (signal != 0) {
              kill(child, signal);
            } else if (system(command.c_str()) != 0) {
              fprintf(stderr, "fault_tool at: the command failed\n");
            }
            done = true;
          }
        }
      }
    } else if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_EXEC) {
      // The new thread reports its own first stop.
    } else if (sig == SIGSTOP && !known.count(tid)) {
      known.insert(tid);  // a new thread's first stop
    } else {
      deliver = sig;  // a signal on its way to the program
    }
    known.insert(tid);
    ptrace(done ? PTRACE_CONT : PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  if (!done) {
    fprintf(stderr, "fault_tool at: the program ended before call %d of %s on %s\n", n, syscall.c_str(),
            glob.c_str());
    return 3;
  }
  if (childStatus != -1 && WIFSIGNALED(childStatus)) {
    // The tool ends by the same signal, as a shell would see the program end.
    ::signal(WTERMSIG(childStatus), SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    raise(WTERMSIG(childStatus));
    return 128 + WTERMSIG(childStatus);
  }
  return childStatus != -1 && WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 8 && std::string(argv[1]) == "at" && std::string(argv[6]) == "--")
    return At(argv[2], atoi(argv[3]), argv[4], argv[5], argv + 7);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "image")
    return Image(atoi(a[1].c_str()), atoi(a[2].c_str()), atoi(a[3].c_str()),
                 static_cast<unsigned>(atoi(a[4].c_str())));
  if (a.size() == 3 && a[0] == "flip") return Flip(atoi(a[1].c_str()), atoi(a[2].c_str()));
  if (a.size() == 8 && a[0] == "pick") return Pick(a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  fprintf(stderr, "usage: fault_tool image W H N SEED | flip W H | pick LOG INPUT SYSCALL CLASS PHASE WHERE COUNT"
          " | at SYSCALL N GLOB ACTION -- PROGRAM ARG...\n");
  return 2;
}
