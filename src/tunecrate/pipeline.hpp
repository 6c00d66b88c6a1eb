// download_song: one song from the query the user typed to the finished MP3.
// Parses the query, runs the five provider searches at once (in a pool of
// its own), ranks each provider's candidates against the best of the others,
// downloads the chosen video's audio and hands over to the tag writer.
// Runs on one song worker thread; everything it builds belongs to the call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tunecrate/utils/song.hpp"

namespace tunecrate {

struct ParsedQuery {
  std::string song;
  std::optional<std::string> artist;  // nullopt without "--"
  std::optional<std::string> market;  // nullopt without "market:"
  friend bool operator==(const ParsedQuery&, const ParsedQuery&) = default;
};

// "Title -- Artist market:GB" -> song, artist, market.
ParsedQuery parse_query(const std::string& query);

// A provider search: (song, artist or none, market or none) -> candidates in
// the service's order. Throws on unexpected failures.
using SearchFn = std::function<SongList(const std::string& song, const std::optional<std::string>& artist,
                                        const std::optional<std::string>& market)>;
// Ranks results[provider] against the merged reference songs.
using OrderFn = std::function<SongList(const std::string& provider, const SongList& best_items,
                                       const Results& results)>;
// Downloads a watch URL's audio as MP3: (file name, the downloader's song).
using DownloadFn = std::function<std::pair<std::string, SongPtr>(const std::string& watch_url)>;
// Tags, renames and writes the lyrics file; returns the final file name.
using FinishFn = std::function<std::string(Results& results, const std::string& filename,
                                           const SongPtr& downloader_song)>;

// The slots of the pipeline; default_slots() holds the real ones.
struct PipelineSlots {
  std::vector<std::pair<std::string, SearchFn>> actions;  // in key order
  OrderFn order_results;
  DownloadFn download;
  FinishFn finish;
};
const PipelineSlots& default_slots();

// The provider preference order of reference lists and tag merging.
inline const std::vector<std::string> kBestProviders{"spotify", "itunes", "musixmatch", "deezer", "youtube"};

// The YouTube watch page of a video: <youtube base>/watch?v=<id, percent-encoded>.
std::string watch_url(const std::string& video_id);

// The final file name, or nullopt when the song ended with "No videos available!".
std::optional<std::string> download_song(const std::string& query, const PipelineSlots& slots = default_slots());

}  // namespace tunecrate
