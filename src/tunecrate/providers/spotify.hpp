// The Spotify provider: candidate songs from the Web API track search, with
// the token that the search needs: the user's own developer app's
// (client-credentials flow) when its ID and secret are in the environment,
// otherwise the anonymous web-player token. The token is kept in one
// process-wide cache until it expires, so a batch of songs costs one token
// request plus one search per song.
//
// download_spotify and get_access_token run in provider workers and may be
// called from any number of threads at once: every exchange with Spotify is
// serialised by spotify_lock, and the token cache has a small lock of its own
// that is never held during a request. The token is a secret: it is never
// logged. The app's secret is never logged, shown in an error or handed to a
// child process: it is taken out of the environment as the run starts.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/utils/provider_lock.hpp"
#include "tunecrate/utils/query.hpp"
#include "tunecrate/utils/picture.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// The service of the anonymous web-player token (--service-url spotify-token).
inline constexpr services::Service kSpotifyTokenService{"spotify-token", "https://open.spotify.com"};
// The service of the Web API (searches, playlists, albums, tracks) (--service-url spotify-api).
inline constexpr services::Service kSpotifyApiService{"spotify-api", "https://api.spotify.com"};

// The accounts service that gives an app its token (--service-url spotify-accounts).
inline constexpr services::Service kSpotifyAccountsService{"spotify-accounts", "https://accounts.spotify.com"};

// Where the user's own app's credentials come from: the environment alone,
// never the command line, which other users of the machine can read.
inline constexpr const char* kClientIdVariable = "TUNECRATE_SPOTIFY_CLIENT_ID";
inline constexpr const char* kClientSecretVariable = "TUNECRATE_SPOTIFY_CLIENT_SECRET";

// A Spotify developer app's client ID and secret.
struct AppCredentials {
  std::string client_id;
  std::string client_secret;
};

// Takes the app's credentials out of the environment: both variables are
// removed from it (and the secret's bytes there overwritten), so that no
// child process inherits them, and kept for the token requests. Called once
// as the run starts, before any other thread. Returns the error to show when
// only one of the two is set or a value cannot be a credential; neither set
// means the anonymous token.
std::optional<std::string> take_app_credentials_from_environment();

// Sets (or, with nullopt, clears) the app whose token the searches and
// collection links use, and forgets any cached token.
void set_app_credentials(std::optional<AppCredentials> app);

// Whether the searches use the user's own app.
bool uses_app();

// Results an app's search asks for: since 2026 Spotify gives a developer
// app at most 10 a request (5 when none is named).
inline constexpr int kAppSearchLimit = 10;

// A token request the app's credentials were refused for: what() names the
// status and Spotify's own description, never the secret.
class AppCredentialsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Held around every exchange with Spotify, the token request included.
extern ProviderLock spotify_lock;

// Lifetime given to a token whose answer names no expiry.
inline constexpr long long kSpotifyDefaultTokenLifetimeSeconds = 1800;
// An app's token is renewed this long before Spotify says it expires, so
// that no request carries a token that expires on the way.
inline constexpr long long kAppTokenMarginSeconds = 60;

// The cached token, or a new one when none is cached or it has expired:
// the app's from the accounts service (kept until kAppTokenMarginSeconds before
// its expires_in), or the web player's anonymous one; "" when none could be
// obtained (the cache is then left as it was, so the next call asks again).
// Throws http::HttpError when the request fails, AppCredentialsError when
// the app's credentials are refused.
std::string get_access_token();

// Searches the song (and artist, and market: a country code such as FR) and
// answers the tracks in the service's order; empty when nothing was found or
// no token was available. Throws http::HttpError when a request fails.
SongList download_spotify(const std::string& song, const std::optional<std::string>& artist,
                          const std::optional<std::string>& market);

// The album images of one track object, exactly as listed: Spotify's sizes
// are not guessable from the URL, so no size is ever guessed.
class SpotifyPictureProvider : public PictureProvider {
 public:
  explicit SpotifyPictureProvider(const Json& track);

 protected:
  std::vector<PicturePtr> get_sure_pictures(const Json& track) const override;
  std::string get_url_for_size(long long size) const override;
};

}  // namespace tunecrate
