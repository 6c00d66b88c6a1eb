#include "tunecrate/utils/provider_lock.hpp"

#include <algorithm>
#include <limits>

namespace tunecrate {

ProviderLock youtube_lock;

namespace {

thread_local std::optional<size_t> current_song_position;

// Requests made outside any song wait behind every song's.
constexpr size_t kNoSong = std::numeric_limits<size_t>::max();

}  // namespace

std::optional<size_t> song_position() { return current_song_position; }

SongPositionScope::SongPositionScope(std::optional<size_t> position) : saved_(current_song_position) {
  current_song_position = position;
}

SongPositionScope::~SongPositionScope() { current_song_position = saved_; }

void ProviderLock::acquire() {
  std::unique_lock lock(mutex_);
  // A free lane goes to a newcomer only when nobody waits: waiters are
  // served in their order, never overtaken.
  if (holds_ < lanes_ && waiters_.empty()) {
    ++holds_;
    return;
  }
  Waiter me;
  waiters_.emplace(Key{song_position().value_or(kNoSong), arrivals_++}, &me);
  me.turn.wait(lock, [&] { return me.granted; });
}

void ProviderLock::release() {
  std::lock_guard lock(mutex_);
  --holds_;
  grant_free_lanes();
}

void ProviderLock::grant_free_lanes() {
  while (holds_ < lanes_ && !waiters_.empty()) {
    auto first = waiters_.begin();
    Waiter* next = first->second;
    waiters_.erase(first);
    ++holds_;
    next->granted = true;
    // Notified with the mutex held: once it sees `granted`, the waiter
    // returns and its Waiter is gone, so the notification must come before.
    next->turn.notify_one();
  }
}

void ProviderLock::set_lanes(size_t lanes) {
  std::lock_guard lock(mutex_);
  lanes_ = std::clamp<size_t>(lanes, 1, kMaxLanes);
  grant_free_lanes();
}

size_t ProviderLock::lanes() const {
  std::lock_guard lock(mutex_);
  return lanes_;
}

size_t ProviderLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace tunecrate
