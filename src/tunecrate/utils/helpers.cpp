#include "tunecrate/utils/helpers.hpp"

#include <limits>

namespace tunecrate {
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
  if (!held_) {
    held_ = true;
    return;
  }
  Waiter me;
  waiters_.emplace(Key{song_position().value_or(kNoSong), arrivals_++}, &me);
  me.turn.wait(lock, [&] { return me.granted; });
}

void ProviderLock::release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto first = waiters_.begin();
  Waiter* next = first->second;
  waiters_.erase(first);
  next->granted = true;
  // Notified with the mutex held: once it sees `granted`, the waiter returns
  // and its Waiter is gone, so the notification must come before that.
  next->turn.notify_one();
}

size_t ProviderLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::string format_query(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market) {
  std::string out = "'" + song + "'";
  if (artist && !artist->empty()) out += " - '" + *artist + "'";
  if (market && !market->empty()) out += " on '" + *market + "' market";
  return out;
}

}  // namespace tunecrate
