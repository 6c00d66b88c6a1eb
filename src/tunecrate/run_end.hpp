// The end of a run: the --report file and the summary on standard error,
// written once, from the batch's record. The main thread writes it when the
// batch ends; the interruption writes it when a signal cuts the run short;
// whichever claims it first writes it, with no lock held.
// Thread-safe: claim_end and write_interrupted_end may race between the main
// thread and the interruption's thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunecrate/batch.hpp"
#include "tunecrate/playlist_file.hpp"

namespace tunecrate {

struct RunEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool claimed = false;  // guarded by mutex
  bool written = false;  // guarded by mutex
  BatchRecord record;
  std::optional<std::string> report;  // --report's path, absolute, or "-"
  std::string folder;                 // --output as given; "" for the working directory
  // --m3u: the playlists written with the report; set before the batch.
  std::optional<playlist_file::Target> playlist;
  playlist_file::ArchivedFile archived_file;
};

// True for the one caller that gets to write the end.
bool claim_end(RunEnd& end);

// Writes the report, the playlists and the summary; the caller claimed them. Returns false,
// after saying why, when the report or a playlist cannot be written.
bool write_end(RunEnd& end, bool interrupted);

// The interruption's part of the end: written here unless the main thread
// has begun it, which then gets a short while to finish.
void write_interrupted_end(RunEnd& end);

// Until the links are read, the record holds the arguments as given, none
// of them started: an interruption while links are read reports every song
// named on the command line.
void record_arguments(BatchRecord& record, const std::vector<std::string>& arguments);

}  // namespace tunecrate
