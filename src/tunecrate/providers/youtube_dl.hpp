// Audio download: runs yt-dlp (with FFmpeg) on a watch URL and leaves the
// video's audio as an MP3 in a folder the caller names (in the pipeline, the
// song's private folder, where the MP3 is tagged before it moves into
// place), with a Song made of the video information yt-dlp reports.
//
// The call takes youtube_lock (one of its lanes) before yt-dlp gets the URL
// on standard input, and hands it back at the first "finished" progress
// event, so the MP3 conversion runs unlocked. Every call works in a private
// folder of its own inside the caller's folder (listed with partial_files
// until it is removed), so concurrent downloads of the same video or of
// equal titles never share an intermediate file.
//
// In a batch, a Python yt-dlp runs as a few warm workers (WorkerPool),
// started when the batch starts, each taking one URL after another. A call
// waits for a worker first and then for its lane; it runs a yt-dlp of its
// own only once it holds the lane and no worker can serve it (the pool
// cannot start one, or yt-dlp is no Python program), so that waiting songs
// never start yt-dlp processes of their own.
//
// Whichever yt-dlp runs the URL, one that sends nothing for the silence
// limit before its "finished" event, or whose conversion outlasts the
// conversion limit after it, is ended with its FFmpeg, and the song fails.
//
// Needs a yt-dlp that knows --use-extractors and field sets in progress
// templates (Debian 12's 2023.03.04 does) and FFmpeg; yt-dlp's user
// configuration files are ignored.
// An interrupted run ends the children with subprocess::terminate_all() and
// removes the folders with partial_files::remove_all().
//
// Called from a song worker thread; any number of calls may run at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tunecrate/platform/json.hpp"
#include "tunecrate/utils/song.hpp"

namespace tunecrate {
namespace cookies {
class PrivateCopy;
}
namespace files {
class PrivateFolder;
}
namespace subprocess {
class Child;
}

// Downloads the audio of `url` (an http or https watch URL) as an MP3 file
// in `folder`, replacing a file of the same name there. Returns the MP3's
// name (in `folder`) and the song of yt-dlp's video information. Throws
// youtube_dl::MissingToolError when yt-dlp or ffmpeg is not installed, and
// youtube_dl::DownloadError when the download or the conversion fails.
std::pair<std::string, SongPtr> download_youtube_dl(const std::string& url, const std::filesystem::path& folder);

namespace youtube_dl {

// How long a fresh yt-dlp may take to show it is ready for its URL before
// the call hands it the URL anyway.
inline constexpr std::chrono::seconds kReadyTimeout{10};
// A failed transfer of the audio stream is tried again this many times,
// after 1, 2, 4, 8 and 8 seconds, before the download fails.
inline constexpr int kTransferRetries = 5;
inline constexpr std::string_view kRetrySleep = "exp=1:8";
// Bytes of yt-dlp's standard error kept for the message of a failure.
inline constexpr size_t kErrorTailBytes = 4096;
// The longest title (in bytes) of a saved file; the rest is cut, so that
// the name with its extension stays well under the file system's limit.
inline constexpr int kMaxTitleBytes = 200;
// Marks yt-dlp's machine-readable progress lines.
inline constexpr std::string_view kProgressPrefix = "[tunecrate-progress] ";
// Marks the end of one URL of a warm worker, with yt-dlp's exit code.
inline constexpr std::string_view kDonePrefix = "[tunecrate-done] ";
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

class MissingToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// YouTube refusing a video, as yt-dlp's error output tells it.
enum class Pushback {
  BotCheck,       // "Sign in to confirm you're not a bot"
  AgeRestricted,  // "Sign in to confirm your age", "age-restricted", "inappropriate"
  Private,        // "Private video"
  GeoRestricted,  // "not made this video available in your country", "not available from your location"
  RateLimited,    // "This content isn't available, try again later" (the session is rate-limited)
  Unavailable,    // "Video unavailable" (removed or blocked)
  OutdatedYtdlp,  // yt-dlp's own "Confirm you are on the latest version" after an extractor failure
};
// "bot-check", "age-restricted", "private", "geo-restricted", "rate-limited",
// "unavailable", "outdated-yt-dlp".
std::string_view pushback_name(Pushback pushback);

// What yt-dlp's error output says, when it is YouTube pushing back: the kind
// and one plain sentence that names what helps (--cookies FILE, a newer
// yt-dlp with --yt-dlp PATH, another video with youtube:ID).
struct PushbackReading {
  Pushback kind;
  std::string sentence;
};
// Reads the last "ERROR:" message of yt-dlp's standard error (its
// continuation lines included), or the whole text when there is none.
std::optional<PushbackReading> read_pushback(std::string_view error_output);
// yt-dlp's last "ERROR:" line, or else its last non-empty line.
std::string last_error_line(std::string_view error_output);

class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  DownloadError(const std::string& what, std::optional<Pushback> pushback)
      : std::runtime_error(what), pushback_(pushback) {}
  // Set when yt-dlp's error output shows YouTube refusing the video.
  std::optional<Pushback> pushback() const { return pushback_; }

 private:
  std::optional<Pushback> pushback_;
};

// The MP3 quality when the command line names none: a bit rate for yt-dlp's
// --audio-quality.
inline constexpr std::string_view kDefaultAudioQuality = "128K";
// The bit rates an MP3 can have, in kbit/s. yt-dlp reads a value of 10 or
// less as a VBR level, so a lower "bit rate" would silently mean another thing.
inline constexpr int kMinBitRate = 32;
inline constexpr int kMaxBitRate = 320;
// A VBR level "0" (best) to "9", or a bit rate "NNNK" (or "NNNk") from
// kMinBitRate to kMaxBitRate: what yt-dlp's --audio-quality takes for an MP3.
bool valid_audio_quality(std::string_view quality);

// The command line's choices for every download. Set once on the main
// thread before any song starts; every DownloadSetup made afterwards starts
// from them.
struct Settings {
  std::string ytdlp = "yt-dlp";  // a name looked up on PATH, or a path
  std::string audio_quality = std::string(kDefaultAudioQuality);
  // The user's cookies as a Netscape cookie file, handed to each yt-dlp as a
  // private copy: yt-dlp writes its cookie jar back into the file it was
  // given when it ends, and concurrent downloads must not rewrite the
  // user's file (or one another's).
  std::optional<std::string> cookies;
};
void configure(Settings settings);
const Settings& settings();

// Instants of one call, for the benchmark.
struct Timings {
  using Clock = std::chrono::steady_clock;
  Clock::time_point started;      // the call began
  Clock::time_point ready;        // yt-dlp showed it waits for its URL
  Clock::time_point locked;       // youtube_lock taken
  Clock::time_point handed_back;  // youtube_lock given back
  Clock::time_point converted;    // yt-dlp ended
};

class WorkerPool;

// Where and with what a call runs; the defaults are the real ones.
struct DownloadSetup {
  std::string ytdlp = settings().ytdlp;
  std::string audio_quality = settings().audio_quality;
  std::optional<std::string> cookies = settings().cookies;  // Netscape cookie file text
  std::string ffmpeg = "ffmpeg";
  std::optional<std::string> path_env;  // PATH to find them in; nullopt: ours
  std::filesystem::path workdir = ".";  // where the MP3 is left
  Timings* timings = nullptr;
  // Warm workers to take the URL (the call waits for one as long as the
  // pool can serve it); without them, a yt-dlp of the call's own.
  WorkerPool* workers = nullptr;
};
std::pair<std::string, SongPtr> download(const std::string& url, const DownloadSetup& setup);

// The full paths of yt-dlp and ffmpeg, and how yt-dlp is run. Throws
// MissingToolError naming what is missing and how to install it.
struct Tools {
  std::string ytdlp;
  std::string ffmpeg;
  // The interpreter of a yt-dlp that is a Python program (as Debian's and
  // pip's are), from its "#!" line; empty for any other yt-dlp.
  std::vector<std::string> python;
};
Tools find_tools(const DownloadSetup& setup);

// The interpreter named by the "#!" line of `program` when it is a Python
// interpreter, directly or through env: {"/usr/bin/python3"},
// {"/usr/bin/env", "python3"}. Empty otherwise (a binary, a shell script, a
// file that cannot be read).
std::vector<std::string> python_interpreter(const std::string& program);

// How a Python yt-dlp runs under kDriver: for one URL, or as a warm worker
// that takes one URL after another.
enum class DriverMode { Once, Worker };

// yt-dlp's argv for a download into `folder` (an absolute path), converting
// at `audio_quality`, with the cookie file `cookies` when given. A Python
// yt-dlp runs under kDriver, which sets yt-dlp up (options, extractors,
// cookie jar, connections) before it reads its URL from standard input, so
// that none of that work waits inside youtube_lock; any other yt-dlp reads
// its URL as a batch file on standard input (and cannot be a worker).
std::vector<std::string> ytdlp_arguments(const Tools& tools, const std::filesystem::path& folder,
                                         std::string_view audio_quality = kDefaultAudioQuality,
                                         const std::optional<std::filesystem::path>& cookies = std::nullopt,
                                         DriverMode mode = DriverMode::Once);
// The driver's Python source (src/tunecrate/providers/ytdlp_driver.py).
extern const std::string_view kDriver;

// Warm yt-dlp workers for a batch: a Python yt-dlp under kDriver in worker
// mode, set up before any URL is known, so that a download never waits for
// yt-dlp's start-up. Each worker takes one URL after another with the same
// options, output, limits and exit handling as a yt-dlp of its own, in the
// call's own folder. A worker that ends, sends nothing for too long while it
// downloads or converts for too long fails that call's song alone and is
// replaced; a worker that ends before it is ready (a yt-dlp the driver
// cannot set up) stops the pool from starting more, and once none is left
// the calls run a yt-dlp of their own.
//
// Every worker is started on the pool's own thread, which lives as long as
// the pool: the driver ends with the thread that started it (the parent's
// death signal is a thread's), so a song worker that ends must not be that
// thread. Idle workers are watched there too, and one that ends is reaped at
// once (an interruption's subprocess::terminate_all() then does not wait on
// it). The pool's folders are listed with partial_files.
//
// Thread safety: take, give back and discard from any thread; a worker is
// used by the one thread that took it.
class WorkerPool {
 public:
  struct Worker;

  // Starts `size` workers (at least one) with `tools` and the options,
  // cookies and folder of `setup`, `starting_at_once` at a time (at least
  // one): a start-up is seconds of Python, and more start-ups than cores
  // make the first worker ready late. When a call waits for a worker and
  // every worker is ready and at work on a URL (downloading, or converting
  // as a long song's conversion on a busy machine can outlast the next
  // transfer), the pool starts one more, up to twice `size`. A worker taken
  // by a call that still waits for its lane is not at work: waiting songs
  // add no workers.
  WorkerPool(const DownloadSetup& setup, Tools tools, size_t size, size_t starting_at_once);
  // Ends every worker and removes its folder.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // An idle worker (a ready one first). When none is idle, waits, without a
  // time limit, for one to be given back or started; callers are served in
  // the order of their songs (song_position()), then of their arrival.
  // nullptr when no worker can come: the pool is stopping, or it starts no
  // more and none is left.
  std::unique_ptr<Worker> take();
  // A taken worker has shown that it is ready: the next may start.
  void note_ready(Worker& worker);
  // A taken worker has been handed its URL: it is at work.
  void note_working(Worker& worker);
  // A worker whose URL ended with its done lines: idle again.
  void give_back(std::unique_ptr<Worker> worker);
  // A worker that cannot go on: ended (killed with its group when it still
  // runs) and replaced. `broken`: it ended before it was ready, so no other
  // is started.
  void discard(std::unique_ptr<Worker> worker, bool broken = false);

  // The processes of the live workers (idle or taken), for tests.
  std::vector<pid_t> pids() const;
  // How many idle workers have shown that they are ready (for tests and
  // the benchmark).
  size_t ready_count() const;

 private:
  void keep();  // the pool's thread
  std::unique_ptr<Worker> start_worker() const;
  bool may_start() const;           // with mutex_ held
  void mark_ready(Worker& worker);  // with mutex_ held
  void grow_if_all_at_work();       // with mutex_ held

  const DownloadSetup setup_;
  const Tools tools_;
  const size_t max_size_;  // what the pool may grow to when every worker is at work
  const size_t starting_at_once_;
  mutable std::mutex mutex_;
  size_t size_;  // the workers it keeps
  std::condition_variable changed_;
  bool stopping_ = false;
  bool broken_ = false;
  size_t live_ = 0;      // idle and taken workers, and one being started
  size_t starting_ = 0;  // live workers not yet ready
  size_t at_work_ = 0;   // taken workers that have their URL
  std::vector<pid_t> pids_;
  std::deque<std::unique_ptr<Worker>> idle_;
  // The calls waiting in take(): song position, then arrival.
  std::set<std::pair<size_t, uint64_t>> takers_;
  uint64_t arrivals_ = 0;
  std::thread keeper_;
};

// One warm yt-dlp: the driver's process, its folder and its copy of the cookies.
struct WorkerPool::Worker {
  Worker();
  ~Worker();
  std::unique_ptr<files::PrivateFolder> folder;  // outlives the child
  std::unique_ptr<cookies::PrivateCopy> cookies;  // the same
  std::unique_ptr<subprocess::Child> child;
  bool ready = false;    // it has written its ready line
  bool at_work = false;  // it has been handed a URL and not given back since
};

// The warm workers for `setup`'s yt-dlp, when it is a Python program and
// yt-dlp and FFmpeg are there; nullptr otherwise (the downloads then run a
// yt-dlp each, as without a pool). At most as many start at once as the
// machine has cores.
std::unique_ptr<WorkerPool> start_workers(const DownloadSetup& setup, size_t size);
// The pool that download_youtube_dl hands its calls to (nullptr: none). Set
// on the main thread before the batch's songs start and cleared after they
// have ended.
void set_batch_workers(WorkerPool* pool);

// One event of yt-dlp's progress lines.
struct ProgressEvent {
  std::string status;    // "downloading", "finished", "error"
  std::string filename;  // as reported (a path in the call's folder)
  Json info;             // title, uploader, channel, uploader_id, channel_id, duration, upload_date
  std::optional<double> downloaded_bytes;
  std::optional<double> total_bytes;
};
// Parses one line of standard output; nullopt for any other line.
std::optional<ProgressEvent> parse_progress_line(std::string_view line);

// "Song.webm" -> "Song.mp3", "a.b.m4a" -> "a.b.mp3", "name" -> "mp3".
std::string mp3_name(const std::string& filename);

// The song of yt-dlp's video information: title, one artist (uploader,
// channel, uploader_id or channel_id, the first present), duration and the
// upload date as release date.
SongPtr song_from_info(const Json& info);

}  // namespace youtube_dl
}  // namespace tunecrate
