/*
 * Keeps a process-wide table of replacement base URLs, keyed by service name, in front of the
 * defaults that callers pass in. set_from_option() splits and checks an option, then stores it
 * through set_base_url(); base_url() looks there first. One mutex guards the table.
 */
#include "tunecrate/platform/services.hpp"

#include <map>
#include <mutex>

#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services_testing.hpp"

namespace tunecrate::services {
namespace {

std::mutex mutex;
// By service name; a service without an entry has its default.
std::map<std::string, std::string, std::less<>> overrides;

}  // namespace

std::string base_url(const Service& service) {
  std::lock_guard lock(mutex);
  // The result is a copy, so it stays valid when another thread replaces the entry after the lock
  // is gone.
  auto it = overrides.find(service.name);
  return it == overrides.end() ? std::string(service.default_url) : it->second;
}

void set_base_url(const Service& service, std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard lock(mutex);
  overrides[std::string(service.name)] = std::move(url);
}

void reset_defaults() {
  std::lock_guard lock(mutex);
  overrides.clear();
}

std::optional<std::string> set_from_option(std::string_view option, std::span<const Service> known) {
  // Only the first "=" splits, so any later one stays in the URL.
  auto eq = option.find('=');
  if (eq == std::string_view::npos) return "expected NAME=URL, got '" + std::string(option) + "'";
  std::string_view key = option.substr(0, eq);
  std::string_view url = option.substr(eq + 1);
  for (const auto& service : known) {
    if (service.name != key) continue;
    // \z, not $: "$" also matches before a final line break, which would
    // end up inside every URL made from this one.
    static const Regex kBaseUrl(R"(^https?://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+)(:[0-9]{1,5})?/?\z)");
    // The name is already known here, so an unknown service is reported as such even when its URL
    // is bad too.
    if (!kBaseUrl.search(url)) {
      return "URL for " + std::string(key) + " must be http(s)://host[:port], got '" + std::string(url) + "'";
    }
    set_base_url(service, std::string(url));
    return std::nullopt;
  }
  std::string names;
  for (const auto& service : known) names += (names.empty() ? "" : ", ") + std::string(service.name);
  return "unknown service '" + std::string(key) + "' (known: " + names + ")";
}

}  // namespace tunecrate::services
