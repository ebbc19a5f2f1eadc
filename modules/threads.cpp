// Work fanned out over threads, on workers started once and kept for the run.
#include <vq/threads.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace vq {

namespace {

std::atomic<int> g_threads{0};

// One fan-out: what the workers run and how far they got.
struct Job {
  void (*work)(void*, int, size_t) = nullptr;
  void* context = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  sigset_t mask;  // the caller's blocked signals, taken on by every worker
};

// How long a worker looks for the next fan-out, and a caller for its
// workers to finish, before sleeping: waking a sleeping thread took 50 to
// 200 microseconds on the machines measured, as long as a step of a training
// and longer than the gap between two of them.
constexpr std::chrono::microseconds kSpin{250};

// Whether ready() became true within kSpin.
template <class Ready>
bool SpinFor(const Ready& ready) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; i++) {
    if (ready()) return true;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Takes indices of job until none is left.
void Drain(Job& job, int id) {
  for (size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.count;)
    job.work(job.context, id, i);
}

// The workers of the process. Each fan-out posts a ticket: its round and the
// places it has for workers. A worker looking for work takes a place by
// decrementing the ticket, with no lock, so that helpers join a fan-out
// side by side rather than one after another behind a mutex (which took
// 20-40 microseconds a worker when they all woke at once). Workers sleep
// between fan-outs that come further apart than kSpin, so a run pays for
// starting a thread once, not once per parallel step. One fan-out at a time:
// a call made while the pool serves another (a nested fan-out, or one on
// another thread) starts threads of its own.
struct Pool {
  static constexpr uint64_t kPlaces = 0xFFFF;  // the ticket's low bits: places left
  std::atomic<bool> inUse{false};
  std::atomic<uint64_t> ticket{0};  // round << 16 | places left
  Job* job = nullptr;               // the round's job, set before its ticket
  std::atomic<int> finished{0};     // workers of the round that finished their part
  // Sleeping and waking; the counts tell a waker whether anyone sleeps.
  std::mutex lock;
  std::condition_variable wake;  // a round was posted
  std::condition_variable done;  // a worker finished its part
  std::atomic<int> sleepers{0};
  std::atomic<bool> waiting{false};  // the caller sleeps until its workers finish
  std::vector<std::thread> workers;  // grown only by the caller holding inUse

  void Serve() {
    sigset_t blocked;
    sigfillset(&blocked);
    uint64_t seen = 0;  // the last round this worker took part in or found full
    auto open = [&](uint64_t t) { return (t >> 16) != seen && (t & kPlaces) != 0; };
    // A worker the last round had no place for is not wanted for a while:
    // it sleeps at once rather than spin.
    bool spin = true;
    for (;;) {
      uint64_t t = ticket.load(std::memory_order_acquire);
      if (!open(t) &&
          !(spin && SpinFor([&] { return open(t = ticket.load(std::memory_order_acquire)); }))) {
        std::unique_lock<std::mutex> hold(lock);
        sleepers.fetch_add(1);
        wake.wait(hold, [&] { return open(t = ticket.load()); });
        sleepers.fetch_sub(1);
      }
      while (open(t) && !ticket.compare_exchange_weak(t, t - 1, std::memory_order_acq_rel,
                                                      std::memory_order_acquire)) {
      }
      spin = true;
      if (!open(t)) {  // every place was taken, or the round closed
        if ((t >> 16) != seen && (t & kPlaces) == 0) {
          seen = t >> 16;
          spin = false;
        }
        continue;
      }
      seen = t >> 16;
      const int id = static_cast<int>(t & kPlaces);  // 1 .. the round's places
      Job& current = *job;
      pthread_sigmask(SIG_SETMASK, &current.mask, nullptr);
      Drain(current, id);
      // Idle, a worker takes no signal: one the program handles then reaches
      // the thread doing the work, at once, as it would with no pool.
      pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
      finished.fetch_add(1);
      if (waiting.load()) {
        std::lock_guard<std::mutex> hold(lock);
        done.notify_one();
      }
    }
  }

  // Starts workers until there are `count` (fewer when no more can be had).
  void Grow(size_t count) {
    // A new worker must not take the signals the program handles before it
    // has the fan-out's mask: it starts with every signal blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      while (workers.size() < count) workers.emplace_back([this] { Serve(); });
    } catch (const std::system_error&) {
      // no more threads to be had: the ones there take every index
    } catch (const std::bad_alloc&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

// A child made by fork has none of the workers, and the pool's lock may
// have been held by one of them at the fork: there every fan-out starts its
// own threads.
std::atomic<bool> g_forked{false};

void ForgetPool() { g_forked.store(true); }

// The pool lives as long as the process: its workers may still sleep in it
// while the program exits, so it is never destroyed.
Pool& ThePool() {
  alignas(Pool) static unsigned char storage[sizeof(Pool)];
  static Pool* pool = [] {
    pthread_atfork(nullptr, nullptr, ForgetPool);
    return ::new (storage) Pool;
  }();
  return *pool;
}

// The fan-out on threads started for this call alone.
void RunOnOwnThreads(Job& job, size_t most) {
  // The workers start once all of them exist: making a thread maps its
  // stack, which waits for every page fault the running workers take.
  std::latch start(1);
  auto worker = [&](int id) {
    start.wait();
    Drain(job, id);
  };
  std::vector<std::jthread> own;
  try {
    own.reserve(most - 1);
    for (size_t id = 1; id < most; id++) own.emplace_back(worker, static_cast<int>(id));
  } catch (const std::system_error&) {
    // no more threads to be had: the ones running take every index
  } catch (const std::bad_alloc&) {
  }
  start.count_down();
  worker(0);
}

}  // namespace

void SetThreadCount(int threads) { g_threads.store(std::max(threads, 0)); }

int ThreadCount(int most) {
  const int set = g_threads.load();
  if (set > 0) return set;
  unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;
  if (most > 0) cores = std::min(cores, static_cast<unsigned>(most));
  return static_cast<int>(std::min<unsigned>(cores, 1u << 16));
}

void RunParallelCalls(size_t count, int threads, void (*work)(void*, int, size_t), void* context) {
  if (count == 0) return;
  const size_t most = std::min<size_t>(count, static_cast<size_t>(std::max(threads, 1)));
  if (most == 1) {
    for (size_t i = 0; i < count; i++) work(context, 0, i);
    return;
  }
  Job job;
  job.work = work;
  job.context = context;
  job.count = count;
  pthread_sigmask(SIG_SETMASK, nullptr, &job.mask);
  Pool& pool = ThePool();
  if (g_forked.load() || pool.inUse.exchange(true, std::memory_order_acquire)) {
    RunOnOwnThreads(job, most);
    return;
  }
  pool.Grow(most - 1);
  const uint64_t helpers = std::min<uint64_t>({pool.workers.size(), most - 1, Pool::kPlaces});
  pool.job = &job;
  pool.finished.store(0, std::memory_order_relaxed);
  const uint64_t round = (pool.ticket.load(std::memory_order_relaxed) >> 16) + 1;
  pool.ticket.store(round << 16 | helpers);
  if (pool.sleepers.load() > 0) {
    { std::lock_guard<std::mutex> hold(pool.lock); }
    pool.wake.notify_all();
  }
  Drain(job, 0);
  // Workers not yet there when the indices ran out stay out of it: the
  // places left are closed, and the caller waits for those who took one.
  const uint64_t left = pool.ticket.exchange(round << 16, std::memory_order_acq_rel) & Pool::kPlaces;
  const int joined = static_cast<int>(helpers - left);
  auto all = [&] { return pool.finished.load() == joined; };
  if (!SpinFor(all)) {
    std::unique_lock<std::mutex> hold(pool.lock);
    pool.waiting.store(true);
    pool.done.wait(hold, all);
    pool.waiting.store(false);
  }
  pool.job = nullptr;
  pool.inUse.store(false, std::memory_order_release);
}

}  // namespace vq
