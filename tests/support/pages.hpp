// The pages and answers tests serve in the services' place, built in the
// shapes tunecrate reads: a Spotify token, a YouTube results page and watch
// page, the script tags that carry Musixmatch's and Deezer's page data.
// Each builder holds the markers the providers look for, so that a test
// states only what its song is. (The real captured pages are in
// ../shared/fixtures/real; support/fixtures.hpp reads them.)
// Pure functions; any thread may use them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tunecrate/platform/json.hpp"

namespace tunecrate::testing {

// A whole HTML page: a <title> and `body` (scripts, usually) as its body.
std::string html_page(const std::string& title, const std::string& body);

// An error page as a web server sends it with a 500.
extern const char* const kServerErrorPage;

// ---- Spotify ----
// 2100-01-01: a token expiry no test outlives.
inline constexpr long long kNeverExpiresMs = 4102444800000;
// The web player's token answer; without an expiry when `expiry_ms` is
// nullopt.
Json spotify_token(const std::string& token, std::optional<long long> expiry_ms = kNeverExpiresMs);

// ---- YouTube ----
// A results page entry ({"videoRenderer": ...}) with the fields tunecrate
// reads: id, title, channel, the length as shown ("3:20") and, when given,
// the view count as shown ("1,000 views").
Json youtube_video(const std::string& id, const std::string& title, const std::string& channel,
                   const std::string& length, const std::optional<std::string>& views = std::nullopt);
// The page data (ytInitialData) of a results page listing `entries` in one
// item section.
Json youtube_results_data(const std::vector<Json>& entries);
// A results page carrying `data_text` as its page data, written as given
// (so that a test may cut it or put raw bytes in it).
std::string youtube_results_page_with_data(const std::string& data_text);
std::string youtube_results_page(const std::vector<Json>& entries);

// The JSON-LD AudioObject of a watch page, which yt-dlp's generic extractor
// reads: its name becomes the title (and so the downloaded file's name), its
// contentUrl the stream (a WebM audio file). Without an author or upload
// date ("2019-05-12") when they are nullopt.
Json audio_object(const std::string& name, const std::optional<std::string>& author, int seconds,
                  const std::string& content_url, const std::optional<std::string>& upload_date = std::nullopt);
// A watch page titled `title` around a JSON-LD text, written as given.
std::string watch_page(const std::string& title, const std::string& json_ld);

// ---- Musixmatch and Deezer page data ----
// The script tags that carry a page's data text, written as given.
std::string musixmatch_search_script(const std::string& props_text);  // var __mxmProps = ...;
std::string musixmatch_lyrics_script(const std::string& state_text);  // var __mxmState = ...;
std::string deezer_song_script(const std::string& state_text);        // window.__DZR_APP_STATE__ = ...;

}  // namespace tunecrate::testing
