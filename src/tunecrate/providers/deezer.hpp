// The Deezer provider: candidate songs from the public search API, each a
// DeezerLazySong. Title, artists, album and duration come from the search
// result; composers, release date, ISRC, track number, copyright and timed
// lyrics come from the track's web page (its song page), which a record
// fetches only when one of those fields is first read, at most once.
//
// download_deezer runs in provider workers and may be called from any number
// of threads at once. Every Deezer exchange, searches and song pages alike,
// holds deezer_lock; decoding runs outside it. A DeezerLazySong is used by
// one thread at a time (its song worker): its page state has no lock, and
// the page is fetched in whichever thread reads the field.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tunecrate/platform/http.hpp"

#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/utils/provider_lock.hpp"
#include "tunecrate/utils/query.hpp"
#include "tunecrate/utils/picture.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// The service of the public API (searches, playlists, albums, tracks) (--service-url deezer-api).
inline constexpr services::Service kDeezerApiService{"deezer-api", "https://api.deezer.com"};

// Held around every request to Deezer.
extern ProviderLock deezer_lock;

// Deezer's quota: at most this many requests in any window of that length.
inline constexpr size_t kDeezerPaceRequests = 50;
inline constexpr std::chrono::milliseconds kDeezerPaceWindow{5000};
// Deezer counts requests as they reach it, and one that left late reaches
// it sooner after the one before than it left: the window is kept this much
// longer, so that such jitter never makes 51 of them.
inline constexpr std::chrono::milliseconds kDeezerPaceMargin{100};
// The wait after an answer of error code 4 ("Quota limit exceeded"), and how
// many times the request is asked again after one.
inline constexpr std::chrono::milliseconds kDeezerQuotaWait{5000};
inline constexpr int kDeezerQuotaRetries = 2;

// One exchange with Deezer (API or song page) under deezer_lock, paced so
// that no more than kDeezerPaceRequests start in any kDeezerPaceWindow (the
// wait holds the lock). An answer with error code 4 ("Quota limit
// exceeded"), whatever its HTTP status, is a rate limit: waited for
// (kDeezerQuotaWait, under the lock) and asked again, at most
// kDeezerQuotaRetries times; then a warning and RateLimitError. Otherwise
// as locked_get (429/503 and Retry-After included).
http::Response deezer_get(const std::string& url, const http::Params& params = {});

// Searches the song (with the artist, when given) and answers one
// DeezerLazySong per result, in the service's order; empty when nothing was
// found. The market is not used. Sends no song-page request. Throws
// http::HttpError when the request fails, UnexpectedAnswerError when the answer
// has no "data" list.
SongList download_deezer(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market);

// A search result whose page-only fields fetch the song page on first read.
// Once fetched (successfully or not), all ten fields it supplies come from
// the page state; a page that could not be read leaves an empty state and is
// never asked for again.
class DeezerLazySong : public Song {
 public:
  // Keeps the result; sends nothing.
  explicit DeezerLazySong(Json result);

  const Json& result() const { return result_; }
  // True once the page state is set, whether or not the page could be read.
  bool fetched() const { return page_.has_value(); }
  // The decoded page state (an empty map when the page could not be read),
  // fetching the song page on first use. Throws http::HttpError when the
  // request fails and UnexpectedAnswerError when the result has no "link"; the
  // record stays fetched and empty then.
  const Json& app_state() const;
  // The page state's DATA map (empty when missing); may fetch like app_state.
  Json data() const;

  // Search result until fetched, page afterwards; never fetch.
  std::string title() const override;
  std::vector<std::string> artists() const override;
  std::optional<std::string> album() const override;
  double duration() const override;
  // From the page only: the first read fetches it.
  std::optional<std::vector<std::string>> composers() const override;
  std::optional<DateTime> release_date() const override;
  std::optional<std::string> isrc() const override;
  std::optional<TrackNumber> track_number() const override;
  std::optional<std::string> copyright() const override;
  Lyrics lyrics() const override;

 private:
  // DATA of the page state without a copy; fetches like app_state.
  const Json& page_data() const;

  Json result_;
  mutable std::optional<Json> page_;
};

// The album covers of one search result: every "cover_*" member of its
// album, sized from the URL's file name or, failing that, by the key's name.
class DeezerPictureProvider : public PictureProvider {
 public:
  explicit DeezerPictureProvider(const Json& result);

 protected:
  std::vector<PicturePtr> get_sure_pictures(const Json& result) const override;
};

}  // namespace tunecrate
