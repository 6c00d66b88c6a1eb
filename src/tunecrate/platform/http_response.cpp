#include "tunecrate/platform/http_response.hpp"

#include "tunecrate/platform/text.hpp"

namespace tunecrate::http {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (text::equals_ignoring_ascii_case(it->first, name)) return it->second;
  return std::nullopt;
}

std::string_view standard_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string Response::reason() const { return reason_.empty() ? std::string(standard_reason(status_)) : reason_; }

std::string Response::error_description() const {
  const std::string reason = this->reason();
  std::string text = std::to_string(status_);
  if (status_ >= 400 && status_ < 500) {
    text += " Client Error: " + reason + " for url: " + url_;
  } else if (status_ >= 500 && status_ < 600) {
    text += " Server Error: " + reason + " for url: " + url_;
  } else if (!reason.empty()) {
    text += ' ' + reason;
  }
  return text;
}

std::string Response::status_text() const {
  const std::string reason = this->reason();
  return reason.empty() ? std::to_string(status_) : std::to_string(status_) + " " + reason;
}

}  // namespace tunecrate::http
