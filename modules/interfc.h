// Console layer of every module: information streams, error messages, the
// one orderly exit, keyboard exit requests and a one-line progress indicator.
#pragma once

#include <cstdio>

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
// Flushes every information stream that is set.
int CloseInfoFlow();

// Ends the program through the standard exit (stdio flushed) with status.
[[noreturn]] void ExitProcessing(int status);

// Reports "\nERROR: allocate <what>\n"-style out-of-memory text given in
// message and ends the program with -1; for catch blocks of std::bad_alloc.
[[noreturn]] void ExitOutOfMemory(const char* message);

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
