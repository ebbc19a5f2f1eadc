// Work fanned out over threads.
#include <vq/threads.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace vq {

namespace {

std::atomic<int> g_threads{0};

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
  std::atomic<size_t> next{0};
  // The workers start once all of them exist: making a thread maps its
  // stack, which waits for every page fault the running workers take.
  std::latch start(1);
  auto worker = [&](int id) {
    start.wait();
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(context, id, i);
  };
  std::vector<std::jthread> pool;
  try {
    pool.reserve(most - 1);
    for (size_t id = 1; id < most; id++) pool.emplace_back(worker, static_cast<int>(id));
  } catch (const std::system_error&) {
    // no more threads to be had: the ones running take every index
  } catch (const std::bad_alloc&) {
  }
  start.count_down();
  worker(0);
}

}  // namespace vq
