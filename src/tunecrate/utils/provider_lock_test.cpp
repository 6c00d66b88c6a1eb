#include "tunecrate/utils/provider_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tunecrate {
namespace {

TEST(Locked, CallsNeverOverlapAndAFailureReleases) {
  ProviderLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto op = locked(lock, [&](int n) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
    if (n % 3 == 0) throw std::runtime_error("boom");
    return n * 2;
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        try {
          EXPECT_EQ(op(t * 5 + i + 1), (t * 5 + i + 1) * 2);
        } catch (const std::runtime_error&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(failures.load(), 10);
}

TEST(Locked, EarlyHandBackLeavesTheNextHoldInPlace) {
  ProviderLock lock;
  std::atomic<bool> handed_back{false};
  std::atomic<bool> other_has_lock{false};
  std::atomic<bool> other_may_release{false};
  std::atomic<bool> second_entered{false};

  auto first = locked(lock, [&](Hold& hold) {
    hold.hand_back();
    hold.hand_back();  // a second hand-back does nothing
    handed_back = true;
    while (!other_has_lock) std::this_thread::yield();
  });
  std::thread a([&] { first(); });
  while (!handed_back) std::this_thread::yield();

  std::thread b([&] {
    Hold hold(lock);
    other_has_lock = true;
    while (!other_may_release) std::this_thread::yield();
  });
  a.join();  // the first call ends while b holds the lock

  // b's hold survived the end of the first call: a third caller must wait.
  std::thread c([&] {
    Hold hold(lock);
    second_entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_entered.load());
  other_may_release = true;
  b.join();
  c.join();
  EXPECT_TRUE(second_entered.load());
}

TEST(ProviderLock, ServesWaitersInArrivalOrder) {
  ProviderLock lock;
  lock.acquire();
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      lock.acquire();
      {
        std::lock_guard g(order_mutex);
        order.push_back(i);
      }
      lock.release();
    });
    // Queue them in order: the next one starts once this one waits.
    while (lock.waiting() < static_cast<size_t>(i) + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  lock.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// While the lock is held, callers queue with the song positions below, one
// after another; released, it serves the earliest song first, one song's
// callers in arrival order, and callers outside any song last.
TEST(ProviderLock, ServesEarlierSongsFirstAndOneSongInArrivalOrder) {
  struct Caller {
    std::optional<size_t> position;
    int id;
  };
  const std::vector<Caller> arrivals = {{3, 0}, {std::nullopt, 1}, {1, 2}, {3, 3}, {0, 4}, {1, 5}, {std::nullopt, 6}};
  const std::vector<int> expected = {4, 2, 5, 0, 3, 1, 6};

  ProviderLock lock;
  lock.acquire();
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  for (const Caller& caller : arrivals) {
    threads.emplace_back([&, caller] {
      SongPositionScope scope(caller.position);
      lock.acquire();
      {
        std::lock_guard g(order_mutex);
        order.push_back(caller.id);
      }
      lock.release();
    });
    const size_t queued = threads.size();
    while (lock.waiting() < queued) std::this_thread::yield();  // arrived, in this order
  }
  lock.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, expected);

  // Free again: the next caller takes it at once.
  Hold hold(lock);
  EXPECT_EQ(lock.waiting(), 0u);
}

// With lanes, that many holds run at once and never more; a freed lane goes
// to the earliest song's waiter as with one lane.
TEST(ProviderLock, LanesAdmitThatManyHoldsAndServeEarlierSongsFirst) {
  for (size_t lanes : {1u, 3u}) {
    SCOPED_TRACE(lanes);
    ProviderLock lock;
    lock.set_lanes(lanes);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
          Hold hold(lock);
          const int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {}
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          --inside;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), static_cast<int>(lanes));
  }

  ProviderLock lock;
  lock.set_lanes(2);
  lock.acquire();
  lock.acquire();
  std::vector<size_t> order;
  std::mutex order_mutex;
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (size_t position : {5u, 2u, 9u}) {
    threads.emplace_back([&, position] {
      SongPositionScope scope(position);
      lock.acquire();
      {
        std::lock_guard g(order_mutex);
        order.push_back(position);
      }
      ++entered;
    });
    const size_t queued = threads.size();
    while (lock.waiting() < queued) std::this_thread::yield();
  }
  lock.release();  // one lane frees: song 2 takes it, the others still wait
  while (entered.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong second entry
  {
    std::lock_guard g(order_mutex);
    EXPECT_EQ(order, (std::vector<size_t>{2}));
  }
  lock.release();
  while (entered.load() < 2) std::this_thread::yield();
  lock.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<size_t>{2, 5, 9}));
  // Lanes out of range are clamped.
  lock.set_lanes(0);
  EXPECT_EQ(lock.lanes(), 1u);
  lock.set_lanes(kMaxLanes + 1);
  EXPECT_EQ(lock.lanes(), kMaxLanes);
  lock.release();  // the two holds still counted
  lock.release();
}

TEST(SongPosition, TasksCarryTheirSongToOtherThreadsAndScopesRestore) {
  EXPECT_EQ(song_position(), std::nullopt);
  std::optional<size_t> seen_in_task;
  std::optional<size_t> seen_in_bare_thread = 99;
  {
    SongPositionScope outer(4);
    auto task = with_song_position([&] {
      seen_in_task = song_position();
      return 1;
    });
    {
      SongPositionScope inner(7);
      EXPECT_EQ(song_position(), 7u);
    }
    EXPECT_EQ(song_position(), 4u);
    std::thread([&] { EXPECT_EQ(task(), 1); }).join();
    std::thread([&] { seen_in_bare_thread = song_position(); }).join();
  }
  EXPECT_EQ(seen_in_task, 4u);
  EXPECT_EQ(seen_in_bare_thread, std::nullopt);
  EXPECT_EQ(song_position(), std::nullopt);
}

}  // namespace
}  // namespace tunecrate
