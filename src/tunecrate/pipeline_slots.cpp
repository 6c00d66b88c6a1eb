#include "tunecrate/pipeline_slots.hpp"

#include "tunecrate/provider_table.hpp"
#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/tagging.hpp"
#include "tunecrate/utils/ranking.hpp"

namespace tunecrate {

PipelineSlots make_slots(const youtube_dl::Settings& download, youtube_dl::WorkerPool* workers, LyricsInTag lyrics) {
  std::vector<std::pair<std::string, SearchFn>> searches;
  for (const auto& row : provider_table())
    if (row.search) searches.emplace_back(row.key, row.search);
  return PipelineSlots{
      std::move(searches),
      [](const std::string& provider, const SongList& best_items, const Results& results) {
        return order_results(provider, best_items, results, ranking_facts(provider));
      },
      youtube_dl::download_slot(download, workers),
      [format = download.format, lyrics](Results& results, const std::string& filename,
                                         const SongPtr& downloader_song, const SongFolders& folders) {
        return finish_song(results, filename, downloader_song, folders, format, lyrics);
      },
      [](const std::string& provider, const SongList& best_items, const Results& results) {
        return score_results(provider, best_items, results, ranking_facts(provider));
      },
  };
}

const PipelineSlots& default_slots() {
  static const PipelineSlots slots = make_slots(youtube_dl::Settings{}, nullptr);
  return slots;
}

}  // namespace tunecrate
