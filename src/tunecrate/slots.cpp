// The real pipeline slots: the five provider searches, the ranking, the
// audio download and the tag writer.
#include "tunecrate/pipeline.hpp"
#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/itunes.hpp"
#include "tunecrate/providers/musixmatch.hpp"
#include "tunecrate/providers/spotify.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/tagging.hpp"
#include "tunecrate/utils/ranking.hpp"

namespace tunecrate {

const PipelineSlots& default_slots() {
  static const PipelineSlots slots{
      {{"spotify", download_spotify},
       {"itunes", download_itunes},
       {"musixmatch", download_musixmatch},
       {"deezer", download_deezer},
       {"youtube", download_youtube}},
      order_results,
      download_youtube_dl,
      finish_song,
      score_results,
  };
  return slots;
}

}  // namespace tunecrate
