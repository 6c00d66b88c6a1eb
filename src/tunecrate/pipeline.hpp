// download_song: one song from the query the user typed to the finished MP3.
// Parses the query, runs every provider search at once (in a pool of
// its own), ranks each provider's candidates against the best of the others,
// downloads the chosen video's audio and hands over to the tag writer.
// The audio is downloaded, converted and tagged in a private folder of the
// song's own inside the destination folder; only finished files leave it,
// by rename, and the folder goes with whatever is left when the song ends.
// Runs on one song worker thread; everything it builds belongs to the call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunecrate/batch_claims.hpp"
#include "tunecrate/outcome.hpp"
#include "tunecrate/pipeline_slots.hpp"
#include "tunecrate/provider_table.hpp"
#include "tunecrate/uncatalogued.hpp"
#include "tunecrate/utils/query.hpp"
#include "tunecrate/utils/ranking.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

// The YouTube watch page of a video: <youtube base>/watch?v=<id, percent-encoded>.
std::string watch_url(const std::string& video_id);

// The final file name (in `destination`), or nullopt when the song ended
// with "No videos available!". Throws when the song fails (a YouTube search
// that failed included).
std::optional<std::string> download_song(const std::string& query, const PipelineSlots& slots = default_slots(),
                                         const std::filesystem::path& destination = ".");

// What download_song does beyond its query.
struct SongOptions {
  // Searches and ranking only: no audio, no cover bytes, no file written or
  // removed (a Deezer song page is still fetched where the tag needs it).
  bool dry_run = false;
  // When set and true for the chosen video's id, the song ends there as
  // skipped (its searches have run; nothing is downloaded or written).
  std::function<bool(const std::string& video_id)> skip_video;
  // Where the finished files go (the song's work folder is made inside it).
  std::filesystem::path destination = ".";
  // Final file names that Windows, FAT32 and exFAT accept too.
  bool portable_names = false;
  // The song's title, artist and market when they are known as data (a
  // collection's song): used as they are instead of reading the text.
  std::optional<ParsedQuery> query;
  // The batch's claims on videos and final file names, shared by its songs:
  // a song whose video or final name an earlier song of the run has taken
  // ends as a repeat of it. None: no song is looked for.
  BatchClaims* claims = nullptr;
};

// download_song, filling `outcome` as the song goes: its status, the chosen
// video and the next candidates, the tag written (or that would be), the
// files written. Throws as download_song does; `outcome` then holds what
// was decided up to the failure (the caller records the failure itself).
// A YouTube search that found no video ends the song with "No videos
// available!"; one that failed (refused, rate-limited, timed out, a page
// that could not be read) fails the song with its error once the song's
// other searches have ended.
// A video named in the song text skips the YouTube search: it is checked
// first (VideoReferenceError when it is no video id), then downloaded and
// tagged with the merged metadata. When no metadata service gave a record,
// the videos are ranked against the song text itself (its title, and its
// artist when given; without an artist, on everything but the artist), and
// the tag's title and artists are those of uncatalogued_song, in --dry-run
// as in the real run.
// With options.claims, the chosen video is claimed before its download and
// the final name before the files move: a song that finds either taken by
// an earlier song of the run ends as SongStatus::Repeat of it, having moved
// nothing into the destination.
void drive_song(const std::string& query, SongOutcome& outcome, const SongOptions& options,
                const PipelineSlots& slots = default_slots());

// The loudness of a song's audio file when the slots measure it
// (--replaygain); a measurement that fails is a warning naming `query`, and
// nullopt: the song goes on without loudness values.
std::optional<loudness::Loudness> measure_loudness(const PipelineSlots& slots, const std::string& query,
                                                   const std::filesystem::path& file);

// The metadata of a song whose audio is at hand already (a file tagged
// again): the searches of `slots`, the ranking and the lyrics sources, as
// drive_song asks them, for `q` (`query`: its text in the log). `slots`
// hold no YouTube search: nothing is downloaded. Returns the results, each
// provider's chosen record first, or nullopt when no catalogue knows the
// song. Failed searches are reported and count as empty, as in drive_song.
std::optional<Results> find_metadata(const std::string& query, const ParsedQuery& q, SongOutcome& outcome,
                                     const PipelineSlots& slots);

}  // namespace tunecrate
