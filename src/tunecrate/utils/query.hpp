// The song text a user types, read: "Title -- Artist market:GB", with an
// optional YouTube video named anywhere in it, and the query text of the
// providers' log lines. Shared by the pipeline, the
// collections that write such texts, and the archive that keys on them.
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tunecrate {

struct ParsedQuery {
  std::string song;
  std::optional<std::string> artist;  // nullopt without "--"
  std::optional<std::string> market;  // nullopt without "market:"
  // The video the text names, as written there (not yet checked: see
  // is_video_id); nullopt when it names none.
  std::optional<std::string> video;
  friend bool operator==(const ParsedQuery&, const ParsedQuery&) = default;
};

// "Title -- Artist market:GB" -> song, artist, market (its market_code). A video named in the
// text is cut out first, wherever it stands, as the market tag is:
// "youtube:ID", a watch URL "[http(s)://][www.|m.|music.]youtube.com/watch?...v=ID...",
// a Shorts URL "[http(s)://][www.|m.|music.]youtube.com/shorts/ID[?...]" or
// "http(s)://youtu.be/ID[?...]" (other query parameters are ignored). Without
// its scheme a URL starts the text or follows a blank.
ParsedQuery parse_query(const std::string& query);

// A market code as the services take it, in upper case: "market:se" and
// "market:SE" name one market.
std::string market_code(std::string_view written);

// A YouTube video id: 11 characters of A-Z, a-z, 0-9, '_' and '-'.
bool is_video_id(std::string_view id);

// The song text names something that is not a YouTube video id.
class VideoReferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 'song' - 'artist' on 'market' market (the artist and market parts only
// when given and not empty); texts inserted as they are. The query text of
// the providers' "Searching ..." log lines.
std::string format_query(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market);

}  // namespace tunecrate
