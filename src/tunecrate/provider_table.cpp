#include "tunecrate/provider_table.hpp"

#include <algorithm>

#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/itunes.hpp"
#include "tunecrate/providers/lrclib.hpp"
#include "tunecrate/providers/musixmatch.hpp"
#include "tunecrate/providers/spotify.hpp"
#include "tunecrate/providers/youtube.hpp"

namespace tunecrate {
namespace {

std::vector<ProviderRow> make_table() {
  // A row a provider; its search and places on the row's second line.
  // clang-format off
  return {
      {.key = provider_key::kSpotify, .display_name = "Spotify", .services = {kSpotifyTokenService, kSpotifyApiService,
       kSpotifyAccountsService}, .search = download_spotify, .reference_place = 1, .tag_merge_place = 1,
       .refusal_help = "Your own Spotify app helps: set TUNECRATE_SPOTIFY_CLIENT_ID and TUNECRATE_SPOTIFY_CLIENT_SECRET "
                       "(README: Spotify with your own app); with one set, check them and that the app's owner has "
                       "Spotify Premium."},
      {.key = provider_key::kItunes, .display_name = "iTunes", .services = {kItunesService},
       .search = download_itunes, .reference_place = 2, .tag_merge_place = 2},
      // Its lyrics page of today states no length.
      {.key = provider_key::kMusixmatch, .display_name = "Musixmatch", .services = {kMusixmatchService},
       .search = download_musixmatch, .reference_place = 3, .tag_merge_place = 3, .length_optional = true,
       .refusal_help = "Nothing on tunecrate's side helps: the lyrics come from LRCLIB and Deezer."},
      {.key = provider_key::kDeezer, .display_name = "Deezer", .services = {kDeezerApiService},
       .search = download_deezer, .reference_place = 4, .tag_merge_place = 4},
      // A YouTube entry without a length is a live stream, and keeps the
      // zero-second score.
      {.key = provider_key::kYoutube, .display_name = "YouTube", .services = {kYoutubeService},
       .search = download_youtube, .reference_place = 5, .tag_merge_place = 6},
      // The downloader reads the chosen video's watch page: its record comes
      // before the results page's entry of the same video.
      {.key = provider_key::kYoutubeDl, .tag_merge_place = 5},
      // Lyrics only, asked with the reference song: its plain lyrics after
      // Musixmatch's and Deezer's, its timed lines before everyone's.
      {.key = provider_key::kLrclib, .display_name = "LRCLIB", .services = {kLrclibService},
       .tag_merge_place = 7, .lyrics_search = download_lrclib},
  };
  // clang-format on
}

// The keys of the rows for which `pred` holds, in table order.
std::vector<std::string> keys_where(bool (*pred)(const ProviderRow&)) {
  std::vector<std::string> keys;
  for (const auto& row : provider_table())
    if (pred(row)) keys.push_back(row.key);
  return keys;
}

// The keys of the rows that have `place`, ordered by it.
std::vector<std::string> keys_by(std::optional<int> (*place)(const ProviderRow&)) {
  std::vector<const ProviderRow*> rows;
  for (const auto& row : provider_table())
    if (place(row)) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return *place(*a) < *place(*b); });
  std::vector<std::string> keys;
  for (const auto* row : rows) keys.push_back(row->key);
  return keys;
}

}  // namespace

const std::vector<ProviderRow>& provider_table() {
  static const std::vector<ProviderRow> table = make_table();
  return table;
}

const ProviderRow* find_provider(std::string_view key) {
  for (const auto& row : provider_table())
    if (row.key == key) return &row;
  return nullptr;
}

const std::vector<std::string>& search_order() {
  static const std::vector<std::string> keys = keys_where([](const ProviderRow& row) { return bool(row.search); });
  return keys;
}

std::map<std::string, std::string, std::less<>> refusal_help() {
  std::map<std::string, std::string, std::less<>> help;
  for (const auto& key : leavable_providers()) {
    const ProviderRow& row = *find_provider(key);
    help[get_provider_name(key)] =
        row.refusal_help.empty() ? std::string("The other services tag the songs.") : row.refusal_help;
  }
  return help;
}

std::vector<std::string> leavable_providers() {
  return keys_where([](const ProviderRow& row) {
    return (row.search || row.lyrics_search) && row.key != provider_key::kYoutube;
  });
}

const std::vector<std::string>& lyrics_order() {
  static const std::vector<std::string> keys =
      keys_where([](const ProviderRow& row) { return bool(row.lyrics_search); });
  return keys;
}

const std::vector<std::string>& reference_order() {
  static const std::vector<std::string> keys = keys_by([](const ProviderRow& row) { return row.reference_place; });
  return keys;
}

const std::vector<std::string>& tag_merge_order() {
  static const std::vector<std::string> keys =
      keys_by([](const ProviderRow& row) { return std::optional<int>(row.tag_merge_place); });
  return keys;
}

std::span<const services::Service> all_services() {
  static const std::vector<services::Service> all = [] {
    std::vector<services::Service> out;
    for (const auto& row : provider_table()) out.insert(out.end(), row.services.begin(), row.services.end());
    return out;
  }();
  return all;
}

std::string service_names() {
  std::string names;
  for (const auto& service : all_services()) names += (names.empty() ? "" : ", ") + std::string(service.name);
  return names;
}

std::string get_provider_name(const std::string& key) {
  if (const auto* row = find_provider(key); row && !row->display_name.empty()) return row->display_name;
  // A word is a run of letters: "youtube_dl" -> "Youtube_Dl".
  std::string out = key;
  bool in_word = false;
  for (char& c : out) {
    bool upper = c >= 'A' && c <= 'Z';
    bool lower = c >= 'a' && c <= 'z';
    if (upper || lower) {
      if (!in_word && lower) c = static_cast<char>(c - 'a' + 'A');
      if (in_word && upper) c = static_cast<char>(c - 'A' + 'a');
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return out;
}

RankingFacts ranking_facts(const std::string& key) {
  const auto* row = find_provider(key);
  return {.display_name = get_provider_name(key), .length_optional = row && row->length_optional};
}

}  // namespace tunecrate
