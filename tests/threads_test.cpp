// The library's thread count and its fan-out over indices.
#include <vq/threads.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Every index once, whatever the thread count and the count of indices;
// worker numbers stay below the threads asked for and below the count.
// (Which worker takes which index is free: a quick worker may take them all.)
TEST(ThreadFanOutTest, EveryIndexVisitedOnce) {
  for (int threads : {-1, 0, 1, 2, 3, 8, 64}) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " indices");
      std::vector<std::atomic<int>> visits(count);
      std::atomic<int> badWorker{0};
      vq::RunParallel(count, threads, [&](int worker, size_t i) {
        visits[i].fetch_add(1);
        if (worker < 0 || worker >= std::max(threads, 1) || static_cast<size_t>(worker) >= count)
          badWorker.fetch_add(1);
      });
      for (size_t i = 0; i < count; i++) EXPECT_EQ(visits[i].load(), 1) << "index " << i;
      EXPECT_EQ(badWorker.load(), 0);
    }
  }
}

// One thread runs everything on the calling thread, in index order.
TEST(ThreadFanOutTest, OneThreadRunsInOrderOnTheCaller) {
  std::vector<size_t> order;
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  vq::RunParallel(5, 1, [&](int, size_t i) {
    order.push_back(i);
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(elsewhere);
}

// Several workers really run at once: each index waits until every worker
// has arrived, which can only happen when all of them exist.
TEST(ThreadFanOutTest, WorkersRunTogether) {
  constexpr int kThreads = 4;
  std::atomic<int> arrived{0};
  vq::RunParallel(kThreads, kThreads, [&](int, size_t) {
    arrived.fetch_add(1);
    while (arrived.load() < kThreads) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), kThreads);
}

// The kernel's thread ids of every worker of a fan-out that makes all of
// them take part (each index waits for the others, as above).
std::set<long> TogetherThreads(int threads) {
  std::atomic<int> arrived{0};
  std::mutex lock;
  std::set<long> ids;
  vq::RunParallel(static_cast<size_t>(threads), threads, [&](int, size_t) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ids.insert(static_cast<long>(gettid()));
    }
    arrived.fetch_add(1);
    while (arrived.load() < threads) std::this_thread::yield();
  });
  return ids;
}

// The threads of the process now, as the kernel lists them.
std::set<long> LiveThreads() {
  std::set<long> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stol(entry.path().filename().string()));
  return ids;
}

// Later fan-outs run on threads that already exist: once one fan-out of 5
// has run, the workers of the next ones are all threads that were alive
// before them (a thread started anew would have an id no live thread had).
TEST(ThreadFanOutTest, LaterCallsReuseTheWorkers) {
  EXPECT_EQ(TogetherThreads(5).size(), 5u);
  const std::set<long> live = LiveThreads();
  for (int round = 0; round < 10; round++) {
    const std::set<long> used = TogetherThreads(round % 2 == 0 ? 5 : 3);
    EXPECT_EQ(used.size(), round % 2 == 0 ? 5u : 3u);
    for (long id : used) EXPECT_EQ(live.count(id), 1u) << "thread " << id << " in round " << round;
  }
}

// A fan-out inside a fan-out's work still visits every index once.
TEST(ThreadFanOutTest, NestedCallsVisitEveryIndex) {
  constexpr size_t kOuter = 6, kInner = 50;
  std::vector<std::atomic<int>> visits(kOuter * kInner);
  vq::RunParallel(kOuter, 3, [&](int, size_t o) {
    vq::RunParallel(kInner, 3, [&](int, size_t i) { visits[o * kInner + i].fetch_add(1); });
  });
  for (size_t k = 0; k < visits.size(); k++) EXPECT_EQ(visits[k].load(), 1) << "index " << k;
}

// Workers run with the blocked signals of the call that uses them, also when
// they were started by an earlier call with other signals blocked.
TEST(ThreadFanOutTest, WorkersTakeTheCallersBlockedSignals) {
  auto blockedEverywhere = [](int threads) {
    std::atomic<int> arrived{0}, blocked{0};
    vq::RunParallel(static_cast<size_t>(threads), threads, [&](int, size_t) {
      sigset_t now;
      pthread_sigmask(SIG_SETMASK, nullptr, &now);
      blocked.fetch_add(sigismember(&now, SIGUSR2) == 1);
      arrived.fetch_add(1);
      while (arrived.load() < threads) std::this_thread::yield();
    });
    return blocked.load();
  };
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  EXPECT_EQ(blockedEverywhere(4), 0);
  pthread_sigmask(SIG_BLOCK, &usr2, &old);
  EXPECT_EQ(blockedEverywhere(4), 4);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(blockedEverywhere(4), 0);
}

// Between fan-outs the kept workers block every signal, so that a signal
// sent to the process reaches the thread doing the work at once (the kernel
// picks any thread that does not block it). Read from the kernel's view of
// each thread, in /proc.
TEST(ThreadFanOutTest, IdleWorkersBlockEverySignal) {
  EXPECT_EQ(TogetherThreads(5).size(), 5u);
  const long self = static_cast<long>(gettid());
  int idle = 0;
  for (long id : LiveThreads()) {
    if (id == self) continue;
    std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
    std::string line, blocked;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
    // SIGTERM is signal 15: bit 14 of the mask in hexadecimal.
    ASSERT_FALSE(blocked.empty()) << "thread " << id;
    const unsigned long long mask = std::stoull(blocked, nullptr, 16);
    EXPECT_NE(mask & (1ull << (SIGTERM - 1)), 0u) << "thread " << id << " SigBlk" << blocked;
    EXPECT_NE(mask & (1ull << (SIGINT - 1)), 0u) << "thread " << id << " SigBlk" << blocked;
    idle++;
  }
  EXPECT_GE(idle, 4);
}

// The count setter: a set count wins over any cap; 0 goes back to the
// machine's cores, capped when asked.
TEST(ThreadFanOutTest, CountSetterAndDefault) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  vq::SetThreadCount(0);
  EXPECT_EQ(vq::ThreadCount(), static_cast<int>(cores));
  EXPECT_EQ(vq::ThreadCount(2), static_cast<int>(std::min(cores, 2u)));
  vq::SetThreadCount(3);
  EXPECT_EQ(vq::ThreadCount(), 3);
  EXPECT_EQ(vq::ThreadCount(2), 3);
  vq::SetThreadCount(-5);
  EXPECT_EQ(vq::ThreadCount(), static_cast<int>(cores));
  vq::SetThreadCount(0);
}

}  // namespace

namespace {

// A child made by fork after the workers were started has none of them: its
// fan-outs still visit every index.
TEST(ThreadFanOutTest, AForkedChildFansOutOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a multi-threaded fork";
#endif
  // Every worker must be wholly started and idle at the fork: one still
  // starting may hold an allocator lock (a sanitizer's allocator does not
  // take its locks across fork), which the child would inherit held.
  ASSERT_EQ(TogetherThreads(4).size(), 4u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::atomic<int>> visits(100);
    vq::RunParallel(visits.size(), 4, [&](int, size_t i) { visits[i].fetch_add(1); });
    for (auto& v : visits)
      if (v.load() != 1) _exit(1);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
