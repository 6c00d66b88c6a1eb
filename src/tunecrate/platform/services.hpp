// Base URLs (scheme, host, port) of the services. Each defaults to the real
// HTTPS host; --service-url NAME=URL replaces one for tests and mirrors.
// Set them before worker threads start; read them from any thread after.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate::services {

enum class Service { SpotifyToken, SpotifyApi, Itunes, Musixmatch, DeezerApi, Youtube };

// "spotify-token", "spotify-api", "itunes", "musixmatch", "deezer-api", "youtube".
std::string_view name(Service service);
std::vector<Service> all();

// The base URL without a trailing "/", e.g. "https://api.deezer.com".
std::string base_url(Service service);

// Parses "NAME=URL" and sets that base URL. Returns an error message for an
// unknown NAME or a URL that is not http(s)://host[:port]; nullopt on success.
std::optional<std::string> set_from_option(std::string_view name_equals_url);
void set_base_url(Service service, std::string url);
void reset_defaults();

}  // namespace tunecrate::services
