// PipelineSlots: the seams of the song pipeline (the provider searches, the
// ranking, the audio download and the tag writer), and default_slots(), the
// real wiring of them. The pipeline calls only these; tests swap them.
// Thread note: the slots are called from song workers and their provider
// pools at once; default_slots() is built once and never changes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tunecrate/platform/loudness.hpp"
#include "tunecrate/provider_table.hpp"
#include "tunecrate/song_folders.hpp"
#include "tunecrate/utils/audio_format.hpp"
#include "tunecrate/utils/ranking.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {
namespace youtube_dl {
struct Settings;
class WorkerPool;
}  // namespace youtube_dl

// Ranks results[provider] against the merged reference songs.
using OrderFn =
    std::function<SongList(const std::string& provider, const SongList& best_items, const Results& results)>;
// Downloads a watch URL's audio as MP3 into `folder` (the song's work
// folder): (file name in that folder, the downloader's song).
using DownloadFn =
    std::function<std::pair<std::string, SongPtr>(const std::string& watch_url, const std::filesystem::path& folder)>;
// Tags folders.work/filename (with the ReplayGain values of `loudness`,
// when measured), moves it and its lyrics file into folders.destination
// (unless folders.take_name says an earlier song of the run has the final
// name); returns what went there.
using FinishFn =
    std::function<FinishedFiles(Results& results, const std::string& filename, const SongPtr& downloader_song,
                                const SongFolders& folders, const std::optional<loudness::Loudness>& loudness)>;
// The loudness of a finished audio file (--replaygain). Throws when it
// cannot be measured.
using MeasureFn = std::function<loudness::Loudness(const std::filesystem::path& file)>;

// order_results with the scores it ordered by (score_results).
using ScoreFn = std::function<std::vector<ScoredSong>(const std::string& provider, const SongList& best_items,
                                                      const Results& results)>;

// The slots of the pipeline.
struct PipelineSlots {
  std::vector<std::pair<std::string, SearchFn>> searches;  // the provider searches, in search_order()
  OrderFn order_results;
  DownloadFn download;
  FinishFn finish;
  // When set, ranks instead of order_results (the same order, with scores,
  // which the song's outcome shows for its videos).
  ScoreFn score_results = nullptr;
  // The lyrics searches asked with the reference song after the ranking,
  // in lyrics_order(); none in slots that tests make without them.
  std::vector<std::pair<std::string, LyricsFn>> lyrics{};
  // When set (--replaygain), measures each song's audio once it is
  // downloaded and converted, outside the YouTube lock.
  MeasureFn measure = nullptr;
};

// The real slots of a run: the search of every row of the provider table
// that has one (and the lyrics search of every row that has one), order_results and score_results with each provider's
// RankingFacts, the download with the run's `download` settings by its warm
// `workers` (nullptr: none; else they must outlive the slots) and
// finish_song in the settings' audio format, with `lyrics` in the tag of an
// M4A or Opus file.
PipelineSlots make_slots(const youtube_dl::Settings& download, youtube_dl::WorkerPool* workers,
                         LyricsInTag lyrics = LyricsInTag::Plain);
// `slots` without the providers of `keys` (--without): their searches
// answer nothing without asking, their lyrics searches are not made.
void leave_out(PipelineSlots& slots, const std::vector<std::string>& keys);
// make_slots with the default download settings and no workers, built once.
// Tests put fakes in their place.
const PipelineSlots& default_slots();

}  // namespace tunecrate
