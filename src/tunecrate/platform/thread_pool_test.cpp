/*
 * Exercises the pool from the test thread, which acts as its owner, with real worker threads or
 * with a starter that refuses to give any. Promises and a rendezvous hold tasks in place until the
 * test has reached the state it needs, so most outcomes do not hang on timing. Tasks capture
 * locals by reference, so those must stay alive until the tasks are done; where the pool's
 * destructor still runs or joins tasks, they are declared before the pool.
 */
#include "tunecrate/platform/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "tunecrate/platform/log.hpp"

namespace tunecrate {
namespace {

// Needs at least two threads: the first task blocks until the promise is set, so a single worker
// would hold it forever and next_completed() would never return.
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
  // Set only after two completions were taken, which forces the first task to be the third. The
  // other two may finish in either order, so the loop below tells them apart by index.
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
  // All three were handed back, so nothing is outstanding and the call returns nullopt instead of
  // waiting.
  EXPECT_FALSE(pool.next_completed());
}

TEST(ThreadPool, CancelDropsOnlyTasksNotStartedAndCloseWaitsForRunningOnes) {
  std::atomic<int> ran{0};
  std::atomic<bool> running_finished{false};
  std::promise<void> started;
  {
    // The inner scope makes the destructor join the worker before the counters are read.
    ThreadPool<int> pool(1);
    pool.submit([&] {
      started.set_value();
      // Keeps the only worker busy while the owner cancels; otherwise it could take one of the
      // five queued tasks first.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      running_finished = true;
      return ++ran;
    });
    for (int i = 0; i < 5; ++i) pool.submit([&] { return ++ran; });
    // Without this wait, cancel_pending() could also drop the first task while it is still queued,
    // and `ran` would end at 0.
    started.get_future().wait();
    pool.cancel_pending();
  }  // the destructor closes the pool: it waits for the running task
  EXPECT_TRUE(running_finished.load());
  EXPECT_EQ(ran.load(), 1);
}

// The queue is first in, first out, so with one worker the completion order equals the submission
// order.
TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder) {
  ThreadPool<int> pool(1);
  for (int i = 0; i < 4; ++i) pool.submit([i] { return i; });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*pool.next_completed()->value, i);
}

// Tasks that each wait until `count` of them are running at once.
struct Rendezvous {
  explicit Rendezvous(int count) : left(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex);
    if (--left == 0) all_here.notify_all();
    // The predicate is `<= 0` because later arrivals push the count below zero and must pass at
    // once. `left` is never reset, so one object serves one meeting.
    all_here.wait(lock, [this] { return left <= 0; });
  }
  std::mutex mutex;
  std::condition_variable all_here;
  int left;
};

TEST(ThreadPool, StartsThreadsOnlyForTheWorkItHas) {
  {
    SCOPED_TRACE("two tasks at once under a limit of 100000: two threads");
    ThreadPool<int> pool(100000);
    Rendezvous both(2);
    // Neither task can end alone, so the second submit() sees one thread for two tasks, whether
    // the first is queued or running, and 1 < 2 starts another.
    for (int i = 0; i < 2; ++i)
      pool.submit([&both, i] {
        both.arrive_and_wait();
        return i;
      });
    EXPECT_TRUE(pool.next_completed() && pool.next_completed());
    EXPECT_EQ(pool.thread_count(), 2u);
  }
  {
    SCOPED_TRACE("tasks one after another: one thread serves them all");
    ThreadPool<int> pool(10);
    // A worker lowers running_ under the same lock that publishes the completion, so each later
    // submit() compares 1 thread with 0 running + 1 queued and starts none.
    for (int i = 0; i < 5; ++i) {
      pool.submit([i] { return i; });
      EXPECT_EQ(*pool.next_completed()->value, i);
    }
    EXPECT_EQ(pool.thread_count(), 1u);
  }
  {
    SCOPED_TRACE("more tasks than the limit: the limit");
    ThreadPool<int> pool(3);
    Rendezvous three(3);
    for (int i = 0; i < 6; ++i)
      pool.submit([&three, i] {
        // The first three tasks cannot end before the third is submitted, so the work grows to 1,
        // 2, 3 and a thread starts each time. From then on the limit test 3 < 3 fails.
        if (i < 3) three.arrive_and_wait();
        return i;
      });
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(pool.next_completed());
    EXPECT_EQ(pool.thread_count(), 3u);
  }
}

// A starter that fails (as std::thread does when the system has no thread
// to give) for the attempts listed, and counts every attempt.
struct FlakyStarter {
  // Fails the attempts numbered in `failing` (from 0), and every attempt
  // from `fail_from` on unless it is negative.
  explicit FlakyStarter(std::set<int> failing, int fail_from = -1)
      : failing(std::move(failing)), fail_from(fail_from) {}
  std::set<int> failing;
  int fail_from;
  std::atomic<int> attempts{0};
  // The function keeps a pointer to this object, so the object must outlive the pool; in return
  // the test can read `attempts` afterwards.
  ThreadStarter starter() {
    return [this](std::function<void()> body) {
      const int attempt = attempts++;
      if (failing.contains(attempt) || (fail_from >= 0 && attempt >= fail_from)) {
        // start_worker() catches std::system_error only; another exception type would leave
        // submit() without a retry.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    };
  }
};

TEST(ThreadPool, AThreadThatCannotStartIsRetriedThenThePoolGoesOnWithWhatItHas) {
  const size_t retries = std::size(kThreadStartRetryDelays);
  {
    SCOPED_TRACE("a start that fails twice, then works: one thread, nothing said");
    // Attempts 0 and 1 fail and attempt 2 succeeds, all inside the one submit() call, after pauses
    // of 10 and 50 ms. The warning is logged only once the retries are used up, so the log stays
    // empty.
    FlakyStarter flaky({0, 1});
    log::Capture capture;
    ThreadPool<int> pool(10, flaky.starter());
    pool.submit([] { return 7; });
    EXPECT_EQ(*pool.next_completed()->value, 7);
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_EQ(flaky.attempts.load(), 3);
    EXPECT_EQ(capture.text(), "");
  }
  {
    SCOPED_TRACE("no thread at all: the owner runs the tasks, one warning");
    FlakyStarter flaky({}, 0);
    log::Capture capture;
    const auto owner = std::this_thread::get_id();
    std::atomic<int> on_owner{0};
    ThreadPool<int> pool(10, flaky.starter());
    for (int i = 0; i < 4; ++i)
      pool.submit([&, i]() -> int {
        on_owner += std::this_thread::get_id() == owner;
        if (i == 2) throw std::runtime_error("a task's own failure");
        return i;
      });
    std::set<size_t> seen;
    // With no threads, each call runs one queued task on this thread and hands it back, the
    // throwing one included.
    while (auto done = pool.next_completed()) {
      seen.insert(done->index);
      EXPECT_EQ(done->error != nullptr, done->index == 2);
    }
    EXPECT_EQ(seen, (std::set<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(on_owner.load(), 4);
    EXPECT_EQ(pool.thread_count(), 0u);
    // The first submit() makes 1 + 3 = 4 attempts and then clears may_start_, so the other three
    // submits never reach the starter.
    EXPECT_EQ(flaky.attempts.load(), static_cast<int>(1 + retries));  // later tasks do not try again
    EXPECT_EQ(capture.text(),
              "[tunecrate] Cannot start a worker thread (Resource temporarily unavailable): running the tasks one at "
              "a time\n");
  }
  {
    SCOPED_TRACE("the second thread cannot start: the first runs every task");
    FlakyStarter flaky({}, 1);
    log::Capture capture;
    ThreadPool<int> pool(10, flaky.starter());
    std::promise<void> release;
    auto first_may_end = release.get_future().share();
    // Blocks the only worker so that the next submit() still finds two tasks for one thread and
    // asks for a second. If this task could end early, no start might fail and no warning would
    // appear.
    pool.submit([first_may_end] {
      first_may_end.wait();
      return 0;
    });
    for (int i = 1; i < 4; ++i) pool.submit([i] { return i; });
    release.set_value();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pool.next_completed());
    EXPECT_FALSE(pool.next_completed());
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_TRUE(
        capture.contains("Cannot start another worker thread (Resource temporarily unavailable): going on "
                         "with the 1 running\n"))
        << capture.text();
  }
}

// Without threads, queued tasks still run before the pool closes, unless
// they were cancelled.
TEST(ThreadPool, WithoutThreadsCloseRunsWhatIsQueuedAndCancelStillDrops) {
  std::atomic<int> ran{0};
  {
    FlakyStarter flaky({}, 0);
    ThreadPool<int> pool(4, flaky.starter());
    for (int i = 0; i < 3; ++i) pool.submit([&] { return ++ran; });
    // Runs one task here and leaves two for close() in the destructor, which makes 3.
    EXPECT_TRUE(pool.next_completed());
  }
  EXPECT_EQ(ran.load(), 3);
  {
    FlakyStarter flaky({}, 0);
    ThreadPool<int> pool(4, flaky.starter());
    for (int i = 0; i < 3; ++i) pool.submit([&] { return ++ran; });
    pool.cancel_pending();
    // Cancelling counts all three as cancelled, so 3 - 3 - 0 are outstanding and the call returns
    // at once. `ran` keeps the 3 from the block above.
    EXPECT_FALSE(pool.next_completed());
  }
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace tunecrate
