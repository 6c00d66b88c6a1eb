// YouTube search: fetches the web results page for a song, reads the page
// data embedded in it and turns every video entry into a YoutubeSong, whose
// title and artists are taken apart from the video title.
//
// download_youtube runs in a song's provider worker; any number of threads
// may call it at once. youtube_lock (utils/provider_lock, shared with the
// audio download) lets only one YouTube exchange of the whole process run at
// a time. The other functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/utils/provider_lock.hpp"
#include "tunecrate/utils/query.hpp"
#include "tunecrate/utils/service_refusal.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// The service of the web site (results and watch pages) (--service-url youtube).
inline constexpr services::Service kYoutubeService{"youtube", "https://www.youtube.com"};

// A YouTube candidate: a Song that carries the video record it was made from.
class YoutubeSong : public Song {
 public:
  YoutubeSong(SongFields fields, YoutubeVideo video) : Song(std::move(fields)), video_(std::move(video)) {}
  const YoutubeVideo* youtube_video() const override { return &video_; }

 private:
  YoutubeVideo video_;
};

// The search found nothing usable in the page (no page data, no video), or a
// video's length text is not made of whole numbers.
class YoutubeSearchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// YouTube's page data was read and holds no video: the search worked and
// found nothing ("No results!"). Every other YoutubeSearchError is a search
// that failed, which says nothing about whether a video exists.
class YoutubeNoResultsError : public YoutubeSearchError {
 public:
  using YoutubeSearchError::YoutubeSearchError;
};

// YouTube answered the search with its cookie consent page (a redirect to
// consent.youtube.com, or a page that holds no results but a form there):
// the song's pushback is "consent".
class YoutubeConsentError : public YoutubeSearchError, public ServiceRefusal {
 public:
  explicit YoutubeConsentError(const std::string& what) : YoutubeSearchError(what), ServiceRefusal("consent") {}
};

// Searches the results page; the videos in page order. Throws YoutubeNoResultsError
// when the page lists no video; YoutubeSearchError (a YoutubeConsentError
// for a consent page) when the page holds no usable data, naming the HTTP
// status when it was an error; RateLimitError when YouTube refuses (429,
// 503) and http::HttpError when the request fails. The market is not used.
SongList download_youtube(const std::string& song, const std::optional<std::string>& artist,
                          const std::optional<std::string>& market);
// download_youtube sending the cookies of `jar` (--cookies) that match the
// results page with its request.
SongList download_youtube_with_cookies(const std::vector<cookies::Cookie>& jar, const std::string& song,
                                       const std::optional<std::string>& artist);

// Everything after the request: finds the page data (assigned as
// "var ytInitialData = ...;" or 'window["ytInitialData"] = ...;'), walks its
// sections and maps the videos; a page whose sections hold no video gives
// those of its results grid (richGridRenderer), if any. Fails (and logs) as
// download_youtube does; YoutubeNoResultsError when the page data holds no
// video.
SongList parse_results_page(std::string_view page);

// True for YouTube's cookie consent page instead of results: the answer
// came from consent.youtube.com (after redirects), or it holds no page data
// and points its forms there.
bool is_consent_page(std::string_view final_url, std::string_view page);

// One entry of the results list (the map holding "videoRenderer").
YoutubeSong map_video(const Json& entry);

namespace youtube {

// A video title taken apart: the song title, and the artists named in it
// (before " - ", and after a "feat."/"ft." marker), without the channel.
struct TitleParts {
  std::string title;
  std::vector<std::string> artists;
  friend bool operator==(const TitleParts&, const TitleParts&) = default;
};
TitleParts split_title(std::string_view video_title);

// "3:45" -> 225, "1:02:03" -> 3723, "" -> 0; an empty piece counts 0.
// Throws YoutubeSearchError when a piece is not a whole number of ASCII
// digits.
long long parse_length(std::string_view text);

// The numerals of a text read as one whole number ("1,234,567 views" ->
// 1234567); 0 when there are none, when one is not an ASCII digit, or when
// they do not form a whole number.
long long get_int(std::string_view text);

}  // namespace youtube
}  // namespace tunecrate
