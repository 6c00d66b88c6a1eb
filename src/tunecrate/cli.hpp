// The process's entry: command line, log level, progress display, and the
// batch runner that sends every song through the pipeline in a pool of song
// workers. Runs on the main thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunecrate/archive.hpp"
#include "tunecrate/outcome.hpp"
#include "tunecrate/pipeline.hpp"

namespace tunecrate {

// Exit status of a command-line error (the usual one for a usage error).
inline constexpr int kUsageError = 2;
// Exit status when something the command line names cannot be used (a
// cookie file that cannot be read, a yt-dlp that is not there): reported
// before any song starts.
inline constexpr int kCannotStart = 1;

// Parses argv (after expanding response files), runs every song, and
// returns the process's exit status: 0 once every song has been tried,
// kUsageError for a command-line error.
int run(int argc, char** argv);

// The batch runner proper: runs the songs in a pool of `max_workers` and
// returns each finished song's value (final file name, or nullopt for a song
// that ended early) in completion order. Failed songs are reported on
// standard error and add nothing.
// Every song's record in input order, filled by each song's worker as the
// song ends (its archive line written first), so that an interruption at
// any moment reports what had ended. A song not ended is "interrupted".
struct BatchRecord {
  std::mutex mutex;
  std::vector<SongOutcome> songs;  // guarded by mutex
  std::vector<bool> ended;         // guarded by mutex
};

struct BatchOptions {
  SongOptions song;
  // Called on the main thread with each song's outcome, in completion order
  // (after a failed song's error report).
  std::function<void(const SongOutcome&)> on_outcome;
  // Songs it records are skipped; songs downloaded are added to it at once.
  Archive* archive = nullptr;
  // When set, filled as songs end (its size is set by the runner).
  BatchRecord* record = nullptr;
  // Called on a song's worker each time a song ends, with the songs ended
  // so far and the total (the batch line).
  std::function<void(size_t ended, size_t total)> on_progress;
};
std::vector<std::optional<std::string>> main(const std::vector<std::string>& songs, int max_workers,
                                             const BatchOptions& options = {});

// Replaces every argument that begins with "@" by the lines of the file it
// names (recursively). Throws std::runtime_error when a file cannot be read.
std::vector<std::string> expand_response_files(const std::vector<std::string>& args);

}  // namespace tunecrate
