// Shared helpers of the providers: the provider lock with `locked`, and the
// query text of their log messages.
//
// A ProviderLock admits one hold at a time, process-wide, so that at most
// one request per service is in flight. Waiters are served first come, first
// served (a ticket lock), so the songs submitted first finish their searches
// first. It is not re-entrant, and a hold may be released from a thread other
// than the one that took it (the audio download hands its hold back from the
// thread that reads the downloader's progress).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tunecrate {

class ProviderLock {
 public:
  ProviderLock() = default;
  ProviderLock(const ProviderLock&) = delete;
  ProviderLock& operator=(const ProviderLock&) = delete;

  // Waits (without time limit) for this caller's turn.
  void acquire();
  // Ends the current hold; any thread may call it, once per acquire().
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t now_serving_ = 0;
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

// 'song' - 'artist' on 'market' market (the artist and market parts only
// when given and not empty); texts inserted as they are.
std::string format_query(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market);

}  // namespace tunecrate
