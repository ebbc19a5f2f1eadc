// All-or-nothing output files: every output of a run is written under a
// temporary name in its own folder and moved into place in one step once all
// of them are complete, so each name ends up with its whole new content or
// exactly as it was. Outputs that cannot be replaced (standard output, a
// FIFO, a device) are written in place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// How an output reaches its name.
enum OutputKind : int {
  OUTPUT_FILE = 0,    // a temporary moved to the name: the entry itself is replaced
  OUTPUT_STREAM,      // written in place: "-", a FIFO, a character device, or
                      // whatever a descriptor link (/dev/stdout, /proc/self/fd/N) leads to
};

// One run's outputs. Filled by PrepareOutputs; several sets may be open at
// once (a library writer inside a run). Neither copied nor moved; a set
// destroyed uncommitted discards itself (DiscardOutputs).
struct OutputSet {
  std::vector<std::string> names;    // final names, as the caller gave them
  std::vector<std::string> entries;  // each name's last component, inside its folder
  std::vector<std::string> temps;    // temporary names inside the same folder
  std::vector<std::string> backups;  // names for a replaced file where swapping is unsupported
  std::vector<int> folders;          // O_PATH descriptor of each name's folder (shared by neighbours)
  std::vector<int> fds;              // the temporary file's (or the stream's) descriptor, -1 once closed
  std::vector<FILE*> streams;        // stdio stream over fds[i], nullptr until asked for
  std::vector<std::vector<char>> buffers;  // each stream's buffer, kept while it is open
  std::vector<int> states;           // OutputState of each output (read by the signal handler)
  std::vector<char> existed;         // 1 where a file was at the name when prepared
  std::vector<int> kinds;            // OutputKind of each output
  std::vector<int> modes;            // permission bits to give the new file, -1: 0666 less the umask
  std::vector<int> sources;          // STREAM: the descriptor to duplicate, -1: open the name
  std::vector<int> spools;           // STREAM: anonymous file taking positioned writes, -1 if none
  int overwrite = 0;                 // 1: existing names are replaced
  int inPlace = 1;                   // 0: no output is written in place; "-", a FIFO or a
                                     // device at a name is refused (set before PrepareOutputs)
  int committed = 0;                 // 1 after CommitOutputs succeeded

  OutputSet() = default;
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;
  ~OutputSet();
};

// Gives a failed write past a file-size limit back as EFBIG, reported like
// any failed write with the file's name, instead of SIGXFSZ ending the
// process without a word. Programs call it first thing.
void IgnoreFileSizeSignal();

// Checks every output name before anything is created, and decides how each
// is written. "-" is standard output; an existing FIFO or character device
// (also at the end of a symlink) and whatever a descriptor link leads to
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N: a file there is written where
// the descriptor stands, appending if it appends) are written in place;
// every other name gets a new file, a symlink at the name being replaced,
// never its target. With set.inPlace == 0 nothing is written in place: every
// name gets a new file and a FIFO or device at a name is refused. Refuses, with a message naming the file and status -1:
// a name that is the input file (same device and inode as inputFd, through
// links too; -1 for no input), except output mayBeInput when it gets a new
// file (-1 for none; its caller reads the input whole before the commit);
// two names for one file (the same folder entry, or the same device and
// inode); a name that exists without overwrite == 1 ("File already
// exists"); a folder, socket or block device; a name whose folder or entry
// cannot be looked up (the system's reason on the next line). Never opens
// an existing entry, so a FIFO cannot block it.
void PrepareOutputs(OutputSet& set, const std::vector<std::string>& names, int overwrite,
                    int inputFd, int mayBeInput = -1);
// The same checks, but a refusal gives false after its message instead of
// ending the process; the set holds nothing then.
bool TryPrepareOutputs(OutputSet& set, const std::vector<std::string>& names, int overwrite,
                       int inputFd, int mayBeInput = -1);

// Creates one empty temporary file per new file, exclusively and without
// following links, with the mode of the regular file it replaces (else 0666
// less the umask), then opens the outputs written in place (a FIFO waits
// for its reader here). From here on an exit through ExitProcessing and
// SIGINT, SIGTERM, SIGHUP and SIGPIPE (where their action is the default)
// remove the temporaries; a file-size limit is reported as a failed write.
// Ends the process (status -1, message) when a file cannot be created.
void OpenOutputs(OutputSet& set);

// The descriptor output i is written through (its temporary, or the stream
// written in place); owned by the set.
int OutputDescriptor(const OutputSet& set, size_t i);
// A stdio stream over output i, made on first call and owned by the set
// with a buffer of 1 MiB; errors on it are found when the set is closed.
FILE* OutputStream(OutputSet& set, size_t i);

// Writes size bytes at offset of output i, retrying short and interrupted
// writes; safe from several threads at once. An output written in place
// collects these writes in an anonymous file and gets it whole when the set
// is closed (do not mix them with sequential writes there). The first
// failure of the process reports "Couldn't write the file" with output i's
// final name and the reason, and ends the process with status -1.
void WriteOutputAt(OutputSet& set, size_t i, const void* data, size_t size, int64_t offset);
// The same at the descriptor's current position (an append, for sequential writers).
void WriteOutput(OutputSet& set, size_t i, const void* data, size_t size);

// Flushes and closes every output's stream or descriptor, checking each; the
// first failure ends the process like a failed write. Repeating it is harmless.
void CloseOutputs(OutputSet& set);

// Closes what is still open, then moves every new file to its name in one
// step: without overwrite a name that appeared meanwhile is never replaced
// ("File already exists"); with overwrite the entry at the name itself is
// replaced (a symlink, not its target) and the replaced files are removed
// only after every move succeeded. A failed move, or a signal arriving
// during the moves, puts every name back as it was (status -1, or the
// signal's own end). Once it succeeded the run is done: until another set
// is opened, those signals no longer end the process, which finishes with
// its own status. Call it with no other thread of the process running: its
// signals are blocked only in the calling thread.
void CommitOutputs(OutputSet& set);

// Removes every temporary and closes everything the set holds; every error
// exit does this on its own, and so does the set's destructor. Nothing is
// left of an uncommitted set.
void DiscardOutputs(OutputSet& set);

// Writes one named file through an output set of its own (a temporary, then
// moved; a FIFO or device in place): write(stream) fills the stream, and
// the file is committed when it returns. overwrite 1 allows replacing a
// file. False after PrepareOutputs's message when the name is refused;
// nothing is created then. A failed write ends the process with status -1.
// The signals stay as they were after the commit, unlike CommitOutputs.
bool WriteOutputFile(const std::string& name, int overwrite,
                     const std::function<void(FILE*)>& write);

}  // namespace vq
