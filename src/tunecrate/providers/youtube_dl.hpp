// Audio download: runs yt-dlp (with FFmpeg) on a watch URL and leaves the
// video's audio as a file of the run's format (Settings::format, today
// MP3) in a folder the caller names (in the pipeline, the song's private
// folder, where the file is tagged before it moves into place), with a
// Song made of the video information yt-dlp reports. Its neighbours:
// ytdlp_tools finds yt-dlp and FFmpeg and makes yt-dlp's argv,
// ytdlp_refusals reads yt-dlp's errors, ytdlp_workers keeps the warm
// workers of a batch.
//
// The call takes youtube_lock (one of its lanes) before yt-dlp gets the URL
// on standard input, and hands it back at the first "finished" progress
// event, so the conversion runs unlocked. Every call works in a private
// folder of its own inside the caller's folder (listed with partial_files
// until it is removed), so concurrent downloads of the same video or of
// equal titles never share an intermediate file.
//
// In a batch, a call is handed a pool of warm workers (WorkerPool). It
// waits for a worker first and then for its lane; it runs a yt-dlp of its
// own only once it holds the lane and no worker can serve it (the pool
// cannot start one, or yt-dlp is no Python program), so that waiting songs
// never start yt-dlp processes of their own.
//
// Whichever yt-dlp runs the URL, one that sends nothing for the silence
// limit before its "finished" event, or whose conversion outlasts the
// conversion limit after it, is ended with its FFmpeg, and the song fails.
//
// An interrupted run ends the children with subprocess::terminate_all() and
// removes the folders with partial_files::remove_all().
//
// Called from a song worker thread; any number of calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tunecrate/platform/json.hpp"
#include "tunecrate/providers/ytdlp_refusals.hpp"
#include "tunecrate/providers/ytdlp_tools.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {

namespace youtube_dl {
struct Settings;
class WorkerPool;
class ChainCheck;
}  // namespace youtube_dl

// Downloads the audio of `url` (an http or https watch URL) as a file of
// `settings.format` in `folder` with `settings`, by one of `workers` when
// given, replacing a file of the same name there. Returns the file's name (in `folder`) and the
// song of yt-dlp's video information. Throws youtube_dl::MissingToolError
// when yt-dlp or ffmpeg is not installed, and youtube_dl::DownloadError when
// the download or the conversion fails.
std::pair<std::string, SongPtr> download_youtube_dl(const std::string& url, const std::filesystem::path& folder,
                                                    const youtube_dl::Settings& settings,
                                                    youtube_dl::WorkerPool* workers = nullptr);

namespace youtube_dl {

// How long a fresh yt-dlp may take to show it is ready for its URL before
// the call hands it the URL anyway.
inline constexpr std::chrono::seconds kReadyTimeout{10};
// The silence limit: how much longer than the stall time-out a yt-dlp may
// send nothing before its "finished" event (while it reads the video's page
// and downloads) before it is given up on. yt-dlp's own socket time-out (the
// stall time-out) and its pauses between retries (up to 8 seconds) come
// first, so that yt-dlp's own error is what the song reports.
inline constexpr std::chrono::seconds kSilenceGrace{10};
// The conversion limit, counted from the "finished" event: this many times
// the audio's length plus kConversionAllowance (FFmpeg makes an MP3 many
// times faster than the audio plays, even on a slow, busy machine).
inline constexpr int kConversionSlowdown = 10;
inline constexpr std::chrono::seconds kConversionAllowance{60};
// The conversion limit when yt-dlp reports no length (a stream of unknown
// length, a page without one): a generous fixed bound, long enough for hours
// of audio on a slow machine. It holds no lock, only the song's own worker.
inline constexpr std::chrono::hours kConversionLimitUnknownLength{2};

// The command line's choices for every download of a run.
struct Settings {
  std::string ytdlp = "yt-dlp";  // a name looked up on PATH, or a path
  std::string audio_quality = std::string(kDefaultAudioQuality);
  // The user's cookies as a Netscape cookie file, handed to each yt-dlp as a
  // private copy: yt-dlp writes its cookie jar back into the file it was
  // given when it ends, and concurrent downloads must not rewrite the
  // user's file (or one another's).
  std::optional<std::string> cookies;
  // What the audio becomes (utils/audio_format).
  AudioFormat format = AudioFormat::Mp3;
  // The JavaScript runtime that solves YouTube's challenges ("deno:PATH",
  // "node:PATH"), handed to a yt-dlp that knows --js-runtimes; none:
  // yt-dlp's own choice.
  std::optional<std::string> js_runtime;
  // The user's own yt-dlp options (--yt-dlp-args), checked, passed to every
  // yt-dlp after tunecrate's.
  std::vector<std::string> extra_args;
  // The batch's start-of-batch check, when it made one: the first download
  // waits for it and says what is missing.
  std::shared_ptr<ChainCheck> check;
};

// What every yt-dlp of a run gets after tunecrate's own options: the
// JavaScript runtime (to a Python yt-dlp always, whose driver drops it
// when its yt-dlp does not know --js-runtimes; to any other only when the
// batch's check found that it knows the option), then the user's options.
std::vector<std::string> run_options(const Settings& settings, const Tools& tools);

// Instants of one call, for the benchmark.
struct Timings {
  using Clock = std::chrono::steady_clock;
  Clock::time_point started;      // the call began
  Clock::time_point ready;        // yt-dlp showed it waits for its URL
  Clock::time_point locked;       // youtube_lock taken
  Clock::time_point handed_back;  // youtube_lock given back
  Clock::time_point converted;    // yt-dlp ended
};

// Where and with what a call runs; the defaults are the real ones.
struct DownloadSetup {
  Settings settings;
  std::string ffmpeg = "ffmpeg";
  std::optional<std::string> path_env = std::nullopt;  // PATH to find them in; nullopt: ours
  std::filesystem::path workdir = ".";  // where the audio file is left
  Timings* timings = nullptr;
  // Warm workers to take the URL (the call waits for one as long as the
  // pool can serve it); without them, a yt-dlp of the call's own.
  WorkerPool* workers = nullptr;
};
std::pair<std::string, SongPtr> download(const std::string& url, const DownloadSetup& setup);

// find_tools for the setup's yt-dlp and FFmpeg, on its PATH.
Tools find_tools(const DownloadSetup& setup);

// The pipeline's download slot (pipeline_slots' DownloadFn): (watch URL,
// folder) -> (file name in that folder, the downloader's song).
using DownloadFn =
    std::function<std::pair<std::string, SongPtr>(const std::string& watch_url, const std::filesystem::path& folder)>;
// download_youtube_dl with `settings` and `workers` (nullptr: a yt-dlp for
// each download). The pool, when given, must outlive every call of the slot.
DownloadFn download_slot(Settings settings, WorkerPool* workers);

// One event of yt-dlp's progress lines.
struct ProgressEvent {
  std::string status;    // "downloading", "finished", "error"
  std::string filename;  // as reported (a path in the call's folder)
  // title, uploader, channel, uploader_id, channel_id, duration,
  // upload_date, and acodec and ext of the stream chosen
  Json info;
  std::optional<double> downloaded_bytes;
  std::optional<double> total_bytes;
};
// Parses one line of standard output; nullopt for any other line.
std::optional<ProgressEvent> parse_progress_line(std::string_view line);

// The song of yt-dlp's video information: title, one artist (uploader,
// channel, uploader_id or channel_id, the first present), duration and the
// upload date as release date.
SongPtr song_from_info(const Json& info);

}  // namespace youtube_dl
}  // namespace tunecrate
