#include "tunecrate/utils/service_request.hpp"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "tunecrate/platform/log.hpp"

namespace tunecrate {
namespace {

constexpr long kUnauthorized = 401;
constexpr long kForbidden = 403;
constexpr long kTooManyRequests = 429;
constexpr long kServiceUnavailable = 503;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("tunecrate.utils");
  return instance;
}

// Logs the warning and makes the error that ends the request.
RateLimitError give_up(const std::string& text) {
  logger()->warn("{}", text);
  return RateLimitError(text);
}

// One request, sent by `send`, asked again as the refusals above say.
template <class Send>
http::Response service_request(std::string_view service, Send send) {
  RefusedServices* refusals = batch_refusals();
  for (int retries = 0;; ++retries) {
    // Checked once the caller holds the service's lock: a request that
    // waited there behind the refusal is not sent either.
    if (refusals && refusals->refused(service)) throw ServiceSkippedError(std::string(service));
    http::Response response = send();
    if (!response.is_error()) return response;
    if (response.status() != kTooManyRequests && response.status() != kServiceUnavailable) {
      logger()->info("{} answered {}", service, response.status_text());
      if (refusals && (response.status() == kUnauthorized || response.status() == kForbidden)) {
        refusals->record(service, response.status_text());
      }
      return response;
    }

    const std::optional<std::chrono::seconds> wait = http::retry_after(response);
    if (!wait) {
      throw give_up(
          fmt::format("Rate limited by {} ({}, no usable Retry-After): giving up", service, response.status_text()));
    }
    const std::string refusal =
        fmt::format("Rate limited by {} ({}, Retry-After {} s)", service, response.status_text(), wait->count());
    if (*wait > kMaxRetryAfter) {
      throw give_up(fmt::format("{}: giving up, tunecrate waits at most {} s", refusal, kMaxRetryAfter.count()));
    }
    if (retries == kMaxRetries) {
      throw give_up(fmt::format("{} {} times in a row: giving up", refusal, retries + 1));
    }
    logger()->info("{}: asking again in {} s", refusal, wait->count());
    std::this_thread::sleep_for(*wait);
  }
}

}  // namespace

http::Response service_get(std::string_view service, const std::string& url, const http::Params& params,
                           const http::Headers& headers, const http::GetOptions& options) {
  return service_request(service, [&] { return http::get(url, params, headers, options); });
}

http::Response service_post_form(std::string_view service, const std::string& url, const http::Params& form,
                                 const http::Headers& headers) {
  return service_request(service, [&] { return http::post_form(url, form, headers); });
}

http::Response locked_get(ProviderLock& lock, std::string_view service, const std::string& url,
                          const http::Params& params, const http::Headers& headers) {
  return locked(lock, [&] { return service_get(service, url, params, headers); })();
}

}  // namespace tunecrate
