#include "tunecrate/lyrics_sources.hpp"

#include <exception>

#include "tunecrate/error_report.hpp"
#include "tunecrate/utils/refused_services.hpp"

namespace tunecrate {

// A copy: the lyrics thread shares nothing with the song's.
SongPtr lyrics_reference(const Results& results, bool video_names_song) {
  for (const auto& key : reference_order()) {
    if (!results.contains(key) || (key == provider_key::kYoutube && !video_names_song)) continue;
    const SongList& list = results.at(key);
    if (list.empty() || !list.front() || list.front()->empty()) continue;
    const Song& song = *list.front();
    SongFields fields;
    fields.title = song.title();
    fields.artists = song.artists();
    fields.album = song.album();
    fields.duration = song.duration();
    return std::make_shared<Song>(std::move(fields));
  }
  return nullptr;
}

LyricsAnswers ask_lyrics(const std::vector<std::pair<std::string, LyricsFn>>& sources, const SongPtr& reference) {
  LyricsAnswers answers;
  if (!reference) return answers;
  for (const auto& [key, source] : sources) {
    try {
      answers.records.emplace_back(key, source(*reference));
    } catch (...) {
      if (auto service = skipped_service(std::current_exception())) {
        answers.skipped.push_back(*service);
      } else {
        report_error("Error when executing " + key + ":", std::current_exception());
      }
    }
  }
  return answers;
}

}  // namespace tunecrate
