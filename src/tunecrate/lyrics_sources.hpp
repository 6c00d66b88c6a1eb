// The lyrics sources of the provider table (LRCLIB), asked once the
// ranking has chosen the song's reference, with a copy of it: what they are
// asked with, and their answers. Called on a thread of the song's own while
// the audio downloads; shares nothing with the song's other threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tunecrate/provider_table.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// The lyrics sources' answers, by provider key, and the services not asked
// because they refused the batch earlier.
struct LyricsAnswers {
  std::vector<std::pair<std::string, SongList>> records;
  std::vector<std::string> skipped;
};

// What the lyrics sources are asked with: the names, album and length of
// the first record in reference order that names the song (the chosen
// video's only when `video_names_song`), copied. Null when none does.
SongPtr lyrics_reference(const Results& results, bool video_names_song);

// Every lyrics source asked with `reference`, one after the other; a source
// that fails is reported as a failed search is, and gives nothing.
LyricsAnswers ask_lyrics(const std::vector<std::pair<std::string, LyricsFn>>& sources, const SongPtr& reference);

}  // namespace tunecrate
