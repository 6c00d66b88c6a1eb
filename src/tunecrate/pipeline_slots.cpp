#include "tunecrate/pipeline_slots.hpp"

#include "tunecrate/provider_table.hpp"
#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/tagging.hpp"
#include "tunecrate/utils/ranking.hpp"

namespace tunecrate {

const PipelineSlots& default_slots() {
  static const PipelineSlots slots = [] {
    std::vector<std::pair<std::string, SearchFn>> searches;
    for (const auto& row : provider_table())
      if (row.search) searches.emplace_back(row.key, row.search);
    return PipelineSlots{
        std::move(searches),
        [](const std::string& provider, const SongList& best_items, const Results& results) {
          return order_results(provider, best_items, results, ranking_facts(provider));
        },
        download_youtube_dl,
        finish_song,
        [](const std::string& provider, const SongList& best_items, const Results& results) {
          return score_results(provider, best_items, results, ranking_facts(provider));
        },
    };
  }();
  return slots;
}

}  // namespace tunecrate
