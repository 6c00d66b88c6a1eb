// download_song: one song from the query the user typed to the finished MP3.
// Parses the query, runs the five provider searches at once (in a pool of
// its own), ranks each provider's candidates against the best of the others,
// downloads the chosen video's audio and hands over to the tag writer.
// The audio is downloaded, converted and tagged in a private folder of the
// song's own inside the destination folder; only finished files leave it,
// by rename, and the folder goes with whatever is left when the song ends.
// Runs on one song worker thread; everything it builds belongs to the call.
#pragma once

#include <filesystem>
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
// Where one song's files are made, and where the finished ones go.
struct SongFolders {
  std::filesystem::path work;         // the song's own: download, conversion, tagging
  std::filesystem::path destination;  // the finished MP3 and lyrics files
};
// Downloads a watch URL's audio as MP3 into `folder` (the song's work
// folder): (file name in that folder, the downloader's song).
using DownloadFn = std::function<std::pair<std::string, SongPtr>(const std::string& watch_url,
                                                                 const std::filesystem::path& folder)>;
// Tags folders.work/filename, moves it and its lyrics file into
// folders.destination; returns the final file name.
using FinishFn = std::function<std::string(Results& results, const std::string& filename,
                                           const SongPtr& downloader_song, const SongFolders& folders)>;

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

// The final file name (in `destination`), or nullopt when the song ended
// with "No videos available!".
std::optional<std::string> download_song(const std::string& query, const PipelineSlots& slots = default_slots(),
                                         const std::filesystem::path& destination = ".");

}  // namespace tunecrate
