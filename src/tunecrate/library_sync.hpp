// --sync: a folder kept in step with the collections named on the command
// line. After the batch, a file the archive records as made for one of them
// (its file line) whose song is no longer in that collection is removed,
// with the .lrc beside it, and the archive forgets it (its file line, and its
// song and video lines unless another file line that stays names them).
//
// Only what is surely tunecrate's own and surely gone goes:
// - a collection is synced only when this run read it whole (a link that
//   failed to read carries no collection; one read with no songs is not
//   synced either: an empty answer is no proof that every song went);
// - a file is removed only when it is the regular file the archive recorded
//   (same size and modification time: one edited since is kept), inside the
//   output folder, and no file line that stays names the same path (the
//   batch records a skipped song's file for each collection that holds it);
// - a recorded file that is gone is only forgotten.
// Each removed song is named on standard error ("Removed 'TEXT' ('FILE'):
// no longer in playlist 'KEY'"); a dry run says "Would remove ..." and
// changes nothing.
//
// Runs on the main thread once the batch has ended.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tunecrate/archive.hpp"
#include "tunecrate/collections.hpp"

namespace tunecrate::library_sync {

// What became of each record of a synced collection that is no longer in it.
struct Plan {
  std::vector<FileRecord> remove;  // its file (and .lrc) removed, its lines forgotten
  std::vector<FileRecord> forget;  // its file is gone: its lines forgotten
  // Left as it is, with why: its file changed since, lies outside the
  // output folder, or is named by a record that stays (empty why: nothing
  // to say).
  std::vector<std::pair<FileRecord, std::string>> keep;
};

// The plan for `records` (the archive's file lines) against the songs read
// this run; `output` is the absolute output folder. Looks at the files.
Plan plan(const std::vector<FileRecord>& records, const std::vector<collections::SongRequest>& songs,
          const std::string& output);

// Plans, says what goes, and (unless `dry_run`) removes it and rewrites the
// archive. Returns false, after saying why, when a file or the archive could
// not be changed.
bool sync(Archive& archive, const std::vector<collections::SongRequest>& songs, const std::string& output,
          bool dry_run);

}  // namespace tunecrate::library_sync
