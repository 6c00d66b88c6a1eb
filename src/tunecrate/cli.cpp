#include "tunecrate/cli.hpp"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tunecrate/collections.hpp"
#include "tunecrate/error_report.hpp"
#include "tunecrate/interruption.hpp"
#include "tunecrate/report.hpp"
#include "tunecrate/tagging.hpp"
#include "tunecrate/monkeypatch_requests.hpp"
#include "tunecrate/pipeline.hpp"
#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/image.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/platform/thread_pool.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/providers/ytdlp_workers.hpp"
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate {
namespace {

// Response files may name further response files; a deeper chain is a loop.
constexpr int kMaxResponseFileDepth = 32;
// A --timeout beyond this is refused: it would overflow the clocks it sets,
// and it is no time-out at all (about 31 years).
constexpr double kMaxTimeoutSeconds = 1e9;
// How long an interruption waits for the main thread to finish writing the
// run's end that it began: a report file is written in far less.
constexpr std::chrono::seconds kEndWait{2};

// What the end of the run writes: the report and the summary. Written once,
// by the main thread when the batch ends or by the interruption; whichever
// claims it first writes it, with no lock held.
struct RunEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool claimed = false;  // guarded by mutex
  bool written = false;  // guarded by mutex
  BatchRecord record;
  std::optional<std::string> report;  // --report's path, absolute, or "-"
  std::string folder;                 // --output as given; "" for the working directory
};

bool claim_end(RunEnd& end) {
  std::lock_guard guard(end.mutex);
  if (end.claimed) return false;
  end.claimed = true;
  return true;
}

// Writes the report and the summary; the caller claimed them. Returns false,
// after saying why, when the report cannot be written.
bool write_end(RunEnd& end, bool interrupted) {
  std::vector<SongOutcome> songs;
  {
    std::lock_guard guard(end.record.mutex);
    songs = end.record.songs;
    for (size_t i = 0; i < songs.size(); ++i) {
      if (!end.record.ended[i]) songs[i].status = SongStatus::Interrupted;
    }
  }
  terminal::stop_batch_line();
  bool ok = true;
  if (end.report) {
    try {
      write_report(*end.report, report_json(songs, end.folder, interrupted));
    } catch (const std::exception& e) {
      terminal::write_stderr(std::string("tunecrate: error: cannot write the report: ") + e.what() + "\n");
      ok = false;
    }
  }
  terminal::write_stderr(format_summary(songs));
  {
    std::lock_guard guard(end.mutex);
    end.written = true;
  }
  end.changed.notify_all();
  return ok;
}

// The interruption's part of the end: written here unless the main thread
// has begun it, which then gets a short while to finish.
void write_interrupted_end(RunEnd& end) {
  if (claim_end(end)) {
    write_end(end, true);
    return;
  }
  std::unique_lock lock(end.mutex);
  end.changed.wait_for(lock, kEndWait, [&] { return end.written; });
}

// Until the links are read, the record holds the arguments as given, none
// of them started: an interruption while links are read reports every song
// named on the command line.
void record_arguments(BatchRecord& record, const std::vector<std::string>& arguments) {
  std::lock_guard guard(record.mutex);
  record.songs.assign(arguments.size(), SongOutcome{});
  for (size_t i = 0; i < arguments.size(); ++i) record.songs[i].query = arguments[i];
  record.ended.assign(arguments.size(), false);
}

// `folder`: where the file that holds `args` is, which its relative names
// are read from; empty for the command line itself (the working directory).
void expand_into(const std::vector<std::string>& args, std::vector<std::string>& out, int depth,
                 const std::filesystem::path& folder) {
  for (const auto& arg : args) {
    if (arg.empty() || arg[0] != '@') {
      out.push_back(arg);
      continue;
    }
    if (depth >= kMaxResponseFileDepth) {
      throw std::runtime_error("response files nested more than " + std::to_string(kMaxResponseFileDepth) +
                               " deep (does '" + arg.substr(1) + "' name itself?)");
    }
    const std::filesystem::path named = arg.substr(1);
    const std::string path = (named.is_relative() && !folder.empty() ? folder / named : named).string();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read response file '" + path + "'");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(line);  // a blank line names no song
    }
    if (in.bad()) throw std::runtime_error("cannot read response file '" + path + "'");
    // A file named "songs.txt" is in the working directory: its parent is empty.
    expand_into(lines, out, depth + 1, std::filesystem::path(path).parent_path());
  }
}

void add_match_options(CLI::App& app, MatchOptions& m) {
  app.add_flag("--dry-run", m.dry_run,
               "search and rank only: print the chosen video, the next candidates and the tag that would be "
               "written; download and write nothing");
  app.add_option("--cookies", m.cookies,
                 "a cookie file in the Netscape format (cookies.txt) for YouTube: handed to yt-dlp and sent with "
                 "the YouTube searches")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("FILE");
  app.add_option("--audio-quality", m.audio_quality,
                 "MP3 quality: a VBR level 0 (best) to 9, or a bit rate from 32K to 320K (default 128K)")
      ->type_name("Q")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (youtube_dl::valid_audio_quality(value)) return {};
            return "a VBR level 0 to 9 or a bit rate from 32K to 320K (such as 192K), not '" + value + "'";
          },
          ""));
  app.add_option("--yt-dlp", m.ytdlp, "the yt-dlp program to run instead of the one on the PATH")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("PATH");
}

// Why the yt-dlp to run cannot be run: `name` as --yt-dlp gives it, or the
// default looked up on the PATH.
std::string missing_ytdlp(const std::string& name, bool given) {
  const std::string subject = (given ? "--yt-dlp '" : "'") + name + "'";
  const std::string what_to_do = ": install yt-dlp (apt-get install yt-dlp), or name the program with --yt-dlp PATH";
  std::error_code ec;
  if (name.find('/') == std::string::npos) return subject + ": not found on PATH" + what_to_do;
  if (!std::filesystem::exists(name, ec)) return subject + ": no such file" + what_to_do;
  return subject + ": not an executable file" + what_to_do;
}

// Checks what the match options name, makes the downloads' `settings` of
// them and puts the rest in force. Returns
// kCannotStart, after saying why on standard error, when a cookie file or
// the yt-dlp cannot be used (a dry run runs no yt-dlp: it needs one only
// when it is named); 0 otherwise. Runs before any song starts.
int apply_match_options(const MatchOptions& m, youtube_dl::Settings& settings) {
  auto refuse = [](const std::string& why) {
    std::cerr << "tunecrate: error: " << why << "\n";
    return kCannotStart;
  };
  settings.audio_quality = m.audio_quality;
  if (m.ytdlp || !m.dry_run) {
    const std::string name = m.ytdlp.value_or(settings.ytdlp);
    const auto found = subprocess::find_program(name);
    if (!found) return refuse(missing_ytdlp(name, m.ytdlp.has_value()));
    // Absolute: the download runs it from its own folders.
    if (m.ytdlp) settings.ytdlp = std::filesystem::absolute(*found).lexically_normal().string();
  }
  if (m.cookies) {
    try {
      auto jar = cookies::load_file(*m.cookies);
      settings.cookies = cookies::to_netscape(jar);
      cookies::set_jar(std::move(jar));
    } catch (const cookies::CookieFileError& e) {
      return refuse(e.what());
    }
  }
  return 0;
}

void add_library_options(CLI::App& app, LibraryOptions& l) {
  app.add_option("-o,--output", l.output, "put the MP3 and LRC files in DIR (created when missing)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("DIR");
  app.add_option("--archive", l.archive,
                 "skip the songs and videos FILE records as finished, and record each song that finishes "
                 "(a yt-dlp --download-archive file works too)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("FILE");
  app.add_option("--report", l.report,
                 "write a JSON report of every song to FILE when the batch ends ('-': standard output)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("FILE");
  app.add_flag("--portable-names", l.portable_names,
               "file names that Windows, FAT32 and exFAT accept too (phones, cars, USB sticks)");
}

// The --output folder, made when missing unless `create` is false (a dry
// run makes nothing: a missing folder is then fine). Returns why it cannot
// be used, or nullopt. Runs before any song starts.
std::optional<std::string> prepare_output(const std::string& dir, bool create) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (fs::exists(status) && !fs::is_directory(status)) return "--output '" + dir + "': exists and is not a folder";
  if (!fs::exists(status)) {
    if (!create) return std::nullopt;
    fs::create_directories(dir, ec);
    if (ec) return "--output '" + dir + "': cannot create it: " + ec.message();
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "--output '" + dir + "': cannot write in it: " + std::strerror(errno);
  }
  return std::nullopt;
}

// Where --report will write: its folder must take a new file. Returns why
// it cannot, or nullopt.
std::optional<std::string> check_report_target(const std::string& path) {
  namespace fs = std::filesystem;
  if (path == "-") return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return "--report '" + path + "': is a folder";
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec)) return "--report '" + path + "': no folder '" + folder.string() + "'";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "--report '" + path + "': cannot write in '" + folder.string() + "': " + std::strerror(errno);
  }
  return std::nullopt;
}

// "~" and "~/..." at the start of a path stand for the home folder ($HOME,
// or the user's entry in the password file when it is unset or empty), as
// the shell and yt-dlp read them: "--output=~/Music" reaches the program
// with its "~", and so does every line of a response file.
std::string expand_home(std::string path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  std::string home;
  if (const char* variable = std::getenv("HOME")) home = variable;
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) home = entry->pw_dir;
  }
  if (home.empty()) return path;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") return path.size() == 1 ? home : path.substr(1);
  return home + path.substr(1);
}

// The long options that take a path, and those that take another value.
constexpr std::string_view kPathOptions[] = {"--output", "--archive", "--report", "--cookies", "--yt-dlp"};
constexpr std::string_view kValueOptions[] = {"--max-workers", "--youtube-jobs", "--timeout", "--audio-quality",
                                              "--service-url"};

// "--report=" gives no value: the parser would take the next argument for
// it (a song as the report's path). Refused, as an empty path is.
void refuse_empty_joined_values(const std::vector<std::string>& args) {
  auto named = [](const auto& names, std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  for (const auto& arg : args) {
    if (arg == "--") return;  // songs from here on
    if (!arg.ends_with('=')) continue;
    const std::string name = arg.substr(0, arg.size() - 1);
    if (named(kPathOptions, name)) throw CLI::ValidationError(name, "takes a path, got an empty one");
    if (named(kValueOptions, name)) throw CLI::ValidationError(name, "takes a value, got an empty one");
  }
}

// Texts numbered 0, 1, 2... handed on in that order: each as soon as it
// and every one before it have come. Used by one thread.
class InOrder {
 public:
  explicit InOrder(std::function<void(const std::string&)> out) : out_(std::move(out)) {}
  void put(size_t index, std::string text) {
    if (index >= waiting_.size()) waiting_.resize(index + 1);
    waiting_[index] = std::move(text);
    for (; next_ < waiting_.size() && waiting_[next_]; ++next_) {
      out_(*waiting_[next_]);
      waiting_[next_].reset();
    }
  }

 private:
  std::function<void(const std::string&)> out_;
  std::vector<std::optional<std::string>> waiting_;
  size_t next_ = 0;
};

std::string usage_line(const CLI::App& app) {
  std::istringstream help(app.help());
  std::string line;
  while (std::getline(help, line)) {
    if (line.rfind("Usage:", 0) == 0) return line;
  }
  return "Usage: " + app.get_name() + " [OPTIONS] SONG...";
}

// An argument that begins with "-" and holds a blank is a song ("-ish --
// Artist", "-v x" as one argument): no option's name has a blank, so a blank
// says that the text was quoted as a whole. The parser would take it for a
// group of short flags; it stands in the parse as a placeholder that the
// parser takes for a plain argument, and is put back afterwards.
class BlankSongs {
 public:
  explicit BlankSongs(std::vector<std::string>& args) {
    // The placeholders' mark appears in no argument, so no argument can be
    // mistaken for a placeholder.
    while (std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.find(mark_) != a.npos; })) {
      mark_ += kMarkCharacter;
    }
    for (auto& arg : args) {
      if (arg.size() > 1 && arg[0] == '-' && arg.find_first_of(" \t") != std::string::npos) {
        originals_.push_back(std::move(arg));
        arg = placeholder(originals_.size() - 1);
      }
    }
  }
  // The argument a parsed value stands for.
  std::string restore(std::string value) const {
    for (size_t i = 0; i < originals_.size(); ++i) {
      if (value == placeholder(i)) return originals_[i];
    }
    return value;
  }
  // A parser message with every placeholder put back.
  std::string restore_in(std::string message) const {
    for (size_t i = 0; i < originals_.size(); ++i) {
      const std::string p = placeholder(i);
      for (size_t at = message.find(p); at != std::string::npos; at = message.find(p, at + originals_[i].size())) {
        message.replace(at, p.size(), originals_[i]);
      }
    }
    return message;
  }

 private:
  // A control character: it starts no option and no typed song holds it.
  static constexpr char kMarkCharacter = '\x1f';
  std::string placeholder(size_t i) const { return mark_ + std::to_string(i) + mark_; }
  std::string mark_{kMarkCharacter};
  std::vector<std::string> originals_;
};

// Numbers on the command line are decimal ("010" is ten, "08" is eight).
int parse_max_workers(const std::string& value) {
  const auto n = text::parse_integer(value);
  if (!n) throw CLI::ValidationError("--max-workers", "takes a whole number, got '" + value + "'");
  if (*n < 1) {
    throw CLI::ValidationError("--max-workers", "must be at least 1 (a song needs a worker), got " + value);
  }
  if (*n > INT_MAX) throw CLI::ValidationError("--max-workers", "is too large, got " + value);
  return static_cast<int>(*n);
}

int parse_youtube_jobs(const std::string& value) {
  const auto n = text::parse_integer(value);
  if (!n) throw CLI::ValidationError("--youtube-jobs", "takes a whole number, got '" + value + "'");
  if (*n < 1 || *n > static_cast<long long>(kMaxLanes)) {
    throw CLI::ValidationError("--youtube-jobs", "must be from 1 to " + std::to_string(kMaxLanes) + ", got " + value);
  }
  return static_cast<int>(*n);
}

// Seconds as decimal digits with an optional fraction ("60", "2.5", ".5");
// no sign, exponent, hexadecimal, "inf" or "nan".
double parse_timeout(const std::string& value) {
  auto digits_only = [](std::string_view s) { return std::all_of(s.begin(), s.end(), text::is_ascii_digit); };
  const size_t point = value.find('.');
  const std::string_view whole = std::string_view(value).substr(0, point);
  const std::string_view fraction =
      point == std::string::npos ? std::string_view() : std::string_view(value).substr(point + 1);
  if ((whole.empty() && fraction.empty()) || !digits_only(whole) || !digits_only(fraction)) {
    throw CLI::ValidationError("--timeout", "takes a number of seconds, got '" + value + "'");
  }
  double seconds = 0;
  const auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), seconds, std::chars_format::fixed);
  // Out of range is too large, or (only zeros before the point) too small to be more than 0.
  const bool out_of_range = error == std::errc::result_out_of_range;
  if ((out_of_range && whole.find_first_not_of('0') != std::string_view::npos) || seconds > kMaxTimeoutSeconds) {
    throw CLI::ValidationError("--timeout", "is too large, got " + value);
  }
  if (!out_of_range && (error != std::errc() || end != value.data() + value.size())) {
    throw CLI::ValidationError("--timeout", "takes a number of seconds, got '" + value + "'");
  }
  if (out_of_range || !(seconds > 0))
    throw CLI::ValidationError("--timeout", "must be more than 0 seconds, got " + value);
  return seconds;
}

}  // namespace

std::vector<std::string> expand_response_files(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  expand_into(args, out, 0, {});
  return out;
}

std::vector<std::optional<std::string>> main(const std::vector<std::string>& songs, int max_workers,
                                             const BatchOptions& options, const PipelineSlots& slots) {
  std::vector<collections::SongRequest> requests;
  requests.reserve(songs.size());
  for (const auto& song : songs) requests.push_back({song, std::nullopt, nullptr});
  return main(requests, max_workers, options, slots);
}

std::vector<std::optional<std::string>> main(const std::vector<collections::SongRequest>& songs, int max_workers,
                                             const BatchOptions& options, const PipelineSlots& slots) {
  // A song's outcome, and its error when it failed.
  struct Ended {
    SongOutcome outcome;
    std::exception_ptr error;
  };
  if (options.record) {
    std::lock_guard guard(options.record->mutex);
    options.record->songs.assign(songs.size(), SongOutcome{});
    for (size_t i = 0; i < songs.size(); ++i) options.record->songs[i].query = songs[i].text;
    options.record->ended.assign(songs.size(), false);
  }
  std::atomic<size_t> ended_count{0};
  // The batch's videos and file names: a song that reaches one an earlier
  // song has is a repeat of it.
  BatchClaims claims;
  SongOptions song_base = options.song;
  if (!song_base.claims) song_base.claims = &claims;
  std::vector<std::optional<std::string>> finished;
  ThreadPool<Ended> pool(static_cast<size_t>(max_workers));
  for (size_t index = 0; index < songs.size(); ++index) {
    pool.submit([&request = songs[index], index, &options, &song_base, &slots, &ended_count, total = songs.size()] {
      const std::string& song = request.text;
      // Every provider lock serves this song before the songs after it.
      SongPositionScope scope(index);
      Ended ended;
      ended.outcome.query = song;
      try {
        if (request.link_error) {
          // Reported when the link was read: it fails here without a request.
          record_failure(ended.outcome, request.link_error);
          ended.outcome.status = SongStatus::LinkFailed;
        } else if (options.archive && options.archive->has_song(song)) {
          // Finished in an earlier run: not a single request for it.
          log::get("tunecrate")->info("Skipping '{}': the archive records it", song);
          ended.outcome.status = SongStatus::Skipped;
          ended.outcome.skipped_by = "song";
        } else {
          SongOptions song_options = song_base;
          song_options.query = request.query;  // a collection's song: its title and artist as they are
          drive_song(song, ended.outcome, song_options, slots);
          // The MP3 is in place: recorded now, so that an interrupted batch
          // keeps what it finished.
          if (options.archive && ended.outcome.status == SongStatus::Downloaded) {
            options.archive->add(song, ended.outcome.chosen ? ended.outcome.chosen->id : std::string());
          } else if (options.archive && ended.outcome.status == SongStatus::Repeat) {
            options.archive->add(song, "");  // its file is the earlier song's, its video maybe not
          }
        }
      } catch (...) {
        ended.error = std::current_exception();
        record_failure(ended.outcome, ended.error);
        // A song whose yt-dlp the interruption ended has not failed on its own.
        if (interruption::signal_number() != 0) ended.outcome.status = SongStatus::Interrupted;
      }
      if (options.record) {
        std::lock_guard guard(options.record->mutex);
        options.record->songs[index] = ended.outcome;
        options.record->ended[index] = true;
      }
      if (options.on_progress) options.on_progress(++ended_count, total);
      return ended;
    });
  }
  while (auto done = pool.next_completed()) {
    std::exception_ptr error = done->error ? done->error : done->value->error;
    if (error) {
      if (interruption::signal_number() != 0) continue;
      report_error("Error when downloading '" + songs[done->index].text + "':", error);
    } else {
      const SongOutcome& outcome = done->value->outcome;
      finished.push_back(outcome.status == SongStatus::Downloaded && !outcome.written.empty()
                             ? std::optional<std::string>(outcome.written.front())
                             : std::nullopt);
    }
    if (done->value && options.on_outcome) options.on_outcome(done->index, done->value->outcome);
  }
  return finished;
}

std::variant<CommandLine, int> parse_command_line(const std::vector<std::string>& arguments) {
  CLI::App app{
      "Downloads songs from YouTube as MP3 and tags them with metadata from Spotify, iTunes, "
      "Musixmatch and Deezer.",
      "tunecrate"};
  CommandLine o;
  std::string max_workers, youtube_jobs, timeout;
  app.add_option("SONG", o.songs, "songs to download")->required()->type_name("");
  // Options that take one value take the last one given: a response file
  // of defaults can be overridden by what follows it.
  app.add_option("--max-workers", max_workers, "number of songs to download in the same time")
      ->default_str(std::to_string(kDefaultMaxWorkers))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("INT>=1");
  app.add_option("--youtube-jobs", youtube_jobs,
                 "number of YouTube searches and downloads at the same time (default 1, at most " +
                     std::to_string(kMaxLanes) + ")")
      ->default_str(std::to_string(kDefaultYoutubeJobs))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("N");
  app.add_flag("-v,--verbose", o.verbosity, "show more information");
  app.add_option("--service-url", o.service_urls,
                 "replace a service's base URL, NAME=http(s)://host[:port] (NAME: spotify-token, "
                 "spotify-api, itunes, musixmatch, deezer-api, youtube); repeatable")
      ->expected(1)
      ->allow_extra_args(false)  // one NAME=URL per flag: the songs after it stay songs
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("NAME=URL");
  app.add_option("--timeout", timeout, "give up on a service that sends nothing for this many seconds (default 60)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->type_name("SECONDS");
  add_match_options(app, o.match);
  add_library_options(app, o.library);
  app.set_version_flag("--version", std::string("tunecrate ") + TUNECRATE_VERSION);
  app.footer(
      "Numbers are decimal. An option that takes one value may be given more than once: the last one counts.\n"
      "An argument that begins with '-' and holds a blank is a song, as is every argument after '--'.\n"
      "An argument @FILE stands for the lines of FILE, one argument per line; an @FILE inside it is read from\n"
      "that file's folder. A path that begins with '~/' is in your home folder.\n"
      "\n"
      "A SONG is 'Title' or 'Title -- Artist', and may hold anywhere in it:\n"
      "  market:CC          a country store, such as market:GB (in any case)\n"
      "  youtube:VIDEO_ID   the video to download, or its watch link (https://youtu.be/VIDEO_ID,\n"
      "                     https://www.youtube.com/watch?v=VIDEO_ID)\n"
      "A SONG may also be a link to a Spotify or Deezer playlist, album or track (https://open.spotify.com/...,\n"
      "spotify:album:ID, https://www.deezer.com/...): it stands for the collection's songs.\n"
      "\n"
      "Exit status:\n"
      "  0    no song failed: each was downloaded, a repeat, skipped as done already, or searched by --dry-run\n"
      "  1    a song failed or found no video, a link could not be read, or something the command line names\n"
      "       cannot be used\n"
      "  2    the command line is wrong\n"
      "  130  interrupted with Ctrl+C (SIGINT)\n"
      "  143  ended by SIGTERM or SIGHUP, or because standard output or error went away");

  std::optional<BlankSongs> blank_songs;
  try {
    std::vector<std::string> args = expand_response_files(arguments);
    refuse_empty_joined_values(args);
    blank_songs.emplace(args);
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them reversed
    app.parse(reversed);
    for (auto& song : o.songs) song = blank_songs->restore(std::move(song));
    for (auto& option : o.service_urls) option = blank_songs->restore(std::move(option));
    if (app.count("--max-workers") != 0) o.max_workers = parse_max_workers(blank_songs->restore(max_workers));
    if (app.count("--youtube-jobs") != 0) o.youtube_jobs = parse_youtube_jobs(blank_songs->restore(youtube_jobs));
    if (app.count("--timeout") != 0) o.timeout = parse_timeout(blank_songs->restore(timeout));
    const std::pair<std::string_view, std::optional<std::string>*> paths[] = {{"--output", &o.library.output},
                                                                              {"--archive", &o.library.archive},
                                                                              {"--report", &o.library.report},
                                                                              {"--cookies", &o.match.cookies},
                                                                              {"--yt-dlp", &o.match.ytdlp}};
    for (const auto& [name, path] : paths) {
      if (!*path) continue;
      **path = blank_songs->restore(std::move(**path));
      if ((*path)->empty()) throw CLI::ValidationError(std::string(name), "takes a path, got an empty one");
      **path = expand_home(std::move(**path));
    }
    for (const auto& option : o.service_urls) {
      if (auto error = services::set_from_option(option)) throw CLI::ValidationError("--service-url", *error);
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const std::exception& e) {  // CLI::ParseError, or a response file that cannot be read
    const std::string message = blank_songs ? blank_songs->restore_in(e.what()) : e.what();
    std::cerr << usage_line(app) << "\n" << app.get_name() << ": error: " << message << "\n";
    return kUsageError;
  }
  return o;
}

int run(int argc, char** argv) {
  auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& o = std::get<CommandLine>(parsed);

  youtube_dl::Settings download;
  if (int status = apply_match_options(o.match, download)) return status;
  youtube_lock.set_lanes(static_cast<size_t>(o.youtube_jobs));
  auto refuse = [](const std::string& why) {
    std::cerr << "tunecrate: error: " << why << "\n";
    return kCannotStart;
  };
  // Paths of the command line are read from the working directory, before
  // the run moves into --output.
  auto absolute = [](const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); };
  static RunEnd end;
  const bool dry_run = o.match.dry_run;
  // The output folder first: the archive and the report may be inside it.
  if (o.library.output) {
    if (auto why = prepare_output(*o.library.output, !dry_run)) return refuse(*why);
  }
  std::unique_ptr<Archive> archive;
  std::error_code ec;
  // A dry run creates no archive: one that is not there records nothing.
  if (o.library.archive && (!dry_run || std::filesystem::symlink_status(*o.library.archive, ec).type() !=
                                            std::filesystem::file_type::not_found)) {
    try {
      archive = std::make_unique<Archive>(*o.library.archive);  // kept open: --output does not move it
    } catch (const ArchiveError& e) {
      return refuse(std::string(e.what()) + " (--archive)");
    }
  }
  if (o.library.report) {
    if (auto why = check_report_target(*o.library.report)) return refuse(*why);
    end.report = *o.library.report == "-" ? "-" : absolute(*o.library.report);
  }
  if (o.library.output) {
    // Every download, its private folder and the finished files live in
    // DIR from here on, so the final move is a rename inside it. A dry run
    // writes nothing there (and the folder may not be there).
    if (!dry_run && ::chdir(o.library.output->c_str()) != 0) {
      return refuse("--output '" + *o.library.output + "': cannot enter it: " + std::strerror(errno));
    }
    end.folder = *o.library.output;
  }
  set_portable_names(o.library.portable_names);
  interruption::watch([] { write_interrupted_end(end); });
  // Work folders that a run which was killed left behind (no live run owns them).
  if (!o.match.dry_run) files::remove_stale_work_folders(".");
  log::set_level(log::level_for_verbosity(o.verbosity));
  if (o.timeout) {
    auto stall = std::chrono::milliseconds(static_cast<long long>(*o.timeout * 1000));
    http::set_timeouts(std::min<std::chrono::milliseconds>(stall, http::kConnectTimeout), stall);
  }
  mp_requests();
  // The image library sets environment variables as it starts: done here,
  // before any worker may be spawning yt-dlp, which reads the environment.
  image::init();
  BatchOptions batch;
  batch.song.dry_run = dry_run;
  // The dry run's blocks, in the order of the songs. With the report on
  // standard output they go to standard error, so that standard output
  // holds the report alone.
  InOrder blocks([to_stderr = end.report == "-"](const std::string& block) {
    if (to_stderr) {
      terminal::write_stderr(block);
    } else {
      terminal::write_stdout(block);
    }
  });
  if (dry_run) {
    batch.on_outcome = [&blocks](size_t index, const SongOutcome& outcome) {
      blocks.put(index, format_dry_run(outcome));
    };
  }
  if (archive) {
    batch.archive = archive.get();
    batch.song.skip_video = [a = archive.get()](const std::string& id) { return a->has_video(id); };
  }
  batch.record = &end.record;
  record_arguments(end.record, o.songs);
  // Playlist, album and track links become their songs before any song starts.
  const std::vector<collections::SongRequest> songs = collections::expand_links(o.songs);
  terminal::start_batch_line(songs.size());
  batch.on_progress = [](size_t ended, size_t) { terminal::set_batch_finished(ended); };
  // Warm yt-dlp workers, started now so that their start-up overlaps the
  // first songs' searches: two per YouTube lane, one downloading and one
  // ready while the other converts (downloads that started together end
  // together: one spare for all lanes leaves the others waiting for a
  // conversion); no more than there are songs.
  std::unique_ptr<youtube_dl::WorkerPool> workers;
  if (!dry_run && !songs.empty()) {
    workers = youtube_dl::start_workers(youtube_dl::DownloadSetup{.settings = download},
                                        std::min(songs.size(), 2 * static_cast<size_t>(o.youtube_jobs)));
  }
  main(songs, o.max_workers, batch, make_slots(download, workers.get()));
  workers.reset();
  std::cout << std::flush;
  bool report_written = true;
  if (interruption::signal_number() == 0 && claim_end(end)) report_written = write_end(end, false);
  // Once interrupted, the batch ends early because its children were ended;
  // the interruption ends the process with the signal's status, which a
  // return from here would race with status 0.
  while (interruption::signal_number() != 0) std::this_thread::sleep_for(std::chrono::hours(1));
  bool failed = false;
  {
    std::lock_guard guard(end.record.mutex);
    for (const auto& song : end.record.songs) failed = failed || counts_as_failure(song.status);
  }
  return report_written && !failed ? 0 : kBatchFailed;
}

}  // namespace tunecrate
