// The batch runner: every song of a run sent through the pipeline in a pool
// of song workers, in input order as far as the provider locks go; the
// archive consulted and filled as songs end; each song's record kept for
// the run's end. Called on the main thread; the songs run on the pool's
// workers, and the callbacks say on which thread each is called.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunecrate/archive.hpp"
#include "tunecrate/collections.hpp"
#include "tunecrate/outcome.hpp"
#include "tunecrate/pipeline.hpp"
#include "tunecrate/retag.hpp"

namespace tunecrate {

// Every song's record in input order, filled by each song's worker as the
// song ends (its archive line written first), so that an interruption at
// any moment reports what had ended. A song not ended is "interrupted".
struct BatchRecord {
  std::mutex mutex;
  std::vector<SongOutcome> songs;  // guarded by mutex
  std::vector<bool> ended;         // guarded by mutex
  // Each song's collection (null for a text the user wrote); guarded by mutex.
  std::vector<std::shared_ptr<const collections::Collection>> collections;
};

struct BatchOptions {
  SongOptions song;
  // Called on the main thread with each song's position in `songs` and its
  // outcome, in completion order (after a failed song's error report).
  std::function<void(size_t index, const SongOutcome&)> on_outcome;
  // Songs it records are skipped; songs downloaded are added to it at once.
  Archive* archive = nullptr;
  // A collection's song that is in place is recorded with its file (its
  // path from `folder`, the absolute output folder; its size and time).
  bool archive_files = false;
  std::string folder;
  // When set, filled as songs end (its size is set by the runner).
  BatchRecord* record = nullptr;
  // Called on a song's worker each time a song ends, with the songs ended
  // so far and the total (the batch line).
  std::function<void(size_t ended, size_t total)> on_progress;
  // Set: the songs are audio files to tag again (retag_song, their texts
  // the files' paths), not songs to download.
  std::optional<RetagOptions> retag;
  // Called on the main thread once the songs have ended (not after an
  // interruption), for each album link whose every song was downloaded in
  // this run with its loudness measured (--replaygain): the album's files,
  // in the album's order, and each one's loudness. An album whose link was
  // read only in part is not whole, and is not handed over.
  std::function<void(const std::vector<std::filesystem::path>& files, const std::vector<loudness::Loudness>& tracks)>
      on_album;
};

// Runs the songs in a pool of `max_workers` and returns each finished
// song's value (final file name, or nullopt for a song that ended early) in
// completion order. Failed songs are reported on standard error and add
// nothing. Each song runs with its position in `songs` as its song position
// (utils/provider_lock), which orders the waiters at the provider locks.
// A collection's song runs with its title, artist and market as they are
// (its text is not read again); a link that could not be read ends as
// "link failed" without a request.
std::vector<std::optional<std::string>> main(const std::vector<collections::SongRequest>& songs, int max_workers,
                                             const BatchOptions& options = {},
                                             const PipelineSlots& slots = default_slots());
// The same for song texts the user wrote.
std::vector<std::optional<std::string>> main(const std::vector<std::string>& songs, int max_workers,
                                             const BatchOptions& options = {},
                                             const PipelineSlots& slots = default_slots());

}  // namespace tunecrate
