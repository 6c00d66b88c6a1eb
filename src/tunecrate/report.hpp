// What the batch tells at its end: the JSON report of --report (every song
// in input order with its status, files, video, tag and error) and the
// summary lines written on standard error after every batch.
// Pure functions of the songs' outcome records; callable from any thread.
#pragma once

#include <string>
#include <vector>

#include "tunecrate/outcome.hpp"

namespace tunecrate {

// The version of the report's layout; a field's meaning never changes
// without it.
inline constexpr int kReportVersion = 1;

// The report as JSON text (ending with a line end). `folder` is put before
// every file name written (the --output folder; empty for the working
// directory). `interrupted`: the run was ended by a signal.
//
// {"version": 1, "interrupted": false,
//  "counts": {"downloaded": 2, "failed": 1, ...},   (only statuses that occur)
//  "songs": [{"text", "status", "mp3", "lrc", "file", "format",
//             "video": {"id", "url", "title"},
//             "tag": {"title", "artists", "album", "length_ms"},
//             "skipped_by", "repeat_of", "error": {"kind", "message"}}, ...]}
// Absent values are null: files not written, no video chosen, no tag
// written, not skipped, no repeat, no failure. "file" is the audio file
// whatever its format, "format" its format ("mp3", "m4a", "opus", by its
// extension), "mp3" the same file when it is an MP3. A repeat's files are
// those it shares with the earlier song its "repeat_of" names.
// Texts that are not UTF-8 carry U+FFFD.
std::string report_json(const std::vector<SongOutcome>& songs, const std::string& folder, bool interrupted);

// Writes `text` to `path` through a temporary file and a rename, or to
// standard output when `path` is "-". Throws std::system_error.
void write_report(const std::string& path, const std::string& text);

// The end-of-batch summary: "3 songs downloaded" when every song was;
// otherwise the counts by status ("1 downloaded, 1 no video, 1 failed"),
// then one line per song that did not finish: "no video: 'TEXT'",
// "failed: 'TEXT': REASON" (the first line of the error's message),
// "link failed: 'LINK': REASON", "interrupted: 'TEXT'", and one per repeat:
// "repeat: 'TEXT': of 'EARLIER', sharing 'FILE'". Every line ends with a line
// end; empty for no songs.
std::string format_summary(const std::vector<SongOutcome>& songs);

}  // namespace tunecrate
