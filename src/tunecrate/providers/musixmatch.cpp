#include "tunecrate/providers/musixmatch.hpp"

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/platform/user_agent.hpp"
#include "tunecrate/utils/lookup.hpp"

namespace tunecrate {

ProviderLock musixmatch_lock;

namespace {

constexpr std::string_view kCoverPrefix = "albumCoverart";
// More digits than any picture size has; keeps the number far from overflow.
constexpr size_t kMaxSizeDigits = 9;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("tunecrate.musixmatch");
  return instance;
}

// One page of the site, fetched under musixmatch_lock with a browser's
// User-Agent (the site serves scripts a page without the embedded data).
std::string fetch_page(const std::string& url) {
  const http::Headers headers{{"User-Agent", random_user_agent()}};
  return locked(musixmatch_lock, [&] { return http::get(url, {}, headers).text(); })();
}

// The vanity id goes into the path as the site wrote it, "/" included. Only
// bytes that cannot stand in a URL at all (blanks, controls, non-ASCII, ...)
// are escaped, so that an odd id still makes a well-formed request.
std::string requote(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    if (alnum || kAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Decimal digits only, as in "100" of albumCoverart100x100.
std::optional<long long> whole_number(std::string_view text) {
  if (text.size() > kMaxSizeDigits) return std::nullopt;
  const auto n = text::parse_digits(text);
  if (!n) return std::nullopt;
  return static_cast<long long>(*n);
}

SongPtr make_song(const Json& state) {
  using lookup::Path;
  const Json track = lookup::get(state, Path{"page", "track"}, lookup::MAP);
  SongFields f;
  f.title = lookup::get(track, "name", lookup::TEXT);
  f.artists = {lookup::get(track, "artistName", lookup::TEXT)};
  f.album = lookup::get(track, "albumName", lookup::TEXT);
  // The site gives the length in whole seconds already.
  f.duration = static_cast<double>(lookup::get(track, "length", lookup::INTEGER));
  f.language = lookup::get(state, Path{"page", "lyrics", "lyrics", "language"}, lookup::TEXT);
  f.genre = lookup::get(track, Path{"primaryGenres", 0, "name"}, lookup::TEXT);
  f.release_date = parse_release_date(lookup::get(track, "firstReleaseDate", lookup::TEXT));
  f.lyrics = lookup::get(state, Path{"page", "lyrics", "lyrics", "body"}, lookup::TEXT);
  f.picture = std::make_shared<MusixmatchPictureProvider>(track);
  return std::make_shared<Song>(std::move(f));
}

}  // namespace

SongList download_musixmatch(const std::string& song, const std::optional<std::string>& artist,
                             const std::optional<std::string>& market) {
  // Step one: the search page's own script, from "var __mxmProps" to its end.
  static const Regex kProps("(?s)<script>(var __mxmProps.*?)</script>", Regex::kDotAll | Regex::kLinearLimit);
  // Step two: the first track's object, ended by the second track or by the
  // end of a one-track list.
  static const Regex kFirstTrack(R"( "tracks":\{"0": (\{.*?\}) (?:,"1":|\],"length":1) )",
                                 Regex::kDotAll | Regex::kExtended | Regex::kLinearLimit);
  // Step three: the track's attributes, which hold its page name.
  static const Regex kAttributes(R"( "attributes": ({.*?}) ,"id": )",
                                 Regex::kDotAll | Regex::kExtended | Regex::kLinearLimit);
  // Step four: the lyrics page's state object.
  static const Regex kState(R"((?s)<script>.*?var __mxmState\s*=\s*({.*?});?</script>)",
                            Regex::kDotAll | Regex::kLinearLimit);

  logger()->info("Searching {} on Musixmatch...", format_query(song, artist, market));

  const std::string term = artist && !artist->empty() ? song + " " + *artist : song;
  const std::string base = services::base_url(services::Service::Musixmatch);
  const std::string search_page = fetch_page(base + "/search/" + http::quote_path(term) + "/tracks");

  const auto props = kProps.search(search_page);
  if (!props) {
    logger()->debug("Can't find mxmProps in search page");
    return {};
  }
  const auto first_track = kFirstTrack.search(*props->group(1));
  if (!first_track) {
    logger()->debug("Can't find tracks list in mxmProps");
    return {};
  }
  const auto attributes_text = kAttributes.search(*first_track->group(1));
  if (!attributes_text) {
    logger()->debug("Can't find attributes in tracks list");
    return {};
  }
  Json attributes;
  try {
    attributes = parse_json(*attributes_text->group(1));
  } catch (const JsonDecodeError& e) {
    logger()->debug("JSON decoding error: {}", e.what());
    return {};
  }
  logger()->debug("JSON decoding OK");

  const auto vanity = attributes.find("commontrack_vanity_id");
  if (vanity == attributes.end() || !vanity->is_string()) {
    throw std::runtime_error("Musixmatch track attributes have no text 'commontrack_vanity_id'");
  }
  const std::string lyrics_page = fetch_page(base + "/lyrics/" + requote(vanity->get<std::string>()));

  const auto state_text = kState.search(lyrics_page);
  if (!state_text) {
    logger()->debug("Can't find mxmState in song page");
    return {};
  }
  Json state;
  try {
    state = parse_json(*state_text->group(1));
  } catch (const JsonDecodeError& e) {
    logger()->debug("JSON decoding error: {}", e.what());
    return {};
  }
  logger()->debug("JSON decoding OK");
  return {make_song(state)};
}

MusixmatchPictureProvider::MusixmatchPictureProvider(const Json& track) { build(track); }

std::vector<PicturePtr> MusixmatchPictureProvider::get_sure_pictures(const Json& track) const {
  std::vector<PicturePtr> pictures;
  if (!track.is_object()) return pictures;
  for (const auto& [key, value] : track.items()) {
    const std::string_view name(key);
    if (!name.starts_with(kCoverPrefix)) continue;
    const std::string_view rest = name.substr(kCoverPrefix.size());
    const auto size = whole_number(rest.substr(0, rest.find('x')));
    if (!size) continue;
    // The site leaves the sizes it lacks as empty texts; a URL we would refuse
    // to fetch would fail the whole song's cover later, and guesses made from
    // it would be no better.
    if (!value.is_string() || !http::is_http_url(value.get<std::string>())) continue;
    pictures.push_back(std::make_shared<Picture>(value.get<std::string>(), *size));
  }
  return pictures;
}

}  // namespace tunecrate
