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

const PipelineSlots& default_slots() {
  static const PipelineSlots slots{
      {{provider_key::kSpotify, download_spotify},
       {provider_key::kItunes, download_itunes},
       {provider_key::kMusixmatch, download_musixmatch},
       {provider_key::kDeezer, download_deezer},
       {provider_key::kYoutube, download_youtube}},
      order_results,
      download_youtube_dl,
      finish_song,
      score_results,
  };
  return slots;
}

}  // namespace tunecrate
