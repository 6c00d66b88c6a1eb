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
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunecrate/outcome.hpp"
#include "tunecrate/song_folders.hpp"
#include "tunecrate/utils/ranking.hpp"
#include "tunecrate/utils/song.hpp"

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

// "Title -- Artist market:GB" -> song, artist, market. A video named in the
// text is cut out first, wherever it stands, as the market tag is:
// "youtube:ID", or a watch URL "http(s)://[www.|m.|music.]youtube.com/watch?...v=ID..."
// or "http(s)://youtu.be/ID[?...]" (other query parameters are ignored).
ParsedQuery parse_query(const std::string& query);

// A YouTube video id: 11 characters of A-Z, a-z, 0-9, '_' and '-'.
bool is_video_id(std::string_view id);

// The song text names something that is not a YouTube video id.
class VideoReferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A provider search: (song, artist or none, market or none) -> candidates in
// the service's order. Throws on unexpected failures.
using SearchFn = std::function<SongList(const std::string& song, const std::optional<std::string>& artist,
                                        const std::optional<std::string>& market)>;
// Ranks results[provider] against the merged reference songs.
using OrderFn = std::function<SongList(const std::string& provider, const SongList& best_items,
                                       const Results& results)>;
// Downloads a watch URL's audio as MP3 into `folder` (the song's work
// folder): (file name in that folder, the downloader's song).
using DownloadFn = std::function<std::pair<std::string, SongPtr>(const std::string& watch_url,
                                                                 const std::filesystem::path& folder)>;
// Tags folders.work/filename, moves it and its lyrics file into
// folders.destination; returns the final file name.
using FinishFn = std::function<std::string(Results& results, const std::string& filename,
                                           const SongPtr& downloader_song, const SongFolders& folders)>;

// order_results with the scores it ordered by (score_results).
using ScoreFn = std::function<std::vector<ScoredSong>(const std::string& provider, const SongList& best_items,
                                                      const Results& results)>;

// The slots of the pipeline; default_slots() holds the real ones.
struct PipelineSlots {
  std::vector<std::pair<std::string, SearchFn>> actions;  // in key order
  OrderFn order_results;
  DownloadFn download;
  FinishFn finish;
  // When set, ranks instead of order_results (the same order, with scores,
  // which the song's outcome shows for its videos).
  ScoreFn score_results = nullptr;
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

// What download_song does beyond its query.
struct SongOptions {
  // Searches and ranking only: no audio, no cover bytes, no file written or
  // removed (a Deezer song page is still fetched where the tag needs it).
  bool dry_run = false;
  // When set and true for the chosen video's id, the song ends there as
  // skipped (its searches have run; nothing is downloaded or written).
  std::function<bool(const std::string& video_id)> skip_video;
  // Where the finished files go (the song's work folder is made inside it).
  std::filesystem::path destination = ".";
};

// download_song, filling `outcome` as the song goes: its status, the chosen
// video and the next candidates, the tag written (or that would be), the
// files written. Throws as download_song does; `outcome` then holds what
// was decided up to the failure (the caller records the failure itself).
// A video named in the song text skips the YouTube search: it is checked
// first (VideoReferenceError when it is no video id), then downloaded and
// tagged with the merged metadata. When no metadata service gave a record,
// the videos are ranked against the song text itself (its title, and its
// artist when given; without an artist, on everything but the artist).
void drive_song(const std::string& query, SongOutcome& outcome, const SongOptions& options,
                const PipelineSlots& slots = default_slots());

}  // namespace tunecrate
