// The provider table: one row per provider, holding everything the rest of
// the program needs to know of it: its key, its display name, the services
// it talks to (their --service-url names and default base URLs), its search,
// its place in the reference order and in the tag-merge order, and what the
// ranking must know of its records. provider_keys, the search wiring of
// pipeline_slots, the ranking's facts, the --service-url names of the help
// text and the test server's services are all read from here.
//
// It sits above the providers (it names their searches and services) and
// below the pipeline; the ranking and the platform read none of it: they are
// handed the facts they need (RankingFacts, a list of services::Service).
//
// Thread note: the table is built on first use, under the guard of a static
// initialisation, and never changes afterwards; read it from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tunecrate/platform/services.hpp"
#include "tunecrate/utils/ranking.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate::provider_key {

// The keys of a song's Results. They are part of what the user reads
// ("Error when executing deezer:"), so they are fixed; every comparison with
// a provider uses these names.
inline const std::string kSpotify = "spotify";
inline const std::string kItunes = "itunes";
inline const std::string kMusixmatch = "musixmatch";
inline const std::string kDeezer = "deezer";
inline const std::string kYoutube = "youtube";
inline const std::string kLrclib = "lrclib";
// The downloader's own record of the chosen video, added once it has read
// the watch page: it has a row for its place in the tag merge only.
inline const std::string kYoutubeDl = "youtube_dl";

}  // namespace tunecrate::provider_key

namespace tunecrate {

// A provider search: (song, artist or none, market or none) -> candidates in
// the service's order. Throws on unexpected failures.
using SearchFn = std::function<SongList(const std::string& song, const std::optional<std::string>& artist,
                                        const std::optional<std::string>& market)>;

// A lyrics source asked after the ranking: (the song's reference record) ->
// its records, lyrics only: the first with the plain lyrics, a second with
// the timed lines (see ProviderRow::lyrics_search). Throws on unexpected
// failures.
using LyricsFn = std::function<SongList(const Song& reference)>;

// One provider.
struct ProviderRow {
  std::string key;
  // How the log names it ("iTunes"); empty: the key with each word
  // capitalised.
  std::string display_name{};
  // The services it talks to, in the order the help text lists them.
  std::vector<services::Service> services{};
  // Its search, asked for every song before the ranking; null for a record
  // made elsewhere (the downloader's).
  SearchFn search{};
  // Where its first candidate stands among the reference songs the other
  // providers are ranked against (1 first); none: never a reference.
  std::optional<int> reference_place{};
  // Where its record's values stand in the tag merge (1 first).
  int tag_merge_place = 0;
  // Its records may have no length: those are not measured against the
  // reference's duration (see RankingFacts).
  bool length_optional = false;
  // Its lyrics search, asked with the reference song once the ranking has
  // chosen it, while the audio downloads; null for the rest. Its plain
  // lyrics stand at tag_merge_place; its timed lines come before every
  // other provider's (they are matched on the song's length).
  LyricsFn lyrics_search{};
  // What helps when the service refuses the batch (401, 403): the end of
  // the warning; empty: the other services tag the songs.
  std::string refusal_help{};
};

// Every row; the providers with a search are asked in this order.
const std::vector<ProviderRow>& provider_table();

// The row of `key`, or null.
const ProviderRow* find_provider(std::string_view key);

// The providers a run may leave out (--without): every one that is asked,
// YouTube, where the audio comes from, excepted; in table order.
std::vector<std::string> leavable_providers();
// The services whose refusal ends their use in a batch (every provider that
// may be left out), by display name, each with what helps then.
std::map<std::string, std::string, std::less<>> refusal_help();
// The keys of the lyrics searches asked after the ranking, in table order.
const std::vector<std::string>& lyrics_order();
// The keys of the searches, in table order.
const std::vector<std::string>& search_order();
// The provider preference order of reference lists.
const std::vector<std::string>& reference_order();
// The provider order of the tag merge: earlier providers' values come first.
const std::vector<std::string>& tag_merge_order();

// Every provider's services, in table order: the names --service-url knows.
std::span<const services::Service> all_services();
// Their names, joined by ", ": "spotify-token, spotify-api, itunes, ...".
std::string service_names();

// The display name of `key`: "iTunes", "YouTube", else the key with each
// word capitalised ("Spotify", "youtube_dl" -> "Youtube_Dl").
std::string get_provider_name(const std::string& key);

// What the ranking needs to know of the provider of `key`.
RankingFacts ranking_facts(const std::string& key);

}  // namespace tunecrate
