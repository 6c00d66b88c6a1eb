// RefusedServices: one batch's record of the services that refused it
// access (401 or 403, and what a provider counts as such), so that a
// refused service is not asked again in that batch. The batch makes one
// and puts it on each song worker (RefusalsScope); with_song_position hands
// it on to the tasks a song starts, and service_get reads it before every
// request. Outside a batch (tests, tools, the collection links read before
// it) there is none and every request is sent.
//
// Thread safety: a RefusedServices is shared by every song of its batch and
// locks itself; the calling thread's record is thread-local.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tunecrate {

// A request not sent because its service refused this batch earlier: the
// song has no record from it, and nothing to report beyond the one warning.
class ServiceSkippedError : public std::runtime_error {
 public:
  explicit ServiceSkippedError(std::string service)
      : std::runtime_error(service + " refused this run earlier: not asked again"), service_(std::move(service)) {}
  // The service as service_get names it ("Spotify").
  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

// The service of a request not sent because it refused the batch earlier
// (lower case, as the report names it); none for any other outcome.
std::optional<std::string> skipped_service(const std::exception_ptr& error);

class RefusedServices {
 public:
  // `governed`: the services (as service_get names them) whose refusal ends
  // their use in the batch, each with what helps then, for the warning.
  explicit RefusedServices(std::map<std::string, std::string, std::less<>> governed);

  // Records that `service` refused with `status_text` ("403 Forbidden"):
  // the first time, one warning names the service, the status and what
  // helps. Does nothing for a service it does not govern.
  void record(std::string_view service, std::string_view status_text);
  bool refused(std::string_view service) const;

 private:
  const std::map<std::string, std::string, std::less<>> governed_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> refused_;
};

// The record of the batch the calling thread works for; null outside one.
RefusedServices* batch_refusals();

// Sets the calling thread's record for the scope's lifetime, then restores
// the one it had before.
class RefusalsScope {
 public:
  explicit RefusalsScope(RefusedServices* refusals);
  ~RefusalsScope();
  RefusalsScope(const RefusalsScope&) = delete;
  RefusalsScope& operator=(const RefusalsScope&) = delete;

 private:
  RefusedServices* saved_;
};

}  // namespace tunecrate
