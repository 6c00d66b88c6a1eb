#include "tunecrate/pipeline_slots.hpp"

#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/itunes.hpp"
#include "tunecrate/providers/musixmatch.hpp"
#include "tunecrate/providers/spotify.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/tagging.hpp"
#include "tunecrate/utils/provider_keys.hpp"
#include "tunecrate/utils/ranking.hpp"

namespace tunecrate {

PipelineSlots make_slots(const youtube_dl::Settings& download, youtube_dl::WorkerPool* workers) {
  return PipelineSlots{
      {{provider_key::kSpotify, download_spotify},
       {provider_key::kItunes, download_itunes},
       {provider_key::kMusixmatch, download_musixmatch},
       {provider_key::kDeezer, download_deezer},
       {provider_key::kYoutube, download_youtube}},
      order_results,
      youtube_dl::download_slot(download, workers),
      [format = download.format](Results& results, const std::string& filename, const SongPtr& downloader_song,
                                 const SongFolders& folders) {
        return finish_song(results, filename, downloader_song, folders, format);
      },
      score_results,
  };
}

const PipelineSlots& default_slots() {
  static const PipelineSlots slots = make_slots(youtube_dl::Settings{}, nullptr);
  return slots;
}

}  // namespace tunecrate
