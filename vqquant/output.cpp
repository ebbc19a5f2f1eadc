// Output files written through temporaries and renamed into place.
#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <vq/interfc.h>

namespace {

// Temporaries not yet renamed, as fixed buffers: the signal handler may only
// call unlink on them, nothing that allocates.
constexpr int MAX_PENDING = 8;
char Pending[MAX_PENDING][PATH_MAX + 1];
volatile sig_atomic_t PendingUsed[MAX_PENDING];

void RemovePending() {
  for (int i = 0; i < MAX_PENDING; i++) {
    if (PendingUsed[i]) {
      unlink(Pending[i]);
      PendingUsed[i] = 0;
    }
  }
}

void OnSignal(int sig) {
  RemovePending();
  signal(sig, SIG_DFL);
  raise(sig);
}

[[noreturn]] void Refuse(const std::string& target, const char* what, int error) {
  vq::ErrorMessage("vqquant: %s: %s: %s\n", target.c_str(), what, std::strerror(error));
  vq::ExitProcessing(-1);
}

int Register(const std::string& target, const std::string& temp) {
  for (int i = 0; i < MAX_PENDING; i++) {
    if (!PendingUsed[i]) {
      std::memcpy(Pending[i], temp.c_str(), temp.size() + 1);
      PendingUsed[i] = 1;
      return i;
    }
  }
  Refuse(target, "cannot create the file", EMFILE);
}

// Creates "<folder>/.<name>.XXXXXX" exclusively with the permissions a new
// file of the user gets; the open descriptor.
int MakeTemp(const std::string& target, PendingFile& pending) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) Refuse(target, "cannot create the file", EISDIR);
  std::string temp = folder + "." + base + ".XXXXXX";
  if (temp.size() > PATH_MAX) Refuse(target, "cannot create the file", ENAMETOOLONG);
  // The signal handlers must not see a half-copied name: block them meanwhile.
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  int fd = mkstemp(temp.data());
  const int error = errno;
  if (fd >= 0) pending.slot = Register(target, temp);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) Refuse(target, "cannot create a file in its folder", error);
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  pending.target = target;
  pending.destination = target;
  pending.temp = temp;
  return fd;
}

// The file an existing link points to, so that the rename replaces it and
// not the link; the name itself otherwise.
std::string Resolved(const std::string& target) {
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  if (char* real = realpath(target.c_str(), nullptr)) {
    std::string path = real;
    std::free(real);
    return path;
  }
  // A link to a file yet to be made: its text, read from the link's folder.
  char text[PATH_MAX + 1];
  const ssize_t n = readlink(target.c_str(), text, PATH_MAX);
  if (n <= 0) return target;
  std::string link(text, static_cast<size_t>(n));
  const size_t slash = target.rfind('/');
  if (link[0] == '/' || slash == std::string::npos) return link;
  return target.substr(0, slash + 1) + link;
}

void Unregister(PendingFile& pending) {
  if (pending.slot >= 0) PendingUsed[pending.slot] = 0;
  pending.slot = -1;
}

}  // namespace

void InstallOutputCleanup() {
  std::atexit(RemovePending);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &action, nullptr);
}

void CreatePending(const std::string& target, PendingFile& pending) {
  if (target == "-") {
    pending.target = target;
    pending.file = stdout;
    return;
  }
  // A device or a pipe (/dev/null, a FIFO) is written as it is, never
  // replaced by a file; a link is followed, so its target gets the image.
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) Refuse(target, "cannot create the file", EISDIR);
    pending.target = target;
    pending.file = fopen(target.c_str(), "wb");
    if (pending.file == nullptr) Refuse(target, "cannot open the file", errno);
    return;
  }
  const int fd = MakeTemp(Resolved(target), pending);
  pending.target = target;
  pending.file = fdopen(fd, "wb");
  if (pending.file == nullptr) Refuse(target, "cannot open the file", errno);
}

void ReservePending(const std::string& target, PendingFile& pending) {
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    vq::ErrorMessage("vqquant: %s: not a regular file, which this output must be\n",
                     target.c_str());
    vq::ExitProcessing(-1);
  }
  const int fd = MakeTemp(Resolved(target), pending);
  pending.target = target;
  close(fd);
}

void CommitPending(PendingFile& pending) {
  if (pending.file != nullptr && pending.temp.empty()) {
    // Written in place: standard output or a device.
    const bool failed = fflush(pending.file) != 0 || ferror(pending.file) != 0;
    const int error = errno;
    if (pending.file != stdout) fclose(pending.file);
    pending.file = nullptr;
    if (failed) Refuse(pending.target == "-" ? "standard output" : pending.target, "cannot write", error);
    return;
  }
  if (pending.file != nullptr) {
    const bool failed = fflush(pending.file) != 0 || ferror(pending.file) != 0;
    const int error = errno;
    const bool closeFailed = fclose(pending.file) != 0;
    pending.file = nullptr;
    if (failed || closeFailed) Refuse(pending.target, "cannot write the file", failed ? error : errno);
  }
  if (rename(pending.temp.c_str(), pending.destination.c_str()) != 0)
    Refuse(pending.target, "cannot create the file", errno);
  Unregister(pending);
}
