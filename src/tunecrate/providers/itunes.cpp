/*
 * Turns one iTunes search into songs. download_itunes builds the query, sends it through
 * locked_get under itunes_lock, decodes the JSON and hands each result to make_song, keeping the
 * order of the answer. Fields are read through lookup, so a missing or odd value costs that field
 * and not the search. Each song also gets a picture provider built from the same entry, which
 * keeps the artwork keys that carry a usable size and URL.
 */
#include "tunecrate/providers/itunes.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/utils/lookup.hpp"
#include "tunecrate/utils/service_answer.hpp"
#include "tunecrate/utils/service_request.hpp"

namespace tunecrate {

ProviderLock itunes_lock;

namespace {

constexpr std::string_view kArtworkPrefix = "artworkUrl";

// The static is initialised once even when several workers arrive together, and it lives until the
// program ends, so the returned reference stays valid.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("tunecrate.itunes");
  return instance;
}

// The size written after "artworkUrl": whole decimal digits only.
std::optional<long long> artwork_size(std::string_view rest) {
  // At most nine digits, so 999999999 is the largest size; a longer key such as one with twenty
  // digits is skipped before it is parsed.
  if (rest.size() > 9) return std::nullopt;
  const auto size = text::parse_digits(rest);
  if (!size) return std::nullopt;
  return static_cast<long long>(*size);
}

SongPtr make_song(const Json& entry) {
  SongFields f;
  f.title = lookup::get(entry, "trackName", lookup::TEXT);
  // There is exactly one artist entry, an empty string when the name is missing.
  f.artists = {lookup::get(entry, "artistName", lookup::TEXT)};
  f.album = lookup::get(entry, "collectionName", lookup::TEXT);
  // Milliseconds to seconds: 185733 becomes 185.733.
  f.duration = static_cast<double>(lookup::get(entry, "trackTimeMillis", lookup::INTEGER)) / 1000.0;
  f.language = text::to_ascii_lower(lookup::get(entry, "country", lookup::TEXT));
  f.genre = lookup::get(entry, "primaryGenreName", lookup::TEXT);
  f.track_number = TrackNumber{lookup::get(entry, "trackNumber", lookup::INTEGER),
                               lookup::get(entry, "trackCount", lookup::INTEGER)};
  f.release_date = parse_release_date(lookup::get(entry, "releaseDate", lookup::TEXT));
  f.picture = std::make_shared<ItunesPictureProvider>(entry);
  return std::make_shared<Song>(std::move(f));
}

}  // namespace

SongList download_itunes(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market) {
  logger()->info("Searching {} on iTunes...", format_query(song, artist, market));

  http::Params params;
  // An empty artist counts as none, so the term gets no trailing space.
  params.emplace_back("term", artist && !artist->empty() ? song + " " + *artist : song);
  params.emplace_back("entity", "song");
  if (market && !market->empty()) params.emplace_back("country", *market);

  const std::string url = services::base_url(kItunesService) + "/search";
  const http::Response response = locked_get(itunes_lock, "iTunes", url, params);

  // The HTTP status is not looked at here: an error page fails to decode, and a JSON error object
  // falls through to the check for results.
  const std::optional<Json> data = decode_answer(response.text(), *logger());
  if (!data) return {};

  const Json results = lookup::get(*data, "results", lookup::LIST);
  if (results.empty()) {
    logger()->debug("No 'results' index");
    return {};
  }
  SongList songs;
  songs.reserve(results.size());
  for (const Json& entry : results) songs.push_back(make_song(entry));
  return songs;
}

// build runs here rather than in the base constructor, because during base construction a virtual
// call would not yet reach this class's get_sure_pictures.
ItunesPictureProvider::ItunesPictureProvider(const Json& entry) { build(entry); }

std::vector<PicturePtr> ItunesPictureProvider::get_sure_pictures(const Json& entry) const {
  std::vector<PicturePtr> pictures;
  if (!entry.is_object()) return pictures;
  for (const auto& [key, value] : entry.items()) {
    if (!std::string_view(key).starts_with(kArtworkPrefix)) continue;
    const auto size = artwork_size(std::string_view(key).substr(kArtworkPrefix.size()));
    if (!size) continue;
    std::string url = lookup::get(entry, key, lookup::TEXT);
    // A URL we would refuse to fetch would make the cover download fail the
    // whole song later, and guesses made from it would be no better.
    if (!http::is_http_url(url)) continue;
    pictures.push_back(std::make_shared<Picture>(std::move(url), *size));
  }
  return pictures;
}

}  // namespace tunecrate
