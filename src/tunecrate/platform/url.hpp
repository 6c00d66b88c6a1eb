// URLs as the HTTP client and the providers build and check them: percent
// quoting as Python's urllib.parse does it, form-encoded query parameters,
// the re-quoting of URLs taken from service answers, and the http(s) check
// that every URL from a service passes before it is asked or shown.
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunecrate::http {

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes as Python's urllib.parse.quote does: letters, digits,
// "-._~" and the characters of `safe` stay, every other byte becomes %XX
// with upper-case hex.
std::string quote(std::string_view text, std::string_view safe);
// quote for a URL path: "/" stays.
std::string quote_path(std::string_view text);
// Percent-encodes as a query value (a blank becomes %20).
std::string quote_query(std::string_view text);

// Form encoding, as browsers and Python's urlencode do it: "a=1&b=x+y".
std::string encode_form(const Params& params);

// A URL taken from a service answer, with what curl refuses (blanks, raw
// UTF-8, a few ASCII marks) percent-encoded after the host, as browsers do.
// Escapes already present and the URL's delimiters stay as they are.
std::string requote(const std::string& url);

// The URL with the form-encoded params appended to its query (before any
// fragment); the URL itself when there are none.
std::string with_params(const std::string& url, const Params& params);

// True for an absolute http:// or https:// URL with a host.
bool is_http_url(std::string_view url);

// "https://host/v1/x?offset=100" -> "/v1/x?offset=100"; nullopt when the
// text is not an http(s) URL. The fragment is dropped.
std::optional<std::string> path_and_query(std::string_view url);

// The URL a reference (a redirect's Location) names, read against the URL
// `base` that answered: an absolute one as it is, whatever its scheme.
std::string resolve_reference(const std::string& base, const std::string& reference);

}  // namespace tunecrate::http
