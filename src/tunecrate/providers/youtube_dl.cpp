#include "tunecrate/providers/youtube_dl.hpp"

#include <algorithm>
#include <deque>
#include <fstream>

#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/utils/helpers.hpp"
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

// The name of the private copy of the user's cookies in a call's folder.
constexpr std::string_view kCookieCopy = "cookies.txt";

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
  auto is_python = [](const std::string& path) {
    return fs::path(path).filename().string().rfind("python", 0) == 0;
  };
  if (interpreter.empty() || interpreter.front() != '/') return {};
  if (is_python(interpreter) && argument.empty()) return {interpreter};
  if (fs::path(interpreter).filename() == "env" && is_python(argument) &&
      std::none_of(argument.begin(), argument.end(), is_blank)) {
    return {interpreter, argument};
  }
  return {};
}

// Runs yt-dlp as its own command line would, except that it is set up
// before it reads its URL (one line on standard input). Should any of the
// set-up not work with this yt-dlp version, it falls back on yt-dlp's own
// main with the URL. yt-dlp's modules are those its program would run: the
// interpreter's own, or those inside the program when it is a zip
// application (as yt-dlp's own release file is). It ends when tunecrate does, even when tunecrate is
// killed and cannot end it (SIGKILL), and its FFmpeg with it: a transfer or conversion nobody waits for stops. The working directory is dropped from the module path
// first: a "yt_dlp" there must not be imported.
const std::string_view kDriver = R"(import sys
sys.path[:] = [p for p in sys.path if p not in ('', '.')]
program, args = sys.argv[1], sys.argv[2:]
import zipfile
if zipfile.is_zipfile(program):
    sys.path.insert(0, program)
try:
    import ctypes, os, signal
    parent = os.getppid()
    # Its FFmpeg is in its process group: the signal ends them both.
    signal.signal(signal.SIGTERM, lambda signum, frame: os.killpg(0, signal.SIGKILL))
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        sys.exit(1)
except Exception:
    pass
ydl = None
try:
    import yt_dlp
    from yt_dlp.postprocessor.ffmpeg import FFmpegPostProcessor
    getattr(yt_dlp.utils, 'setproctitle', lambda title: None)('yt-dlp')
    parsed = yt_dlp.parse_options(args)
    if parsed.options.ffmpeg_location:
        FFmpegPostProcessor._ffmpeg_location.set(parsed.options.ffmpeg_location)
    ydl = yt_dlp.YoutubeDL(parsed.ydl_opts)
    for ie in list(ydl._ies.values()):
        ie.suitable('https://www.youtube.com/watch?v=0')
    ydl.get_info_extractor('Generic')
    import yt_dlp.cookies
except Exception as error:
    sys.stderr.write('tunecrate: yt-dlp set-up in advance failed: %r\n' % (error,))
    ydl = None
sys.stderr.write('Reading URLs from STDIN - EOF (Ctrl+D) to end:\n')
sys.stderr.flush()
url = sys.stdin.readline().rstrip('\n')
if ydl is None:
    if 'yt_dlp' not in sys.modules:
        sys.exit(1)  # cannot be imported: the line above says why
    yt_dlp.main(args + ['--', url])
try:
    sys.exit(ydl.download([url]))
except yt_dlp.utils.DownloadError:
    sys.exit(1)
)";

std::vector<std::string> ytdlp_arguments(const Tools& tools, const fs::path& folder, std::string_view audio_quality,
                                         const std::optional<fs::path>& cookies) {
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
    argv.insert(argv.end(), {"-c", std::string(kDriver), tools.ytdlp});
  }
  std::vector<std::string> options = {
      // Our own options only: a user's yt-dlp configuration could change the
      // file names and output this call reads.
      "--ignore-config",
      // Matching the URL against every extractor costs time under the lock;
      // "generic" serves local mirrors and test servers.
      "--use-extractors", "youtube,generic",
      "--no-playlist",
      "--format", "bestaudio",
      "--extract-audio", "--audio-format", "mp3", "--audio-quality", std::string(audio_quality),
      "--ffmpeg-location", tools.ffmpeg,
      // A few retries, backing off, then the song fails: retrying without
      // limit would hold youtube_lock for ever against a stream that stays
      // broken, and every later song would wait behind it.
      "--retries", std::to_string(kTransferRetries), "--fragment-retries", std::to_string(kTransferRetries),
      "--retry-sleep", "http:" + std::string(kRetrySleep), "--retry-sleep", "fragment:" + std::string(kRetrySleep),
      // A stream that sends nothing is given up on like any other request.
      "--socket-timeout", std::to_string(http::stall_timeout().count()),
      "--paths", folder.string(), "--paths", "temp:" + folder.string(),
      "--output", "%(title)." + std::to_string(kMaxTitleBytes) + "B.%(ext)s",
      "--no-colors", "--newline", "--progress", "--progress-template", progress_template,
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
  // yt-dlp's part file, the stream file and the MP3 being made stay in a
  // folder of the call's own until the MP3 is finished; whatever else is
  // left there goes with it when the call ends.
  files::PrivateFolder folder(setup.workdir);

  // Started before the lock is taken: its Python start-up (most of a
  // second) then overlaps other songs' YouTube traffic.
  std::optional<fs::path> cookie_copy;
  if (setup.cookies) {
    // In the call's own folder (made for this user alone), removed with it.
    cookie_copy = folder.path() / kCookieCopy;
    std::ofstream out(*cookie_copy, std::ios::binary | std::ios::trunc);
    if (!(out << *setup.cookies) || !out.flush()) {
      throw DownloadError("cannot write the cookie file for yt-dlp in " + folder.path().string());
    }
  }
  subprocess::Child child(ytdlp_arguments(tools, folder.path(), setup.audio_quality, cookie_copy),
                          subprocess::SpawnOptions{{"PYTHONUNBUFFERED=1", "PYTHONUTF8=1"}});
  Run run;
  run.timings = &timings;
  subprocess::Child::Line line;
  // yt-dlp writes kReadyLine on standard error once it has imported its
  // modules and waits for input; any line there will do, so that a new
  // wording only costs some lock time, not the ready time-out.
  for (auto deadline = Clock::now() + kReadyTimeout;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || child.read_line(line, left) != subprocess::Child::ReadResult::Line) break;
    run.handle(line, nullptr);
    if (line.stream == subprocess::Child::Stream::Err) break;
  }
  timings.ready = Clock::now();

  locked(youtube_lock, [&](Hold& hold) {
    timings.locked = Clock::now();
    logger()->info("Downloading YouTube video '{}'...", url);
    child.write_stdin(url + "\n");  // a child that has already gone fails below
    child.close_stdin();
    while (child.read_line(line) == subprocess::Child::ReadResult::Line) run.handle(line, &hold);
    if (hold.held()) timings.handed_back = Clock::now();
  })();

  const subprocess::ExitStatus status = child.wait();
  timings.converted = Clock::now();
  if (run.bar) run.bar->close();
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

}  // namespace youtube_dl

std::pair<std::string, SongPtr> download_youtube_dl(const std::string& url, const std::filesystem::path& folder) {
  youtube_dl::DownloadSetup setup;
  setup.workdir = folder;
  return youtube_dl::download(url, setup);
}

}  // namespace tunecrate
