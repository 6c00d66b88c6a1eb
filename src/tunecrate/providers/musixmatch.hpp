// The Musixmatch provider: at most one candidate song, read from two pages of
// the Musixmatch web site. The search page names the first track's lyrics
// page; that page carries title, artist, album, length, genre, release date,
// the plain lyrics with their language, and the album cover in the sizes the
// site lists. Both pages hold their data as JSON inside a script element,
// cut out with patterns.
//
// The site as it is today (a Next.js application) serves a search page
// without track data and lyrics pages whose data sits in the
// "__NEXT_DATA__" script, without length or genres. When the search page
// names no track, the lyrics page is asked for at the name the site gives
// it (musixmatch::page_name of artist and title); either way a song costs at
// most two requests.
//
// download_musixmatch runs in provider workers and may be called from any
// number of threads at once: each page fetch holds musixmatch_lock on its own
// (never both at once); extraction and decoding run outside the lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/utils/provider_lock.hpp"
#include "tunecrate/utils/query.hpp"
#include "tunecrate/utils/picture.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// The service of the web site (search and lyrics pages) (--service-url musixmatch).
inline constexpr services::Service kMusixmatchService{"musixmatch", "https://www.musixmatch.com"};

// Held around each page fetch from the Musixmatch web site.
extern ProviderLock musixmatch_lock;

// Searches "song artist" and answers the first track found, or an empty list
// when a page lacks the expected data (a lyrics page that does not exist
// included). The market only shows in the log. Throws http::HttpError when a
// request fails, and UnexpectedAnswerError when the track's attributes lack
// commontrack_vanity_id.
SongList download_musixmatch(const std::string& song, const std::optional<std::string>& artist,
                             const std::optional<std::string>& market);

// The album cover of a lyrics page's track map: every "albumCoverart<N>x<N>"
// member, completed by the base with guesses for the standard sizes.
// Today's pages name the members "coverImage<N>x<N>", and a bare
// "coverImage" of no stated size: that one is listed last, with size 0, and
// no size is guessed from it (its name holds no size to replace).
class MusixmatchPictureProvider : public PictureProvider {
 public:
  enum class Keys { LyricsState, NextData };
  explicit MusixmatchPictureProvider(const Json& track, Keys keys = Keys::LyricsState);

 protected:
  std::vector<PicturePtr> get_sure_pictures(const Json& track) const override;
  std::string get_url_for_size(long long size) const override;

 private:
  Keys keys_;
  bool guess_ = true;
};

namespace musixmatch {

// The page name the site makes of an artist or a title: letters and digits
// kept (of every script), Latin accents and marks removed (é -> e, ø -> o,
// ß -> ss), every other run of characters one "-", none at either end.
// "The Fall" -> "The-Fall", "Eat Y'Self Fitter" -> "Eat-Y-Self-Fitter",
// "林原めぐみ" unchanged. The case is kept. Empty when nothing is left.
std::string page_name(std::string_view text);

}  // namespace musixmatch

}  // namespace tunecrate
