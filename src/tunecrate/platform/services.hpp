// Base URLs (scheme, host, port) of the services. A service is named by the
// unit that talks to it (its --service-url name and its real HTTPS host);
// this unit only keeps the replacements: --service-url NAME=URL replaces one
// for tests and mirrors, and every other service keeps its default.
// Set them before worker threads start; read them from any thread after.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tunecrate::services {

// One service: its --service-url name ("deezer-api") and its default base
// URL without a trailing "/" ("https://api.deezer.com").
struct Service {
  std::string_view name;
  std::string_view default_url;
};

// The base URL without a trailing "/": the replacement set for its name, else
// its default.
std::string base_url(const Service& service);

// Parses "NAME=URL" and sets the base URL of the service of that NAME among
// `known`. Returns an error message for an unknown NAME or a URL that is not
// http(s)://host[:port]; nullopt on success.
std::optional<std::string> set_from_option(std::string_view name_equals_url, std::span<const Service> known);
void set_base_url(const Service& service, std::string url);

}  // namespace tunecrate::services
