#include "tunecrate/providers/youtube_dl.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>

#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/providers/ytdlp_driver.hpp"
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

// A longer first line is no "#!" line of a Python program.
constexpr size_t kMaxShebangBytes = 256;

// What yt-dlp writes to standard error when it waits for its batch input.
constexpr std::string_view kReadyLine = "Reading URLs from STDIN";

// The last lines of yt-dlp's standard error, for the message of a failure.
class ErrorTail {
 public:
  void add(std::string line) {
    bytes_ += line.size() + 1;
    lines_.push_back(std::move(line));
    while (bytes_ > kErrorTailBytes && lines_.size() > 1) {
      bytes_ -= lines_.front().size() + 1;
      lines_.pop_front();
    }
  }
  std::string text() const {
    std::string out;
    for (const auto& line : lines_) out += (out.empty() ? "" : "\n") + line;
    return out.empty() ? "(no error output)" : out;
  }

 private:
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
};

// The state of one call while yt-dlp runs.
struct Run {
  std::string kept_filename;
  Json kept_info = Json::object();
  ErrorTail errors;
  std::optional<terminal::ProgressBar> bar;
  double bar_bytes = 0;
  Timings* timings = nullptr;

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

Settings& process_settings() {
  static Settings instance;
  return instance;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Where yt-dlp's last "ERROR:" message starts; npos when it wrote none.
size_t last_error_start(std::string_view text) {
  const size_t at = text.rfind("\nERROR:");
  if (at != std::string_view::npos) return at + 1;
  return text.substr(0, 6) == "ERROR:" ? 0 : std::string_view::npos;
}

// What YouTube says (through yt-dlp) when it refuses a video, and what helps.
// The texts are YouTube's own reasons as both yt-dlp versions pass them on
// ("Sign in to confirm you're not a bot", "Private video", "Video
// unavailable", ...) and yt-dlp's own wording around them. Read in this
// order: a private video's reason also asks to sign in, an age check's also
// says "Sign in to confirm".
struct PushbackRule {
  Pushback kind;
  std::vector<std::string_view> texts;  // lower case; any one of them
  std::string_view sentence;
};
const std::vector<PushbackRule>& pushback_rules() {
  static const std::vector<PushbackRule> rules = {
      {Pushback::Private,
       {"private video", "this video is private"},
       "The video is private: name another video with youtube:ID (or, when it is shared with your account, pass "
       "that account's cookies with --cookies FILE)."},
      {Pushback::AgeRestricted,
       {"confirm your age", "age-restricted", "inappropriate"},
       "The video is age-restricted and YouTube shows it only to a signed-in adult account: pass that account's "
       "cookies with --cookies FILE, or name another video with youtube:ID."},
      {Pushback::BotCheck,
       {"not a bot", "sign in to confirm"},
       "YouTube wants a sign-in to confirm that you are not a bot: pass your browser's YouTube cookies with "
       "--cookies FILE, or try a newer yt-dlp with --yt-dlp PATH."},
      {Pushback::GeoRestricted,
       {"not made this video available in your country", "not available from your location"},
       "The video is not available in your country: name another video with youtube:ID."},
      {Pushback::RateLimited,
       {"this content isn't available, try again later", "rate-limited by youtube"},
       "YouTube is limiting this session's requests for a while (up to an hour): wait before trying again, or "
       "pass your browser's YouTube cookies with --cookies FILE."},
      {Pushback::Unavailable,
       {"video unavailable"},
       "The video is unavailable (removed or blocked): name another video with youtube:ID."},
      {Pushback::OutdatedYtdlp,
       {"confirm you are on the latest version"},
       "yt-dlp could not read YouTube's answer, which usually means that it is too old for today's YouTube: "
       "install a newer yt-dlp and name it with --yt-dlp PATH."},
  };
  return rules;
}

}  // namespace

std::string_view pushback_name(Pushback pushback) {
  switch (pushback) {
    case Pushback::BotCheck: return "bot-check";
    case Pushback::AgeRestricted: return "age-restricted";
    case Pushback::Private: return "private";
    case Pushback::GeoRestricted: return "geo-restricted";
    case Pushback::RateLimited: return "rate-limited";
    case Pushback::Unavailable: return "unavailable";
    case Pushback::OutdatedYtdlp: return "outdated-yt-dlp";
  }
  return "unknown";
}

std::optional<PushbackReading> read_pushback(std::string_view error_output) {
  const size_t start = last_error_start(error_output);
  // YouTube writes "you’re" with a typographic apostrophe; the rules are
  // written with a plain one.
  const std::string said = text::replace_all(
      lower_ascii(start == std::string_view::npos ? error_output : error_output.substr(start)), "\u2019", "'");
  for (const auto& rule : pushback_rules()) {
    for (const auto& needle : rule.texts) {
      if (said.find(needle) != std::string::npos) return PushbackReading{rule.kind, std::string(rule.sentence)};
    }
  }
  return std::nullopt;
}

std::string last_error_line(std::string_view error_output) {
  const size_t start = last_error_start(error_output);
  if (start != std::string_view::npos) {
    return std::string(error_output.substr(start, error_output.find('\n', start) - start));
  }
  const auto lines = lines_of(error_output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find_first_not_of(" \t\r") != std::string_view::npos) return std::string(*it);
  }
  return {};
}

bool valid_audio_quality(std::string_view quality) {
  if (quality.size() == 1) return text::parse_digits(quality).has_value();
  if (quality.size() < 2 || (quality.back() != 'K' && quality.back() != 'k')) return false;
  const std::string_view number = quality.substr(0, quality.size() - 1);
  const auto rate = text::parse_digits(number);
  return rate && number.front() != '0' && *rate >= kMinBitRate && *rate <= kMaxBitRate;
}

void configure(Settings settings) { process_settings() = std::move(settings); }

const Settings& settings() { return process_settings(); }

Tools find_tools(const DownloadSetup& setup) {
  auto find = [&](const std::string& name) {
    return setup.path_env ? subprocess::find_program(name, *setup.path_env) : subprocess::find_program(name);
  };
  auto ytdlp = find(setup.ytdlp);
  if (!ytdlp) throw MissingToolError(setup.ytdlp + " not found on PATH: install it with 'apt-get install yt-dlp'");
  auto ffmpeg = find(setup.ffmpeg);
  if (!ffmpeg) throw MissingToolError(setup.ffmpeg + " not found on PATH: install it with 'apt-get install ffmpeg'");
  return Tools{*ytdlp, *ffmpeg, python_interpreter(*ytdlp)};
}

std::vector<std::string> python_interpreter(const std::string& program) {
  std::ifstream in(program, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line.size() > kMaxShebangBytes || line.rfind("#!", 0) != 0) return {};
  // The kernel's rule: the interpreter, then at most one argument (the rest
  // of the line, trimmed).
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::string rest = line.substr(2);
  while (!rest.empty() && is_blank(rest.front())) rest.erase(0, 1);
  while (!rest.empty() && is_blank(rest.back())) rest.pop_back();
  const size_t blank = std::find_if(rest.begin(), rest.end(), is_blank) - rest.begin();
  const std::string interpreter = rest.substr(0, blank);
  std::string argument = blank < rest.size() ? rest.substr(blank) : "";
  while (!argument.empty() && is_blank(argument.front())) argument.erase(0, 1);
  auto is_python = [](const std::string& path) { return fs::path(path).filename().string().rfind("python", 0) == 0; };
  if (interpreter.empty() || interpreter.front() != '/') return {};
  if (is_python(interpreter) && argument.empty()) return {interpreter};
  if (fs::path(interpreter).filename() == "env" && is_python(argument) &&
      std::none_of(argument.begin(), argument.end(), is_blank)) {
    return {interpreter, argument};
  }
  return {};
}

const std::string_view kDriver = kDriverSource;

std::vector<std::string> ytdlp_arguments(const Tools& tools, const fs::path& folder, std::string_view audio_quality,
                                         const std::optional<fs::path>& cookies, DriverMode mode) {
  const std::string progress_template =
      "download:" + std::string(kProgressPrefix) +
      "[%(progress.{status,filename,downloaded_bytes,total_bytes,total_bytes_estimate})j,"
      "%(info.{title,uploader,channel,uploader_id,channel_id,duration,upload_date})j]";
  std::vector<std::string> argv;
  if (tools.python.empty()) {
    // The URL comes on standard input once youtube_lock is ours.
    argv = {tools.ytdlp, "--batch-file", "-"};
  } else {
    argv = tools.python;
    argv.insert(argv.end(), {"-c", std::string(kDriver), mode == DriverMode::Worker ? "worker" : "once", tools.ytdlp});
  }
  std::vector<std::string> options = {
      // Our own options only: a user's yt-dlp configuration could change the
      // file names and output this call reads.
      "--ignore-config",
      // Matching the URL against every extractor costs time under the lock;
      // "generic" serves local mirrors and test servers.
      "--use-extractors",
      "youtube,generic",
      "--no-playlist",
      "--format",
      "bestaudio",
      "--extract-audio",
      "--audio-format",
      "mp3",
      "--audio-quality",
      std::string(audio_quality),
      "--ffmpeg-location",
      tools.ffmpeg,
      // A few retries, backing off, then the song fails: retrying without
      // limit would hold youtube_lock for ever against a stream that stays
      // broken, and every later song would wait behind it.
      "--retries",
      std::to_string(kTransferRetries),
      "--fragment-retries",
      std::to_string(kTransferRetries),
      "--retry-sleep",
      "http:" + std::string(kRetrySleep),
      "--retry-sleep",
      "fragment:" + std::string(kRetrySleep),
      // A stream that sends nothing is given up on like any other request.
      "--socket-timeout",
      std::to_string(http::stall_timeout().count()),
      "--paths",
      folder.string(),
      "--paths",
      "temp:" + folder.string(),
      "--output",
      "%(title)." + std::to_string(kMaxTitleBytes) + "B.%(ext)s",
      "--no-colors",
      "--newline",
      "--progress",
      "--progress-template",
      progress_template,
  };
  argv.insert(argv.end(), options.begin(), options.end());
  if (cookies) argv.insert(argv.end(), {"--cookies", cookies->string()});
  return argv;
}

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

std::string mp3_name(const std::string& filename) {
  size_t dot = filename.rfind('.');
  if (dot == std::string::npos) return "mp3";
  return filename.substr(0, dot + 1) + "mp3";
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

// A private copy of the user's cookies for one yt-dlp, which writes its
// cookie jar back into the file it was given.
std::unique_ptr<cookies::PrivateCopy> cookie_copy_for(const std::optional<std::string>& cookies) {
  if (!cookies) return nullptr;
  try {
    return std::make_unique<cookies::PrivateCopy>(*cookies);
  } catch (const cookies::CookieFileError& e) {
    throw DownloadError(std::string("cannot write the cookie file for yt-dlp: ") + e.what());
  }
}

std::optional<fs::path> path_of(const std::unique_ptr<cookies::PrivateCopy>& copy) {
  return copy ? std::optional<fs::path>(copy->path()) : std::nullopt;
}

// A worker's job line: the folder's bytes in hexadecimal (a path may hold
// any byte but '\0'), a blank, the URL (checked to hold no control character).
std::string job_line(const fs::path& folder, const std::string& url) {
  std::string line;
  for (unsigned char c : folder.string()) text::append_hex(line, c);
  return line + " " + url + "\n";
}

// What yt-dlp's run left: the MP3 moved into the working directory and the
// song of its video information, or the failure.
std::pair<std::string, SongPtr> finish(const std::string& url, const Run& run, const subprocess::ExitStatus& status,
                                       const files::PrivateFolder& folder, const DownloadSetup& setup) {
  if (!status.success()) {
    // YouTube refusing the video: one plain sentence on what helps, then
    // yt-dlp's own last word on it.
    const std::string errors = run.errors.text();
    if (auto pushback = read_pushback(errors)) {
      throw DownloadError(pushback->sentence + "\n" + last_error_line(errors), pushback->kind);
    }
    throw DownloadError("yt-dlp failed to download '" + url + "' (" + status.describe() + "):\n" + errors);
  }
  // Exit status 0 without a finished stream means nothing was downloaded;
  // handing on a file name would let the tag writer act on a wrong file.
  if (run.kept_filename.empty()) {
    throw DownloadError("yt-dlp downloaded nothing from '" + url + "':\n" + run.errors.text());
  }
  const std::string name = mp3_name(fs::path(run.kept_filename).filename().string());
  const fs::path made = folder.path() / name;
  std::error_code error;
  if (!fs::is_regular_file(made, error)) {
    throw DownloadError("yt-dlp made no MP3 file '" + name + "' from '" + url + "'");
  }
  fs::rename(made, setup.workdir / name);  // same file system; replaces an older file of that name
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

}  // namespace

WorkerPool::Worker::Worker() = default;
WorkerPool::Worker::~Worker() = default;

namespace {

// A download by a warm worker; nullopt when none could take it (none idle,
// or the one taken ended before it was ready).
std::optional<std::pair<std::string, SongPtr>> download_by_worker(const std::string& url, const DownloadSetup& setup,
                                                                  Timings& timings) {
  using Clock = Timings::Clock;
  using ReadResult = subprocess::Child::ReadResult;
  WorkerPool& pool = *setup.workers;
  // A taken worker goes back to the pool idle, or else (a failure of this
  // function included) is discarded and replaced.
  struct Lease {
    WorkerPool& pool;
    std::unique_ptr<WorkerPool::Worker> worker;
    bool broken = false;
    ~Lease() {
      if (worker) pool.discard(std::move(worker), broken);
    }
  } lease{pool, pool.take()};
  if (!lease.worker) return std::nullopt;
  subprocess::Child& child = *lease.worker->child;
  Run run;
  run.timings = &timings;
  if (!lease.worker->ready) {
    if (!wait_until_ready(child, run, true)) {
      logger()->debug("yt-dlp worker ended before it was ready ({})", child.wait().describe());
      lease.broken = true;
      return std::nullopt;
    }
    pool.note_ready(*lease.worker);
  }
  timings.ready = Clock::now();
  files::PrivateFolder folder(setup.workdir);
  const auto silence = setup.silence_limit.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(http::stall_timeout()) + kWorkerSilenceGrace);

  std::optional<int> code;
  std::string lost;  // why the worker cannot go on
  locked(youtube_lock, [&](Hold& hold) {
    timings.locked = Clock::now();
    logger()->info("Downloading YouTube video '{}'...", url);
    if (!child.write_stdin(job_line(folder.path(), url))) {
      lost = "does not take its input";
      return;
    }
    bool out_done = false, err_done = false;
    subprocess::Child::Line line;
    while (!(out_done && err_done)) {
      // The silence limit covers the download; the conversion after the
      // "finished" event is FFmpeg's, which reports nothing while it works.
      const ReadResult read = child.read_line(line, hold.held() ? std::optional(silence) : std::nullopt);
      if (read == ReadResult::End) {
        lost = "ended";
        break;
      }
      if (read == ReadResult::Timeout) {
        lost = "sent nothing for " + std::to_string(silence.count() / 1000) + " seconds";
        break;
      }
      if (line.text.rfind(kDonePrefix, 0) == 0) {
        (line.stream == subprocess::Child::Stream::Out ? out_done : err_done) = true;
        code = static_cast<int>(text::parse_integer(line.text.substr(kDonePrefix.size())).value_or(1));
        continue;
      }
      run.handle(line, &hold);
    }
    if (hold.held()) timings.handed_back = Clock::now();
  })();

  subprocess::ExitStatus status;
  if (lost.empty()) {
    pool.give_back(std::move(lease.worker));
    status.code = code.value_or(1);
  } else {
    logger()->debug("yt-dlp worker {} while downloading '{}'", lost, url);
    if (lost == "ended") {
      status = child.wait();
    } else {
      child.signal_group(SIGKILL);
      status = child.wait();
      run.errors.add("tunecrate: yt-dlp " + lost + " while downloading; it was stopped");
    }
    // The lease discards the worker as this call ends, and the pool starts another.
  }
  timings.converted = Clock::now();
  if (run.bar) run.bar->close();
  return finish(url, run, status, folder, setup);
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
  if (setup.workers) {
    if (auto done = download_by_worker(url, setup, timings)) return std::move(*done);
  }
  // yt-dlp's part file, the stream file and the MP3 being made stay in a
  // folder of the call's own until the MP3 is finished; whatever else is
  // left there goes with it when the call ends.
  files::PrivateFolder folder(setup.workdir);

  // Started before the lock is taken: its Python start-up (most of a
  // second) then overlaps other songs' YouTube traffic.
  const auto cookie_copy = cookie_copy_for(setup.cookies);
  subprocess::Child child(ytdlp_arguments(tools, folder.path(), setup.audio_quality, path_of(cookie_copy)),
                          subprocess::SpawnOptions{{"PYTHONUNBUFFERED=1", "PYTHONUTF8=1"}});
  Run run;
  run.timings = &timings;
  wait_until_ready(child, run, !tools.python.empty());
  timings.ready = Clock::now();

  locked(youtube_lock, [&](Hold& hold) {
    timings.locked = Clock::now();
    logger()->info("Downloading YouTube video '{}'...", url);
    child.write_stdin(url + "\n");  // a child that has already gone fails below
    child.close_stdin();
    subprocess::Child::Line line;
    while (child.read_line(line) == subprocess::Child::ReadResult::Line) run.handle(line, &hold);
    if (hold.held()) timings.handed_back = Clock::now();
  })();

  const subprocess::ExitStatus status = child.wait();
  timings.converted = Clock::now();
  if (run.bar) run.bar->close();
  return finish(url, run, status, folder, setup);
}

WorkerPool::WorkerPool(const DownloadSetup& setup, Tools tools, size_t size, size_t starting_at_once)
    : setup_(setup),
      tools_(std::move(tools)),
      max_size_(2 * std::max<size_t>(size, 1)),
      starting_at_once_(std::max<size_t>(starting_at_once, 1)),
      size_(std::max<size_t>(size, 1)) {
  keeper_ = std::thread([this] { keep(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  keeper_.join();
  // Idle workers wait for their next line: ending them loses nothing.
  std::deque<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::start_worker() const {
  auto worker = std::make_unique<Worker>();
  worker->folder = std::make_unique<files::PrivateFolder>(setup_.workdir);
  worker->cookies = cookie_copy_for(setup_.cookies);
  worker->child = std::make_unique<subprocess::Child>(
      ytdlp_arguments(tools_, worker->folder->path(), setup_.audio_quality, path_of(worker->cookies),
                      DriverMode::Worker),
      subprocess::SpawnOptions{{"PYTHONUNBUFFERED=1", "PYTHONUTF8=1"}});
  return worker;
}

bool WorkerPool::may_start() const { return !broken_ && live_ < size_ && starting_ < starting_at_once_; }

void WorkerPool::mark_ready(Worker& worker) {
  if (worker.ready) return;
  worker.ready = true;
  --starting_;
  changed_.notify_all();
}

void WorkerPool::keep() {
  // How often idle workers are looked at: a worker that ended is reaped
  // well within an interruption's grace.
  constexpr auto kWatchInterval = std::chrono::milliseconds(100);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    while (!stopping_ && may_start()) {
      // An interrupted run starts nothing: a new worker's folder would be
      // made after the interruption's clean-up has begun.
      if (subprocess::terminating()) {
        broken_ = true;
        changed_.notify_all();
        break;
      }
      ++live_;
      ++starting_;
      lock.unlock();
      std::unique_ptr<Worker> worker;
      try {
        worker = start_worker();
      } catch (const std::exception& e) {  // interrupted (no child may start), or no folder
        logger()->debug("Cannot start a yt-dlp worker: {}", e.what());
      }
      lock.lock();
      if (!worker) {
        --live_;
        --starting_;
        broken_ = true;
        changed_.notify_all();
        break;
      }
      pids_.push_back(worker->child->pid());
      idle_.push_back(std::move(worker));
      changed_.notify_all();
    }
    // Idle workers: note the ready ones, reap the ones that ended.
    std::vector<std::unique_ptr<Worker>> ended;
    for (auto it = idle_.begin(); it != idle_.end();) {
      Worker& worker = **it;
      subprocess::Child::Line line;
      subprocess::Child::ReadResult read;
      // A look, not a wait: read_line's shortest wait that still polls.
      while ((read = worker.child->read_line(line, std::chrono::milliseconds(1))) ==
             subprocess::Child::ReadResult::Line) {
        logger()->debug("yt-dlp: {}", line.text);
        if (line.stream == subprocess::Child::Stream::Err && line.text.rfind(kReadyLine, 0) == 0) mark_ready(worker);
      }
      if (read == subprocess::Child::ReadResult::End) {
        if (!worker.ready) {
          --starting_;
          broken_ = true;
          changed_.notify_all();
        }
        std::erase(pids_, worker.child->pid());
        --live_;
        ended.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ended.empty()) {
      lock.unlock();
      for (auto& worker : ended) logger()->debug("yt-dlp worker ended ({})", worker->child->wait().describe());
      ended.clear();
      lock.lock();
      continue;
    }
    changed_.wait_for(lock, kWatchInterval, [&] { return stopping_ || may_start(); });
  }
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::take() {
  std::unique_lock lock(mutex_);
  // Every worker busy (converting): one more is started, and the first to
  // be idle, a busy one done with its conversion or the new one, takes the
  // URL. Far cheaper than a yt-dlp of the call's own, which would start
  // (seconds of Python) only to end after one URL.
  if (idle_.empty() && !broken_ && starting_ == 0 && live_ == size_ && size_ < max_size_) {
    ++size_;
    changed_.notify_all();
  }
  changed_.wait_for(lock, kReadyTimeout, [&] { return !idle_.empty() || broken_ || stopping_; });
  if (idle_.empty()) return nullptr;
  auto it = std::find_if(idle_.begin(), idle_.end(), [](const auto& worker) { return worker->ready; });
  if (it == idle_.end()) it = idle_.begin();
  std::unique_ptr<Worker> worker = std::move(*it);
  idle_.erase(it);
  return worker;
}

void WorkerPool::note_ready(Worker& worker) {
  std::lock_guard lock(mutex_);
  mark_ready(worker);
}

void WorkerPool::give_back(std::unique_ptr<Worker> worker) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(worker));
  }
  changed_.notify_all();
}

void WorkerPool::discard(std::unique_ptr<Worker> worker, bool broken) {
  const pid_t pid = worker->child->pid();
  const bool was_ready = worker->ready;
  worker.reset();  // kills and reaps a child that still runs; removes its folder
  {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
    --live_;
    if (!was_ready) --starting_;
    if (broken) broken_ = true;
  }
  changed_.notify_all();
}

std::vector<pid_t> WorkerPool::pids() const {
  std::lock_guard lock(mutex_);
  return pids_;
}

size_t WorkerPool::ready_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(idle_.begin(), idle_.end(), [](const auto& w) { return w->ready; }));
}

std::unique_ptr<WorkerPool> start_workers(const DownloadSetup& setup, size_t size) {
  Tools tools;
  try {
    tools = find_tools(setup);
  } catch (const MissingToolError&) {
    return nullptr;  // each download says what is missing
  }
  if (tools.python.empty()) return nullptr;
  // Two start-ups on two cores are each as quick as one alone; four on two
  // make the first ready twice as late.
  return std::make_unique<WorkerPool>(setup, std::move(tools), size, std::thread::hardware_concurrency());
}

namespace {
std::atomic<WorkerPool*> batch_workers{nullptr};
}  // namespace

void set_batch_workers(WorkerPool* pool) { batch_workers.store(pool); }

}  // namespace youtube_dl

std::pair<std::string, SongPtr> download_youtube_dl(const std::string& url, const std::filesystem::path& folder) {
  youtube_dl::DownloadSetup setup;
  setup.workdir = folder;
  setup.workers = youtube_dl::batch_workers.load();
  return youtube_dl::download(url, setup);
}

}  // namespace tunecrate
