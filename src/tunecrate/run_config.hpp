// RunConfig: the settings of one run, made once from the command line and
// handed to what uses them (the run's start, the batch runner, the song
// options, the slots), instead of being set into process-wide variables.
// A plain value: made and read on the main thread; the song workers read the
// parts handed to them, which do not change while the batch runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunecrate/command_line.hpp"
#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/providers/youtube_dl.hpp"

namespace tunecrate {

// The time-outs of every HTTP request (--timeout): no connection within
// `connect`, or no data for `stall`, ends the transfer.
struct RequestTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds stall;
};

struct RunConfig {
  // Where the files go and what is kept of the batch.
  std::optional<std::string> output;  // --output as given; none: the working directory
  std::optional<std::string> archive;
  std::optional<std::string> report;
  std::optional<std::string> m3u;  // the playlist file's path ("{collection}" kept)
  bool sync = false;               // the archive's collections kept in step (needs `archive`)
  bool portable_names = false;
  // The arguments are audio files to tag again (--retag), and renamed
  // "Artist - Title" (--rename).
  bool retag = false;
  bool rename = false;
  // Searches and ranking only: nothing downloaded or written.
  bool dry_run = false;
  int max_workers = kDefaultMaxWorkers;
  size_t youtube_lanes = kDefaultYoutubeJobs;  // YouTube exchanges at once
  int verbosity = 0;                           // how many -v
  std::optional<RequestTimeouts> timeouts;     // none: the HTTP client's own
  // The providers never asked in this run (--without).
  std::vector<std::string> without;
  // The cookie file's cookies (--cookies), sent with the YouTube searches;
  // null without one. Shared by the slots that send them.
  std::shared_ptr<const std::vector<cookies::Cookie>> cookies;
  // What the download runs and with what: yt-dlp, the audio format and
  // quality, the cookies in the Netscape form, the user's own yt-dlp options.
  youtube_dl::Settings download;
  // The lyrics field of an M4A or Opus tag (the tag writers').
  LyricsInTag lyrics_in_tag = LyricsInTag::Plain;
  // Each song's loudness measured and written as ReplayGain values
  // (--replaygain), and each whole album's.
  bool replaygain = false;
  // tunecrate's tools folder (scripts/setup's yt-dlp and Deno), looked in
  // before the PATH; from the environment (youtube_dl::tools_folder()).
  std::filesystem::path tools_folder;
};

// The settings the command line gives, before what it names is looked at:
// the yt-dlp and the cookie file are checked (and `download` and `cookies`
// filled) as the run starts, and so are the JavaScript runtime and the
// start-of-batch check (`download`'s js_runtime and check). A --timeout is the stall time-out, and the
// connect time-out when that is shorter than the usual one.
RunConfig make_run_config(const CommandLine& command_line);

}  // namespace tunecrate
