// The process's entry: a run is its command line read, what it names
// checked and put in place, its songs run by the batch runner, and its end
// written. Runs on the main thread.
#pragma once

#include "tunecrate/batch.hpp"
#include "tunecrate/command_line.hpp"

namespace tunecrate {

// Exit status when something the command line names cannot be used (a
// cookie file that cannot be read, a yt-dlp that is not there): reported
// before any song starts.
inline constexpr int kCannotStart = 1;
// Exit status of a batch in which a song failed (counts_as_failure), or
// whose report could not be written.
inline constexpr int kBatchFailed = 1;

// Parses argv (after expanding response files), runs every song, and
// returns the process's exit status: 0 when every song finished (downloaded,
// skipped, or searched by a dry run), kBatchFailed when one did not,
// kCannotStart when something the command line names cannot be used,
// kUsageError for a command-line error. A signal ends the process with 128
// + its number instead.
int run(int argc, char** argv);

}  // namespace tunecrate
