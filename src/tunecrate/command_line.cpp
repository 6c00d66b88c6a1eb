#include "tunecrate/command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tunecrate/config_file.hpp"
#include "tunecrate/option_values.hpp"
#include "tunecrate/provider_table.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/ytdlp_chain.hpp"
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate {
namespace {

// Response files may name further response files; a deeper chain is a loop.
constexpr int kMaxResponseFileDepth = 32;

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

void add_match_options(CLI::App& app, MatchOptions& m, std::string& ytdlp_args) {
  app.add_flag("--dry-run", m.dry_run,
               "search and rank only: print the chosen video, the next candidates and the tag that would be "
               "written; download and write nothing");
  app.add_option("--cookies", m.cookies,
                 "a cookie file in the Netscape format (cookies.txt) for YouTube: handed to yt-dlp and sent with "
                 "the YouTube searches")
      ->type_name("FILE");
  app.add_option("--audio-quality", m.audio_quality,
                 "the quality of a converted song (every MP3; an M4A or Opus only when the video has no stream in "
                 "that codec): a VBR level 0 (best) to 9, or a bit rate from 32K to 320K (default 128K)")
      ->type_name("Q")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (youtube_dl::valid_audio_quality(value)) return {};
            return "a VBR level 0 to 9 or a bit rate from 32K to 320K (such as 192K), not '" + value + "'";
          },
          ""));
  app.add_option_function<std::string>(
         "--format", [&m](const std::string& value) { m.format = *audio_format_named(value); },
         "the audio file made: mp3 (converted; the default), m4a (YouTube's AAC stream as it is) or opus "
         "(YouTube's Opus stream as it is)")
      ->type_name("FORMAT")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (audio_format_named(value)) return {};
            return "mp3, m4a or opus, not '" + value + "'";
          },
          ""));
  app.add_option_function<std::string>(
         "--lyrics-in-tag", [&m](const std::string& value) { m.lyrics_in_tag = value == "synced" ? LyricsInTag::Synced : LyricsInTag::Plain; },
         "the lyrics field of an M4A or Opus tag for timed lyrics: plain (their lines; the default) or synced "
         "(their LRC text, for players that show timed lyrics from the tag)")
      ->type_name("WHICH")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (value == "plain" || value == "synced") return {};
            return "plain or synced, not '" + value + "'";
          },
          ""));
  app.add_flag("--replaygain", m.replaygain,
               "measure each song's loudness with FFmpeg and write its ReplayGain 2.0 values into the tag (and an "
               "album's, for an album link whose songs all finish); the audio is not changed");
  app.add_option("--yt-dlp", m.ytdlp,
                 "the yt-dlp program to run instead of the one in tunecrate's tools folder or on the PATH")
      ->type_name("PATH");
  app.add_option("--yt-dlp-args", ytdlp_args,
                 "more options for every yt-dlp run, split as a shell splits words (such as \"--limit-rate 1M\" or "
                 "\"--cookies-from-browser firefox\"); options that change the files tunecrate finds are refused")
      ->type_name("ARGS");
}

// "--yt-dlp-args TEXT" joined into "--yt-dlp-args=TEXT": the next argument
// is its value even when it looks like an option ("--ignore-config").
void join_ytdlp_args(std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--yt-dlp-args" && i + 1 < args.size()) {
      args[i] += "=" + args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  }
}

void add_library_options(CLI::App& app, LibraryOptions& l) {
  const struct {
    const char* names;
    std::optional<std::string>* value;
    const char* help;
    const char* type_name;
  } paths[] = {
      {"-o,--output", &l.output, "put the audio and LRC files in DIR (created when missing)", "DIR"},
      {"--archive", &l.archive,
       "skip the songs and videos FILE records as finished, and record each song that finishes "
       "(a yt-dlp --download-archive file works too)",
       "FILE"},
      {"--report", &l.report, "write a JSON report of every song to FILE when the batch ends ('-': standard output)",
       "FILE"},
      {"--m3u", &l.m3u,
       "write an M3U8 playlist of the songs in place to FILE when the batch ends; '{collection}' in FILE: one "
       "playlist per playlist or album link, named after it",
       "FILE"},
  };
  for (const auto& path : paths) app.add_option(path.names, *path.value, path.help)->type_name(path.type_name);
  app.add_flag("--sync", l.sync,
               "with --archive: remove the files this archive records for a playlist or album named here whose "
               "song is no longer in it");
  app.add_flag("--portable-names", l.portable_names,
               "file names that Windows, FAT32 and exFAT accept too (phones, cars, USB sticks)");
  app.add_flag("--retag", l.retag,
               "tag again the audio files named instead of songs (MP3, M4A, Opus): ask the metadata services and "
               "LRCLIB with each file's title and artist (or its name 'Artist - Title'), and write the tag, cover "
               "and .lrc again; YouTube is not asked and the audio is not touched");
  app.add_flag("--rename", l.rename,
               "with --retag: rename each file 'Artist - Title' in its folder, never over another file");
}

// The options that have no use with --retag, and why.
constexpr std::pair<std::string_view, std::string_view> kNotWithRetag[] = {
    {"--format", "a re-tag keeps each file's audio and format"},
    {"--audio-quality", "a re-tag keeps each file's audio"},
    {"--youtube-jobs", "a re-tag asks no YouTube"},
    {"--cookies", "a re-tag asks no YouTube"},
    {"--yt-dlp", "a re-tag runs no yt-dlp"},
    {"--yt-dlp-args", "a re-tag runs no yt-dlp"},
    {"--archive", "a re-tag downloads nothing to record"},
    {"--output", "a re-tagged file stays in its folder"},
};

// Refuses an option of the command line itself that has no use with
// --retag, and --rename without --retag. Those of the config file are left
// alone: they are defaults for downloads, which a re-tag does not use.
// Throws CLI::ValidationError.
void check_retag_options(const CommandLine& o, const std::vector<std::string>& own_args) {
  std::vector<std::string> names;
  for (const auto& arg : own_args) {
    if (arg == "--") break;  // songs from here on
    if (arg.starts_with("--")) {
      names.push_back(arg.substr(0, arg.find('=')));
    } else if (arg.starts_with("-o") && arg.find_first_of(" \t") == std::string::npos) {
      names.emplace_back("--output");
    }
  }
  auto given = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (!o.library.retag) {
    if (given("--rename")) throw CLI::ValidationError("--rename", "renames files that --retag tags: give --retag too");
    return;
  }
  for (const auto& [name, why] : kNotWithRetag) {
    if (given(name)) {
      throw CLI::ValidationError(std::string(name),
                                 "has no use with --retag (" + std::string(why) + "): leave it out");
    }
  }
}

// The long options that take a path, and those that take another value.
constexpr std::string_view kPathOptions[] = {"--output",  "--archive", "--report", "--m3u",
                                             "--cookies", "--yt-dlp",  "--config"};
constexpr std::string_view kValueOptions[] = {"--max-workers",   "--youtube-jobs",  "--timeout",     "--audio-quality",
                                              "--format",        "--lyrics-in-tag", "--service-url", "--yt-dlp-args",
                                              "--without"};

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
      if (arg.size() > 1 && arg[0] == '-' && arg.find_first_of(" \t") != std::string::npos &&
          !arg.starts_with("--yt-dlp-args=")) {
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


// The help text after the options: how arguments are read, what a SONG is,
// the exit statuses.
constexpr const char* kHelpFooter =
    "Numbers are decimal. An option that takes one value may be given more than once: the last one counts.\n"
    "An argument that begins with '-' and holds a blank is a song, as is every argument after '--'.\n"
    "An argument @FILE stands for the lines of FILE, one argument per line; an @FILE inside it is read from\n"
    "that file's folder. A path that begins with '~/' is in your home folder.\n"
    "Options in ~/.config/tunecrate/config ($XDG_CONFIG_HOME/tunecrate/config), one per line as typed here,\n"
    "are read first: the command line wins for an option that takes one value and adds to a repeatable one.\n"
    "\n"
    "A SONG is 'Title' or 'Title -- Artist', and may hold anywhere in it:\n"
    "  market:CC          a country store, such as market:GB (in any case)\n"
    "  youtube:VIDEO_ID   the video to download, or its watch link (https://youtu.be/VIDEO_ID,\n"
    "                     https://www.youtube.com/watch?v=VIDEO_ID)\n"
    "A SONG may also be a link to a Spotify or Deezer playlist, album or track (https://open.spotify.com/...,\n"
    "spotify:album:ID, https://www.deezer.com/...): it stands for the collection's songs.\n"
    "\n"
    "Exit status:\n"
    "  0    no song failed: each was downloaded (or re-tagged), a repeat, skipped as done already, or searched by\n"
    "       --dry-run\n"
    "  1    a song failed or found no video, a link could not be read, or something the command line names\n"
    "       cannot be used\n"
    "  2    the command line is wrong\n"
    "  130  interrupted with Ctrl+C (SIGINT)\n"
    "  143  ended by SIGTERM or SIGHUP, or because standard output or error went away";

}  // namespace

std::vector<std::string> expand_response_files(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  expand_into(args, out, 0, {});
  return out;
}

namespace {

// The text of options whose value is checked after the parse.
struct LateValues {
  std::string max_workers, youtube_jobs, timeout, ytdlp_args;
};

// The option table: every option, its help line and where its value goes.
void declare_options(CLI::App& app, CommandLine& o, LateValues& late) {
  app.add_option("SONG", o.songs, "songs to download")->required()->type_name("");
  // Options that take one value take the last one given: a response file
  // or a config file of defaults can be overridden by what follows it.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--max-workers", late.max_workers, "number of songs to download in the same time")
      ->default_str(std::to_string(kDefaultMaxWorkers))
      ->type_name("INT>=1");
  app.add_option("--youtube-jobs", late.youtube_jobs,
                 "number of YouTube searches and downloads at the same time (default 1, at most " +
                     std::to_string(kMaxLanes) + ")")
      ->default_str(std::to_string(kDefaultYoutubeJobs))
      ->type_name("N");
  app.add_flag("-v,--verbose", o.verbosity, "show more information");
  app.add_option("--service-url", o.service_urls,
                 "replace a service's base URL, NAME=http(s)://host[:port] (NAME: " + service_names() + "); repeatable")
      ->expected(1)
      ->allow_extra_args(false)  // one NAME=URL per flag: the songs after it stay songs
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("NAME=URL");
  app.add_option("--without", o.without,
                 "never ask this service in this run (NAME: " + text::join(leavable_providers(), ", ") +
                     "); repeatable")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("NAME");
  app.add_option("--timeout", late.timeout, "give up on a service that sends nothing for this many seconds (default 60)")
      ->type_name("SECONDS");
  add_match_options(app, o.match, late.ytdlp_args);
  add_library_options(app, o.library);
  // Read before the parse (config_file::find_choice); declared so that the
  // parse takes them and the help lists them.
  app.add_option("--config", o.config_file,
                 "read default options from FILE instead of ~/.config/tunecrate/config ($XDG_CONFIG_HOME)")
      ->type_name("FILE");
  app.add_flag("--no-config")->description("read no config file");
  app.add_flag("--version", o.version,
               "print tunecrate's version and the yt-dlp, FFmpeg and JavaScript runtime it would use, and exit");
  app.footer(kHelpFooter);
}

// Parses `args` into `o` and checks the values the parser leaves to us.
// Throws CLI::ParseError or std::runtime_error; `blank_songs` is set as soon
// as the arguments are known, so that an error can be shown with them.
void parse_into(CLI::App& app, std::vector<std::string> args, CommandLine& o, LateValues& late,
                std::optional<BlankSongs>& blank_songs) {
  join_ytdlp_args(args);
  refuse_empty_joined_values(args);
  // --version needs no song.
  if (std::find(args.begin(), std::find(args.begin(), args.end(), "--"), "--version") != args.end()) {
    app.get_option("SONG")->required(false);
  }
  blank_songs.emplace(args);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them reversed
  app.parse(reversed);
  for (auto& song : o.songs) song = blank_songs->restore(std::move(song));
  for (auto& option : o.service_urls) option = blank_songs->restore(std::move(option));
  for (auto& name : o.without) {
    name = blank_songs->restore(std::move(name));
    check_leavable(name);
  }
  if (app.count("--max-workers") != 0) o.max_workers = parse_max_workers(blank_songs->restore(late.max_workers));
  if (app.count("--youtube-jobs") != 0) o.youtube_jobs = parse_youtube_jobs(blank_songs->restore(late.youtube_jobs));
  if (app.count("--timeout") != 0) o.timeout = parse_timeout(blank_songs->restore(late.timeout));
  if (app.count("--yt-dlp-args") != 0) o.match.ytdlp_args = parse_ytdlp_args(blank_songs->restore(late.ytdlp_args));
  const std::pair<std::string_view, std::optional<std::string>*> paths[] = {{"--output", &o.library.output},
                                                                            {"--archive", &o.library.archive},
                                                                            {"--report", &o.library.report},
                                                                            {"--m3u", &o.library.m3u},
                                                                            {"--cookies", &o.match.cookies},
                                                                            {"--yt-dlp", &o.match.ytdlp}};
  for (const auto& [name, path] : paths) {
    if (!*path) continue;
    **path = blank_songs->restore(std::move(**path));
    if ((*path)->empty()) throw CLI::ValidationError(std::string(name), "takes a path, got an empty one");
    **path = files::expand_home(std::move(**path));
  }
  if (o.library.sync && !o.library.archive) {
    throw CLI::ValidationError("--sync", "needs --archive FILE: only the files an archive records can be synced");
  }
  for (const auto& option : o.service_urls) {
    if (auto error = services::set_from_option(option, all_services()))
      throw CLI::ValidationError("--service-url", *error);
  }
}

constexpr const char* kDescription =
    "Downloads songs from YouTube as MP3 (or M4A, Opus) and tags them with metadata from Spotify, iTunes, "
    "Musixmatch and Deezer.";

CLI::App make_app() { return CLI::App{kDescription, "tunecrate"}; }

// Whether an option takes the argument after it as its value.
bool takes_value(const CLI::App& app, std::string_view name) {
  const CLI::Option* option = app.get_option_no_throw(std::string(name));
  return option && option->get_expected_min() > 0 && !option->get_positional();
}

bool is_path_option(std::string_view name) {
  if (name == "-o") return true;
  return std::find(std::begin(kPathOptions), std::end(kPathOptions), name) != std::end(kPathOptions);
}

// The config file's options, each line checked on its own so that an error
// names its line. Throws config_file::ConfigFileError.
std::vector<std::string> config_arguments(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& line : config_file::read(path, is_path_option)) {
    CLI::App app = make_app();
    CommandLine o;
    LateValues late;
    declare_options(app, o, late);
    app.get_option("SONG")->required(false);
    std::optional<BlankSongs> blank_songs;
    try {
      parse_into(app, line.arguments, o, late, blank_songs);
    } catch (const std::exception& e) {
      throw config_file::ConfigFileError("config file '" + path + "', line " + std::to_string(line.number) + ": " +
                                         e.what());
    }
    out.insert(out.end(), line.arguments.begin(), line.arguments.end());
  }
  return out;
}

}  // namespace

// The closed sets of values, for the completions.
std::vector<std::string> closed_values(std::string_view option) {
  if (option == "--service-url") {
    std::vector<std::string> names;
    for (const auto& service : all_services()) names.push_back(std::string(service.name) + "=");
    return names;
  }
  if (option == "--without") return leavable_providers();
  if (option == "--format") return {"mp3", "m4a", "opus"};
  if (option == "--lyrics-in-tag") return {"plain", "synced"};
  if (option == "--audio-quality") {
    // The VBR levels and the usual bit rates (any from 32K to 320K is taken).
    return {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "64K", "96K", "128K", "160K", "192K", "256K", "320K"};
  }
  return {};
}

std::vector<OptionDoc> option_docs() {
  CLI::App app = make_app();
  CommandLine o;
  LateValues late;
  declare_options(app, o, late);
  std::vector<OptionDoc> docs;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional()) continue;
    OptionDoc doc;
    if (!option->get_snames().empty()) doc.short_name = "-" + option->get_snames().front();
    doc.long_name = "--" + option->get_lnames().front();
    doc.help = option->get_description();
    doc.repeatable = option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ||
                     (option->get_expected_min() == 0 && doc.long_name == "--verbose");
    if (option->get_expected_min() > 0) {
      doc.value_name = option->get_type_name();
      doc.choices = closed_values(doc.long_name);
      if (!doc.choices.empty()) {
        doc.value = OptionDoc::Value::kChoice;
      } else if (doc.short_name == "-o") {
        doc.value = OptionDoc::Value::kFolder;
      } else if (is_path_option(doc.long_name)) {
        doc.value = OptionDoc::Value::kFile;
      } else {
        doc.value = OptionDoc::Value::kText;
      }
    }
    if (!option->get_default_str().empty() && doc.help.find("(default") == std::string::npos) {
      doc.help += " (default " + option->get_default_str() + ")";
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

HelpTexts help_texts() {
  HelpTexts texts{.description = kDescription, .footer_paragraphs = {}};
  const std::string_view footer = kHelpFooter;
  for (size_t at = 0; at < footer.size();) {
    size_t end = footer.find("\n\n", at);
    if (end == std::string_view::npos) end = footer.size();
    texts.footer_paragraphs.emplace_back(footer.substr(at, end - at));
    at = end + 2;
  }
  return texts;
}

std::variant<CommandLine, int> parse_command_line(const std::vector<std::string>& arguments) {
  CLI::App app = make_app();
  CommandLine o;
  LateValues late;
  declare_options(app, o, late);

  std::optional<BlankSongs> blank_songs;
  try {
    std::vector<std::string> args = expand_response_files(arguments);
    const auto choice =
        config_file::find_choice(args, [&app](std::string_view name) { return takes_value(app, name); });
    std::optional<std::string> config = choice.none ? std::nullopt : choice.path;
    if (config) {
      *config = files::expand_home(std::move(*config));
    } else if (!choice.none) {
      config = config_file::default_path();
      std::error_code ec;
      if (config && !std::filesystem::exists(*config, ec)) config.reset();  // none is fine
    }
    const std::vector<std::string> own_args = args;
    if (config) {
      std::vector<std::string> defaults = config_arguments(*config);
      args.insert(args.begin(), defaults.begin(), defaults.end());
    }
    parse_into(app, std::move(args), o, late, blank_songs);
    check_retag_options(o, own_args);
    o.config_file = config;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const config_file::ConfigFileError& e) {
    std::cerr << usage_line(app) << "\n" << app.get_name() << ": error: " << e.what() << "\n";
    return kUsageError;
  } catch (const std::exception& e) {  // CLI::ParseError, or a response file that cannot be read
    const std::string message = blank_songs ? blank_songs->restore_in(e.what()) : e.what();
    std::cerr << usage_line(app) << "\n" << app.get_name() << ": error: " << message << "\n";
    return kUsageError;
  }
  return o;
}

}  // namespace tunecrate
