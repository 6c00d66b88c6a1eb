#include "tunecrate/providers/youtube_dl.hpp"

#include <signal.h>

#include <mutex>

#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/youtube_dl_testing.hpp"
#include "tunecrate/providers/ytdlp_chain.hpp"
#include "tunecrate/providers/ytdlp_workers.hpp"
#include "tunecrate/utils/provider_lock.hpp"
#include "tunecrate/utils/lookup.hpp"

namespace tunecrate {
namespace youtube_dl {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("tunecrate.youtube_dl");
  return instance;
}

// The state of one call while yt-dlp runs.
struct Run {
  std::string kept_filename;
  Json kept_info = Json::object();
  ErrorTail errors;
  std::optional<terminal::ProgressBar> bar;
  double bar_bytes = 0;
  Timings* timings = nullptr;
  // When the first "finished" event came: the conversion's clock starts.
  std::optional<Timings::Clock::time_point> finished_at;

  // Acts on one line of yt-dlp's output; `hold` is the call's hold on
  // youtube_lock once it is taken.
  void handle(const subprocess::Child::Line& line, Hold* hold) {
    if (line.stream == subprocess::Child::Stream::Err) {
      logger()->debug("yt-dlp: {}", line.text);
      if (line.text.rfind(kReadyLine, 0) != 0) errors.add(line.text);
      return;
    }
    auto event = parse_progress_line(line.text);
    if (!event) {
      logger()->debug("yt-dlp: {}", line.text);
      return;
    }
    show_progress(*event);
    if (event->status != "finished") return;
    if (!finished_at) finished_at = Timings::Clock::now();
    kept_filename = event->filename;
    kept_info = event->info;
    if (hold && hold->held()) {
      hold->hand_back();
      if (timings) timings->handed_back = Timings::Clock::now();
    }
  }

  void show_progress(const ProgressEvent& event) {
    if (event.status == "downloading" && !bar) {
      std::optional<uint64_t> total;
      if (event.total_bytes && *event.total_bytes > 0) total = static_cast<uint64_t>(*event.total_bytes);
      bar.emplace(total);
    }
    if (bar && event.downloaded_bytes && *event.downloaded_bytes > bar_bytes) {
      bar->advance(static_cast<uint64_t>(*event.downloaded_bytes - bar_bytes));
      bar_bytes = *event.downloaded_bytes;
    }
    if (bar && event.status != "downloading") bar->close();
  }
};

}  // namespace

Tools find_tools(const DownloadSetup& setup) { return find_tools(setup.settings.ytdlp, setup.ffmpeg, setup.path_env); }

std::optional<ProgressEvent> parse_progress_line(std::string_view line) {
  if (line.substr(0, kProgressPrefix.size()) != kProgressPrefix) return std::nullopt;
  Json parts;
  try {
    parts = parse_json(line.substr(kProgressPrefix.size()));
  } catch (const JsonDecodeError& e) {
    logger()->debug("Unreadable progress line: {}", e.what());
    return std::nullopt;
  }
  using lookup::get;
  const Json progress = get(parts, lookup::Path{0}, lookup::MAP);
  ProgressEvent event;
  event.status = get(progress, "status", lookup::TEXT);
  event.filename = get(progress, "filename", lookup::TEXT);
  event.info = get(parts, lookup::Path{1}, lookup::MAP);
  auto number = [&](const char* key) -> std::optional<double> {
    const Json* v = lookup::follow(progress, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  };
  event.downloaded_bytes = number("downloaded_bytes");
  event.total_bytes = number("total_bytes");
  if (!event.total_bytes) event.total_bytes = number("total_bytes_estimate");
  return event;
}

SongPtr song_from_info(const Json& info) {
  using lookup::get;
  SongFields fields;
  fields.title = get(info, "title", lookup::TEXT);
  fields.artists = {get(info, "uploader", "channel", "uploader_id", "channel_id", lookup::TEXT)};
  fields.duration = get(info, "duration", lookup::REAL);
  if (auto date = get(info, "upload_date", lookup::DATE)) {
    fields.release_date = DateTime{date->year, date->month, date->day, 0, 0, 0};
  }
  return std::make_shared<Song>(std::move(fields));
}

namespace {

// A worker's job line: the folder's bytes in hexadecimal (a path may hold
// any byte but '\0'), a blank, the URL (checked to hold no control character).
std::string job_line(const fs::path& folder, const std::string& url) {
  std::string line;
  for (unsigned char c : folder.string()) text::append_hex(line, c);
  return line + " " + url + "\n";
}

// The limits of one call: the real ones, or a test's.
struct Limits {
  std::chrono::milliseconds silence;
  std::chrono::milliseconds conversion_allowance;
  std::chrono::milliseconds conversion_unknown_length;
};

std::mutex testing_limits_mutex;
LimitsForTesting testing_limits;

Limits current_limits() {
  std::lock_guard lock(testing_limits_mutex);
  using std::chrono::milliseconds;
  return Limits{
      testing_limits.silence.value_or(std::chrono::duration_cast<milliseconds>(http::stall_timeout() + kSilenceGrace)),
      testing_limits.conversion_allowance.value_or(kConversionAllowance),
      testing_limits.conversion_unknown_length.value_or(kConversionLimitUnknownLength)};
}

std::chrono::milliseconds conversion_limit(std::optional<double> seconds, const Limits& limits) {
  // A length beyond any real audio (a broken page) counts as unknown.
  constexpr double kLongestAudio = 7 * 24 * 3600;
  if (!seconds || !(*seconds > 0) || *seconds > kLongestAudio) return limits.conversion_unknown_length;
  return limits.conversion_allowance +
         std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000 * kConversionSlowdown));
}

// "40 seconds", "300 ms".
std::string spoken_duration(std::chrono::milliseconds d) {
  if (d < std::chrono::seconds(1)) return std::to_string(d.count()) + " ms";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " seconds";
}

// A format that keeps YouTube's stream as it is had to have it re-encoded:
// the video offers no audio in the format's codec. Said once for the song.
void warn_if_converted(const Run& run, const Settings& settings) {
  using lookup::get;
  const std::string codec = get(run.kept_info, "acodec", lookup::TEXT);
  std::string extension = get(run.kept_info, "ext", lookup::TEXT);
  if (extension.empty()) {
    extension = fs::path(run.kept_filename).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
  }
  if (!stream_converted(settings.format, codec, extension)) return;
  const std::string_view name = facts_of(settings.format).display_name;
  logger()->warn("'{}': YouTube offers no audio that an {} file holds as it is: its {} stream was re-encoded to {} at {}",
                 get(run.kept_info, "title", lookup::TEXT), name, codec.empty() || codec == "none" ? extension : codec,
                 name, settings.audio_quality);
}

// What yt-dlp's run left: the audio file moved into the working directory and the
// song of its video information, or the failure. The failure's first line
// says what went wrong in yt-dlp's own words (it is what the summary of a
// batch shows); yt-dlp's last lines of error output follow. `stopped`: why
// the call ended yt-dlp itself.
std::pair<std::string, SongPtr> finish(const std::string& url, const Run& run, const subprocess::ExitStatus& status,
                                       const std::string& stopped, const files::PrivateFolder& folder,
                                       const DownloadSetup& setup) {
  const std::string errors = run.errors.text();
  if (!stopped.empty()) throw DownloadError(stopped + "\n" + errors);
  if (!status.success()) {
    // YouTube refusing the video: one plain sentence on what helps, then
    // yt-dlp's own last word on it.
    if (auto pushback = read_pushback(errors)) {
      throw DownloadError(pushback->sentence + "\n" + last_error_line(errors), pushback->kind);
    }
    throw DownloadError("yt-dlp failed to download '" + url + "' (" + status.describe() + "): " + error_reason(errors) +
                        "\n" + errors);
  }
  // Exit status 0 without a finished stream means nothing was downloaded;
  // handing on a file name would let the tag writer act on a wrong file.
  if (run.kept_filename.empty()) {
    throw DownloadError("yt-dlp downloaded nothing from '" + url + "': " + error_reason(errors) + "\n" + errors);
  }
  const AudioFormat format = setup.settings.format;
  const std::string name = with_extension(fs::path(run.kept_filename).filename().string(), format);
  const fs::path made = folder.path() / name;
  std::error_code error;
  if (!fs::is_regular_file(made, error)) {
    throw DownloadError("yt-dlp made no " + std::string(facts_of(format).display_name) + " file '" + name +
                        "' from '" + url + "'");
  }
  fs::rename(made, setup.workdir / name);  // same file system; replaces an older file of that name
  warn_if_converted(run, setup.settings);
  return {name, song_from_info(run.kept_info)};
}

// Reads a child's lines until it is ready for its input or kReadyTimeout;
// false when it ended first. Under kDriver (`driver`) it is ready at
// kReadyLine, which the driver writes once yt-dlp is set up: yt-dlp may warn
// on standard error before that (a current yt-dlp says when it is more than
// 90 days old). Any other yt-dlp writes kReadyLine too when it waits for
// its batch input, but there any line on standard error will do, so that a
// new wording only costs some lock time, not the ready time-out.
bool wait_until_ready(subprocess::Child& child, Run& run, bool driver) {
  subprocess::Child::Line line;
  for (auto deadline = Timings::Clock::now() + kReadyTimeout;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Timings::Clock::now());
    if (left.count() <= 0) return true;
    switch (child.read_line(line, left)) {
      case subprocess::Child::ReadResult::End: return false;
      case subprocess::Child::ReadResult::Timeout: return true;
      case subprocess::Child::ReadResult::Line: break;
    }
    run.handle(line, nullptr);
    if (line.stream == subprocess::Child::Stream::Err && (!driver || line.text.rfind(kReadyLine, 0) == 0)) return true;
  }
}

// How the reading of yt-dlp's output for one URL ended.
enum class Reading {
  Complete,    // all of it was read
  Ended,       // a worker ended before its done lines
  Silent,      // nothing came for the silence limit before "finished"
  Overrunning  // the conversion outlasted its limit
};

// Reads yt-dlp's output for the URL and acts on it under the call's `hold`,
// to the end of both streams or, for a worker (`worker_code` given), to its
// done line on each, whose exit code goes to `worker_code`. Before the
// first "finished" event every line must come within the silence limit;
// after it, the conversion must end within its limit, counted from that
// event (FFmpeg reports nothing while it works).
Reading follow(subprocess::Child& child, Run& run, Hold& hold, const Limits& limits, std::optional<int>* worker_code) {
  using ReadResult = subprocess::Child::ReadResult;
  bool out_done = false, err_done = false;
  std::optional<Timings::Clock::time_point> converted_by;
  subprocess::Child::Line line;
  for (;;) {
    if (run.finished_at && !converted_by) {
      const double length = lookup::get(run.kept_info, "duration", lookup::REAL);
      converted_by = *run.finished_at + conversion_limit(length, limits);
    }
    std::chrono::milliseconds wait = limits.silence;
    if (converted_by) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(*converted_by - Timings::Clock::now());
      if (wait.count() <= 0) return Reading::Overrunning;
    }
    switch (child.read_line(line, wait)) {
      case ReadResult::End: return worker_code ? Reading::Ended : Reading::Complete;
      case ReadResult::Timeout: return converted_by ? Reading::Overrunning : Reading::Silent;
      case ReadResult::Line: break;
    }
    if (worker_code && line.text.rfind(kDonePrefix, 0) == 0) {
      (line.stream == subprocess::Child::Stream::Out ? out_done : err_done) = true;
      *worker_code = static_cast<int>(text::parse_integer(line.text.substr(kDonePrefix.size())).value_or(1));
      if (out_done && err_done) return Reading::Complete;
      continue;
    }
    run.handle(line, &hold);
  }
}

// Why the call ends a yt-dlp that overstayed a limit, for the failure's
// first line (empty for the other readings).
std::string overstayed(Reading reading, const std::string& url, const Run& run, const Limits& limits,
                       AudioFormat format) {
  if (reading == Reading::Silent) {
    return "yt-dlp sent nothing for " + spoken_duration(limits.silence) + " while downloading '" + url +
           "' and was stopped: the connection to YouTube stalled; try again later (--timeout sets how long a "
           "stalled transfer is waited for)";
  }
  if (reading == Reading::Overrunning) {
    const double length = lookup::get(run.kept_info, "duration", lookup::REAL);
    return "the conversion of '" + url + "' to " + std::string(facts_of(format).display_name) + " took longer than " +
           spoken_duration(conversion_limit(length, limits)) +
           " and was stopped: check that FFmpeg works ('ffmpeg -version'), or try again on a less busy machine";
  }
  return {};
}

}  // namespace

void set_limits_for_testing(const LimitsForTesting& limits) {
  std::lock_guard lock(testing_limits_mutex);
  testing_limits = limits;
}

std::chrono::milliseconds conversion_limit(std::optional<double> seconds) {
  return conversion_limit(seconds, current_limits());
}

namespace {

// A worker taken from the pool: it goes back idle, or else (a failure of
// the call included) is discarded and replaced.
struct Lease {
  WorkerPool* pool = nullptr;
  std::unique_ptr<WorkerPool::Worker> worker;
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (worker) pool->discard(std::move(worker));
  }
};

// Takes a warm worker for the call and waits until it is ready; none when
// the pool can serve none, or the one taken ended before it was ready.
void take_worker(Lease& lease, WorkerPool& pool, Run& run, Timings& timings) {
  lease.pool = &pool;
  lease.worker = pool.take();
  if (!lease.worker) return;
  if (!lease.worker->ready) {
    if (!wait_until_ready(*lease.worker->child, run, true)) {
      logger()->debug("yt-dlp worker ended before it was ready ({})", lease.worker->child->wait().describe());
      pool.discard(std::move(lease.worker), true);
      return;
    }
    pool.set_ready(*lease.worker);
  }
  timings.ready = Timings::Clock::now();
}

// The download by the leased warm worker, under the call's `hold`; nullopt
// when the worker did not take the URL (it ended while it waited for the
// lane).
std::optional<std::pair<std::string, SongPtr>> download_by_worker(const std::string& url, const DownloadSetup& setup,
                                                                  Lease& lease, Run& run, Hold& hold,
                                                                  const Limits& limits, Timings& timings) {
  subprocess::Child& child = *lease.worker->child;
  files::PrivateFolder folder(setup.workdir);
  if (!child.write_stdin(job_line(folder.path(), url))) {
    logger()->debug("yt-dlp worker ended before it took '{}' ({})", url, child.wait().describe());
    lease.pool->discard(std::move(lease.worker));
    return std::nullopt;
  }
  lease.pool->note_working(*lease.worker);
  std::optional<int> code;
  const Reading reading = follow(child, run, hold, limits, &code);
  if (hold.held()) timings.handed_back = Timings::Clock::now();
  hold.hand_back();

  subprocess::ExitStatus status;
  if (reading == Reading::Complete) {
    lease.pool->give_back(std::move(lease.worker));
    status.code = code.value_or(1);
  } else {
    logger()->debug("yt-dlp worker {} while downloading '{}'",
                    reading == Reading::Ended ? "ended" : "overstayed its limit", url);
    if (reading != Reading::Ended) child.signal_group(SIGKILL);
    status = child.wait();
    // The lease discards the worker as the call ends, and the pool starts another.
  }
  timings.converted = Timings::Clock::now();
  if (run.bar) run.bar->close();
  return finish(url, run, status, overstayed(reading, url, run, limits, setup.settings.format), folder, setup);
}

// The download by a yt-dlp of the call's own, started once the call holds
// its lane (`hold`).
std::pair<std::string, SongPtr> download_alone(const std::string& url, const DownloadSetup& setup, const Tools& tools,
                                               Hold& hold, const Limits& limits, Timings& timings) {
  // yt-dlp's part file, the stream file and the audio file being made stay
  // in a folder of the call's own until that file is finished; whatever else is
  // left there goes with it when the call ends.
  files::PrivateFolder folder(setup.workdir);
  const auto cookie_copy = cookie_copy_for(setup.settings.cookies);
  subprocess::Child child(ytdlp_arguments(tools, folder.path(), setup.settings.audio_quality, path_of(cookie_copy),
                                          DriverMode::Once, setup.settings.format, run_options(setup.settings, tools)),
                          subprocess::SpawnOptions{{"PYTHONUNBUFFERED=1", "PYTHONUTF8=1"}});
  Run run;
  run.timings = &timings;
  wait_until_ready(child, run, !tools.python.empty());
  timings.ready = Timings::Clock::now();
  child.write_stdin(url + "\n");  // a child that has already gone fails below
  child.close_stdin();
  const Reading reading = follow(child, run, hold, limits, nullptr);
  if (hold.held()) timings.handed_back = Timings::Clock::now();
  hold.hand_back();
  if (reading != Reading::Complete) child.signal_group(SIGKILL);  // with its FFmpeg
  const subprocess::ExitStatus status = child.wait();
  timings.converted = Timings::Clock::now();
  if (run.bar) run.bar->close();
  return finish(url, run, status, overstayed(reading, url, run, limits, setup.settings.format), folder, setup);
}

}  // namespace

std::pair<std::string, SongPtr> download(const std::string& url, const DownloadSetup& setup) {
  using Clock = Timings::Clock;
  Timings ignored_timings;
  Timings& timings = setup.timings ? *setup.timings : ignored_timings;
  timings = Timings{};
  timings.started = Clock::now();

  // The URL becomes one line of yt-dlp's batch input: nothing else may ride along.
  if (!http::is_http_url(url) || text::has_control_chars(url)) {
    throw DownloadError("not an http(s) URL: '" + url + "'");
  }
  const Tools tools = find_tools(setup);
  // The first download of a batch says what the batch's yt-dlp lacks.
  if (setup.settings.check) setup.settings.check->warn_once();
  const Limits limits = current_limits();
  // A warm worker first, waited for as long as the pool can serve one, then
  // the lane: a song that waits holds at most a worker, never a yt-dlp of
  // its own, and no lane waits for a worker's start-up.
  Lease lease;
  Run run;
  run.timings = &timings;
  if (setup.workers) take_worker(lease, *setup.workers, run, timings);

  return locked(youtube_lock, [&](Hold& hold) {
    timings.locked = Clock::now();
    logger()->info("Downloading YouTube video '{}'...", url);
    if (lease.worker) {
      if (auto done = download_by_worker(url, setup, lease, run, hold, limits, timings)) return std::move(*done);
    }
    // No worker can serve the call: a yt-dlp of its own, started now that
    // the call holds its lane (its start-up then holds the lane too, but
    // songs that wait start nothing).
    return download_alone(url, setup, tools, hold, limits, timings);
  })();
}

std::vector<std::string> run_options(const Settings& settings, const Tools& tools) {
  std::vector<std::string> options;
  if (settings.js_runtime &&
      (!tools.python.empty() || (settings.check && settings.check->facts().takes_js_runtimes))) {
    options = {"--js-runtimes", *settings.js_runtime};
  }
  options.insert(options.end(), settings.extra_args.begin(), settings.extra_args.end());
  return options;
}

DownloadFn download_slot(Settings settings, WorkerPool* workers) {
  return [settings = std::move(settings), workers](const std::string& url, const fs::path& folder) {
    return download_youtube_dl(url, folder, settings, workers);
  };
}

}  // namespace youtube_dl

std::pair<std::string, SongPtr> download_youtube_dl(const std::string& url, const std::filesystem::path& folder,
                                                    const youtube_dl::Settings& settings,
                                                    youtube_dl::WorkerPool* workers) {
  youtube_dl::DownloadSetup setup;
  setup.settings = settings;
  setup.workdir = folder;
  setup.workers = workers;
  return youtube_dl::download(url, setup);
}

}  // namespace tunecrate
