// All-or-nothing output files.
#include <vq/output.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <vq/file.h>
#include <vq/interfc.h>
#include <vq/threads.h>

namespace vq {

namespace {

enum Phase : int { PHASE_IDLE = 0, PHASE_OPEN, PHASE_MOVING };

// What the signal handler and the exit hook see. Plain atomics only: the
// handler may run in any thread at any moment.
std::atomic<OutputSet*> g_active{nullptr};
std::atomic<int> g_phase{PHASE_IDLE};
volatile sig_atomic_t g_deferred = 0;  // a signal that arrived during the moves
std::atomic<bool> g_failed{false};     // the first failed write reports; the rest wait for the exit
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

// Async-signal-safe: only unlinkat, on names whose records were complete
// before their state said OUTPUT_TEMP (signals are blocked while they change).
void RemoveTemporaries(OutputSet& set) {
  for (size_t i = 0; i < set.states.size(); i++) {
    volatile int* state = &set.states[i];
    if (*state == OUTPUT_TEMP) {
      unlinkat(set.folders[i], set.temps[i].c_str(), 0);
      *state = OUTPUT_NONE;
    }
  }
}

void OnSignal(int sig) {
  int saved = errno;
  if (g_phase.load() == PHASE_MOVING) {
    // The moves finish or are undone first; CommitOutputs ends the run then.
    g_deferred = sig;
    errno = saved;
    return;
  }
  OutputSet* set = g_active.load();
  if (set != nullptr && set->committed == 0) RemoveTemporaries(*set);
  // Ended by the signal itself, so the parent sees what happened.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

void OnExit() {
  OutputSet* set = g_active.load();
  if (set != nullptr && set->committed == 0) RemoveTemporaries(*set);
}

void ArmCleanup() {
  static bool armed = false;
  if (armed) return;
  armed = true;
  std::atexit(OnExit);
  for (int sig : kSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = OnSignal;
    sigemptyset(&act.sa_mask);
    for (int other : kSignals) sigaddset(&act.sa_mask, other);
    act.sa_flags = SA_RESTART;
    sigaction(sig, &act, nullptr);
  }
  // Past a file-size limit a write then fails with EFBIG and is reported
  // like any failed write, instead of the signal ending the run.
  signal(SIGXFSZ, SIG_IGN);
}

[[noreturn]] void Refuse(const char* message, const std::string& name, int err) {
  if (err != 0)
    ErrorMessage("%s%s\n%s\n", message, name.c_str(), strerror(err));
  else
    ErrorMessage("%s%s\n", message, name.c_str());
  ExitProcessing(-1);
}

constexpr const char* kCannotOpen = "ERROR: Couldn't open the file: ";
constexpr const char* kCannotWrite = "ERROR: Couldn't write the file: ";
constexpr const char* kExists = "ERROR: File already exists: ";

[[noreturn]] void FailWrite(const OutputSet& set, size_t i, int err) {
  if (!g_failed.exchange(true)) Refuse(kCannotWrite, set.names[i], err);
  // Another thread reports and exits; this one must not touch the outputs.
  for (;;) pause();
}

// Runs work(i) for i in 0 .. count - 1 on a few threads (which inherit the
// caller's blocked signals); a single thread where that cannot help or a
// thread cannot be started. work must not end the process. Only for work
// that does not take the folder's lock: creating files in one folder from
// several threads is slower than from one.
template <class Work>
void ParallelFor(size_t count, Work work) {
  int threads = std::min(ThreadCount(8), 8);
  if (count < 16) threads = 1;
  RunParallel(count, threads, [&work](int, size_t i) { work(i); });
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

// Moves output i to its name; 0 on success, else errno.
int MoveIntoPlace(OutputSet& set, size_t i) {
  const int folder = set.folders[i];
  const char* temp = set.temps[i].c_str();
  const char* entry = set.entries[i].c_str();
  if (set.overwrite != 1) {
    if (MoveNoReplace(folder, temp, entry) != 0) return errno;
    set.states[i] = OUTPUT_PLACED;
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
          set.states[i] = OUTPUT_SWAPPED;
          return errno;
        }
        return EISDIR;
      }
      set.states[i] = OUTPUT_SWAPPED;
      return 0;
    }
    if (errno == ENOENT) {
      if (MoveNoReplace(folder, temp, entry) == 0) {
        set.states[i] = OUTPUT_PLACED;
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
      set.states[i] = OUTPUT_SAVED;
    }
    if (renameat(folder, temp, folder, entry) != 0) return errno;
    set.states[i] = set.states[i] == OUTPUT_SAVED ? OUTPUT_REPLACED : OUTPUT_PLACED;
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
      set.states[i] = OUTPUT_NONE;
      return true;
    case OUTPUT_SWAPPED:
      if (renameat2(folder, temp, folder, entry, RENAME_EXCHANGE) != 0) return false;
      set.states[i] = OUTPUT_TEMP;
      return true;
    case OUTPUT_SAVED:
      if (renameat(folder, set.backups[i].c_str(), folder, entry) != 0) return false;
      set.states[i] = OUTPUT_TEMP;
      return true;
    case OUTPUT_REPLACED:
      // The old file replaces the new one, which goes with it.
      if (renameat(folder, set.backups[i].c_str(), folder, entry) != 0) return false;
      set.states[i] = OUTPUT_NONE;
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

void CloseFolders(OutputSet& set) {
  for (size_t i = 0; i < set.folders.size(); i++) {
    // Neighbours in one folder share a descriptor.
    if (set.folders[i] >= 0 && (i == 0 || set.folders[i] != set.folders[i - 1]))
      close(set.folders[i]);
  }
  set.folders.assign(set.folders.size(), -1);
}

}  // namespace

void PrepareOutputs(OutputSet& set, const std::vector<std::string>& names, int overwrite,
                    int inputFd) {
  const size_t n = names.size();
  set.names = names;
  set.entries.assign(n, std::string());
  set.temps.assign(n, std::string());
  set.backups.assign(n, std::string());
  set.folders.assign(n, -1);
  set.fds.assign(n, -1);
  set.streams.assign(n, nullptr);
  set.states.assign(n, OUTPUT_NONE);
  set.existed.assign(n, 0);
  set.overwrite = overwrite;
  set.committed = 0;

  struct stat input {};
  const bool haveInput = inputFd >= 0 && fstat(inputFd, &input) == 0;
  std::string previousFolder;
  for (size_t i = 0; i < n; i++) {
    const std::string& name = names[i];
    size_t slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    set.entries[i] = slash == std::string::npos ? name : name.substr(slash + 1);
    if (set.entries[i].empty()) Refuse(kCannotOpen, name, EISDIR);
    // Outputs in one folder share its descriptor: a run needs as few more
    // descriptors than before as possible.
    if (i > 0 && folder == previousFolder) {
      set.folders[i] = set.folders[i - 1];
    } else {
      // O_PATH needs no read permission and, with O_DIRECTORY, never opens
      // (and so never blocks on) anything but a folder.
      set.folders[i] = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (set.folders[i] < 0) Refuse(kCannotOpen, name, errno);
    }
    previousFolder = folder;

    struct stat st {};
    if (fstatat(set.folders[i], set.entries[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Refuse(kCannotOpen, name, errno);
      continue;
    }
    set.existed[i] = 1;
    if (overwrite != 1) Refuse(kExists, name, 0);
    struct stat target = st;
    bool resolved = true;
    if (S_ISLNK(st.st_mode))
      resolved = fstatat(set.folders[i], set.entries[i].c_str(), &target, 0) == 0;
    if (haveInput && ((st.st_dev == input.st_dev && st.st_ino == input.st_ino) ||
                      (resolved && target.st_dev == input.st_dev && target.st_ino == input.st_ino))) {
      ErrorMessage("ERROR: Output file %s is the input file.\n", name.c_str());
      ExitProcessing(-1);
    }
    if (S_ISDIR(st.st_mode)) Refuse(kCannotOpen, name, EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      ErrorMessage("%s%s\nNot a regular file\n", kCannotOpen, name.c_str());
      ExitProcessing(-1);
    }
  }
}

void OpenOutputs(OutputSet& set) {
  g_failed = false;
  SignalBlock block;
  ArmCleanup();
  g_active = &set;
  g_phase = PHASE_OPEN;
  for (size_t i = 0; i < set.names.size(); i++) {
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
      set.temps[i] = NewTempName(".tmp");
      fd = openat(set.folders[i], set.temps[i].c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) Refuse(kCannotOpen, set.names[i], errno);
    set.fds[i] = fd;
    set.states[i] = OUTPUT_TEMP;
  }
}

int OutputDescriptor(const OutputSet& set, size_t i) { return set.fds[i]; }

FILE* OutputStream(OutputSet& set, size_t i) {
  if (set.streams[i] == nullptr) {
    set.streams[i] = fdopen(set.fds[i], "w+");
    if (set.streams[i] == nullptr) Refuse(kCannotOpen, set.names[i], errno);
    // The library's writers name the file by its stream: the final name.
    RegisterFileName(set.streams[i], set.names[i]);
  }
  return set.streams[i];
}

namespace {

// Writes all of size bytes, at offset, or at the file position when offset is
// negative; a short write is continued, the first failure ends the run.
void WriteAll(OutputSet& set, size_t i, const void* data, size_t size, int64_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = offset < 0 ? write(set.fds[i], p, size)
                           : pwrite(set.fds[i], p, size, static_cast<off_t>(offset));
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

}  // namespace

void WriteOutputAt(OutputSet& set, size_t i, const void* data, size_t size, int64_t offset) {
  WriteAll(set, i, data, size, offset);
}

void WriteOutput(OutputSet& set, size_t i, const void* data, size_t size) {
  WriteAll(set, i, data, size, -1);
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
      set.streams[i] = nullptr;
      set.fds[i] = -1;
      if (CloseFile(stream) != 0) {
        failed = true;
        if (err == 0) err = errno;
      }
    } else if (set.fds[i] >= 0) {
      int fd = set.fds[i];
      set.fds[i] = -1;
      if (close(fd) != 0) {
        failed = true;
        err = errno;
      }
    }
    // A stream that failed earlier and flushed cleanly since has lost its
    // reason; the name alone is reported then.
    if (failed) Refuse(kCannotWrite, set.names[i], err);
  }
}

namespace {

// Removes the files the moves replaced: freeing a large file's blocks is
// most of the cost of a run that replaces hundreds of planes.
void RemoveReplaced(const OutputSet& set) {
  ParallelFor(set.names.size(), [&set](size_t i) {
    if (set.states[i] == OUTPUT_SWAPPED) unlinkat(set.folders[i], set.temps[i].c_str(), 0);
    if (set.states[i] == OUTPUT_REPLACED) unlinkat(set.folders[i], set.backups[i].c_str(), 0);
  });
}

}  // namespace

void CommitOutputs(OutputSet& set) {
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
      // Every output is in place: only now do the replaced files go.
      RemoveReplaced(set);
      for (size_t i = 0; i < set.names.size(); i++) set.states[i] = OUTPUT_NONE;
      set.committed = 1;
      CloseFolders(set);
      g_active = nullptr;
      g_phase = PHASE_IDLE;
      return;
    }
    MoveAllBack(set);
    RemoveTemporaries(set);
    CloseFolders(set);
    g_active = nullptr;
    g_phase = PHASE_IDLE;
    // A signal still pending here ends the run as the mask lifts.
  }
  if (deferred != 0) {
    signal(deferred, SIG_DFL);
    raise(deferred);
  }
  if (!failed) {
    ErrorMessage("ERROR: Interrupted while moving the outputs into place.\n");
    ExitProcessing(-1);
  }
  if (failedErr == EEXIST && set.overwrite != 1) Refuse(kExists, set.names[failedAt], 0);
  Refuse(kCannotWrite, set.names[failedAt], failedErr);
}

void DiscardOutputs(OutputSet& set) {
  SignalBlock block;
  for (size_t i = 0; i < set.names.size(); i++) {
    if (set.streams[i] != nullptr) {
      CloseFile(set.streams[i]);
    } else if (set.fds[i] >= 0) {
      close(set.fds[i]);
    }
    set.streams[i] = nullptr;
    set.fds[i] = -1;
  }
  if (set.committed == 0) RemoveTemporaries(set);
  CloseFolders(set);
  if (g_active.load() == &set) {
    g_active = nullptr;
    g_phase = PHASE_IDLE;
  }
}

}  // namespace vq
