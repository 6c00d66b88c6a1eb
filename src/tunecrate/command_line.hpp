// The command line: the options, their checks, response files (@FILE) and
// the help text. Reading it changes nothing but the services' base URLs
// (--service-url); what it asks for is handed back as a CommandLine.
// Runs on the main thread, before any worker starts.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tunecrate/providers/youtube_dl.hpp"

namespace tunecrate {

// Exit status of a command-line error (the usual one for a usage error).
inline constexpr int kUsageError = 2;
inline constexpr int kDefaultMaxWorkers = 10;
// One YouTube exchange at a time unless the user asks for more: a steady
// single stream is what keeps a batch from being taken for a bot.
inline constexpr int kDefaultYoutubeJobs = 1;

// Where the files go and what is kept of the batch.
struct LibraryOptions {
  std::optional<std::string> output;
  std::optional<std::string> archive;
  std::optional<std::string> report;
  std::optional<std::string> m3u;  // --m3u FILE, "{collection}" in it kept as given
  bool sync = false;               // --sync (needs --archive)
  bool portable_names = false;
  // --retag: the arguments are audio files to tag again, not songs.
  bool retag = false;
  // --rename: a re-tagged file takes the usual "Artist - Title" name.
  bool rename = false;
};

// What the user can say about the match and the download: see it first,
// YouTube cookies, the audio format and quality, the lyrics in an M4A or Opus
// tag, the yt-dlp to run and the user's own options for it.
struct MatchOptions {
  bool dry_run = false;
  std::optional<std::string> cookies;
  std::string audio_quality = std::string(youtube_dl::kDefaultAudioQuality);
  AudioFormat format = AudioFormat::Mp3;           // --format
  LyricsInTag lyrics_in_tag = LyricsInTag::Plain;  // --lyrics-in-tag
  bool replaygain = false;                         // --replaygain
  std::optional<std::string> ytdlp;
  std::vector<std::string> ytdlp_args;  // --yt-dlp-args, split and checked
};

// What the command line asks for.
struct CommandLine {
  std::vector<std::string> songs;
  int max_workers = kDefaultMaxWorkers;
  int youtube_jobs = kDefaultYoutubeJobs;  // YouTube exchanges at once, 1 to kMaxLanes
  int verbosity = 0;                       // how many -v
  std::vector<std::string> service_urls;   // NAME=URL, in the order given
  std::vector<std::string> without;        // --without: provider keys never asked, in the order given
  std::optional<double> timeout;           // seconds
  MatchOptions match;
  LibraryOptions library;
  // The config file read before the command line (--config, or the user's
  // own when it is there); none with --no-config or without one.
  std::optional<std::string> config_file;
  // --version: the run prints the versions of tunecrate and its tools and ends.
  bool version = false;
};

// Parses the arguments that follow the program's name: expands response
// files, reads the config file's options before them, applies --service-url, and returns what the command line asks for.
// When the process is to end instead, returns its exit status: 0 after
// --help (printed on standard output), kUsageError after a
// command-line error (the usage line and the error on standard error).
// Numbers are decimal; an option that takes one value takes the last one
// given; an argument that begins with "-" and holds a blank is a song.
std::variant<CommandLine, int> parse_command_line(const std::vector<std::string>& arguments);

// One option as the help, the manual page and the shell completions show
// it: all three are made from the one option table.
struct OptionDoc {
  std::string short_name;  // "-o", or empty
  std::string long_name;   // "--output"
  std::string value_name;  // "DIR"; empty for a flag
  std::string help;        // the help line, with its default where it has one
  // What a value is, for completion: none (a flag), free text, a file, a
  // folder, or one of `choices` (one that ends in "=" is a prefix).
  enum class Value { kNone, kText, kFile, kFolder, kChoice };
  Value value = Value::kNone;
  std::vector<std::string> choices;
  bool repeatable = false;  // each use adds (-v, --service-url)
};
std::vector<OptionDoc> option_docs();

// The help's texts around the options: what the program does, and the
// footer's paragraphs (how arguments are read, what a SONG is, the exit
// statuses), as --help prints them.
struct HelpTexts {
  std::string description;
  std::vector<std::string> footer_paragraphs;
};
HelpTexts help_texts();

// Replaces every argument that begins with "@" by the lines of the file it
// names (recursively). Throws std::runtime_error when a file cannot be read.
std::vector<std::string> expand_response_files(const std::vector<std::string>& args);

}  // namespace tunecrate
