// The process's entry: command line, log level, progress display, and the
// batch runner that sends every song through the pipeline in a pool of song
// workers. Runs on the main thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tunecrate/archive.hpp"
#include "tunecrate/collections.hpp"
#include "tunecrate/outcome.hpp"
#include "tunecrate/pipeline.hpp"
#include "tunecrate/providers/youtube_dl.hpp"

namespace tunecrate {

// Exit status of a command-line error (the usual one for a usage error).
inline constexpr int kUsageError = 2;
// Exit status when something the command line names cannot be used (a
// cookie file that cannot be read, a yt-dlp that is not there): reported
// before any song starts.
inline constexpr int kCannotStart = 1;
// Exit status of a batch in which a song failed (counts_as_failure), or
// whose report could not be written.
inline constexpr int kBatchFailed = 1;
inline constexpr int kDefaultMaxWorkers = 10;
// One YouTube exchange at a time unless the user asks for more: a steady
// single stream is what keeps a batch from being taken for a bot.
inline constexpr int kDefaultYoutubeJobs = 1;

// Where the files go and what is kept of the batch.
struct LibraryOptions {
  std::optional<std::string> output;
  std::optional<std::string> archive;
  std::optional<std::string> report;
  bool portable_names = false;
};

// What the user can say about the match and the download: see it first,
// YouTube cookies, the MP3 quality, the yt-dlp to run.
struct MatchOptions {
  bool dry_run = false;
  std::optional<std::string> cookies;
  std::string audio_quality = std::string(youtube_dl::kDefaultAudioQuality);
  std::optional<std::string> ytdlp;
};

// What the command line asks for.
struct CommandLine {
  std::vector<std::string> songs;
  int max_workers = kDefaultMaxWorkers;
  int youtube_jobs = kDefaultYoutubeJobs;  // YouTube exchanges at once, 1 to kMaxLanes
  int verbosity = 0;                       // how many -v
  std::vector<std::string> service_urls;   // NAME=URL, in the order given
  std::optional<double> timeout;           // seconds
  MatchOptions match;
  LibraryOptions library;
};

// Parses the arguments that follow the program's name: expands response
// files, applies --service-url, and returns what the command line asks for.
// When the process is to end instead, returns its exit status: 0 after
// --help or --version (printed on standard output), kUsageError after a
// command-line error (the usage line and the error on standard error).
// Numbers are decimal; an option that takes one value takes the last one
// given; an argument that begins with "-" and holds a blank is a song.
std::variant<CommandLine, int> parse_command_line(const std::vector<std::string>& arguments);

// Parses argv (after expanding response files), runs every song, and
// returns the process's exit status: 0 when every song finished (downloaded,
// skipped, or searched by a dry run), kBatchFailed when one did not,
// kCannotStart when something the command line names cannot be used,
// kUsageError for a command-line error. A signal ends the process with 128
// + its number instead.
int run(int argc, char** argv);

// The batch runner proper: runs the songs in a pool of `max_workers` and
// returns each finished song's value (final file name, or nullopt for a song
// that ended early) in completion order. Failed songs are reported on
// standard error and add nothing. Each song runs with its position in
// `songs` as its song position (utils/provider_lock), which orders the waiters at
// the provider locks.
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
  // Called on the main thread with each song's position in `songs` and its
  // outcome, in completion order (after a failed song's error report).
  std::function<void(size_t index, const SongOutcome&)> on_outcome;
  // Songs it records are skipped; songs downloaded are added to it at once.
  Archive* archive = nullptr;
  // When set, filled as songs end (its size is set by the runner).
  BatchRecord* record = nullptr;
  // Called on a song's worker each time a song ends, with the songs ended
  // so far and the total (the batch line).
  std::function<void(size_t ended, size_t total)> on_progress;
};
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

// Replaces every argument that begins with "@" by the lines of the file it
// names (recursively). Throws std::runtime_error when a file cannot be read.
std::vector<std::string> expand_response_files(const std::vector<std::string>& args);

}  // namespace tunecrate
