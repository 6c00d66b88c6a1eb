#include "tunecrate/collections.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "tunecrate/error_report.hpp"
#include "tunecrate/share_links.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/spotify.hpp"
#include "tunecrate/utils/lookup.hpp"
#include "tunecrate/utils/query.hpp"
#include "tunecrate/utils/service_request.hpp"

namespace tunecrate::collections {
namespace {

using lookup::Path;

// Page sizes asked for: the largest each endpoint serves, so that a long
// playlist costs as few requests as possible. The services may send fewer;
// their "next" links say where the rest is.
constexpr std::string_view kSpotifyPlaylistPage = "100";
constexpr std::string_view kSpotifyAlbumPage = "50";
// A developer app reads a playlist at /items since Spotify's changes of
// 2026 (/tracks is gone for such apps), 50 entries a page.
constexpr std::string_view kSpotifyAppPlaylistPage = "50";
constexpr std::string_view kDeezerPage = "100";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("tunecrate.collections");
  return instance;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Playlist: return "playlist";
    case Kind::Album: return "album";
    case Kind::Track: return "track";
  }
  return "collection";
}

std::string_view catalog_name(Catalog catalog) { return catalog == Catalog::Spotify ? "Spotify" : "Deezer"; }

std::optional<Kind> kind_from_name(std::string_view name) {
  if (name == "playlist") return Kind::Playlist;
  if (name == "album") return Kind::Album;
  if (name == "track") return Kind::Track;
  return std::nullopt;
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

// The kind and id of a link's page: exactly two segments after the locale
// (four for Spotify's older user/NAME/playlist/ID).
Link make_link(Catalog catalog, std::vector<std::string_view> segments, std::optional<std::string> market) {
  static const Regex kSpotifyId("^[0-9A-Za-z]{22}$");
  if (catalog == Catalog::Spotify && segments.size() == 4 && segments[0] == "user" && segments[2] == "playlist") {
    segments.erase(segments.begin(), segments.begin() + 2);
  }
  static const Regex kDeezerId("^[0-9]{1,19}$");
  const std::string_view what = catalog_name(catalog);
  const std::optional<Kind> kind = segments.empty() ? std::nullopt : kind_from_name(segments[0]);
  if (!kind) {
    const std::string page = segments.empty() ? std::string(what) + "'s home page"
                                              : "a " + std::string(what) + " " + std::string(segments[0]) + " page";
    throw ReadError("this is " + page + ": only playlists, albums and tracks can be read");
  }
  if (segments.size() != 2) {
    throw ReadError("this link names no single " + std::string(what) + " " + std::string(kind_name(*kind)));
  }
  const std::string_view id = segments[1];
  if (catalog == Catalog::Spotify && !kSpotifyId.search(id)) {
    throw ReadError("'" + std::string(id) + "' is not a Spotify id (22 letters and digits)");
  }
  if (catalog == Catalog::Deezer && !kDeezerId.search(id)) {
    throw ReadError("'" + std::string(id) + "' is not a Deezer id (a number)");
  }
  return Link{catalog, *kind, std::string(id), std::move(market)};
}

// ---- Answers ----

// The message of an error answer: Spotify's {"error": {"status", "message"}}
// (or a bare {"error": "text"}), Deezer's {"error": {"type", "message",
// "code"}}; nullopt when the answer is no error.
std::optional<std::string> error_message(const Json& answer) {
  if (!answer.is_object() || !answer.contains("error")) return std::nullopt;
  const Json& error = answer["error"];
  if (error.is_string()) return error.get<std::string>();
  std::string message = lookup::get(error, "message", lookup::TEXT);
  const std::string type = lookup::get(error, "type", lookup::TEXT);
  if (!type.empty()) message = type + (message.empty() ? "" : ": " + message);
  const std::string code = lookup::get(error, "code", lookup::TEXT);
  if (!code.empty()) message += (message.empty() ? "code " : " (code ") + code + (message.empty() ? "" : ")");
  return message.empty() ? dump_json(error) : message;
}

// One page's answer decoded; an error answer, an HTTP error status or a body
// that is not a JSON object throws ReadError with what the service said.
Json decode_page(Catalog catalog, const http::Response& response) {
  const std::string what(catalog_name(catalog));
  Json answer;
  try {
    answer = response.json();
  } catch (const JsonDecodeError& e) {
    if (response.is_error()) throw ReadError(what + " answered " + response.error_description());
    throw ReadError(what + "'s answer is not JSON: " + e.what());
  }
  if (auto message = error_message(answer)) {
    const std::string status = response.is_error() ? std::to_string(response.status()) + ": " : "";
    throw ReadError(what + " answered " + status + *message);
  }
  if (response.is_error()) throw ReadError(what + " answered " + response.error_description());
  if (!answer.is_object()) throw ReadError(what + "'s answer is not a JSON object");
  return answer;
}

// The list of entries of one page.
const Json& page_entries(Catalog catalog, const Json& page, const char* key) {
  const Json* entries = lookup::follow(page, key);
  if (!entries || !entries->is_array()) {
    throw ReadError(std::string(catalog_name(catalog)) + "'s answer has no '" + key + "' list");
  }
  return *entries;
}

// Where the next page is (its path and query on the service's base URL), or
// nullopt after the last page. A page already read (`read`: the path and
// query of every page of this collection so far) would start the same pages
// over, for ever: an error.
std::optional<std::string> next_page(Catalog catalog, const Json& page, const std::set<std::string>& read) {
  const Json* next = lookup::follow(page, "next");
  if (!next) return std::nullopt;  // also null: the last page
  std::optional<std::string> target = next->is_string() ? http::path_and_query(next->get<std::string>()) : std::nullopt;
  const std::string what(catalog_name(catalog));
  if (!target) throw ReadError(what + "'s answer names a next page that is not an http(s) link");
  if (read.contains(*target)) {
    throw ReadError(what + "'s answer names a page already read as its next page ('" + *target + "')");
  }
  return target;
}

// "path?k=v&k2=v2", as the request for `path` with `params` asks for it.
std::string target_of(const std::string& path, const http::Params& params) {
  std::string target = path;
  for (size_t i = 0; i < params.size(); ++i) {
    target += (i == 0 ? "?" : "&") + http::quote_query(params[i].first) + "=" + http::quote_query(params[i].second);
  }
  return target;
}

// One song of an entry, or nullopt when the entry is none.
struct Entry {
  std::string title;
  std::string artist;
};

// A Spotify track object (a full one or an album's simplified one). Local
// files carry a name and artists but are files on someone's disk; episodes
// come either typed "episode" or, for clients that did not ask for them, as
// track objects marked "episode": true.
std::optional<Entry> spotify_entry(const Json& track) {
  if (!track.is_object()) return std::nullopt;
  if (lookup::get(track, "type", lookup::TEXT) == "episode") return std::nullopt;
  const Json* episode = lookup::follow(track, "episode");
  const Json* local = lookup::follow(track, "is_local");
  if ((episode && episode->is_boolean() && episode->get<bool>()) ||
      (local && local->is_boolean() && local->get<bool>())) {
    return std::nullopt;
  }
  Entry entry{lookup::get(track, "name", lookup::TEXT), lookup::get(track, Path{"artists", 0, "name"}, lookup::TEXT)};
  if (text::trim(entry.title).empty()) return std::nullopt;
  return entry;
}

// A playlist's entry wraps its track: {"added_at", "is_local", "track"}; the
// Web API's newer shape names the wrapped object "item".
std::optional<Entry> spotify_playlist_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* local = lookup::follow(entry, "is_local");
  if (local && local->is_boolean() && local->get<bool>()) return std::nullopt;
  const Json* track = lookup::follow(entry, "track");
  if (!track || track->is_boolean()) track = lookup::follow(entry, "item");
  return track ? spotify_entry(*track) : std::nullopt;
}

// A Deezer track object: {"title", "artist": {"name"}, "type": "track"}.
std::optional<Entry> deezer_entry(const Json& track) {
  if (!track.is_object()) return std::nullopt;
  const Json* type = lookup::follow(track, "type");
  if (type && (!type->is_string() || type->get<std::string>() != "track")) return std::nullopt;
  Entry entry{lookup::get(track, "title", lookup::TEXT), lookup::get(track, Path{"artist", "name"}, lookup::TEXT)};
  if (text::trim(entry.title).empty()) return std::nullopt;
  return entry;
}

// Line breaks and other control characters become blanks; blanks around
// are trimmed.
std::string cleaned(std::string text) {
  for (char& c : text) {
    if (text::is_control_char(c)) c = ' ';
  }
  return std::string(text::trim(text));
}

// A collection's song: its title, artist and market as they are, and its
// text to show.
SongRequest collection_song(const Entry& entry, const std::shared_ptr<const Collection>& collection) {
  const std::optional<std::string>& market = collection->link.market;
  ParsedQuery query;
  query.song = cleaned(entry.title);
  std::string artist = cleaned(entry.artist);
  if (!artist.empty()) query.artist = std::move(artist);
  if (market && !market->empty()) query.market = market;
  return SongRequest{song_text(entry.title, entry.artist, market), std::move(query), nullptr, collection};
}

class Reader {
 public:
  Reader(const Link& link, const std::function<void(SongRequest)>& add)
      : link_(link), add_(add), collection_(std::make_shared<Collection>(Collection{link, {}})) {}

  ReadCount read(bool with_name) {
    // Named before any song shares the collection. A track's name is its
    // title, which its one request gives.
    if (with_name && link_.kind != Kind::Track) {
      try {
        collection_->name = read_name();
      } catch (const std::exception& e) {
        collection_->name = collection_->fallback_name();
        logger()->warn("Cannot read the name of {} '{}' ({}): '{}' stands for it", kind_name(link_.kind),
                       collection_->key(), e.what(), collection_->name);
      }
    }
    with_track_name_ = with_name && link_.kind == Kind::Track;
    if (link_.catalog == Catalog::Spotify) {
      read_spotify();
    } else {
      read_deezer();
    }
    return count_;
  }

 private:
  void take(const std::optional<Entry>& entry) {
    if (!entry) {
      ++count_.skipped;
      if (with_track_name_) collection_->name = collection_->fallback_name();
      return;
    }
    if (with_track_name_) collection_->name = cleaned(entry->title);
    add_(collection_song(*entry, collection_));
    ++count_.songs;
  }

  http::Response spotify_get(const std::string& path, const http::Params& params) {
    // Asked for each page: a token that expires during a long read is renewed.
    const std::string token = get_access_token();
    if (token.empty()) {
      throw ReadError(uses_app() ? "no Spotify access token: Spotify gave your app none"
                                 : "no Spotify access token: Spotify refused its anonymous token");
    }
    const std::string url = services::base_url(kSpotifyApiService) + path;
    return locked_get(spotify_lock, "Spotify", url, params, {{"Authorization", "Bearer " + token}});
  }

  http::Response deezer_get(const std::string& path, const http::Params& params) {
    const std::string url = services::base_url(kDeezerApiService) + path;
    return tunecrate::deezer_get(url, params);
  }

  http::Response get(const std::string& path, const http::Params& params) {
    return link_.catalog == Catalog::Spotify ? spotify_get(path, params) : deezer_get(path, params);
  }

  // Every page from `path` on, in order; `entries_key` names each page's list.
  template <class TakeEntry>
  void read_pages(std::string path, http::Params params, const char* entries_key, TakeEntry take_entry) {
    std::set<std::string> read;  // every page asked for, by its path and query
    for (size_t pages = 0;; ++pages) {
      if (pages == kMaxPages) {
        throw ReadError(std::string(catalog_name(link_.catalog)) + " keeps naming further pages after " +
                        std::to_string(kMaxPages));
      }
      read.insert(target_of(path, params));
      const Json page = decode_page(link_.catalog, get(path, params));
      for (const Json& entry : page_entries(link_.catalog, page, entries_key)) take(take_entry(entry));
      std::optional<std::string> next = next_page(link_.catalog, page, read);
      if (!next) return;
      path = std::move(*next);
      params.clear();  // the next link carries them
    }
  }

  void read_spotify() {
    http::Params params;
    const auto with_market = [&] {
      if (link_.market) params.emplace_back("market", *link_.market);
    };
    switch (link_.kind) {
      case Kind::Playlist:
        params.emplace_back("limit", uses_app() ? kSpotifyAppPlaylistPage : kSpotifyPlaylistPage);
        with_market();
        read_pages("/v1/playlists/" + link_.id + (uses_app() ? "/items" : "/tracks"), params, "items",
                   spotify_playlist_entry);
        break;
      case Kind::Album:
        params.emplace_back("limit", kSpotifyAlbumPage);
        with_market();
        read_pages("/v1/albums/" + link_.id + "/tracks", params, "items", spotify_entry);
        break;
      case Kind::Track:
        with_market();
        take(spotify_entry(decode_page(Catalog::Spotify, get("/v1/tracks/" + link_.id, params))));
        break;
    }
  }

  void read_deezer() {
    switch (link_.kind) {
      case Kind::Playlist:
        read_pages("/playlist/" + link_.id + "/tracks", {{"limit", std::string(kDeezerPage)}}, "data", deezer_entry);
        break;
      case Kind::Album:
        read_pages("/album/" + link_.id + "/tracks", {{"limit", std::string(kDeezerPage)}}, "data", deezer_entry);
        break;
      case Kind::Track: take(deezer_entry(decode_page(Catalog::Deezer, get("/track/" + link_.id, {})))); break;
    }
  }

  // The name of the playlist or album: Spotify's "name", Deezer's "title".
  std::string read_name() {
    const bool spotify = link_.catalog == Catalog::Spotify;
    const bool playlist = link_.kind == Kind::Playlist;
    const std::string path = spotify ? (playlist ? "/v1/playlists/" : "/v1/albums/") + link_.id
                                     : (playlist ? "/playlist/" : "/album/") + link_.id;
    http::Params params;
    if (spotify && playlist) params.emplace_back("fields", "name");
    const Json answer = decode_page(link_.catalog, get(path, params));
    std::string name = cleaned(lookup::get(answer, spotify ? "name" : "title", lookup::TEXT));
    if (name.empty()) throw ReadError(std::string(catalog_name(link_.catalog)) + "'s answer names none");
    return name;
  }

  const Link& link_;
  const std::function<void(SongRequest)>& add_;
  // Shared read-only by the songs; named before the first of them.
  const std::shared_ptr<Collection> collection_;
  bool with_track_name_ = false;
  ReadCount count_;
};

// A link of the forms read directly (not a share link), or nullopt.
std::optional<Link> link_of(const std::string& text, const std::optional<std::string>& market) {
  static const Regex kSpotifyUrl(R"(^(?:https?://)?open\.spotify\.com(/[^?#]*)?(?:[?#].*)?$)", Regex::kCaseless);
  static const Regex kSpotifyLocale("^intl-[a-z]{2,3}(?:[-_][a-z]{2,4})?$", Regex::kCaseless);
  static const Regex kSpotifyUri(R"(^spotify:\S*$)");
  static const Regex kDeezerUrl(R"(^(?:https?://)?(?:www\.)?deezer\.com(/[^?#]*)?(?:[?#].*)?$)", Regex::kCaseless);
  static const Regex kDeezerLanguage("^[a-z]{2}(?:-[a-z]{2})?$", Regex::kCaseless);

  if (auto m = kSpotifyUrl.search(text)) {
    std::vector<std::string_view> segments = path_segments(m->group(1).value_or(""));
    if (!segments.empty() && kSpotifyLocale.search(segments[0])) segments.erase(segments.begin());
    return make_link(Catalog::Spotify, segments, market);
  }
  if (kSpotifyUri.search(text)) {
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(text).substr(std::string_view("spotify:").size());
    for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1)) {
      parts.push_back(rest.substr(0, colon));
    }
    parts.push_back(rest);
    return make_link(Catalog::Spotify, parts, market);
  }
  if (auto m = kDeezerUrl.search(text)) {
    std::vector<std::string_view> segments = path_segments(m->group(1).value_or(""));
    if (!segments.empty() && kDeezerLanguage.search(segments[0])) segments.erase(segments.begin());
    return make_link(Catalog::Deezer, segments, market);
  }
  return std::nullopt;
}

std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string count_of(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::optional<Link> parse_link(const std::string& argument) {
  // The same market tag as in a song text.
  static const Regex kMarket(R"(\bmarket:([\w-]+))");
  std::optional<std::string> market;
  std::string text = argument;
  if (auto m = kMarket.search(argument)) {
    market = market_code(*m->group(1));
    text = argument.substr(0, m->start()) + argument.substr(m->end());
  }
  text = std::string(text::trim(text));
  if (text.empty() || text.find_first_of(" \t") != std::string::npos) return std::nullopt;
  if (auto link = link_of(text, market)) return link;
  if (is_share_link(text)) {
    return follow_share_link(text, [&market](const std::string& url) { return link_of(url, market); });
  }
  return std::nullopt;
}

std::string song_text(const std::string& title, const std::string& artist, const std::optional<std::string>& market) {
  std::string t = cleaned(title);
  // "--" separates title from artist: inside a title it would split it.
  for (size_t at; (at = t.find("--")) != std::string::npos;) t.erase(at, 1);
  std::string out = t;
  const std::string a = cleaned(artist);
  if (!a.empty()) out += " -- " + a;
  if (market && !market->empty()) out += " market:" + *market;
  return out;
}

std::string Collection::key() const {
  return std::string(link.catalog == Catalog::Spotify ? "spotify" : "deezer") + ":" + std::string(kind_name(link.kind)) +
         ":" + link.id;
}

std::string Collection::fallback_name() const {
  std::string name = key();
  std::replace(name.begin(), name.end(), ':', '-');
  return name;
}

ReadCount read_link(const Link& link, const std::function<void(SongRequest)>& add, bool with_name) {
  return Reader(link, add).read(with_name);
}

std::vector<SongRequest> expand_links(const std::vector<std::string>& arguments, bool with_names) {
  std::vector<SongRequest> songs;
  songs.reserve(arguments.size());
  // Collections already read, by what they are rather than how they were written.
  std::set<std::tuple<Catalog, Kind, std::string, std::optional<std::string>>> seen;
  for (const std::string& argument : arguments) {
    const size_t before = songs.size();
    try {
      const std::optional<Link> link = parse_link(argument);
      if (!link) {
        songs.push_back(SongRequest{argument, std::nullopt, nullptr, nullptr});
        continue;
      }
      const std::string kind(kind_name(link->kind));
      if (!seen.emplace(link->catalog, link->kind, link->id, link->market).second) {
        logger()->info("{} '{}' is named twice: its songs are listed once", capitalised(kind), argument);
        continue;
      }
      const ReadCount count =
          read_link(*link, [&songs](SongRequest song) { songs.push_back(std::move(song)); }, with_names);
      logger()->info("Reading {} '{}': {}", kind, argument, count_of(count.songs, "song", "songs"));
      if (count.skipped != 0) {
        logger()->warn(
            "Skipped {} of {} '{}' that {} no song (podcast episodes, local files, removed or "
            "untitled tracks)",
            count_of(count.skipped, "entry", "entries"), kind, argument, count.skipped == 1 ? "is" : "are");
      } else if (count.songs == 0) {
        logger()->warn("{} '{}' holds no songs", capitalised(kind), argument);
      }
    } catch (...) {
      // A collection is read whole or not at all: half a playlist would pass
      // for all of it.
      songs.resize(before);
      report_error("Error when reading '" + argument + "':", std::current_exception());
      // The link stays in the list, as a song that failed: the summary, the
      // report and the exit status show it.
      songs.push_back(SongRequest{argument, std::nullopt, std::current_exception(), nullptr});
    }
  }
  return songs;
}

}  // namespace tunecrate::collections
