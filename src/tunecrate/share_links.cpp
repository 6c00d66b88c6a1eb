#include "tunecrate/share_links.hpp"

#include "tunecrate/collections_testing.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/regex.hpp"

namespace tunecrate::collections {
namespace {

// Where share links are asked for instead of their own hosts (tests).
std::optional<std::string> share_base_for_testing;

const Regex& share_link_pattern() {
  static const Regex r(R"(^(?:https?://)?(?:spotify\.link|link\.deezer\.com|deezer\.page\.link)(/[^\s]*)?$)",
                       Regex::kCaseless);
  return r;
}

}  // namespace

bool is_share_link(const std::string& text) {
  auto m = share_link_pattern().search(text);
  return m && m->group(1) && m->group(1)->size() > 1;
}

Link follow_share_link(const std::string& share_link,
                       const std::function<std::optional<Link>(const std::string& url)>& link_of) {
  std::string url = share_link.find("://") == std::string::npos ? "https://" + share_link : share_link;
  http::GetOptions options;
  options.read_error_body = false;
  options.follow_redirects = false;
  for (size_t redirects = 0;;) {
    std::string asked = url;
    if (share_base_for_testing && is_share_link(url)) asked = *share_base_for_testing + *http::path_and_query(url);
    const http::Response response = http::get(asked, {}, {}, options);
    const std::optional<std::string> location = response.header("Location");
    const bool redirect = response.status() >= 300 && response.status() < 400 && location && !location->empty();
    if (!redirect) {
      if (response.is_error()) throw ReadError("the share link's host answered " + response.status_text());
      throw ReadError("the share link leads to '" + url + "', which is no Spotify or Deezer playlist, album or track");
    }
    if (++redirects > kMaxShareRedirects) {
      throw ReadError("the share link redirects more than " + std::to_string(kMaxShareRedirects) + " times");
    }
    const std::string next = http::resolve_reference(url, *location);
    if (auto link = link_of(next)) return *link;
    if (!http::is_http_url(next)) {
      throw ReadError("the share link leads to '" + next + "', which is neither a Spotify or Deezer link nor http(s)");
    }
    url = next;
  }
}

void set_share_link_base_for_testing(std::optional<std::string> base_url) {
  share_base_for_testing = std::move(base_url);
}

}  // namespace tunecrate::collections
