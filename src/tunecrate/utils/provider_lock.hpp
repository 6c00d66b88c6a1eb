// The provider locks: ProviderLock with `locked` and Hold, and the song
// position that orders their waiters.
//
// A ProviderLock admits a fixed number of holds at a time (its lanes; one
// unless set_lanes() says otherwise), process-wide, so that at most that
// many requests per service are in flight. When a lane is handed on, the
// waiter of the earliest song of the batch (its position in the input) goes
// first, and the waiters of one song go in their arrival order: the first
// songs finish their searches first and the downloads can start early
// instead of waiting behind every later song's searches. Requests made
// outside any song (tests, tools) come after every song's, in arrival order.
// The lock is not re-entrant, and a hold may be released from a thread other
// than the one that took it (the audio download hands its hold back from the
// thread that reads the downloader's progress).
//
// The song position belongs to a thread: the batch runner sets it on the
// song worker, and with_song_position() hands it on to the tasks that the
// song starts on other threads (its provider searches).
//
// Thread safety: every operation may be called from any thread;
// set_lanes() is meant for start-up, before the lock is used.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "tunecrate/utils/refused_services.hpp"

namespace tunecrate {

// The position in the batch's input of the song the calling thread works
// for (0 for the first song); nullopt outside any song.
std::optional<size_t> song_position();

// Sets the calling thread's song position for the scope's lifetime, then
// restores the one it had before.
class SongPositionScope {
 public:
  explicit SongPositionScope(std::optional<size_t> position);
  ~SongPositionScope();
  SongPositionScope(const SongPositionScope&) = delete;
  SongPositionScope& operator=(const SongPositionScope&) = delete;

 private:
  std::optional<size_t> saved_;
};

// `task` made to run under the calling thread's song position (and its
// batch's record of refused services), on whichever thread it runs later.
template <class Task>
auto with_song_position(Task task) {
  return [position = song_position(), refusals = batch_refusals(), task = std::move(task)]() mutable -> decltype(auto) {
    SongPositionScope scope(position);
    RefusalsScope refusals_scope(refusals);
    return task();
  };
}

// The most lanes a lock may have: more YouTube exchanges at once than this
// is no longer a user's download but a crawl.
inline constexpr size_t kMaxLanes = 8;

class ProviderLock {
 public:
  ProviderLock() = default;
  ProviderLock(const ProviderLock&) = delete;
  ProviderLock& operator=(const ProviderLock&) = delete;

  // Waits (without time limit) for this caller's turn: by the calling
  // thread's song position, then by arrival.
  void acquire();
  // Ends one hold, handing its lane to the first waiter; any thread may call
  // it, once per acquire().
  void release();
  // How many callers are waiting (for tests and diagnostics).
  size_t waiting() const;

  // How many holds the lock admits at once, 1 to kMaxLanes (clamped). Set
  // before the lock is used; a change meanwhile takes effect as holds end
  // (and hands free lanes to waiters at once).
  void set_lanes(size_t lanes);
  size_t lanes() const;

 private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
  };
  // Song position (requests outside any song: after every song), then arrival.
  using Key = std::pair<size_t, uint64_t>;

  // Hands free lanes to the first waiters. REQUIRES: mutex_ held.
  void grant_free_lanes();

  mutable std::mutex mutex_;
  size_t lanes_ = 1;
  size_t holds_ = 0;  // a lane passed from one hold to the next stays counted
  uint64_t arrivals_ = 0;
  std::map<Key, Waiter*> waiters_;  // the first is served next; each Waiter lives on its caller's stack
};

// One call's hold on a provider lock: taken on construction, released
// exactly once, by hand_back() or by the destructor, whichever comes first.
// hand_back() may run on any thread; later calls do nothing, so a call never
// releases a hold that another call has taken since.
class Hold {
 public:
  explicit Hold(ProviderLock& lock) : lock_(lock) { lock_.acquire(); }
  ~Hold() { hand_back(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void hand_back() {
    if (!released_.exchange(true, std::memory_order_acq_rel)) lock_.release();
  }
  bool held() const { return !released_.load(std::memory_order_acquire); }

 private:
  ProviderLock& lock_;
  std::atomic<bool> released_{false};
};

// Wraps an operation so that each call runs while holding `lock`:
//   auto fetch = locked(itunes_lock, [](const std::string& url) { return http::get(url); });
// An operation that takes a Hold& as its first parameter receives the call's
// hold and may hand it back early. Failures propagate after the release.
template <class Op>
auto locked(ProviderLock& lock, Op op) {
  return [&lock, op = std::move(op)](auto&&... args) -> decltype(auto) {
    Hold hold(lock);
    if constexpr (std::is_invocable_v<Op&, Hold&, decltype(args)...>) {
      return op(hold, std::forward<decltype(args)>(args)...);
    } else {
      return op(std::forward<decltype(args)>(args)...);
    }
  };
}

// YouTube's lock, shared by the two providers that talk to YouTube: held
// around the results-page request (youtube) and across the download phase
// of the audio download (youtube_dl), so that every YouTube exchange of the
// process goes through its lanes (--youtube-jobs). The other providers'
// locks are their own units'.
extern ProviderLock youtube_lock;

}  // namespace tunecrate
