#include "tunecrate/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tunecrate/collections.hpp"
#include "tunecrate/interruption.hpp"
#include "tunecrate/library_sync.hpp"
#include "tunecrate/monkeypatch_requests.hpp"
#include "tunecrate/report.hpp"
#include "tunecrate/run_config.hpp"
#include "tunecrate/run_end.hpp"
#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/image.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/loudness.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/providers/spotify.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/providers/ytdlp_chain.hpp"
#include "tunecrate/providers/ytdlp_workers.hpp"
#include "tunecrate/provider_table.hpp"
#include "tunecrate/tagging.hpp"
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate {
namespace {

// Says why the run cannot start; returns the status it ends with.
int refuse(const std::string& why) {
  std::cerr << "tunecrate: error: " << why << "\n";
  return kCannotStart;
}

// Why the yt-dlp to run cannot be run: `name` as --yt-dlp gives it, or the
// default looked up on the PATH (none in the tools folder).
std::string missing_ytdlp(const std::string& name, bool given) {
  const std::string subject = (given ? "--yt-dlp '" : "'") + name + "'";
  const std::string what_to_do = ": install yt-dlp (apt-get install yt-dlp), or name the program with --yt-dlp PATH";
  std::error_code ec;
  if (name.find('/') == std::string::npos) return subject + ": not found on PATH" + what_to_do;
  if (!std::filesystem::exists(name, ec)) return subject + ": no such file" + what_to_do;
  return subject + ": not an executable file" + what_to_do;
}

// Checks what the match options name and puts it in the run's
// configuration (the yt-dlp to run: --yt-dlp, else the tools folder's, else
// the PATH's; the cookies). Returns kCannotStart,
// after saying why on standard error, when a cookie file or the yt-dlp
// cannot be used (a dry run runs no yt-dlp: it needs one only when it is
// named); 0 otherwise. Runs before any song starts.
int apply_match_options(const MatchOptions& m, RunConfig& config) {
  youtube_dl::Settings& settings = config.download;
  if (!m.ytdlp) settings.ytdlp = youtube_dl::default_ytdlp(config.tools_folder);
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
      config.cookies = std::make_shared<const std::vector<cookies::Cookie>>(std::move(jar));
    } catch (const cookies::CookieFileError& e) {
      return refuse(e.what());
    }
  }
  return 0;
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

// The dry run's blocks, in the order of the songs. With the report on
// standard output they go to standard error, so that standard output holds
// the report alone.
InOrder dry_run_blocks(const RunEnd& end) {
  return InOrder([to_stderr = end.report == "-"](const std::string& block) {
    if (to_stderr) {
      terminal::write_stderr(block);
    } else {
      terminal::write_stdout(block);
    }
  });
}

// The places the command line names, checked and made ready before any song
// starts: the output folder (the run moves into it), the archive (opened),
// the report's path (absolute). Returns kCannotStart, after saying why, when
// one cannot be used; 0 otherwise.
int prepare_places(const RunConfig& config, RunEnd& end, std::unique_ptr<Archive>& archive) {
  // Paths of the command line are read from the working directory, before
  // the run moves into --output.
  auto absolute = [](const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); };
  const bool dry_run = config.dry_run;
  // The output folder first: the archive and the report may be inside it.
  if (config.output) {
    if (auto why = prepare_output(*config.output, !dry_run)) return refuse(*why);
  }
  std::error_code ec;
  // A dry run creates no archive: one that is not there records nothing.
  if (config.archive && (!dry_run || std::filesystem::symlink_status(*config.archive, ec).type() !=
                                         std::filesystem::file_type::not_found)) {
    try {
      archive = std::make_unique<Archive>(*config.archive);  // kept open: --output does not move it
    } catch (const ArchiveError& e) {
      return refuse(std::string(e.what()) + " (--archive)");
    }
  }
  if (config.report) {
    if (auto why = check_report_target(*config.report)) return refuse(*why);
    end.report = *config.report == "-" ? "-" : absolute(*config.report);
  }
  // A dry run puts no song in place: it writes no playlist.
  if (config.m3u && !dry_run) {
    end.playlist = playlist_file::Target{absolute(*config.m3u), absolute(config.output.value_or(".")),
                                         config.portable_names};
    if (archive) {
      // The archive's files by song text, read once, when the first
      // skipped song is listed.
      auto by_text = std::make_shared<std::optional<std::map<std::string, std::string>>>();
      end.archived_file = [archive = archive.get(), by_text](const std::string& text) -> std::optional<std::string> {
        if (!*by_text) {
          by_text->emplace();
          for (const auto& record : archive->files()) (*by_text)->emplace(record.text, record.path);
        }
        const auto found = (*by_text)->find(text);
        std::error_code ec;
        if (found == (*by_text)->end() || !std::filesystem::is_regular_file(found->second, ec)) return std::nullopt;
        return found->second;
      };
    }
  }
  if (config.output) {
    // Every download, its private folder and the finished files live in
    // DIR from here on, so the final move is a rename inside it. A dry run
    // writes nothing there (and the folder may not be there).
    if (!dry_run && ::chdir(config.output->c_str()) != 0) {
      return refuse("--output '" + *config.output + "': cannot enter it: " + std::strerror(errno));
    }
    end.folder = *config.output;
  }
  return 0;
}

// What runs once before the songs: the signal watcher (before any other
// thread starts), the leftovers of a killed run swept, the log level, the
// time-outs, the progress display.
void start_run(const RunConfig& config, RunEnd& end) {
  interruption::watch([&end] { write_interrupted_end(end); });
  // Work folders that a run which was killed left behind (no live run owns them).
  if (!config.dry_run) files::remove_stale_work_folders(".");
  // Process-wide: every unit's logger writes through the one sink.
  log::set_level(log::level_for_verbosity(config.verbosity));
  // Process-wide: every request goes through the one libcurl client, and the
  // searches take no settings of their own.
  if (config.timeouts) http::set_timeouts(config.timeouts->connect, config.timeouts->stall);
  mp_requests();
  // The image library sets environment variables as it starts: done here,
  // before any worker may be spawning yt-dlp, which reads the environment.
  image::init();
}

// tunecrate's version, then the yt-dlp, FFmpeg and JavaScript runtime the
// run would use, on standard output.
int print_versions(const RunConfig& config, const MatchOptions& m) {
  std::cout << "tunecrate " << TUNECRATE_VERSION << "\n";
  for (const auto& line : youtube_dl::tool_lines(m.ytdlp.value_or(youtube_dl::default_ytdlp(config.tools_folder)),
                                                 config.tools_folder)) {
    std::cout << line << "\n";
  }
  std::cout << std::flush;
  return 0;
}

// What the downloads of a batch need around yt-dlp: the JavaScript runtime
// (found now, so that the warm workers start with it) and the check of
// yt-dlp's version, which runs while the searches do; the first download
// waits for it and says what is missing.
void start_chain_check(RunConfig& config) {
  const auto runtime = youtube_dl::find_js_runtime(config.tools_folder);
  if (runtime) config.download.js_runtime = runtime->option();
  config.download.check = std::make_shared<youtube_dl::ChainCheck>(config.download.ytdlp, runtime);
}

// The slots of this run: the real ones with the run's download settings and
// its warm workers, the YouTube search sending the cookies of --cookies.
PipelineSlots run_slots(const RunConfig& config, youtube_dl::WorkerPool* workers) {
  PipelineSlots slots = make_slots(config.download, workers, config.lyrics_in_tag);
  leave_out(slots, config.without);
  if (config.replaygain) {
    slots.measure = [](const std::filesystem::path& file) { return loudness::measure({file}); };
  }
  if (!config.cookies) return slots;
  for (auto& [key, search] : slots.searches) {
    if (key != provider_key::kYoutube) continue;
    search = [jar = config.cookies](const std::string& song, const std::optional<std::string>& artist,
                                    const std::optional<std::string>& /*market*/) {
      return download_youtube_with_cookies(*jar, song, artist);
    };
  }
  return slots;
}

// The songs of the command line (its links read into their songs) through
// the batch runner, with the archive, the dry run's blocks and the batch
// line; then the collections synced (--sync). `folder`: the output folder,
// absolute. Returns false when the sync could not change what it had to.
bool run_batch(const RunConfig& config, const std::vector<std::string>& arguments, RunEnd& end, Archive* archive,
               const std::string& folder) {
  const bool dry_run = config.dry_run;
  BatchOptions batch;
  batch.song.dry_run = dry_run;
  batch.song.portable_names = config.portable_names;
  InOrder blocks = dry_run_blocks(end);
  if (dry_run) {
    batch.on_outcome = [&blocks](size_t index, const SongOutcome& outcome) {
      blocks.put(index, format_dry_run(outcome));
    };
  }
  if (archive) {
    batch.archive = archive;
    batch.song.skip_video = [archive](const std::string& id) { return archive->has_video(id); };
    // The files are recorded only for what reads them again; a dry run
    // writes nothing.
    batch.archive_files = (config.sync || config.m3u) && !dry_run;
    batch.folder = folder;
  }
  batch.record = &end.record;
  if (config.replaygain && !dry_run) {
    batch.on_album = [format = config.download.format](const std::vector<std::filesystem::path>& files,
                                                       const std::vector<loudness::Loudness>& tracks) {
      try {
        write_album_loudness(files, tracks, format, loudness::Meter{});
      } catch (const std::exception& e) {
        const auto logger = log::get("tunecrate");
        logger->warn("The album of '{}' could not be measured, so its files have no album ReplayGain values: {}",
                     files.front().filename().string(), e.what());
      }
    };
  }
  record_arguments(end.record, arguments);
  // Playlist, album and track links become their songs before any song starts.
  // Their names only where a playlist file is named after them.
  const bool names = end.playlist && end.playlist->pattern.find(playlist_file::kCollectionField) != std::string::npos;
  const std::vector<collections::SongRequest> songs = collections::expand_links(arguments, names);
  terminal::start_batch_line(songs.size());
  batch.on_progress = [](size_t ended, size_t) { terminal::set_batch_finished(ended); };
  // Warm yt-dlp workers, started now so that their start-up overlaps the
  // first songs' searches: two per YouTube lane, one downloading and one
  // ready while the other converts (downloads that started together end
  // together: one spare for all lanes leaves the others waiting for a
  // conversion); no more than there are songs.
  std::unique_ptr<youtube_dl::WorkerPool> workers;
  if (!dry_run && !songs.empty()) {
    workers = youtube_dl::start_workers(youtube_dl::DownloadSetup{.settings = config.download},
                                        std::min(songs.size(), 2 * config.youtube_lanes));
  }
  main(songs, config.max_workers, batch, run_slots(config, workers.get()));
  workers.reset();
  std::cout << std::flush;
  // A run cut short has not seen its collections through: nothing is synced.
  if (config.sync && archive && interruption::signal_number() == 0) {
    return library_sync::sync(*archive, songs, folder, dry_run);
  }
  return true;
}

// The files of the command line tagged again through the batch runner:
// the searches of the run's slots without YouTube's, no download, the dry
// run's blocks and the batch line as for songs.
void run_retag(const RunConfig& config, const std::vector<std::string>& files, RunEnd& end) {
  BatchOptions batch;
  batch.song.dry_run = config.dry_run;
  batch.song.portable_names = config.portable_names;
  batch.retag = RetagOptions{.rename = config.rename, .lyrics_in_tag = config.lyrics_in_tag};
  InOrder blocks = dry_run_blocks(end);
  if (config.dry_run) {
    batch.on_outcome = [&blocks](size_t index, const SongOutcome& outcome) {
      blocks.put(index, format_dry_run(outcome));
    };
  }
  batch.record = &end.record;
  record_arguments(end.record, files);
  std::vector<collections::SongRequest> requests;
  for (const auto& file : files) requests.push_back({file, std::nullopt, nullptr, nullptr});
  terminal::start_batch_line(requests.size());
  batch.on_progress = [](size_t ended, size_t) { terminal::set_batch_finished(ended); };
  PipelineSlots slots = run_slots(config, nullptr);
  std::erase_if(slots.searches, [](const auto& entry) { return entry.first == provider_key::kYoutube; });
  main(requests, config.max_workers, batch, slots);
  std::cout << std::flush;
}

// Writes the run's end unless an interruption took it, and returns the exit
// status. Once interrupted, the batch ends early because its children were
// ended; the interruption ends the process with the signal's status, which
// a return from here would race with status 0. `synced`: false when --sync
// could not change what it had to (the run has then failed).
int end_run(RunEnd& end, bool synced) {
  bool report_written = synced;
  if (interruption::signal_number() == 0 && claim_end(end)) report_written = write_end(end, false) && report_written;
  while (interruption::signal_number() != 0) std::this_thread::sleep_for(std::chrono::hours(1));
  bool failed = false;
  {
    std::lock_guard guard(end.record.mutex);
    for (const auto& song : end.record.songs) failed = failed || counts_as_failure(song.status);
  }
  return report_written && !failed ? 0 : kBatchFailed;
}

}  // namespace

int run(int argc, char** argv) {
  // Before anything else, and before any thread or child starts: the
  // secret leaves the environment the children will inherit.
  const std::optional<std::string> app_error = take_app_credentials_from_environment();
  auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& o = std::get<CommandLine>(parsed);
  RunConfig config = make_run_config(o);
  if (o.version) return print_versions(config, o.match);
  if (app_error && std::find(config.without.begin(), config.without.end(), provider_key::kSpotify) == config.without.end()) return refuse(*app_error);

  // A re-tag runs no yt-dlp and sends no cookies: what names them is not read.
  if (!config.retag) {
    if (int status = apply_match_options(o.match, config)) return status;
  }
  // Process-wide: the YouTube searches and downloads of every song queue at
  // the one lock.
  youtube_lock.set_lanes(config.youtube_lanes);
  // Outlives the run: the interruption may write it while the process ends.
  static RunEnd end;
  std::unique_ptr<Archive> archive;
  // Read before the run moves into --output.
  const std::string folder = std::filesystem::absolute(config.output.value_or(".")).lexically_normal().string();
  if (int status = prepare_places(config, end, archive)) return status;
  start_run(config, end);
  if (o.config_file) log::get("tunecrate")->info("Read the config file '{}'", *o.config_file);
  if (config.retag) {
    run_retag(config, o.songs, end);
    return end_run(end, true);
  }
  if (!config.dry_run) start_chain_check(config);
  const bool synced = run_batch(config, o.songs, end, archive.get(), folder);
  return end_run(end, synced);
}

}  // namespace tunecrate
