// The real pipeline slots: the five provider searches, the ranking, the
// audio download and the tag writer.
#include <stdexcept>

#include "tunecrate/pipeline.hpp"

namespace tunecrate {
namespace {

SongList no_candidates(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) {
  return {};
}

}  // namespace

const PipelineSlots& default_slots() {
  static const PipelineSlots slots{
      {{"spotify", no_candidates},
       {"itunes", no_candidates},
       {"musixmatch", no_candidates},
       {"deezer", no_candidates},
       {"youtube", no_candidates}},
      [](const std::string& provider, const SongList&, const Results& results) { return results.at(provider); },
      [](const std::string&) -> std::pair<std::string, SongPtr> {
        throw std::runtime_error("audio download is not available yet");
      },
      [](Results&, const std::string& filename, const SongPtr&) { return filename; },
  };
  return slots;
}

}  // namespace tunecrate
