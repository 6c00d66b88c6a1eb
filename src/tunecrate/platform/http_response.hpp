// One HTTP answer as the client hands it over (status, final URL, headers,
// body), and the texts made from its status: the error description and the
// status with its reason phrase, which fall back to the standard phrase of
// the status when the status line had none.
// A Response is a value: once made it never changes; read it from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunecrate/platform/json.hpp"

namespace tunecrate::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the header `name`, compared without regard to ASCII case; the
// last one when several carry the name.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// The standard reason phrase of a status ("Not Found"); empty for a status
// without one.
std::string_view standard_reason(long status);

class Response {
 public:
  long status() const { return status_; }
  // The URL finally answered, after redirects.
  const std::string& url() const { return url_; }
  // A response header by name, compared without regard to case; the last
  // one when several carry the name.
  std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }
  // 400 to 599.
  bool is_error() const { return status_ >= 400 && status_ < 600; }
  // "404 Client Error: Not Found for url: URL" (also for success statuses,
  // where it names the status alone).
  std::string error_description() const;
  // "404 Not Found": the status with the status line's reason phrase, or the
  // standard one when the line had none.
  std::string status_text() const;
  // The whole body (bytes; text is the same bytes). Empty when the body was
  // not read (an error status with GetOptions::read_error_body false).
  const std::string& body() const { return body_; }
  const std::string& text() const { return body_; }
  // Decodes the body; throws JsonDecodeError with the decoder's message.
  Json json() const { return parse_json(body_); }

  // For building responses in tests and in the client.
  Response() = default;
  Response(long status, std::string url, Headers headers, std::string body)
      : status_(status), url_(std::move(url)), headers_(std::move(headers)), body_(std::move(body)) {}
  // With the status line's reason phrase ("Not Found"); without one,
  // error_description() takes the standard phrase of the status.
  Response(long status, std::string url, Headers headers, std::string body, std::string reason)
      : status_(status),
        url_(std::move(url)),
        headers_(std::move(headers)),
        body_(std::move(body)),
        reason_(std::move(reason)) {}

 private:
  // The status line's reason phrase, else the standard one.
  std::string reason() const;

  long status_ = 0;
  std::string url_;
  Headers headers_;
  std::string body_;
  std::string reason_;
};

}  // namespace tunecrate::http
