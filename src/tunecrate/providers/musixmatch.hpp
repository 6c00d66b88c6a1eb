// The Musixmatch provider: at most one candidate song, read from two pages of
// the Musixmatch web site. The search page names the first track's lyrics
// page; that page carries title, artist, album, length, genre, release date,
// the plain lyrics with their language, and the album cover in the sizes the
// site lists. Both pages hold their data as JSON inside a script element,
// cut out with patterns.
//
// download_musixmatch runs in provider workers and may be called from any
// number of threads at once: each page fetch holds musixmatch_lock on its own
// (never both at once); extraction and decoding run outside the lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tunecrate/platform/json.hpp"
#include "tunecrate/utils/helpers.hpp"
#include "tunecrate/utils/picture.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// Held around each page fetch from the Musixmatch web site.
extern ProviderLock musixmatch_lock;

// Searches "song artist" and answers the first track found, or an empty list
// when a page lacks the expected data. The market only shows in the log.
// Throws http::HttpError when a request fails, and std::runtime_error when
// the track's attributes lack commontrack_vanity_id.
SongList download_musixmatch(const std::string& song, const std::optional<std::string>& artist,
                             const std::optional<std::string>& market);

// The album cover of a lyrics page's track map: every "albumCoverart<N>x<N>"
// member, completed by the base with guesses for the standard sizes.
class MusixmatchPictureProvider : public PictureProvider {
 public:
  explicit MusixmatchPictureProvider(const Json& track);

 protected:
  std::vector<PicturePtr> get_sure_pictures(const Json& track) const override;
};

}  // namespace tunecrate
