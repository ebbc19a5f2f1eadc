// Work fanned out over a few threads: one thread count for the library,
// settable by the program, and one fan-out over the indices of a job.
#pragma once

#include <cstddef>

namespace vq {

// Sets the thread count the library's threaded steps start from: threads >= 1
// is that many, 0 (the start value) the machine's cores. Callers may keep a
// lower cap of their own where more threads cannot help.
void SetThreadCount(int threads);

// The count set by SetThreadCount; when none was set, the machine's cores
// (at least 1), at most `most` when most > 0.
int ThreadCount(int most = 0);

// The raw form of RunParallel: work(context, worker, index).
void RunParallelCalls(size_t count, int threads, void (*work)(void*, int, size_t), void* context);

// Calls work(worker, index) once for every index 0 .. count - 1 on up to
// `threads` workers (clamped to 1 .. count), numbered from 0; worker 0 is the
// calling thread, and each worker takes the next index not yet taken, so a
// caller wanting fixed chunks makes each index one chunk. The worker threads
// are started at the first call that needs them and kept for later calls
// (one call at a time uses them; a nested or concurrent call starts threads
// of its own); a thread that cannot be started leaves its share to the
// others. Returns when every index is done. work must not throw; the workers
// run with the caller's blocked signals.
template <class Work>
void RunParallel(size_t count, int threads, Work&& work) {
  RunParallelCalls(
      count, threads,
      [](void* context, int worker, size_t index) { (*static_cast<Work*>(context))(worker, index); },
      &work);
}

}  // namespace vq
