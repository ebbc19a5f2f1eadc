// Console layer of every module: information streams, error messages, the
// one orderly exit, keyboard exit requests and a one-line progress indicator.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vq {

#if defined(__GNUC__)
#define VQ_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VQ_PRINTF(f, a)
#endif

// Module state. The information streams start as none and become standard
// output at first use; only OpenInfoFlow moves the module stream.
extern FILE* __ModuleInfoFlow;
extern FILE* __ProgramInfoFlow;
extern int __ShowProgress;      // progress output as a whole is enabled
extern int __ShowProgressBar;   // counters enabled (0 while frozen)
extern int __ProgressCreated;   // a progress line is open
extern int ExitRequestHonoredStatus;

// Formats and writes to the module stream, then flushes it; returns the
// number of characters written.
int PrintMessage(const char* format, ...) VQ_PRINTF(1, 2);
// The same on the program stream.
int PrintProgramMessage(const char* format, ...) VQ_PRINTF(1, 2);
// Flushes standard output, so that earlier lines come first, then formats
// and writes to standard error (standard error itself is not flushed).
void ErrorMessage(const char* format, ...) VQ_PRINTF(1, 2);

// Flushes the module stream, then points it to stderr (flag != 0) or stdout.
int OpenInfoFlow(int toStandardError);
// Flushes the module (program) stream, then points it to stream, standard
// output for nullptr; returns the stream it was (nullptr when none was set).
FILE* SetModuleInfoFlow(FILE* stream);
FILE* SetProgramInfoFlow(FILE* stream);
// Flushes every information stream that is set.
int CloseInfoFlow();

// Ends the program through the standard exit (stdio flushed) with status;
// with an error handler installed (below) that handler is called first.
// The first thread to end the process wins: another thread that reaches
// ExitProcessing, ExitWithError, ExitOutOfMemory or ErrorMessage meanwhile
// stops there without a word, and the exit (with its clean-up) runs once.
[[noreturn]] void ExitProcessing(int status);

// ErrorMessage and ExitProcessing(-1) as one step, so that of two threads
// failing at once only the first one reports. For failures that may happen
// on several threads at a time.
[[noreturn]] void ExitWithError(const char* format, ...) VQ_PRINTF(1, 2);

// Reports "\nERROR: allocate <what>\n"-style out-of-memory text given in
// message and ends the program with -1; for catch blocks of std::bad_alloc.
// Goes through the error handler as ExitProcessing does, with message.
[[noreturn]] void ExitOutOfMemory(const char* message);
// The same with the file the work was on: format holds one "%s", replaced
// by file (a text longer than 1023 bytes is cut; nothing is allocated).
[[noreturn]] void ExitOutOfMemory(const char* format, const std::string& file);

// ---- Error handler ---------------------------------------------------------
// By default every failure of the library ends the process. A program that
// wants to refuse one bad file and go on installs a handler:
//
//   handler(status, message)  is called by ExitProcessing and ExitOutOfMemory
//     instead of ending the process. status is the exit status the process
//     would have ended with (-1 for every library failure); message is the
//     text of the error message that led there (the last ErrorMessage text
//     since the previous exit, or the out-of-memory text), empty when there
//     was none. If the handler returns, the process ends as before.
//   SetErrorHandler(nullptr)  restores the default. The handler is process
//     wide, like the rest of this module's state; it returns the old one.
//   A handler that itself calls ExitProcessing ends the process there; it is
//     not called again. It runs on the thread that failed, so a throwing
//     handler needs a catch on every thread that calls the library.
//
// The message still goes to standard error while a handler is installed, as
// without one: a program that wants silence redirects stderr itself. Output
// files written so far stay on disk, as they do when the process ends.
//
// After a handler throws (ThrowError below) out of a library call:
//   - memory the library's records own (std::vector, std::string, Image
//     storage) and streams the library opened itself are released by their
//     destructors as the exception unwinds; the tree records (Bintree, its
//     stacks and iterators) have no destructors and keep their nodes: free
//     them with FreeBintree, ClearStack or ClearBintreeIterator;
//   - the objects the call was working on (an Image, a Codebook, a
//     Partitioning) are valid but unspecified: free or reinitialize them
//     before use; streams the caller opened stay open and are the caller's
//     to close;
//   - process-wide state that a failure may leave half-way is reset before
//     the handler runs: the PBM bit state of both directions is back at its
//     initial value, an open progress line is closed.
using ErrorHandler = void (*)(int status, const std::string& message);
ErrorHandler SetErrorHandler(ErrorHandler handler);

// A library failure as an exception: what() is the message, status() the
// exit status the process would have ended with.
class Error : public std::runtime_error {
 public:
  Error(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The ready handler that throws Error(status, message).
[[noreturn]] void ThrowError(int status, const std::string& message);

// For library modules: a reset of their process-wide state, run before the
// error handler is called (at most 8 are kept; registering one twice keeps
// one). Not needed by programs.
void RegisterErrorReset(void (*reset)());

// Consumes one waiting key, if any, without echo: 1 for Escape, else 0.
// Returns 0 at once when no key waits or standard input is no terminal.
int ExitRequested();
// The caller's own record that it honours exit requests; nothing here acts
// on it. The setter stores status and returns it.
int ExitRequestHonored();
int SetExitRequestHonored(int status);

// Progress output goes to standard error. 0 hides all of it; returns visible.
int SetProgressVisibility(int visible);
// A non-zero argument freezes the counters; 0 lets them print again.
int FreezeProgressBar(int freeze);
// Opens the line when progress is visible; returns 0.
int OpenProgressWindow();
// Erases an open, visible line and returns to its start; the line is closed
// in every case. Returns 0.
int CloseProgressWindow();
// Counters print while progress is visible and not frozen, open line or not;
// the percentage is position * 100 / total in wrapping 32-bit arithmetic.
// Backs over the 12-character field with "%3i % done  "; total 0: nothing.
int UpdateProgressBar(int position, int total);
// total 0: "stage complete"; position 0: "wait..."; otherwise the next
// spinner phase (- \ | /, kept for the whole run) and the percentage.
int UpdateFancyProgressBar(int position, int total);
// Rewrites the open progress line with the label (written whole) and a
// 12-blank counter field; the label's length, or 0 when no line is open.
int UpdateProgressLabel(const char* format, ...) VQ_PRINTF(1, 2);

}  // namespace vq
