#include "platform/workers.h"

#include <gtest/gtest.h>

#include <atomic>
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
    std::vector<int64_t> slots(static_cast<size_t>(window), -1);
    std::vector<int64_t> order;
    ParallelOrdered(
        count, window,
        [&](int64_t i) {
          // Work of varying length so that items finish out of order.
          volatile int64_t spin = 0;
          for (int64_t k = 0; k < (i % 7) * 2000; ++k) spin = spin + k;
          slots[static_cast<size_t>(i % window)] = i * 3;
        },
        [&](int64_t i) {
          EXPECT_EQ(slots[static_cast<size_t>(i % window)], i * 3);
          order.push_back(i);
        });
    ASSERT_EQ(order.size(), static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  }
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
