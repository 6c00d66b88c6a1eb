#include "tunecrate/platform/services.hpp"

#include <array>
#include <mutex>

#include "tunecrate/platform/regex.hpp"

namespace tunecrate::services {
namespace {

struct Entry {
  Service service;
  std::string_view name;
  std::string_view default_url;
};

constexpr std::array<Entry, 6> kEntries{{
    {Service::SpotifyToken, "spotify-token", "https://open.spotify.com"},
    {Service::SpotifyApi, "spotify-api", "https://api.spotify.com"},
    {Service::Itunes, "itunes", "https://itunes.apple.com"},
    {Service::Musixmatch, "musixmatch", "https://www.musixmatch.com"},
    {Service::DeezerApi, "deezer-api", "https://api.deezer.com"},
    {Service::Youtube, "youtube", "https://www.youtube.com"},
}};

std::mutex mutex;
std::array<std::string, kEntries.size()> overrides;  // empty: the default

size_t index_of(Service service) { return static_cast<size_t>(service); }

}  // namespace

std::string_view name(Service service) { return kEntries[index_of(service)].name; }

std::vector<Service> all() {
  std::vector<Service> out;
  for (const auto& e : kEntries) out.push_back(e.service);
  return out;
}

std::string base_url(Service service) {
  std::lock_guard lock(mutex);
  const auto& o = overrides[index_of(service)];
  return o.empty() ? std::string(kEntries[index_of(service)].default_url) : o;
}

void set_base_url(Service service, std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard lock(mutex);
  overrides[index_of(service)] = std::move(url);
}

void reset_defaults() {
  std::lock_guard lock(mutex);
  for (auto& o : overrides) o.clear();
}

std::optional<std::string> set_from_option(std::string_view option) {
  auto eq = option.find('=');
  if (eq == std::string_view::npos) return "expected NAME=URL, got '" + std::string(option) + "'";
  std::string_view key = option.substr(0, eq);
  std::string_view url = option.substr(eq + 1);
  for (const auto& e : kEntries) {
    if (e.name != key) continue;
    // \z, not $: "$" also matches before a final line break, which would
    // end up inside every URL made from this one.
    static const Regex kBaseUrl(R"(^https?://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+)(:[0-9]{1,5})?/?\z)");
    if (!kBaseUrl.search(url)) {
      return "URL for " + std::string(key) + " must be http(s)://host[:port], got '" + std::string(url) + "'";
    }
    set_base_url(e.service, std::string(url));
    return std::nullopt;
  }
  std::string names;
  for (const auto& e : kEntries) names += (names.empty() ? "" : ", ") + std::string(e.name);
  return "unknown service '" + std::string(key) + "' (known: " + names + ")";
}

}  // namespace tunecrate::services
