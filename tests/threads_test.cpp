// The library's thread count and its fan-out over indices.
#include <vq/threads.h>

#include <gtest/gtest.h>

#include <atomic>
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
