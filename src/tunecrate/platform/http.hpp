// The HTTP client over libcurl. One process-wide client: connections, DNS
// answers and TLS sessions are shared by every thread. Only http and https
// are spoken, also after redirects. The answer is an http::Response
// (platform/http_response); URLs are quoted and checked by platform/url. Connect time-out and stall time-out are
// named below; a transfer that fails raises HttpError.
// Every body read is reported to the installed BodyReadHook (the progress
// display installs one; see monkeypatch_requests).
// Thread-safe: any thread may call get() at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunecrate/platform/http_response.hpp"
#include "tunecrate/platform/url.hpp"

namespace tunecrate::http {

// Time-outs: no connection within kConnectTimeout, or fewer than
// kLowSpeedLimit bytes/s for kLowSpeedTime, ends the transfer.
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr long kLowSpeedLimit = 1;
inline constexpr std::chrono::seconds kLowSpeedTime{60};
// Redirects followed at most.
inline constexpr long kMaxRedirects = 10;

// A transfer that could not be made or completed (no connection, refused
// scheme, time-out, cut body). what() names the URL and curl's reason.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GetOptions {
  // When false, an HTTP error status (400-599) ends the exchange before the
  // body: the Response carries status and headers and an empty body.
  bool read_error_body = true;
  // When false, a redirect is the answer: its status and its Location
  // header, for a caller that decides where to go next itself.
  bool follow_redirects = true;
};

// GET url?params (URL-encoded, in order) with extra request headers.
// Redirects are followed (unless GetOptions say otherwise); the whole body
// is read. Throws HttpError on a
// transport failure or when the URL (or a redirect) is not http(s).
Response get(const std::string& url, const Params& params = {}, const Headers& headers = {},
             const GetOptions& options = {});

// POST url with `form` as its body (application/x-www-form-urlencoded, in
// order) and extra request headers, as a token endpoint is asked. A
// redirect is the answer (a POST is not sent on to another place); the
// whole body is read, an error status's too. Throws HttpError as get does.
Response post_form(const std::string& url, const Params& form, const Headers& headers = {});

// The wait a response's Retry-After header asks for: delay-seconds, or an
// HTTP date (a date already past asks for no wait). nullopt without the
// header or when it holds neither. A number of seconds too large for any
// use is capped at kRetryAfterCap.
inline constexpr std::chrono::seconds kRetryAfterCap{std::chrono::hours(24 * 365)};
std::optional<std::chrono::seconds> retry_after(
    const Response& response, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Observer of one body read: made when the first chunk is asked for.
class BodyRead {
 public:
  virtual ~BodyRead() = default;
  virtual void on_chunk(size_t bytes) = 0;
  virtual void on_end() = 0;  // after the last chunk (not called when the read fails)
};

// The hook on the chunked reading of bodies. begin() is called once per
// body read with the response's Content-Length, when it has one.
class BodyReadHook {
 public:
  virtual ~BodyReadHook() = default;
  virtual std::unique_ptr<BodyRead> begin(std::optional<uint64_t> content_length) = 0;
};

// Installs the hook for every response, present and future. Call before
// worker threads start; nullptr removes it.
void set_body_read_hook(std::shared_ptr<BodyReadHook> hook);
std::shared_ptr<BodyReadHook> body_read_hook();

// Overrides the time-outs (tests shorten them; the command line may too).
void set_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds stall);
// The stall time-out in force, for the downloads made by other programs.
std::chrono::seconds stall_timeout();

}  // namespace tunecrate::http
