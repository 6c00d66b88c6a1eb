#include "tunecrate/run_end.hpp"

#include <chrono>
#include <exception>

#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/report.hpp"

namespace tunecrate {
namespace {

// How long an interruption waits for the main thread to finish writing the
// run's end that it began: a report file is written in far less.
constexpr std::chrono::seconds kEndWait{2};

}  // namespace

bool claim_end(RunEnd& end) {
  std::lock_guard guard(end.mutex);
  if (end.claimed) return false;
  end.claimed = true;
  return true;
}

bool write_end(RunEnd& end, bool interrupted) {
  std::vector<SongOutcome> songs;
  std::vector<std::shared_ptr<const collections::Collection>> collections;
  {
    std::lock_guard guard(end.record.mutex);
    songs = end.record.songs;
    collections = end.record.collections;
    for (size_t i = 0; i < songs.size(); ++i) {
      if (!end.record.ended[i]) songs[i].status = SongStatus::Interrupted;
    }
  }
  terminal::stop_batch_line();
  bool ok = true;
  if (end.report) {
    try {
      write_report(*end.report, report_json(songs, end.folder, interrupted));
    } catch (const std::exception& e) {
      terminal::write_stderr(std::string("tunecrate: error: cannot write the report: ") + e.what() + "\n");
      ok = false;
    }
  }
  if (end.playlist) {
    try {
      playlist_file::write_playlists(*end.playlist, songs, collections, end.archived_file);
    } catch (const std::exception& e) {
      terminal::write_stderr(std::string("tunecrate: error: cannot write the playlist: ") + e.what() + "\n");
      ok = false;
    }
  }
  terminal::write_stderr(format_summary(songs));
  {
    std::lock_guard guard(end.mutex);
    end.written = true;
  }
  end.changed.notify_all();
  return ok;
}

void write_interrupted_end(RunEnd& end) {
  if (claim_end(end)) {
    write_end(end, true);
    return;
  }
  std::unique_lock lock(end.mutex);
  end.changed.wait_for(lock, kEndWait, [&] { return end.written; });
}

void record_arguments(BatchRecord& record, const std::vector<std::string>& arguments) {
  std::lock_guard guard(record.mutex);
  record.songs.assign(arguments.size(), SongOutcome{});
  for (size_t i = 0; i < arguments.size(); ++i) record.songs[i].query = arguments[i];
  record.collections.assign(arguments.size(), nullptr);
  record.ended.assign(arguments.size(), false);
}

}  // namespace tunecrate
