#include "tunecrate/platform/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

namespace tunecrate {
namespace {

TEST(ThreadPool, HandsBackTasksInCompletionOrder) {
  ThreadPool<int> pool(3);
  std::promise<void> release_first;
  auto first_may_end = release_first.get_future().share();
  pool.submit([first_may_end] {
    first_may_end.wait();
    return 0;
  });
  pool.submit([]() -> int { throw std::runtime_error("second fails"); });
  pool.submit([] { return 2; });

  std::vector<size_t> order;
  auto a = pool.next_completed();
  auto b = pool.next_completed();
  release_first.set_value();
  auto c = pool.next_completed();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(c->index, 0u);  // the slow first task comes last
  EXPECT_EQ(*c->value, 0);
  for (const auto* done : {&*a, &*b}) {
    if (done->index == 1) {
      EXPECT_TRUE(done->error);
      EXPECT_FALSE(done->value);
    } else {
      EXPECT_EQ(done->index, 2u);
      EXPECT_EQ(*done->value, 2);
    }
  }
  EXPECT_FALSE(pool.next_completed());
}

TEST(ThreadPool, CancelDropsOnlyTasksNotStartedAndCloseWaitsForRunningOnes) {
  std::atomic<int> ran{0};
  std::atomic<bool> running_finished{false};
  std::promise<void> started;
  {
    ThreadPool<int> pool(1);
    pool.submit([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      running_finished = true;
      return ++ran;
    });
    for (int i = 0; i < 5; ++i) pool.submit([&] { return ++ran; });
    started.get_future().wait();
    pool.cancel_pending();
  }  // the destructor closes the pool: it waits for the running task
  EXPECT_TRUE(running_finished.load());
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder) {
  ThreadPool<int> pool(1);
  for (int i = 0; i < 4; ++i) pool.submit([i] { return i; });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*pool.next_completed()->value, i);
}

}  // namespace
}  // namespace tunecrate
