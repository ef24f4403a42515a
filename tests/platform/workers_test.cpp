/*
 * Checks the parallel loop helpers by running small workloads whose results can be computed
 * exactly. The parameterised tests repeat at several worker counts, which the fixture sets before
 * each test and resets afterwards. Plain loops are judged by counting how often each index ran,
 * ordered loops by a ring of slots that producers fill and the consumer reads back in sequence.
 * Tests that could deadlock run under a watchdog that ends the process.
 */
#include "platform/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace rg {
namespace {

class WorkersTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { SetWorkerCount(GetParam()); }
  void TearDown() override { SetWorkerCount(0); }
};

TEST_P(WorkersTest, ParallelForRunsEveryIndexOnce) {
  for (int64_t count : {0, 1, 2, 7, 1000}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
    ParallelFor(count, [&](int64_t i) { hits[static_cast<size_t>(i)].fetch_add(1); });
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
  }
}

TEST_P(WorkersTest, NestedParallelForRunsInline) {
  std::atomic<int> total{0};
  ParallelFor(8, [&](int64_t) { ParallelFor(8, [&](int64_t) { total.fetch_add(1); }); });
  EXPECT_EQ(total.load(), 64);
}

TEST_P(WorkersTest, OrderedConsumesInOrderWithinTheWindow) {
  for (int64_t window : {1, 2, 5}) {
    const int64_t count = 300;
    // Items share slots modulo the window: with window 5, items 2 and 7 both use slot 2. If item 7
    // were produced before item 2 was consumed, the consumer would find 21 there instead of 6.
    std::vector<int64_t> slots(static_cast<size_t>(window), -1);
    std::vector<int64_t> order;
    ParallelOrdered(
        count, window,
        [&](int64_t i) {
          // Work of varying length so that items finish out of order.
          volatile int64_t spin = 0;
          // The volatile counter keeps the compiler from dropping the loop, which runs from 0 to
          // 12000 steps depending on i % 7.
          for (int64_t k = 0; k < (i % 7) * 2000; ++k) spin = spin + k;
          slots[static_cast<size_t>(i % window)] = i * 3;
        },
        [&](int64_t i) {
          EXPECT_EQ(slots[static_cast<size_t>(i % window)], i * 3);
          // No lock guards this vector, so the test also relies on consumer calls not overlapping.
          order.push_back(i);
        });
    ASSERT_EQ(order.size(), static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  }
}

// Runs f, ending the test program when it has not returned within the limit (a deadlock would
// otherwise hang the whole run).
template <typename F>
void WithinSeconds(int seconds, F f) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers f finishing before the wait begins; the result is false only if done is
    // still unset at the time limit.
    if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
      std::fprintf(stderr, "still running after %d s: deadlocked\n", seconds);
      // Exits without running destructors, which could block on the stuck threads.
      std::_Exit(1);
    }
  });
  f();
  {
    // Setting done under the mutex keeps the notification from falling between the watchdog's
    // check and its sleep.
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
}

TEST_P(WorkersTest, ConsumerMayRunParallelLoops) {
  WithinSeconds(60, [] {
    const int64_t count = 40;
    std::vector<int64_t> sums;
    ParallelOrdered(
        count, 4, [](int64_t) {},
        [&](int64_t i) {
          std::atomic<int64_t> sum{0};
          ParallelFor(100, [&](int64_t k) { sum.fetch_add(k + i); });
          ParallelOrdered(
              3, 2, [](int64_t) {}, [&](int64_t k) { sum.fetch_add(k); });
          sums.push_back(sum.load());
        });
    ASSERT_EQ(sums.size(), size_t(count));
    // The numbers 0 to 99 sum to 4950, i is added 100 times, and the inner ordered loop adds 0 + 1
    // + 2. For i = 2 that is 5153.
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(sums[size_t(i)], 4950 + 100 * i + 3) << i;
  });
}

// A stop ends the pool threads' part in the computation in progress, never the computation:
// every item is still done once (and consumed in order), and the next computation has the pool.
TEST_P(WorkersTest, StopFinishesTheComputationAndIsOverAfterIt) {
  WithinSeconds(60, [] {
    std::vector<std::atomic<int>> hits(500);
    ParallelFor(500, [&](int64_t i) {
      if (i == 3) StopWorkers();
      hits[size_t(i)].fetch_add(1);
    });
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), 1) << i;

    const int64_t count = 200, window = 5;
    std::vector<int64_t> slots(window, -1), order;
    ParallelOrdered(
        count, window, [&](int64_t i) { slots[size_t(i % window)] = i * 3; },
        [&](int64_t i) {
          EXPECT_EQ(slots[size_t(i % window)], i * 3);
          order.push_back(i);
          // Stops from the consumer side, with items 6 to 199 still to be consumed.
          if (i == 5) StopWorkers();
        });
    ASSERT_EQ(order.size(), size_t(count));
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(order[size_t(i)], i);
  });
  if (WorkerCount() < 2) return;
  // Item 0 waits for another thread to take an item: only a pool thread can.
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  bool second = false;
  ParallelFor(8, [&](int64_t i) {
    std::unique_lock<std::mutex> lock(m);
    threads.insert(std::this_thread::get_id());
    if (threads.size() >= 2) second = true;
    cv.notify_all();
    // Waiting releases the mutex so another thread can register itself; the time limit turns an
    // absent pool into a failed expectation instead of a hang.
    if (i == 0) cv.wait_for(lock, std::chrono::seconds(20), [&] { return second; });
  });
  EXPECT_TRUE(second) << "after a stop the pool took no part in the next computation";
}

INSTANTIATE_TEST_SUITE_P(Counts, WorkersTest, ::testing::Values(1, 2, 3, 8));

TEST(Workers, CountFollowsSetting) {
  SetWorkerCount(5);
  EXPECT_EQ(WorkerCount(), 5);
  SetWorkerCount(0);
  EXPECT_GE(WorkerCount(), 1);
  EXPECT_GE(AllowedProcessorCount(), 1);
}

}  // namespace
}  // namespace rg
