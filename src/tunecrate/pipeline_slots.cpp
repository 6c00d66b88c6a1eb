#include "tunecrate/pipeline_slots.hpp"

#include <algorithm>

#include "tunecrate/provider_table.hpp"
#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/tagging.hpp"
#include "tunecrate/utils/ranking.hpp"

namespace tunecrate {

PipelineSlots make_slots(const youtube_dl::Settings& download, youtube_dl::WorkerPool* workers,
                         LyricsInTag lyrics_in_tag) {
  std::vector<std::pair<std::string, SearchFn>> searches;
  for (const auto& row : provider_table())
    if (row.search) searches.emplace_back(row.key, row.search);
  std::vector<std::pair<std::string, LyricsFn>> lyrics_searches;
  for (const auto& row : provider_table())
    if (row.lyrics_search) lyrics_searches.emplace_back(row.key, row.lyrics_search);
  return PipelineSlots{
      std::move(searches),
      [](const std::string& provider, const SongList& best_items, const Results& results) {
        return order_results(provider, best_items, results, ranking_facts(provider));
      },
      youtube_dl::download_slot(download, workers),
      [format = download.format, lyrics_in_tag](Results& results, const std::string& filename,
                                                const SongPtr& downloader_song, const SongFolders& folders,
                                                const std::optional<loudness::Loudness>& loudness) {
        return finish_song(results, filename, downloader_song, folders, format, lyrics_in_tag, loudness);
      },
      [](const std::string& provider, const SongList& best_items, const Results& results) {
        return score_results(provider, best_items, results, ranking_facts(provider));
      },
      std::move(lyrics_searches),
  };
}

void leave_out(PipelineSlots& slots, const std::vector<std::string>& keys) {
  auto left_out = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  for (auto& [key, search] : slots.searches) {
    if (!left_out(key)) continue;
    search = [](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) {
      return SongList{};
    };
  }
  std::erase_if(slots.lyrics, [&](const auto& entry) { return left_out(entry.first); });
}

const PipelineSlots& default_slots() {
  static const PipelineSlots slots = make_slots(youtube_dl::Settings{}, nullptr);
  return slots;
}

}  // namespace tunecrate
