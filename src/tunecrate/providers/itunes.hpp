// The iTunes provider: candidate songs from the public iTunes Search API,
// with album, genre, track number, release date and the store's country as
// the language, and the artwork in every size the store offers or that its
// URLs let us guess.
//
// download_itunes runs in provider workers and may be called from any number
// of threads at once: every request is serialised by itunes_lock; nothing
// else is shared.
#pragma once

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

// The service of the iTunes Search API (--service-url itunes).
inline constexpr services::Service kItunesService{"itunes", "https://itunes.apple.com"};

// Held around every request to the iTunes Search API.
extern ProviderLock itunes_lock;

// Searches the song (and artist, in the store of the market: a country code
// such as GB) and answers the results in the service's order; empty when
// nothing was found. Throws http::HttpError when the request fails.
SongList download_itunes(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market);

// The artwork of one search-result entry: every "artworkUrl<size>" member,
// completed by the base with guesses for the standard sizes.
class ItunesPictureProvider : public PictureProvider {
 public:
  explicit ItunesPictureProvider(const Json& entry);

 protected:
  std::vector<PicturePtr> get_sure_pictures(const Json& entry) const override;
};

}  // namespace tunecrate
