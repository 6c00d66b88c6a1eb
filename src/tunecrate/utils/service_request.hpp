// One GET to a music service (token, search, song page, picture) that says
// what the service's refusals are, instead of reading them as answers.
//
// - 429 or 503 with a Retry-After of at most kMaxRetryAfter (seconds or an
//   HTTP date): logged at info level, waited for, and asked again, at most
//   kMaxRetries times. Under locked_get the wait holds the service's
//   provider lock, so the batch's other requests to that service wait too
//   instead of adding to the load that made it refuse.
// - 429 or 503 with a longer, missing or unreadable Retry-After, or still
//   refused after the last retry: a warning naming the service, the status
//   and the wait asked for, and RateLimitError with the same text.
// - Any other error status (400 to 599): logged at info level; the response
//   is returned as it came, for the caller to read as before. A 401 or 403
//   inside a batch is also recorded as the service's refusal (see
//   utils/refused_services): the batch's later requests to that service,
//   those already waiting for its lock included, throw ServiceSkippedError
//   instead of being sent.
// Transport failures raise http::HttpError as http::get does.
//
// The wait is a plain sleep: an interruption (Ctrl+C) ends the process from
// the watcher thread with _exit, which ends a sleeping thread with the rest.
// Logs on "tunecrate.utils". Thread-safe: any thread may call these.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate {

// The longest wait a refusal may ask for and still be waited for: a service
// that asks for more is not coming back within a song's time.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};
// Times a refused request is asked again; the refusal after that is final.
inline constexpr int kMaxRetries = 2;

// A request the service refused (429 or 503) in a way not worth waiting for.
class RateLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GET url?params with the handling above, without a provider lock: for a
// caller that already holds its service's lock, or for pictures, which take
// none. `service` names the service in log lines ("Spotify", "Deezer").
http::Response service_get(std::string_view service, const std::string& url, const http::Params& params = {},
                           const http::Headers& headers = {}, const http::GetOptions& options = {});

// POST url with `form` (a token endpoint's request) with the same handling.
http::Response service_post_form(std::string_view service, const std::string& url, const http::Params& form,
                                 const http::Headers& headers = {});

// The same while holding `lock`, waits and retries included: one exchange
// with a provider's service.
http::Response locked_get(ProviderLock& lock, std::string_view service, const std::string& url,
                          const http::Params& params = {}, const http::Headers& headers = {});

}  // namespace tunecrate
