// Tagging again an audio file that is on disk already (--retag): its song
// text read from its tag (title and first artist) or, without one, from its
// name ("Artist - Title.mp3"); the metadata services and the lyrics sources
// asked as for a download (the pipeline's searches, ranking and lyrics
// sources, never YouTube); the tag, cover and .lrc written again. The audio
// is never touched: the tag writers edit a copy of the file in its folder
// and rename it over the file, so that the old tag stays whole until the
// new one is written whole. A song no catalogue knows keeps its tag.
// retag_song runs on one song worker of the batch, like drive_song;
// everything it builds belongs to the call.
#pragma once

#include <optional>
#include <string>

#include "tunecrate/outcome.hpp"
#include "tunecrate/pipeline.hpp"
#include "tunecrate/pipeline_slots.hpp"
#include "tunecrate/platform/tag_reader.hpp"
#include "tunecrate/utils/audio_format.hpp"
#include "tunecrate/utils/query.hpp"

namespace tunecrate {

// What a re-tag does beyond the song options it shares with a download
// (dry run, portable names, the batch's claims).
struct RetagOptions {
  // The file renamed "Artist - Title.<extension>" in its folder (--rename),
  // never over another file.
  bool rename = false;
  // The lyrics field of an M4A or Opus tag.
  LyricsInTag lyrics_in_tag = LyricsInTag::Plain;
};

// The song text of a file: the title and first artist of its tag when it
// has both; else "Artist - Title" of its file name (without the
// extension); else the tag's title alone; else the name as a title.
ParsedQuery retag_query(const tag_reader::FileTag& tag, const std::string& filename);

// The tag of `results` (the ranked metadata) written into the `format` file
// at `path`, through a copy renamed over it, and its lyrics file beside it
// when there are lyrics (an .lrc there already stays when there are none).
// Returns the lyrics file's path when one was written. Throws when the file
// cannot be tagged; it is then as it was.
// `loudness`: the file's measured loudness (--replaygain), for its
// ReplayGain track values.
std::optional<std::string> write_retag(const std::string& path, Results& results, AudioFormat format,
                                       LyricsInTag lyrics_in_tag,
                                       const std::optional<loudness::Loudness>& loudness = std::nullopt);

// Tags the file `path` again, filling `outcome` as the song goes: with
// SongStatus::Retagged and the files (the audio file, then the .lrc when
// written) under their final names; SongStatus::DryRun with
// options.dry_run (the file's tag as it is in outcome.old_tag, the one that
// would be written in outcome.tag, nothing written). Throws RetagError for
// a file that is missing, no regular file or no MP3, M4A or Opus file, and
// for a song no catalogue knows (the file untouched); whatever the tag
// writer throws.
void retag_song(const std::string& path, SongOutcome& outcome, const SongOptions& options,
                const RetagOptions& retag, const PipelineSlots& slots);

class RetagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tunecrate
