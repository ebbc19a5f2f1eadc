// Output files that appear whole or not at all: each is written to a
// temporary beside its final name and renamed into place at the end; an
// error exit or a fatal signal removes the temporaries.
#pragma once

#include <cstdio>
#include <string>

struct PendingFile {
  std::string target;  // final name; "-" writes to standard output directly
  std::string destination;  // what the temporary is renamed to (a link's target)
  std::string temp;    // the temporary; empty when written in place (standard
                       // output, a device or a pipe)
  FILE* file = nullptr;
  int slot = -1;       // place in the removal list
};

// Installs the handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE and the exit
// hook that remove every pending temporary.
void InstallOutputCleanup();

// Creates the temporary for target exclusively in target's folder and opens
// it for writing (or takes standard output for "-", and opens an existing
// device or pipe in place). Ends the program with
// status 255 after a message naming target when that fails.
void CreatePending(const std::string& target, PendingFile& pending);

// As CreatePending, but only reserves the temporary's name (an empty file)
// for a writer that opens the file itself; pending.file stays null.
void ReservePending(const std::string& target, PendingFile& pending);

// Flushes and closes the file, then renames the temporary to the target.
// A write error ends the program with status 255 (the temporary removed).
void CommitPending(PendingFile& pending);
