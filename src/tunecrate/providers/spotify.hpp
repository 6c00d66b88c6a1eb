// The Spotify provider: candidate songs from the Web API track search, with
// the anonymous web-player token that the search needs. The token is kept in
// one process-wide cache until it expires, so a batch of songs costs one
// token request plus one search per song.
//
// download_spotify and get_access_token run in provider workers and may be
// called from any number of threads at once: every exchange with Spotify is
// serialised by spotify_lock, and the token cache has a small lock of its own
// that is never held during a request. The token is a secret: it is never
// logged.
#pragma once

#include <functional>
#include <optional>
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

// Held around every exchange with Spotify, the token request included.
extern ProviderLock spotify_lock;

// Lifetime given to a token whose answer names no expiry.
inline constexpr long long kSpotifyDefaultTokenLifetimeSeconds = 1800;

// The cached token, or a new one from the web player's token endpoint when
// none is cached or it has expired; "" when none could be obtained (the
// cache is then left as it was, so the next call asks again). Throws
// http::HttpError when the request fails.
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
