#include "tunecrate/utils/helpers.hpp"

namespace tunecrate {

void ProviderLock::acquire() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return now_serving_ == ticket; });
}

void ProviderLock::release() {
  {
    std::lock_guard lock(mutex_);
    ++now_serving_;
  }
  turn_.notify_all();
}

std::string format_query(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market) {
  std::string out = "'" + song + "'";
  if (artist && !artist->empty()) out += " - '" + *artist + "'";
  if (market && !market->empty()) out += " on '" + *market + "' market";
  return out;
}

}  // namespace tunecrate
