// The download progress display: one byte-counting terminal bar per HTTP
// response body read, for every response the process reads through
// http::get (searches, song pages and pictures alike).
// mp_requests() is called once on the main thread before any worker starts;
// the bars themselves are then made and advanced on whichever thread reads.
#pragma once

#include <memory>
#include <optional>

#include "tunecrate/platform/http.hpp"

namespace tunecrate {

// The hook that shows the bars. It passes every event on to the hook that
// was installed before it, if any, so that it wraps rather than replaces.
class ProgressDisplay final : public http::BodyReadHook {
 public:
  explicit ProgressDisplay(std::shared_ptr<http::BodyReadHook> inner = nullptr);
  std::unique_ptr<http::BodyRead> begin(std::optional<uint64_t> content_length) override;

 private:
  std::shared_ptr<http::BodyReadHook> inner_;
};

// Installs the progress display on the HTTP client, unless it is installed
// already (a second call changes nothing).
void mp_requests();

}  // namespace tunecrate
