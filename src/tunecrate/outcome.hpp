// What one song's run decided: its status, the chosen video and the next
// candidates with their scores, the merged tag values that were (or, with
// --dry-run, would be) written, the files written, and for a failure the
// error's kind and message. The pipeline fills it as the song goes; the
// batch runner completes it with a failure and hands it on (--dry-run prints
// it; a machine-readable report can serialise the same record).
//
// A record is plain data, filled by one song worker and then read by the
// main thread once the song has completed.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunecrate/platform/tag_reader.hpp"
#include "tunecrate/song_folders.hpp"
#include "tunecrate/tagging.hpp"

namespace tunecrate {

enum class SongStatus {
  Downloaded,   // the MP3 (and maybe the LRC) is in place
  DryRun,       // searched and ranked; would be downloaded (--dry-run)
  NoVideo,      // ended with "No videos available!"
  Failed,       // an error ended it
  Skipped,      // the archive records it (its text, or its chosen video)
  Interrupted,  // the run was interrupted before it ended (or before it started)
  LinkFailed,   // a playlist, album or track link that could not be read (the entry stands for its songs)
  Repeat,       // an earlier song of the run has its video or its final name: it shares that song's files
  Retagged,     // a file on disk tagged again (--retag)
};
// "downloaded", "dry-run", "no-video", "failed", "skipped", "interrupted",
// "link failed", "repeat", "retagged".
std::string_view status_name(SongStatus status);

// Whether a song that ended so makes the batch a failed one (exit status
// 1): a failure, and a song no video was found for. A song skipped or
// interrupted has not failed.
bool counts_as_failure(SongStatus status);

// How many candidates after the chosen video a record keeps.
inline constexpr size_t kNextCandidates = 2;

// A YouTube video as the run saw it.
struct VideoChoice {
  std::string id;
  std::string url;    // the watch URL handed to yt-dlp
  std::string title;  // empty when unknown (a video named in the song text, before its download)
  std::string channel;
  long long length = 0;         // seconds; 0 when unknown
  std::optional<double> score;  // the ranking's average; none for a named video
};

// The lyrics a tag holds.
enum class LyricsKind { None, Plain, Timed };
// "none", "plain", "timed".
std::string_view lyrics_name(LyricsKind kind);

// The merged values of the tag, as written into the frames.
struct TagSummary {
  std::string title;        // TIT2
  std::string artists;      // TPE1 ("A, B")
  std::string album;        // TALB
  std::string year;         // TYER
  std::string track;        // TRCK ("3/11")
  std::string isrc;         // TSRC
  std::string genre;        // TCON
  long long length_ms = 0;  // TLEN; 0 when unknown
  // The cover: the picture used (after a download), or the one that would be
  // tried first (largest first; a guessed size may turn out missing). Its
  // size is the smaller side in pixels as the service lists it.
  std::string cover_url;
  long long cover_size = 0;
  bool cover_guessed = false;            // a standard size the service did not list
  LyricsKind lyrics = LyricsKind::None;  // timed when the tag holds synchronised lines
  std::string lyrics_from;               // the provider of those lyrics ("LRCLIB"); empty when unknown
};

struct SongOutcome {
  std::string query;  // the song text as given
  SongStatus status = SongStatus::Failed;
  bool named_video = false;   // the song text named its video (youtube:ID or a watch URL)
  bool no_catalogue = false;  // no metadata service knew it: ranked against the song text
  std::optional<VideoChoice> chosen;
  std::vector<VideoChoice> next;     // up to kNextCandidates, best first
  std::optional<TagSummary> tag;     // once the tag is known
  std::vector<std::string> written;  // the MP3, then the LRC when written
  std::string error_kind;            // the error's type, without namespaces ("DownloadError")
  std::string error_message;         // its message
  std::string pushback;              // YouTube's refusal, when recognised ("bot-check", "consent", ...)
  std::string skipped_by;            // for a skipped song: "song" (its text) or "video" (its chosen video)
  // The services not asked for this song because they refused the batch
  // earlier ("spotify", "musixmatch"), in the order the song met them.
  std::vector<std::string> skipped_services;
  // For a repeat: the earlier song and the files it shares.
  std::optional<EarlierSong> repeat_of;
  // For a file tagged again: its tag as it was, and (in a dry run with
  // --rename) the name it would be given.
  std::optional<tag_reader::FileTag> old_tag;
  std::optional<std::string> rename_to;
  // The audio's loudness, when it was measured (--replaygain).
  std::optional<loudness::Loudness> loudness;
};

// The summary of merged tag values. `after_download`: the cover is the one
// whose download succeeded (none when none did); otherwise the first that a
// download would try.
TagSummary summarize_tags(const MergedTags& tags, bool after_download);

// Marks the record failed with the error's kind (its type's name), message
// and pushback kind (its ServiceRefusal's name, when it is one).
void record_failure(SongOutcome& outcome, std::exception_ptr error);

// The --dry-run text of a record: the song text, then aligned lines for the
// chosen video, the next candidates and the tag; for a file tagged again,
// the tag it holds beside the one it would be given, and its new name.
// Ends with a blank line.
std::string format_dry_run(const SongOutcome& outcome);

// "3:45", "1:02:03"; "-" for 0.
std::string format_length(long long seconds);

}  // namespace tunecrate
