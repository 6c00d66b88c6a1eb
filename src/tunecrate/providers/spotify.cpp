#include "tunecrate/providers/spotify.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/spotify_testing.hpp"
#include "tunecrate/utils/lookup.hpp"
#include "tunecrate/utils/service_answer.hpp"
#include "tunecrate/utils/service_request.hpp"

namespace tunecrate {

ProviderLock spotify_lock;

namespace {

using lookup::Path;

constexpr std::string_view kServiceName = "Spotify";
constexpr long kBadRequest = 400;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("tunecrate.spotify");
  return instance;
}

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The token and its expiry always change together; the lock is held only
// while the pair is read or written, never during a request.
struct TokenCache {
  std::mutex mutex;
  std::string token;
  double expiry = 0;     // seconds since the epoch; 0: no token cached
  spotify::Clock clock;  // empty: the system clock
  std::optional<AppCredentials> app;
};

TokenCache& cache() {
  static TokenCache* instance = new TokenCache;  // used until the process ends
  return *instance;
}

double now() {
  spotify::Clock clock;
  {
    std::lock_guard lock(cache().mutex);
    clock = cache().clock;
  }
  return clock ? clock() : system_now();
}

// One exchange with Spotify under its lock, the whole body read inside.
http::Response fetch(const std::string& url, const http::Params& params = {}, const http::Headers& headers = {}) {
  return locked_get(spotify_lock, kServiceName, url, params, headers);
}

// The body as JSON, or nullopt (logged) when it is not JSON.
std::optional<Json> decode(const http::Response& response) { return decode_answer(response.text(), *logger()); }

// The token goes into a request header as it is: a line break in it would
// let the answer write headers of its own, so such a text is no token.
bool is_header_safe(const std::string& token) { return !text::has_control_chars(token); }

SongPtr make_song(const Json& track) {
  SongFields f;
  f.title = lookup::get(track, "name", lookup::TEXT);
  for (const Json& artist : lookup::get(track, "artists", lookup::LIST)) {
    f.artists.push_back(lookup::get(artist, "name", lookup::TEXT));
  }
  f.album = lookup::get(track, Path{"album", "name"}, lookup::TEXT);
  f.duration = static_cast<double>(lookup::get(track, "duration_ms", lookup::INTEGER)) / 1000.0;
  f.isrc = lookup::get(track, Path{"external_ids", "isrc"}, lookup::TEXT);
  f.picture = std::make_shared<SpotifyPictureProvider>(track);
  return std::make_shared<Song>(std::move(f));
}

std::optional<AppCredentials> app() {
  std::lock_guard lock(cache().mutex);
  return cache().app;
}

void store_token(const std::string& token, double expiry) {
  std::lock_guard lock(cache().mutex);
  cache().token = token;
  cache().expiry = expiry;
}

// Spotify's own words for a refused token request ({"error":
// "invalid_client", "error_description": "Invalid client secret"}), at most
// a line's worth, with anything that is the secret blanked out: the answer
// comes from whatever --service-url names.
std::string refusal_description(const http::Response& response, const AppCredentials& credentials) {
  Json data;
  try {
    data = parse_json(response.text());
  } catch (const JsonDecodeError&) {
    return {};  // a page, not Spotify's answer: the status says it all
  }
  std::string description = lookup::get(data, "error_description", lookup::TEXT);
  if (description.empty()) description = lookup::get(data, "error", lookup::TEXT);
  constexpr size_t kMaxDescription = 200;
  if (description.size() > kMaxDescription) description = description.substr(0, kMaxDescription) + "...";
  if (!credentials.client_secret.empty()) description = text::replace_all(description, credentials.client_secret, "***");
  return description;
}

// Asks the accounts service for the app's token (client-credentials flow)
// and caches it until shortly before it expires.
std::string fetch_app_token(const AppCredentials& credentials) {
  logger()->info("Getting Spotify access token for your app...");
  const http::Response response = service_post_form(
      kServiceName, services::base_url(kSpotifyAccountsService) + "/api/token", {{"grant_type", "client_credentials"}},
      {{"Authorization", "Basic " + text::base64(credentials.client_id + ":" + credentials.client_secret)}});
  if (response.is_error()) {
    const std::string description = refusal_description(response, credentials);
    // A refused app stays refused for the batch: its songs are not sent
    // to ask again (the 401 is recorded on the way; the 400 of a wrong
    // secret is recorded here).
    if (RefusedServices* refusals = batch_refusals()) refusals->record(kServiceName, response.status_text());
    throw AppCredentialsError("Spotify refused your app's credentials (" + response.status_text() +
                              (description.empty() ? "" : ": " + description) + "): check " + kClientIdVariable +
                              " and " + kClientSecretVariable);
  }
  const std::optional<Json> data = decode(response);
  if (!data) return {};
  std::string token = lookup::get(*data, "access_token", lookup::TEXT);
  if (token.empty() || !is_header_safe(token)) {
    logger()->error("Can't get the Spotify access token!");
    return {};
  }
  long long lifetime = lookup::get(*data, "expires_in", lookup::INTEGER);
  if (lifetime <= 0) lifetime = kSpotifyDefaultTokenLifetimeSeconds;
  store_token(token, now() + static_cast<double>(std::max(lifetime - kAppTokenMarginSeconds, 0LL)));
  return token;
}

std::optional<std::string> cached_token() {
  TokenCache& c = cache();
  const double t = now();
  std::lock_guard lock(c.mutex);
  if (c.expiry != 0 && c.expiry >= t) return c.token;
  return std::nullopt;
}

// Asks for a new token and caches it; the empty text when none came.
std::string fetch_token() {
  if (const std::optional<AppCredentials> credentials = app()) return fetch_app_token(*credentials);
  logger()->info("Getting Spotify access token...");
  const http::Response response =
      service_get(kServiceName, services::base_url(kSpotifyTokenService) + "/get_access_token");
  // The token endpoint's 400 ("Invalid TOTP") refuses programs as a 401 would.
  if (response.status() == kBadRequest) {
    if (RefusedServices* refusals = batch_refusals()) refusals->record(kServiceName, response.status_text());
  }
  const std::optional<Json> data = decode(response);
  if (!data) return {};

  std::string token = lookup::get(*data, "accessToken", lookup::TEXT);
  if (token.empty() || !is_header_safe(token)) {
    logger()->error("Can't get the Spotify access token!");
    return {};
  }
  const long long expiry_ms = lookup::get(*data, "accessTokenExpirationTimestampMs", lookup::INTEGER);
  const double expiry = expiry_ms != 0 ? static_cast<double>(expiry_ms) / 1000.0
                                       : std::trunc(now() + static_cast<double>(kSpotifyDefaultTokenLifetimeSeconds));
  store_token(token, expiry);
  return token;
}

// A credential as it was set: blanks around (a pasted line's end) trimmed.
// nullopt when it holds a control character or, for the ID, a ":", which
// basic authentication would read as the end of the ID.
std::optional<std::string> credential(const char* value, bool is_id) {
  std::string text(text::trim(value));
  if (text.empty() || text::has_control_chars(text) || (is_id && text.find(':') != std::string::npos)) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> take_app_credentials_from_environment() {
  const char* id = std::getenv(kClientIdVariable);
  const char* secret = std::getenv(kClientSecretVariable);
  std::optional<std::string> error;
  std::optional<AppCredentials> credentials;
  if (id && secret) {
    std::optional<std::string> client_id = credential(id, true);
    std::optional<std::string> client_secret = credential(secret, false);
    if (!client_id) {
      error = std::string(kClientIdVariable) + " is not a client ID: copy it from your app's settings on "
                                               "developer.spotify.com";
    } else if (!client_secret) {
      error = std::string(kClientSecretVariable) + " is not a client secret: copy it from your app's settings on "
                                                   "developer.spotify.com";
    } else {
      credentials = AppCredentials{std::move(*client_id), std::move(*client_secret)};
    }
  } else if (id || secret) {
    error = std::string(id ? kClientSecretVariable : kClientIdVariable) + " is not set: set both " +
            kClientIdVariable + " and " + kClientSecretVariable + " to use your own Spotify app, or neither";
  }
  // The process's first environment block stays readable in
  // /proc/PID/environ after unsetenv: the secret's bytes there are
  // overwritten before the variable goes.
  if (secret) std::fill_n(const_cast<char*>(secret), std::strlen(secret), 'x');
  ::unsetenv(kClientIdVariable);
  ::unsetenv(kClientSecretVariable);
  set_app_credentials(std::move(credentials));
  return error;
}

void set_app_credentials(std::optional<AppCredentials> app) {
  std::lock_guard lock(cache().mutex);
  cache().app = std::move(app);
  cache().token.clear();
  cache().expiry = 0;
}

bool uses_app() {
  std::lock_guard lock(cache().mutex);
  return cache().app.has_value();
}

std::string get_access_token() {
  if (auto token = cached_token()) return *token;
  // The songs of a batch all start at once and all find the cache empty.
  // The whole token exchange, storing the token included, is made under
  // spotify_lock, and the searches queued there look at the cache again
  // once it is their turn: one request serves them all.
  return locked(spotify_lock, [] {
    if (auto token = cached_token()) return *token;
    return fetch_token();
  })();
}

SongList download_spotify(const std::string& song, const std::optional<std::string>& artist,
                          const std::optional<std::string>& market) {
  const std::string token = get_access_token();
  if (token.empty()) {
    logger()->error("No access token: stop Spotify search");
    return {};
  }
  logger()->info("Searching {} on Spotify...", format_query(song, artist, market));

  http::Params params;
  if (artist && !artist->empty()) {
    params.emplace_back("q", "track:" + song + " artist:" + *artist);
  } else {
    params.emplace_back("q", song);
  }
  params.emplace_back("type", "track");
  if (uses_app()) params.emplace_back("limit", std::to_string(kAppSearchLimit));
  if (market && !market->empty()) params.emplace_back("market", *market);

  const http::Response response =
      fetch(services::base_url(kSpotifyApiService) + "/v1/search", params, {{"Authorization", "Bearer " + token}});
  const std::optional<Json> data = decode(response);
  if (!data) return {};

  SongList songs;
  for (const Json& track : lookup::get(*data, Path{"tracks", "items"}, lookup::LIST)) {
    songs.push_back(make_song(track));
  }
  logger()->debug("Results:\n{}", display_list(songs));
  return songs;
}

SpotifyPictureProvider::SpotifyPictureProvider(const Json& track) { build(track); }

std::vector<PicturePtr> SpotifyPictureProvider::get_sure_pictures(const Json& track) const {
  std::vector<PicturePtr> pictures;
  for (const Json& image : lookup::get(track, Path{"album", "images"}, lookup::LIST)) {
    std::string url = lookup::get(image, "url", lookup::TEXT);
    // A URL we would refuse to fetch would make the cover download fail the
    // whole song later; such an entry is no picture at all.
    if (!http::is_http_url(url)) continue;
    pictures.push_back(std::make_shared<Picture>(std::move(url), lookup::get(image, "width", lookup::INTEGER),
                                                 lookup::get(image, "height", lookup::INTEGER)));
  }
  return pictures;
}

std::string SpotifyPictureProvider::get_url_for_size(long long) const { return {}; }

namespace spotify {

void set_clock_for_testing(Clock clock) {
  std::lock_guard lock(cache().mutex);
  cache().clock = std::move(clock);
}

void reset_token_cache_for_testing() {
  std::lock_guard lock(cache().mutex);
  cache().token.clear();
  cache().expiry = 0;
}

}  // namespace spotify
}  // namespace tunecrate
