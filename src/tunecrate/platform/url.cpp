/*
 * Builds, repairs and takes apart URLs as plain strings, without a parsed URL type or shared
 * state. The encoders all end in text::percent_encode and differ in which bytes they let through
 * and how they write a blank. The other functions cut a URL at the first `/`, `?` or `#` after
 * `://`, which ends the host part. path_and_query() depends on is_http_url() having accepted its
 * input, while resolve_reference() expects an absolute base and does not check it.
 */
#include "tunecrate/platform/url.hpp"

#include <algorithm>
#include <optional>

#include "tunecrate/platform/text.hpp"

namespace tunecrate::http {
namespace {

// Percent-encodes every byte but the unreserved ones and `safe`; a blank
// becomes `blank` when given.
std::string percent_encode(std::string_view text, std::string_view safe, std::optional<std::string_view> blank) {
  return text::percent_encode(
      text,
      [safe](unsigned char c) {
        // The `c < 0x80` test keeps bytes of multi-byte characters encoded even if `safe` contains
        // them.
        return text::is_url_unreserved(c) || (c < 0x80 && safe.find(static_cast<char>(c)) != std::string_view::npos);
      },
      blank);
}

// A byte that a URL may carry as it is: printable ASCII but a blank and the
// marks curl refuses.
bool is_url_safe(unsigned char c) {
  // `%` passes, so escapes already present survive: `%20` does not become `%2520`.
  return c > ' ' && c < 0x80 && !text::is_control_char(static_cast<char>(c)) &&
         std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

std::string quote(std::string_view text, std::string_view safe) { return percent_encode(text, safe, std::nullopt); }

std::string quote_path(std::string_view text) { return quote(text, "/"); }

std::string quote_query(std::string_view text) { return quote(text, {}); }

std::string encode_form(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Each pair adds at least `=`, so `out` is non-empty after the first one even when its name
    // and value are empty.
    if (!out.empty()) out += '&';
    out += percent_encode(name, {}, "+");
    out += '=';
    out += percent_encode(value, {}, "+");
  }
  return out;
}

std::string requote(const std::string& url) {
  size_t start = url.find("://");
  // Scheme and host are left untouched. Without `://` the whole string is encoded; with a bare
  // host there is nothing to encode.
  start = start == std::string::npos ? 0 : url.find_first_of("/?#", start + 3);
  if (start == std::string::npos) return url;
  return url.substr(0, start) + text::percent_encode(std::string_view(url).substr(start), is_url_safe);
}

std::string with_params(const std::string& url, const Params& params) {
  if (params.empty()) return url;
  const size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  const size_t question = base.find('?');
  if (question == std::string::npos) {
    base += '?';
  } else if (question + 1 < base.size() && base.back() != '&') {
    base += '&';
  }
  return base + encode_form(params) + fragment;
}

bool is_http_url(std::string_view url) {
  std::string_view rest;
  if (url.size() > 7 && text::equals_ignoring_ascii_case(url.substr(0, 7), "http://")) {
    rest = url.substr(7);
  } else if (url.size() > 8 && text::equals_ignoring_ascii_case(url.substr(0, 8), "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (std::any_of(url.begin(), url.end(), [](char c) { return c == ' ' || text::is_control_char(c); })) return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Skips user information, so `u:p@h:80` leaves `h:80`. The last `@` counts.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // A bracketed host contains colons of its own, so it is handled before the port is cut off.
    // `[]` has its bracket at 1 and is refused.
    return close != std::string_view::npos && close > 1;
  }
  host = host.substr(0, host.find(':'));
  return !host.empty();
}

std::optional<std::string> path_and_query(std::string_view url) {
  if (!is_http_url(url)) return std::nullopt;
  const size_t host = url.find("://") + 3;
  size_t start = url.find_first_of("/?#", host);
  std::string_view rest = start == std::string_view::npos ? std::string_view() : url.substr(start);
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() != '/') return "/" + std::string(rest);
  return std::string(rest);
}

std::string resolve_reference(const std::string& base, const std::string& reference) {
  const size_t scheme_end = base.find("://");
  const size_t path_start = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  // A scheme: a letter, then letters, digits, '+', '.' or '-', then ':'.
  const size_t colon = reference.find(':');
  // Every character before the first colon must fit a scheme, so `a/b:c` counts as relative
  // because of its slash.
  const bool has_scheme =
      colon != std::string::npos && colon > 0 && text::is_ascii_letter(reference[0]) &&
      std::all_of(reference.begin() + 1, reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '+' || c == '.' || c == '-';
      });
  if (has_scheme) return reference;  // absolute, whatever its scheme
  // Keeps only the scheme and its colon from the base: `https:` plus `//cdn/x`.
  if (reference.starts_with("//")) return base.substr(0, scheme_end + 1) + reference;
  if (reference.starts_with("/")) return origin + reference;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + reference;
}

}  // namespace tunecrate::http
