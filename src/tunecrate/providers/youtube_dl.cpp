#include "tunecrate/providers/youtube_dl.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <limits>

#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/providers/youtube_dl_testing.hpp"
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
  std::vector<std::string_view> unless = {};  // lower case; none of them may be there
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
       "install a newer yt-dlp and name it with --yt-dlp PATH.",
       // An older yt-dlp asks for a bug report after an HTTP error too (a
       // page that answers 404): that is the server's answer, said as it is.
       {"http error "}},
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
    auto says = [&](std::string_view text) { return said.find(text) != std::string::npos; };
    if (std::any_of(rule.texts.begin(), rule.texts.end(), says) &&
        std::none_of(rule.unless.begin(), rule.unless.end(), says)) {
      return PushbackReading{rule.kind, std::string(rule.sentence)};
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

// What yt-dlp said last, for the first line of a failure: its last
// "ERROR:" message without that word and without an older yt-dlp's plea
// for a bug report, or its last line.
std::string reason_of(std::string_view errors) {
  std::string line = last_error_line(errors);
  if (line.rfind("ERROR: ", 0) == 0) line.erase(0, 7);
  if (const size_t plea = line.find("; please report this issue"); plea != std::string::npos) line.erase(plea);
  return line.empty() ? "it wrote no error message" : line;
}

// What yt-dlp's run left: the MP3 moved into the working directory and the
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
    throw DownloadError("yt-dlp failed to download '" + url + "' (" + status.describe() + "): " + reason_of(errors) +
                        "\n" + errors);
  }
  // Exit status 0 without a finished stream means nothing was downloaded;
  // handing on a file name would let the tag writer act on a wrong file.
  if (run.kept_filename.empty()) {
    throw DownloadError("yt-dlp downloaded nothing from '" + url + "': " + reason_of(errors) + "\n" + errors);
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
std::string overstayed(Reading reading, const std::string& url, const Run& run, const Limits& limits) {
  if (reading == Reading::Silent) {
    return "yt-dlp sent nothing for " + spoken_duration(limits.silence) + " while downloading '" + url +
           "' and was stopped: the connection to YouTube stalled; try again later (--timeout sets how long a "
           "stalled transfer is waited for)";
  }
  if (reading == Reading::Overrunning) {
    const double length = lookup::get(run.kept_info, "duration", lookup::REAL);
    return "the conversion of '" + url + "' to MP3 took longer than " +
           spoken_duration(conversion_limit(length, limits)) +
           " and was stopped: check that FFmpeg works ('ffmpeg -version'), or try again on a less busy machine";
  }
  return {};
}

}  // namespace

WorkerPool::Worker::Worker() = default;
WorkerPool::Worker::~Worker() = default;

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
    pool.note_ready(*lease.worker);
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
  return finish(url, run, status, overstayed(reading, url, run, limits), folder, setup);
}

// The download by a yt-dlp of the call's own, started once the call holds
// its lane (`hold`).
std::pair<std::string, SongPtr> download_alone(const std::string& url, const DownloadSetup& setup, const Tools& tools,
                                               Hold& hold, const Limits& limits, Timings& timings) {
  // yt-dlp's part file, the stream file and the MP3 being made stay in a
  // folder of the call's own until the MP3 is finished; whatever else is
  // left there goes with it when the call ends.
  files::PrivateFolder folder(setup.workdir);
  const auto cookie_copy = cookie_copy_for(setup.cookies);
  subprocess::Child child(ytdlp_arguments(tools, folder.path(), setup.audio_quality, path_of(cookie_copy)),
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
  return finish(url, run, status, overstayed(reading, url, run, limits), folder, setup);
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
      changed_.notify_all();  // calls waiting for a worker see one fewer
      lock.unlock();
      for (auto& worker : ended) logger()->debug("yt-dlp worker ended ({})", worker->child->wait().describe());
      ended.clear();
      lock.lock();
      continue;
    }
    changed_.wait_for(lock, kWatchInterval, [&] { return stopping_ || may_start(); });
  }
}

void WorkerPool::grow_if_all_at_work() {
  // Every worker ready and at work on a URL (one downloading, the others
  // converting) while a call waits: one more is started, and the first to
  // be idle, a busy one done with its conversion or the new one, takes the
  // URL. Far cheaper than a yt-dlp of the call's own, which would start
  // (seconds of Python) only to end after one URL.
  if (!takers_.empty() && idle_.empty() && !broken_ && !stopping_ && starting_ == 0 && live_ == size_ &&
      at_work_ == live_ && size_ < max_size_) {
    ++size_;
    changed_.notify_all();
  }
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::take() {
  std::unique_lock lock(mutex_);
  const std::pair<size_t, uint64_t> me{song_position().value_or(std::numeric_limits<size_t>::max()), arrivals_++};
  takers_.insert(me);
  // Served in turn: the first callers in order take the idle workers.
  auto my_turn = [&] { return static_cast<size_t>(std::distance(takers_.begin(), takers_.find(me))) < idle_.size(); };
  for (;;) {
    if (stopping_ || (broken_ && live_ == 0)) {
      takers_.erase(me);
      changed_.notify_all();  // the next in turn may have an idle worker
      return nullptr;
    }
    if (my_turn()) break;
    grow_if_all_at_work();
    changed_.wait(lock);
  }
  takers_.erase(me);
  auto it = std::find_if(idle_.begin(), idle_.end(), [](const auto& worker) { return worker->ready; });
  if (it == idle_.end()) it = idle_.begin();
  std::unique_ptr<Worker> worker = std::move(*it);
  idle_.erase(it);
  changed_.notify_all();
  return worker;
}

void WorkerPool::note_ready(Worker& worker) {
  std::lock_guard lock(mutex_);
  mark_ready(worker);
}

void WorkerPool::note_working(Worker& worker) {
  {
    std::lock_guard lock(mutex_);
    if (worker.at_work) return;
    worker.at_work = true;
    ++at_work_;
  }
  changed_.notify_all();
}

void WorkerPool::give_back(std::unique_ptr<Worker> worker) {
  {
    std::lock_guard lock(mutex_);
    if (worker->at_work) --at_work_;
    worker->at_work = false;
    idle_.push_back(std::move(worker));
  }
  changed_.notify_all();
}

void WorkerPool::discard(std::unique_ptr<Worker> worker, bool broken) {
  const pid_t pid = worker->child->pid();
  const bool was_ready = worker->ready;
  const bool was_at_work = worker->at_work;
  worker.reset();  // kills and reaps a child that still runs; removes its folder
  {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
    --live_;
    if (!was_ready) --starting_;
    if (was_at_work) --at_work_;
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
