// All-or-nothing output files: every output of a run is written under a
// temporary name in its own folder and moved into place in one step once all
// of them are complete, so each name ends up with its whole new content or
// exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vq {

// Life of one output: where its new content is and what happened to the file
// that was at its name. Only the output module changes it.
enum OutputState : int {
  OUTPUT_NONE = 0,    // nothing created (or everything removed again)
  OUTPUT_TEMP,        // new content under the temporary name only
  OUTPUT_PLACED,      // new content at the name, where nothing was
  OUTPUT_SWAPPED,     // new content at the name, the old file under the temporary name
  OUTPUT_SAVED,       // old file under the backup name, new content still temporary
  OUTPUT_REPLACED,    // old file under the backup name, new content at the name
};

// One run's outputs. Filled by PrepareOutputs; one set at a time is open.
struct OutputSet {
  std::vector<std::string> names;    // final names, as the caller gave them
  std::vector<std::string> entries;  // each name's last component, inside its folder
  std::vector<std::string> temps;    // temporary names inside the same folder
  std::vector<std::string> backups;  // names for a replaced file where swapping is unsupported
  std::vector<int> folders;          // O_PATH descriptor of each name's folder (shared by neighbours)
  std::vector<int> fds;              // the temporary file's descriptor, -1 once closed
  std::vector<FILE*> streams;        // stdio stream over fds[i], nullptr until asked for
  std::vector<int> states;           // OutputState of each output (read by the signal handler)
  std::vector<char> existed;         // 1 where a file was at the name when prepared
  int overwrite = 0;                 // 1: existing names are replaced
  int committed = 0;                 // 1 after CommitOutputs succeeded
};

// Checks every output name before anything is created: refuses, with a
// message naming the file and status -1, a name that is the input file (same
// device and inode as inputFd, so symlinks and hard links count; -1 for no
// input), that exists without overwrite == 1 ("File already exists"), that is
// something other than a regular file or a symlink, or whose folder or name
// cannot be looked up (the system's reason on the next line). Never opens an
// existing entry, so a FIFO cannot block it.
void PrepareOutputs(OutputSet& set, const std::vector<std::string>& names, int overwrite,
                    int inputFd);

// Creates one empty temporary file per name, exclusively and without
// following links, mode 0666 less the umask. From here on an exit through
// ExitProcessing and SIGINT, SIGTERM, SIGHUP and SIGPIPE (unless ignored)
// remove the temporaries; a file-size limit is reported as a failed write.
// Ends the process (status -1, message) when a file cannot be created.
void OpenOutputs(OutputSet& set);

// The descriptor of output i's temporary file (read and write); owned by the set.
int OutputDescriptor(const OutputSet& set, size_t i);
// A stdio stream ("w+") over output i, made on first call and owned by the
// set; errors on it are found when the set is closed.
FILE* OutputStream(OutputSet& set, size_t i);

// Writes size bytes at offset of output i, retrying short and interrupted
// writes; safe from several threads at once. The first failure reports
// "Couldn't write the file" with output i's final name and the reason, and
// ends the process with status -1.
void WriteOutputAt(OutputSet& set, size_t i, const void* data, size_t size, int64_t offset);
// The same at the descriptor's current position (an append, for sequential writers).
void WriteOutput(OutputSet& set, size_t i, const void* data, size_t size);

// Flushes and closes every output's stream or descriptor, checking each; the
// first failure ends the process like a failed write. Repeating it is harmless.
void CloseOutputs(OutputSet& set);

// Closes what is still open, then moves every output to its name in one
// step: without overwrite a name that appeared meanwhile is never replaced
// ("File already exists"); with overwrite the entry at the name itself is
// replaced (a symlink, not its target) and the replaced files are removed
// only after every move succeeded. A failed move, or a signal arriving
// during the moves, puts every name back as it was (status -1, or the
// signal's own end). Call it with no other thread of the process running:
// its signals are blocked only in the calling thread.
void CommitOutputs(OutputSet& set);

// Removes every temporary and closes everything the set holds; every error
// exit does this on its own. Nothing is left of an uncommitted set.
void DiscardOutputs(OutputSet& set);

}  // namespace vq
