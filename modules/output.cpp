// All-or-nothing output files.
#include <vq/output.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/threads.h>

namespace vq {

namespace {

enum Phase : int {
  PHASE_IDLE = 0,  // no set open: a signal ends the process as it would without one
  PHASE_OPEN,      // temporaries exist: a signal removes them, then ends the process
  PHASE_MOVING,    // the moves are under way: a signal waits for them to finish or be undone
  PHASE_DONE,      // a run's outputs are in place: a signal no longer ends it
};

// What the signal handler and the exit hook see. Plain atomics only: the
// handler may run in any thread at any moment.
constexpr size_t kMaxOpenSets = 16;
std::atomic<OutputSet*> g_active[kMaxOpenSets];
std::atomic<int> g_phase{PHASE_IDLE};
// 1 once a signal handler or the exit hook has begun the last cleanup: the
// process ends when it is done, and nobody else may end it meanwhile.
std::atomic<int> g_cleaning{0};
volatile sig_atomic_t g_deferred = 0;  // a signal that arrived during the moves
std::atomic<unsigned> g_sequence{0};   // tells this process's temporaries apart

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t HandledSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kSignals) sigaddset(&s, sig);
  return s;
}

// Signals stay blocked while the set's records change, so the handler never
// sees a half-made entry; restored when the guard ends.
struct SignalBlock {
  sigset_t old;
  SignalBlock() {
    sigset_t s = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &s, &old);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;
};

// An output's state is read by the signal handler and the exit hook, on any
// thread: every change is an atomic store.
int StateOf(OutputSet& set, size_t i) { return std::atomic_ref<int>(set.states[i]).load(); }
void SetState(OutputSet& set, size_t i, int state) {
  std::atomic_ref<int>(set.states[i]).store(state);
}

// Async-signal-safe: only unlinkat, on names whose records were complete
// before their state said OUTPUT_TEMP (signals are blocked while they
// change). Each temporary is claimed before it is removed, so the handler,
// the exit hook and a discard racing each other remove it once.
void RemoveTemporaries(OutputSet& set) {
  for (size_t i = 0; i < set.states.size(); i++) {
    int expected = OUTPUT_TEMP;
    if (std::atomic_ref<int>(set.states[i]).compare_exchange_strong(expected, OUTPUT_NONE))
      unlinkat(set.folders[i], set.temps[i].c_str(), 0);
  }
}

void RemoveAllTemporaries() {
  for (auto& slot : g_active) {
    OutputSet* set = slot.load();
    if (set != nullptr) RemoveTemporaries(*set);
  }
}

bool AnyOpenSet() {
  for (auto& slot : g_active)
    if (slot.load() != nullptr) return true;
  return false;
}

void OnSignal(int sig) {
  int saved = errno;
  const int phase = g_phase.load();
  if (phase == PHASE_MOVING) {
    // The moves finish or are undone first; CommitOutputs ends the run then.
    g_deferred = sig;
    errno = saved;
    return;
  }
  if (phase == PHASE_DONE) {
    // Everything is in place: the run finishes and reports its own status.
    errno = saved;
    return;
  }
  // A signal may reach several threads at once (or one thread while another
  // exits): the first cleans up and ends the process; the others wait for
  // that end, since ending it now would cut the cleanup short and leave a
  // temporary behind.
  int idle = 0;
  if (!g_cleaning.compare_exchange_strong(idle, 1))
    for (;;) pause();
  RemoveAllTemporaries();
  // Ended by the signal itself, so the parent sees what happened.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

void OnExit() {
  int idle = 0;
  if (!g_cleaning.compare_exchange_strong(idle, 1))
    for (;;) pause();  // a signal handler is cleaning up and ends the process
  RemoveAllTemporaries();
}

void ArmCleanup() {
  static bool armed = false;
  if (armed) return;
  armed = true;
  std::atexit(OnExit);
  for (int sig : kSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // A signal the caller chose to ignore (nohup) stays ignored, and one the
    // caller handles itself stays the caller's.
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = OnSignal;
    sigemptyset(&act.sa_mask);
    for (int other : kSignals) sigaddset(&act.sa_mask, other);
    act.sa_flags = SA_RESTART;
    sigaction(sig, &act, nullptr);
  }
  IgnoreFileSizeSignal();
}

constexpr const char* kCannotOpen = "ERROR: Couldn't open the file: ";
constexpr const char* kCannotWrite = "ERROR: Couldn't write the file: ";
constexpr const char* kExists = "ERROR: File already exists: ";

// How an output is named in messages: "-" is standard output.
std::string Shown(const std::string& name) { return name == "-" ? "standard output" : name; }

// A message naming the file, with the system's reason on the next line
// where there is one; one step with the exit, so that of several threads
// failing at once only the first one reports.
[[noreturn]] void Refuse(const char* message, const std::string& name, int err) {
  if (err != 0)
    ExitWithError("%s%s\n%s\n", message, Shown(name).c_str(), strerror(err));
  else
    ExitWithError("%s%s\n", message, Shown(name).c_str());
}

[[noreturn]] void FailWrite(const OutputSet& set, size_t i, int err) {
  Refuse(kCannotWrite, set.names[i], err);
}

std::string NewTempName(const char* kind) {
  return ".vq-" + std::to_string(getpid()) + "-" + std::to_string(g_sequence++) + kind;
}

// Renames without replacing: renameat2 where the file system offers it,
// else a hard link and the removal of the old name.
int MoveNoReplace(int folder, const char* from, const char* to) {
  if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (linkat(folder, from, folder, to, 0) != 0) return -1;
  if (unlinkat(folder, from, 0) != 0) {
    int err = errno;
    unlinkat(folder, to, 0);
    errno = err;
    return -1;
  }
  return 0;
}

// Moves output i to its name; 0 on success, else errno. Outputs written in
// place have nothing to move.
int MoveIntoPlace(OutputSet& set, size_t i) {
  if (set.kinds[i] != OUTPUT_FILE) return 0;
  const int folder = set.folders[i];
  const char* temp = set.temps[i].c_str();
  const char* entry = set.entries[i].c_str();
  if (set.overwrite != 1) {
    if (MoveNoReplace(folder, temp, entry) != 0) return errno;
    SetState(set, i, OUTPUT_PLACED);
    return 0;
  }
  // The exchange keeps the replaced entry under the temporary name until
  // every output is in place; there is no moment without a file at the name.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (renameat2(folder, temp, folder, entry, RENAME_EXCHANGE) == 0) {
      // A directory that appeared at the name since it was checked is never
      // replaced: it could not be removed afterwards. Swap it back.
      struct stat st {};
      if (fstatat(folder, temp, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        if (renameat2(folder, temp, folder, entry, RENAME_EXCHANGE) != 0) {
          SetState(set, i, OUTPUT_SWAPPED);
          return errno;
        }
        return EISDIR;
      }
      SetState(set, i, OUTPUT_SWAPPED);
      return 0;
    }
    if (errno == ENOENT) {
      if (MoveNoReplace(folder, temp, entry) == 0) {
        SetState(set, i, OUTPUT_PLACED);
        return 0;
      }
      if (errno == EEXIST) continue;  // appeared meanwhile: replace it after all
      return errno;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No exchange on this file system: the old entry steps aside first.
    struct stat st {};
    if (fstatat(folder, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      return EISDIR;
    set.backups[i] = NewTempName(".old");
    const char* backup = set.backups[i].c_str();
    if (renameat(folder, entry, folder, backup) != 0) {
      if (errno != ENOENT) return errno;
    } else {
      SetState(set, i, OUTPUT_SAVED);
    }
    if (renameat(folder, temp, folder, entry) != 0) return errno;
    SetState(set, i, set.states[i] == OUTPUT_SAVED ? OUTPUT_REPLACED : OUTPUT_PLACED);
    return 0;
  }
  return EEXIST;
}

// Puts output i's name back as it was; false when that failed.
bool MoveBack(OutputSet& set, size_t i) {
  const int folder = set.folders[i];
  const char* temp = set.temps[i].c_str();
  const char* entry = set.entries[i].c_str();
  switch (set.states[i]) {
    case OUTPUT_PLACED:
      if (unlinkat(folder, entry, 0) != 0) return false;
      SetState(set, i, OUTPUT_NONE);
      return true;
    case OUTPUT_SWAPPED:
      if (renameat2(folder, temp, folder, entry, RENAME_EXCHANGE) != 0) return false;
      SetState(set, i, OUTPUT_TEMP);
      return true;
    case OUTPUT_SAVED:
      if (renameat(folder, set.backups[i].c_str(), folder, entry) != 0) return false;
      SetState(set, i, OUTPUT_TEMP);
      return true;
    case OUTPUT_REPLACED:
      // The old file replaces the new one, which goes with it.
      if (renameat(folder, set.backups[i].c_str(), folder, entry) != 0) return false;
      SetState(set, i, OUTPUT_NONE);
      return true;
    default:
      return true;
  }
}

void MoveAllBack(OutputSet& set) {
  for (size_t k = set.states.size(); k-- > 0;) {
    if (!MoveBack(set, k)) {
      int err = errno;
      const std::string& kept =
          set.states[k] == OUTPUT_SWAPPED ? set.temps[k] : set.backups[k];
      ErrorMessage("ERROR: Couldn't restore the file: %s (its old content is %s)\n%s\n",
                   set.names[k].c_str(), kept.c_str(), strerror(err));
    }
  }
}


bool SignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  for (int sig : kSignals)
    if (sigismember(&pending, sig) == 1) return true;
  return false;
}

// Closes each folder descriptor once: outputs in one folder share one.
void CloseFolders(OutputSet& set) {
  for (size_t i = 0; i < set.folders.size(); i++) {
    const int fd = set.folders[i];
    if (fd < 0) continue;
    for (size_t k = i; k < set.folders.size(); k++)
      if (set.folders[k] == fd) set.folders[k] = -1;
    close(fd);
  }
}

// Takes a free slot of the open sets for set (the signal handler and the
// exit hook look there); false when every slot is taken.
bool Activate(OutputSet& set) {
  for (auto& slot : g_active) {
    if (slot.load() == &set) return true;
    OutputSet* none = nullptr;
    if (slot.compare_exchange_strong(none, &set)) return true;
  }
  return false;
}

void Deactivate(OutputSet& set) {
  for (auto& slot : g_active) {
    OutputSet* self = &set;
    slot.compare_exchange_strong(self, nullptr);
  }
}

// ---- deciding how each name is written ------------------------------------

// What PrepareOutputs found at one name.
struct Probe {
  int kind = OUTPUT_FILE;
  bool exists = false;      // something is at the name itself
  struct stat entry {};     // the name itself (a link is not followed)
  bool reached = false;     // the name leads to an existing file
  struct stat target {};    // that file (every link followed)
  int source = -1;          // STREAM: this process's descriptor to duplicate
  bool descriptor = false;  // the name leads through a descriptor link
};

// A refusal: the message's head, and the reason (an errno, or a text).
struct Refusal {
  const char* message = nullptr;
  int err = 0;
  const char* text = nullptr;
};

// This process's descriptor number that a link in folder (on procfs) named
// entry stands for, or -1 when it is another process's or no number.
int OwnDescriptor(int folder, const std::string& entry) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", folder);
  char real[256];
  const ssize_t n = readlink(path, real, sizeof real - 1);
  if (n <= 0) return -1;
  real[n] = '\0';
  long pid = -1;
  long tid = -1;
  int used = 0;
  const bool fdFolder =
      (sscanf(real, "/proc/%ld/fd%n", &pid, &used) == 1 && real[used] == '\0') ||
      (sscanf(real, "/proc/%ld/task/%ld/fd%n", &pid, &tid, &used) == 2 && real[used] == '\0');
  if (!fdFolder || pid != static_cast<long>(getpid())) return -1;
  if (entry.empty() || entry.size() > 9 ||
      entry.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(entry);
}

// Follows the links from entry in folder, one by one, as the system would;
// true when one of them is a descriptor link (procfs's /proc/PID/fd/N, which
// /dev/stdout and /dev/fd/N lead to), with the descriptor when it is this
// process's own.
bool ThroughDescriptorLink(int folder, std::string entry, int& source) {
  int dir = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  bool found = false;
  for (int depth = 0; dir >= 0 && depth < 40; depth++) {
    struct stat st {};
    if (fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) break;
    struct statfs fs {};
    if (fstatfs(dir, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == PROC_SUPER_MAGIC) {
      found = true;
      source = OwnDescriptor(dir, entry);
      break;
    }
    char text[4096];
    const ssize_t n = readlinkat(dir, entry.c_str(), text, sizeof text);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text) break;
    const std::string link(text, static_cast<size_t>(n));
    const size_t slash = link.rfind('/');
    const std::string next = slash == std::string::npos ? link : link.substr(slash + 1);
    if (next.empty()) break;
    const std::string within =
        slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
    const int nextDir = openat(dir, within.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    dir = nextDir;
    entry = next;
  }
  if (dir >= 0) close(dir);
  return found;
}

// Looks at what is at entry in folder, without opening it; false with the
// refusal filled when the name cannot be an output.
bool ProbeName(const std::string& name, int folder, const std::string& entry, bool inPlace,
               Probe& p, Refusal& refusal) {
  if (name == "-" && inPlace) {
    p.kind = OUTPUT_STREAM;
    p.source = STDOUT_FILENO;
    p.descriptor = true;
    p.reached = fstat(STDOUT_FILENO, &p.target) == 0;
    if (!p.reached) refusal = {kCannotOpen, errno, nullptr};
    return p.reached;
  }
  if (fstatat(folder, entry.c_str(), &p.entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      refusal = {kCannotOpen, errno, nullptr};
      return false;
    }
    return true;
  }
  p.exists = true;
  if (!S_ISLNK(p.entry.st_mode)) {
    p.reached = true;
    p.target = p.entry;
  } else if (inPlace && ThroughDescriptorLink(folder, entry, p.source)) {
    p.kind = OUTPUT_STREAM;
    p.descriptor = true;
    p.reached = p.source >= 0 ? fstat(p.source, &p.target) == 0
                              : fstatat(folder, entry.c_str(), &p.target, 0) == 0;
    if (!p.reached) {
      refusal = {kCannotOpen, errno, nullptr};
      return false;
    }
    return true;
  } else {
    // A link that leads nowhere is replaced like any other.
    p.reached = fstatat(folder, entry.c_str(), &p.target, 0) == 0;
  }
  if (inPlace && p.reached && (S_ISFIFO(p.target.st_mode) || S_ISCHR(p.target.st_mode))) {
    p.kind = OUTPUT_STREAM;
    return true;
  }
  // Only the name's own entry matters for a new file: a link is replaced,
  // whatever it leads to.
  if (S_ISLNK(p.entry.st_mode)) return true;
  if (S_ISDIR(p.entry.st_mode)) {
    refusal = {kCannotOpen, EISDIR, nullptr};
    return false;
  }
  if (!S_ISREG(p.entry.st_mode)) {
    refusal = {kCannotOpen, 0, "Not a regular file"};
    return false;
  }
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file whose loss or interleaving two outputs must not share: the
// entry a new file replaces, or the file a stream writes into (a character
// device takes any number of writers).
bool Identity(const Probe& p, struct stat& id) {
  if (p.kind == OUTPUT_FILE) {
    if (!p.exists) return false;
    id = p.entry;
    return true;
  }
  if (!p.reached || S_ISCHR(p.target.st_mode)) return false;
  id = p.target;
  return true;
}

void ClearSet(OutputSet& set) {
  CloseFolders(set);
  set.names.clear();
  set.entries.clear();
  set.temps.clear();
  set.backups.clear();
  set.folders.clear();
  set.fds.clear();
  set.streams.clear();
  set.buffers.clear();
  set.states.clear();
  set.existed.clear();
  set.kinds.clear();
  set.modes.clear();
  set.sources.clear();
  set.spools.clear();
}

// PrepareOutputs's checks: true when every name can be written, else false
// after a message, with the set holding nothing.
bool CheckOutputs(OutputSet& set, const std::vector<std::string>& names, int overwrite,
                  int inputFd, int mayBeInput) {
  DiscardOutputs(set);
  const size_t n = names.size();
  set.names = names;
  set.entries.assign(n, std::string());
  set.temps.assign(n, std::string());
  set.backups.assign(n, std::string());
  set.folders.assign(n, -1);
  set.fds.assign(n, -1);
  set.streams.assign(n, nullptr);
  set.buffers.assign(n, std::vector<char>());
  set.states.assign(n, OUTPUT_NONE);
  set.existed.assign(n, 0);
  set.kinds.assign(n, OUTPUT_FILE);
  set.modes.assign(n, -1);
  set.sources.assign(n, -1);
  set.spools.assign(n, -1);
  set.overwrite = overwrite;
  set.committed = 0;

  auto refuse = [&set](const std::string& name, const Refusal& r) {
    if (r.text != nullptr)
      ErrorMessage("%s%s\n%s\n", r.message, Shown(name).c_str(), r.text);
    else if (r.err != 0)
      ErrorMessage("%s%s\n%s\n", r.message, Shown(name).c_str(), strerror(r.err));
    else
      ErrorMessage("%s%s\n", r.message, Shown(name).c_str());
    ClearSet(set);
    return false;
  };

  struct stat input {};
  const bool haveInput = inputFd >= 0 && fstat(inputFd, &input) == 0;
  std::vector<Probe> probes(n);
  std::vector<struct stat> folderIds(n);
  std::string previousFolder;
  int previousFd = -1;
  for (size_t i = 0; i < n; i++) {
    const std::string& name = names[i];
    Probe& p = probes[i];
    if (name != "-") {
      size_t slash = name.rfind('/');
      std::string folder =
          slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
      set.entries[i] = slash == std::string::npos ? name : name.substr(slash + 1);
      if (set.entries[i].empty()) return refuse(name, {kCannotOpen, EISDIR, nullptr});
      // Outputs in one folder share its descriptor: a run needs as few more
      // descriptors than before as possible.
      if (previousFd >= 0 && folder == previousFolder) {
        set.folders[i] = previousFd;
      } else {
        // O_PATH needs no read permission and, with O_DIRECTORY, never opens
        // (and so never blocks on) anything but a folder.
        set.folders[i] = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (set.folders[i] < 0) return refuse(name, {kCannotOpen, errno, nullptr});
      }
      previousFolder = folder;
      previousFd = set.folders[i];
      if (fstat(set.folders[i], &folderIds[i]) != 0)
        return refuse(name, {kCannotOpen, errno, nullptr});
    }
    Refusal refusal;
    if (!ProbeName(name, set.folders[i], set.entries[i], set.inPlace != 0, p, refusal)) {
      // What exists is refused as existing first, as before any other look.
      if (p.exists && overwrite != 1) return refuse(name, {kExists, 0, nullptr});
      return refuse(name, refusal);
    }
    set.kinds[i] = p.kind;
    set.sources[i] = p.source;
    set.existed[i] = p.exists ? 1 : 0;
    if (p.exists && !p.descriptor && overwrite != 1) return refuse(name, {kExists, 0, nullptr});
    if (haveInput) {
      const bool isInput = (p.exists && SameFile(p.entry, input)) ||
                           (p.reached && SameFile(p.target, input));
      // A new file may replace the input only where the caller has read it
      // whole before the commit; written in place it would overwrite what
      // is still to be read.
      if (isInput && !(p.kind == OUTPUT_FILE && static_cast<int>(i) == mayBeInput)) {
        ErrorMessage("ERROR: Output file %s is the input file.\n", Shown(name).c_str());
        ClearSet(set);
        return false;
      }
    }
    // The replaced file's permissions go to its successor, as sed -i keeps them.
    if (p.kind == OUTPUT_FILE && p.exists && S_ISREG(p.entry.st_mode))
      set.modes[i] = static_cast<int>(p.entry.st_mode & 0777);
  }

  // One file named twice would keep only the output written last, or two
  // outputs interleaved.
  for (size_t i = 0; i < n; i++) {
    struct stat a {};
    const bool hasA = Identity(probes[i], a);
    for (size_t k = 0; k < i; k++) {
      bool same = names[i] == "-" && names[k] == "-";
      if (!same && set.kinds[i] == OUTPUT_FILE && set.kinds[k] == OUTPUT_FILE &&
          names[i] != "-" && names[k] != "-")
        same = SameFile(folderIds[i], folderIds[k]) && set.entries[i] == set.entries[k];
      struct stat b {};
      if (!same && hasA && Identity(probes[k], b)) same = SameFile(a, b);
      if (same) {
        ErrorMessage("ERROR: Output files %s and %s are the same file.\n",
                     Shown(names[k]).c_str(), Shown(names[i]).c_str());
        ClearSet(set);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

OutputSet::~OutputSet() { DiscardOutputs(*this); }

void IgnoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }

bool TryPrepareOutputs(OutputSet& set, const std::vector<std::string>& names, int overwrite,
                       int inputFd, int mayBeInput) {
  return CheckOutputs(set, names, overwrite, inputFd, mayBeInput);
}

void PrepareOutputs(OutputSet& set, const std::vector<std::string>& names, int overwrite,
                    int inputFd, int mayBeInput) {
  if (!CheckOutputs(set, names, overwrite, inputFd, mayBeInput)) ExitProcessing(-1);
}

void OpenOutputs(OutputSet& set) {
  {
    SignalBlock block;
    ArmCleanup();
    if (!Activate(set)) {
      ExitWithError("ERROR: Too many output sets open at once (at most %zu).\n", kMaxOpenSets);
    }
    g_phase = PHASE_OPEN;
    for (size_t i = 0; i < set.names.size(); i++) {
      if (set.kinds[i] != OUTPUT_FILE) {
        // Positioned writes to an output written in place wait here.
        set.spools[i] = memfd_create("vq-spool", MFD_CLOEXEC);
        if (set.spools[i] < 0) Refuse(kCannotOpen, set.names[i], errno);
        continue;
      }
      const int mode = set.modes[i] >= 0 ? set.modes[i] : 0666;
      int fd = -1;
      for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        set.temps[i] = NewTempName(".tmp");
        fd = openat(set.folders[i], set.temps[i].c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST) break;
      }
      if (fd < 0) Refuse(kCannotOpen, set.names[i], errno);
      set.fds[i] = fd;
      SetState(set, i, OUTPUT_TEMP);
      // The umask applies to the created mode; the replaced file's mode is
      // kept whole.
      if (set.modes[i] >= 0 && fchmod(fd, static_cast<mode_t>(set.modes[i])) != 0)
        Refuse(kCannotOpen, set.names[i], errno);
    }
  }
  // Outside the block: a FIFO waits here for its reader, and an interrupt
  // must still end the run.
  for (size_t i = 0; i < set.names.size(); i++) {
    if (set.kinds[i] == OUTPUT_FILE) continue;
    int fd = set.sources[i] >= 0
                 ? fcntl(set.sources[i], F_DUPFD_CLOEXEC, 0)
                 : openat(set.folders[i], set.entries[i].c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) Refuse(kCannotOpen, set.names[i], errno);
    set.fds[i] = fd;
  }
}

int OutputDescriptor(const OutputSet& set, size_t i) { return set.fds[i]; }

constexpr size_t kStreamBuffer = size_t{1} << 20;

FILE* OutputStream(OutputSet& set, size_t i) {
  if (set.streams[i] == nullptr) {
    set.streams[i] = fdopen(set.fds[i], set.kinds[i] == OUTPUT_FILE ? "w+" : "w");
    if (set.streams[i] == nullptr) Refuse(kCannotOpen, set.names[i], errno);
    // An image written line by line goes out in a few large writes, not in
    // 4 KiB ones; without the room the stream keeps its own buffer.
    try {
      set.buffers[i].resize(kStreamBuffer);
      setvbuf(set.streams[i], set.buffers[i].data(), _IOFBF, set.buffers[i].size());
    } catch (const std::bad_alloc&) {
    }
    // The library's writers name the file by its stream: the final name.
    RegisterFileName(set.streams[i], Shown(set.names[i]));
  }
  return set.streams[i];
}

namespace {

// Writes all of size bytes to fd, at offset, or at the file position when
// offset is negative; a short write is continued, the first failure ends the
// run in output i's name.
void WriteAll(const OutputSet& set, size_t i, int fd, const void* data, size_t size,
              int64_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = offset < 0 ? write(fd, p, size) : pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailWrite(set, i, errno);
    }
    if (n == 0) FailWrite(set, i, ENOSPC);
    p += n;
    size -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
  }
}

// Gives output i (written in place) what its positioned writes collected.
void DeliverSpool(OutputSet& set, size_t i) {
  const int spool = set.spools[i];
  set.spools[i] = -1;
  struct stat st {};
  if (fstat(spool, &st) != 0) {
    const int err = errno;
    close(spool);
    FailWrite(set, i, err);
  }
  std::vector<unsigned char> block;
  if (st.st_size > 0) {
    try {
      block.resize(1 << 20);
    } catch (const std::bad_alloc&) {
      close(spool);
      ExitOutOfMemory("\nERROR: Out of memory writing %s.\n", Shown(set.names[i]));
    }
  }
  for (off_t at = 0; at < st.st_size;) {
    const ssize_t n = pread(spool, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      close(spool);
      FailWrite(set, i, err);
    }
    WriteAll(set, i, set.fds[i], block.data(), static_cast<size_t>(n), -1);
    at += n;
  }
  close(spool);
}

}  // namespace

void WriteOutputAt(OutputSet& set, size_t i, const void* data, size_t size, int64_t offset) {
  const int fd = set.kinds[i] == OUTPUT_FILE ? set.fds[i] : set.spools[i];
  WriteAll(set, i, fd, data, size, offset < 0 ? 0 : offset);
}

void WriteOutput(OutputSet& set, size_t i, const void* data, size_t size) {
  WriteAll(set, i, set.fds[i], data, size, -1);
}

void CloseOutputs(OutputSet& set) {
  for (size_t i = 0; i < set.names.size(); i++) {
    int err = 0;
    bool failed = false;
    if (set.streams[i] != nullptr) {
      FILE* stream = set.streams[i];
      failed = ferror(stream) != 0;
      if (fflush(stream) != 0) {
        failed = true;
        err = errno;
      }
      if (!failed && set.spools[i] >= 0) DeliverSpool(set, i);
      set.streams[i] = nullptr;
      set.fds[i] = -1;
      if (CloseFile(stream) != 0) {
        failed = true;
        if (err == 0) err = errno;
      }
    } else if (set.fds[i] >= 0) {
      if (set.spools[i] >= 0) DeliverSpool(set, i);
      int fd = set.fds[i];
      set.fds[i] = -1;
      if (close(fd) != 0) {
        failed = true;
        err = errno;
      }
    }
    if (set.spools[i] >= 0) {
      close(set.spools[i]);
      set.spools[i] = -1;
    }
    // A stream that failed earlier and flushed cleanly since has lost its
    // reason; the name alone is reported then.
    if (failed) Refuse(kCannotWrite, set.names[i], err);
  }
}

namespace {

// Removes the files the moves replaced: freeing a large file's pages is
// most of the cost of a run that replaces its planes, and it goes faster on
// several threads (which inherit the caller's blocked signals), one a file
// up to eight, even for a handful of files.
void RemoveReplaced(OutputSet& set) {
  size_t replaced = 0;
  for (size_t i = 0; i < set.names.size(); i++) {
    const int state = StateOf(set, i);
    if (state == OUTPUT_SWAPPED || state == OUTPUT_REPLACED) replaced++;
  }
  if (replaced == 0) return;
  const int threads = static_cast<int>(std::min<size_t>(replaced, static_cast<size_t>(ThreadCount(8))));
  RunParallel(set.names.size(), threads, [&set](int, size_t i) {
    const int state = StateOf(set, i);
    if (state == OUTPUT_SWAPPED) unlinkat(set.folders[i], set.temps[i].c_str(), 0);
    if (state == OUTPUT_REPLACED) unlinkat(set.folders[i], set.backups[i].c_str(), 0);
  });
}

// CommitOutputs; holdSignals keeps the handled signals from ending the
// process afterwards (the run is done), else they act as before the set.
void Commit(OutputSet& set, bool holdSignals) {
  CloseOutputs(set);
  int failedErr = 0;
  size_t failedAt = 0;
  bool failed = false;
  int deferred = 0;
  {
    SignalBlock block;
    g_deferred = 0;
    g_phase = PHASE_MOVING;
    for (size_t i = 0; i < set.names.size() && !failed; i++) {
      failedErr = MoveIntoPlace(set, i);
      failedAt = i;
      failed = failedErr != 0;
    }
    deferred = g_deferred;
    if (!failed && deferred == 0 && !SignalPending()) {
      // Every output is in place. From here a signal (blocked until the
      // guard ends, or arriving later) no longer ends the run.
      set.committed = 1;
      Deactivate(set);
      g_phase = AnyOpenSet() ? PHASE_OPEN : holdSignals ? PHASE_DONE : PHASE_IDLE;
      // Only now do the replaced files go.
      RemoveReplaced(set);
      for (size_t i = 0; i < set.names.size(); i++) SetState(set, i, OUTPUT_NONE);
      CloseFolders(set);
      return;
    }
    MoveAllBack(set);
    RemoveTemporaries(set);
    CloseFolders(set);
    Deactivate(set);
    g_phase = AnyOpenSet() ? PHASE_OPEN : PHASE_IDLE;
    // A signal still pending here ends the run as the mask lifts.
  }
  if (deferred != 0) {
    signal(deferred, SIG_DFL);
    raise(deferred);
  }
  if (!failed) ExitWithError("ERROR: Interrupted while moving the outputs into place.\n");
  if (failedErr == EEXIST && set.overwrite != 1) Refuse(kExists, set.names[failedAt], 0);
  Refuse(kCannotWrite, set.names[failedAt], failedErr);
}

}  // namespace

void CommitOutputs(OutputSet& set) { Commit(set, true); }

void DiscardOutputs(OutputSet& set) {
  SignalBlock block;
  for (size_t i = 0; i < set.names.size(); i++) {
    if (i < set.streams.size() && set.streams[i] != nullptr) {
      CloseFile(set.streams[i]);
    } else if (i < set.fds.size() && set.fds[i] >= 0) {
      close(set.fds[i]);
    }
    if (i < set.streams.size()) set.streams[i] = nullptr;
    if (i < set.fds.size()) set.fds[i] = -1;
    if (i < set.spools.size() && set.spools[i] >= 0) {
      close(set.spools[i]);
      set.spools[i] = -1;
    }
  }
  if (set.committed == 0) RemoveTemporaries(set);
  CloseFolders(set);
  bool wasOpen = false;
  for (auto& slot : g_active) wasOpen = wasOpen || slot.load() == &set;
  if (wasOpen) {
    Deactivate(set);
    if (g_phase.load() == PHASE_OPEN && !AnyOpenSet()) g_phase = PHASE_IDLE;
  }
}

bool WriteOutputFile(const std::string& name, int overwrite,
                     const std::function<void(FILE*)>& write) {
  OutputSet set;
  if (!TryPrepareOutputs(set, {name}, overwrite, -1)) return false;
  const int before = g_phase.load();
  OpenOutputs(set);
  write(OutputStream(set, 0));
  Commit(set, false);
  // A run that was done before this file stays done.
  if (before == PHASE_DONE && !AnyOpenSet()) g_phase = PHASE_DONE;
  return true;
}

}  // namespace vq
