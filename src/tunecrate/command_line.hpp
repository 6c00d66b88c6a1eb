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
  bool portable_names = false;
};

// What the user can say about the match and the download: see it first,
// YouTube cookies, the MP3 quality, the yt-dlp to run.
struct MatchOptions {
  bool dry_run = false;
  std::optional<std::string> cookies;
  std::string audio_quality = std::string(youtube_dl::kDefaultAudioQuality);
  std::optional<std::string> ytdlp;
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
};

// Parses the arguments that follow the program's name: expands response
// files, applies --service-url, and returns what the command line asks for.
// When the process is to end instead, returns its exit status: 0 after
// --help or --version (printed on standard output), kUsageError after a
// command-line error (the usage line and the error on standard error).
// Numbers are decimal; an option that takes one value takes the last one
// given; an argument that begins with "-" and holds a blank is a song.
std::variant<CommandLine, int> parse_command_line(const std::vector<std::string>& arguments);

// Replaces every argument that begins with "@" by the lines of the file it
// names (recursively). Throws std::runtime_error when a file cannot be read.
std::vector<std::string> expand_response_files(const std::vector<std::string>& args);

}  // namespace tunecrate
