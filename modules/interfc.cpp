// Console messages, the orderly exit, exit requests and the progress line.
#include <vq/interfc.h>

#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <utility>

namespace vq {

FILE* __ModuleInfoFlow = nullptr;
FILE* __ProgramInfoFlow = nullptr;
int __ShowProgress = 1;
int __ShowProgressBar = 1;
int __ProgressCreated = 0;
int ExitRequestHonoredStatus = 0;

namespace {

void SetDefaultFlows() {
  if (__ModuleInfoFlow == nullptr) __ModuleInfoFlow = stdout;
  if (__ProgramInfoFlow == nullptr) __ProgramInfoFlow = stdout;
}

// Formats into a stack buffer of `size` bytes; a longer text (a message that
// quotes a long file name) is formatted whole into the heap, and only if that
// allocation fails is it cut to the buffer. Returns the text's length.
template <size_t size>
int WriteFormatted(FILE* stream, const char* format, va_list args) {
  char buffer[size];
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(buffer, size, format, args);
  if (length < 0) {
    va_end(again);
    return 0;
  }
  if (static_cast<size_t>(length) < size) {
    fwrite(buffer, 1, static_cast<size_t>(length), stream);
  } else {
    try {
      std::string text(static_cast<size_t>(length) + 1, '\0');
      vsnprintf(text.data(), text.size(), format, again);
      fwrite(text.data(), 1, static_cast<size_t>(length), stream);
    } catch (...) {
      length = static_cast<int>(size - 1);
      fwrite(buffer, 1, size - 1, stream);
    }
  }
  va_end(again);
  return length;
}

// position * 100 / total in wrapping 32-bit arithmetic, truncated; the one
// quotient that overflows (INT_MIN / -1) wraps too instead of trapping.
int Percent(int position, int total) {
  int product = static_cast<int>(static_cast<unsigned>(position) * 100u);
  if (total == -1) return static_cast<int>(0u - static_cast<unsigned>(product));
  return product / total;
}

// One information message to a flow, flushed; the flow is read after the
// defaults are set, so a flow not yet chosen is standard output.
int PrintInfo(FILE*& flow, const char* format, va_list args) {
  SetDefaultFlows();
  int n = WriteFormatted<256>(flow, format, args);
  fflush(flow);
  return n;
}

}  // namespace

int PrintMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = PrintInfo(__ModuleInfoFlow, format, args);
  va_end(args);
  return n;
}

int PrintProgramMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = PrintInfo(__ProgramInfoFlow, format, args);
  va_end(args);
  return n;
}

namespace {

// Held by the thread that reports an error or ends the process; recursive,
// since an exit reports and a handler may end the run itself. Never
// destroyed: the thread that ends the process still holds it during exit.
pthread_mutex_t FatalLatch = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The latch for one scope. Left only by a handler's exception (the error
// was not fatal after all) or by the end of a message.
struct FatalGuard {
  FatalGuard() { pthread_mutex_lock(&FatalLatch); }
  ~FatalGuard() { pthread_mutex_unlock(&FatalLatch); }
  FatalGuard(const FatalGuard&) = delete;
  FatalGuard& operator=(const FatalGuard&) = delete;
};

ErrorHandler InstalledHandler = nullptr;
bool InHandler = false;   // a handler that itself ends the run ends it for real
std::string LastError;    // the last ErrorMessage text since the last exit
void (*Resets[8])() = {};

// Formats like WriteFormatted<1024> into text instead of a stream; an
// allocation failure leaves text empty, the message itself still printed.
void RecordError(const char* format, va_list args) {
  char buffer[1024];
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(buffer, sizeof buffer, format, args);
  try {
    if (length < 0) {
      LastError.clear();
    } else if (static_cast<size_t>(length) < sizeof buffer) {
      LastError.assign(buffer, static_cast<size_t>(length));
    } else {
      LastError.assign(static_cast<size_t>(length) + 1, '\0');
      vsnprintf(LastError.data(), LastError.size(), format, again);
      LastError.resize(static_cast<size_t>(length));
    }
  } catch (...) {
    LastError.clear();
  }
  va_end(again);
}

// Calls the installed handler, if any, after resetting process-wide state;
// returns when there is none or it returned.
void CallHandler(int status, std::string message) {
  if (InstalledHandler == nullptr || InHandler) return;
  for (auto reset : Resets)
    if (reset != nullptr) reset();
  CloseProgressWindow();
  struct Guard {
    Guard() { InHandler = true; }
    ~Guard() { InHandler = false; }
  } guard;
  InstalledHandler(status, message);
}

}  // namespace

namespace {

void WriteError(const char* format, va_list args) {
  // Lines already printed on standard output come first when both streams
  // go to one place (a terminal, "> log 2>&1").
  fflush(stdout);
  va_list again;
  va_copy(again, args);
  WriteFormatted<1024>(stderr, format, args);
  RecordError(format, again);
  va_end(again);
}

}  // namespace

void ErrorMessage(const char* format, ...) {
  FatalGuard guard;
  va_list args;
  va_start(args, format);
  WriteError(format, args);
  va_end(args);
}

void ExitWithError(const char* format, ...) {
  FatalGuard guard;
  va_list args;
  va_start(args, format);
  WriteError(format, args);
  va_end(args);
  ExitProcessing(-1);
}

ErrorHandler SetErrorHandler(ErrorHandler handler) {
  ErrorHandler old = InstalledHandler;
  InstalledHandler = handler;
  return old;
}

void ThrowError(int status, const std::string& message) { throw Error(status, message); }

void RegisterErrorReset(void (*reset)()) {
  for (auto& slot : Resets) {
    if (slot == reset) return;
    if (slot == nullptr) {
      slot = reset;
      return;
    }
  }
}

int OpenInfoFlow(int toStandardError) {
  SetDefaultFlows();
  fflush(__ModuleInfoFlow);
  __ModuleInfoFlow = toStandardError != 0 ? stderr : stdout;
  return 0;
}

FILE* SetModuleInfoFlow(FILE* stream) {
  FILE* old = __ModuleInfoFlow;
  if (old != nullptr) fflush(old);
  __ModuleInfoFlow = stream != nullptr ? stream : stdout;
  return old;
}

FILE* SetProgramInfoFlow(FILE* stream) {
  FILE* old = __ProgramInfoFlow;
  if (old != nullptr) fflush(old);
  __ProgramInfoFlow = stream != nullptr ? stream : stdout;
  return old;
}

int CloseInfoFlow() {
  if (__ModuleInfoFlow != nullptr) fflush(__ModuleInfoFlow);
  if (__ProgramInfoFlow != nullptr) fflush(__ProgramInfoFlow);
  return 0;
}

void ExitProcessing(int status) {
  FatalGuard guard;
  // The message belongs to this exit only; a later exit without a message
  // of its own must not repeat it. Moving the text allocates nothing.
  std::string message = std::move(LastError);
  LastError.clear();
  CallHandler(status, std::move(message));
  std::exit(status);
}

void ExitOutOfMemory(const char* message) {
  FatalGuard guard;
  // Nothing here may allocate before the message is out: the heap is
  // exhausted.
  fflush(stdout);
  fputs(message, stderr);
  LastError.clear();
  if (InstalledHandler != nullptr) {
    std::string text;
    try {
      text = message;
    } catch (...) {
      // The handler still runs, with an empty message.
    }
    CallHandler(-1, std::move(text));
  }
  std::exit(-1);
}

void ExitOutOfMemory(const char* format, const std::string& file) {
  FatalGuard guard;
  char text[1024];
  // Formatting a string into a buffer on the stack allocates nothing.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
  if (snprintf(text, sizeof text, format, file.c_str()) < 0) text[0] = '\0';
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  ExitOutOfMemory(text);
}

int ExitRequested() {
  // Pipes, files and a closed input hold no keyboard: never wait on them.
  if (!isatty(STDIN_FILENO)) return 0;
  // A background job would be stopped by SIGTTOU when it touches the
  // settings of its controlling terminal; its keys belong to another job.
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  if (foreground != -1 && foreground != getpgrp()) return 0;
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return 0;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  int result = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
      unsigned char key = 0;
      if (read(STDIN_FILENO, &key, 1) == 1 && key == 27) result = 1;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
  return result;
}

int ExitRequestHonored() { return ExitRequestHonoredStatus; }

int SetExitRequestHonored(int status) {
  ExitRequestHonoredStatus = status;
  return status;
}

int SetProgressVisibility(int visible) {
  __ShowProgress = visible;
  return visible;
}

int FreezeProgressBar(int freeze) {
  __ShowProgressBar = freeze == 0 ? 1 : 0;
  return freeze;
}

int OpenProgressWindow() {
  if (__ShowProgress != 0 && __ProgressCreated == 0) {
    __ProgressCreated = 1;
    fflush(stderr);
  }
  return 0;
}

int CloseProgressWindow() {
  if (__ShowProgress != 0 && __ProgressCreated != 0) {
    UpdateProgressLabel("%s", "");
    fputs("\r", stderr);
    fflush(stderr);
  }
  __ProgressCreated = 0;
  return 0;
}

int UpdateProgressBar(int position, int total) {
  if (__ShowProgress != 0 && __ShowProgressBar != 0 && total != 0) {
    fprintf(stderr, "\b\b\b\b\b\b\b\b\b\b\b\b%3i %% done  ", Percent(position, total));
    fflush(stderr);
  }
  return 0;
}

int UpdateFancyProgressBar(int position, int total) {
  static int x = 0;  // spinner phase, kept for the whole run
  if (__ShowProgress == 0 || __ShowProgressBar == 0) return 0;
  if (total == 0) {
    fputs("\b\b\b\b\b\b\b\b\b\b\b\b\b\b stage complete", stderr);
    return 0;
  }
  if (position == 0) {
    fputs("\b\b\b\b\b\b\b\b\b\b\b\b  wait...     ", stderr);
    return 0;
  }
  static constexpr char kPhases[] = {'-', '\\', '|', '/'};
  const char spin = kPhases[x];
  x = (x + 1) % 4;
  fprintf(stderr, "\b\b\b\b\b\b\b\b\b\b\b\b\b(%c)%3i %% done", spin, Percent(position, total));
  fflush(stderr);
  return 0;
}

int UpdateProgressLabel(const char* format, ...) {
  if (__ProgressCreated == 0) return 0;
  fputs("\r", stderr);
  fprintf(stderr, "%70s", "");
  fputs("\r", stderr);
  va_list args;
  va_start(args, format);
  // A label longer than its buffer is written whole, as messages are.
  int n = WriteFormatted<256>(stderr, format, args);
  va_end(args);
  fprintf(stderr, "%12s", "");
  fflush(stderr);
  return n;
}

}  // namespace vq
