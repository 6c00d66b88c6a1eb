// What yt-dlp needs around it to download from YouTube today, and the
// user's own yt-dlp options:
// - where the programs are: tunecrate's own tools folder
//   ($XDG_DATA_HOME/tunecrate/tools, by default ~/.local/share/tunecrate/tools,
//   where scripts/setup puts them) before the PATH, for yt-dlp
//   (default_ytdlp) and for the JavaScript runtime that solves YouTube's
//   challenges (find_js_runtime: Deno >= 2.3, else Node >= 22);
// - the check at the start of a batch (ChainCheck): yt-dlp's version, asked
//   while the searches run, and the warnings said once before the first
//   download when yt-dlp is too old or no runtime was found;
// - the lines of --version (tool_lines);
// - --yt-dlp-args: the text split as a shell would (split_arguments), and
//   the options that would change which files tunecrate finds or what runs
//   afterwards refused (refused_option).
// Every program is asked with a time-out; a program that cannot be asked
// counts as missing (or of an unknown version).
// Thread note: the free functions are safe from any thread (those that run
// programs start children of their own); a ChainCheck is shared by the
// song workers of one batch.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate::youtube_dl {

// How long a program may take to print its version.
inline constexpr std::chrono::seconds kVersionTimeout{10};
// The first yt-dlp that knows --js-runtimes (and solves YouTube's
// challenges with an outside JavaScript runtime).
inline constexpr std::array<int, 3> kJsRuntimesSince{2025, 11, 12};
// The runtimes yt-dlp accepts today.
inline constexpr std::array<int, 2> kMinDeno{2, 3};
inline constexpr std::array<int, 2> kMinNode{22, 0};
// Where the README says what YouTube needs, named at the end of each warning.
inline constexpr std::string_view kReadmeSection = "README: What YouTube needs today";

// tunecrate's tools folder: $XDG_DATA_HOME/tunecrate/tools when XDG_DATA_HOME
// is an absolute path, else $HOME/.local/share/tunecrate/tools (the home
// folder as files::home_folder finds it); empty when neither is known.
std::filesystem::path tools_folder_from(const char* xdg_data_home, const char* home);
// The same from this process's environment.
std::filesystem::path tools_folder();

// The yt-dlp to run when the command line names none: the tools folder's
// bin/yt-dlp when it is an executable file, else "yt-dlp" (looked up on
// the PATH).
std::string default_ytdlp(const std::filesystem::path& tools);

// The first line a program writes on standard output when run with `argv`
// (trimmed), or nullopt when it cannot be started, says nothing or takes
// longer than `timeout` (it is then ended).
std::optional<std::string> first_output_line(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds timeout = kVersionTimeout);

// The first "A.B" or "A.B.C" of a version line ("deno 2.9.6 (stable...)",
// "v22.3.0", "2025.11.12", "ffmpeg version 5.1.6-0+deb12u1"), missing parts
// 0; nullopt when it holds none.
std::optional<std::array<int, 3>> parse_version(std::string_view line);
// Whether yt-dlp `version` ("2026.08.19", "nightly@2025.12.01.000000") knows
// --js-runtimes; false for a version it cannot read.
bool takes_js_runtimes(std::string_view version);

// A JavaScript runtime yt-dlp can use.
struct JsRuntime {
  std::string name;     // "deno" or "node"
  std::string path;     // absolute
  std::string version;  // "2.9.6", "22.3.0"
  // yt-dlp's --js-runtimes value for it: "deno:PATH".
  std::string option() const { return name + ":" + path; }
};
// The runtime yt-dlp is to use: the tools folder's bin/deno, then deno on
// `path_env` (our PATH when nullopt), when it is Deno >= 2.3; else node on
// the PATH when it is Node >= 22. Each is asked --version.
std::optional<JsRuntime> find_js_runtime(const std::filesystem::path& tools,
                                         const std::optional<std::string>& path_env = std::nullopt);

// What the start-of-batch check found.
struct ChainFacts {
  std::optional<std::string> ytdlp_version;  // none: it could not be asked
  bool takes_js_runtimes = false;
  std::optional<JsRuntime> runtime;
};
// The warnings `facts` call for, each a sentence that ends with what
// helps: yt-dlp too old to download from YouTube today (when its version
// is known), no usable JavaScript runtime. Both when both hold: each needs
// its own remedy.
std::vector<std::string> chain_warnings(const ChainFacts& facts);

// The check of one batch: yt-dlp is asked its version on a thread of its
// own from construction on, so that the answer is there by the time the
// searches end. The first download calls warn_once(), which waits for the
// answer (at most kVersionTimeout) and logs the warnings once.
// Thread safety: facts() and warn_once() from any thread.
class ChainCheck {
 public:
  ChainCheck(std::string ytdlp, std::optional<JsRuntime> runtime);
  const ChainFacts& facts() const;
  void warn_once();

 private:
  std::shared_future<ChainFacts> facts_;
  std::once_flag warned_;
};

// The lines of --version after tunecrate's own: the yt-dlp (`ytdlp`: a
// name looked up on the PATH, or a path), FFmpeg and JavaScript runtime it
// would use, with their versions and paths, "not found" where missing:
//   yt-dlp: 2026.08.19 (/usr/local/bin/yt-dlp)
//   FFmpeg: 5.1.6-0+deb12u1 (/usr/bin/ffmpeg)
//   JavaScript runtime: deno 2.9.6 (/home/me/.local/share/tunecrate/tools/bin/deno)
std::vector<std::string> tool_lines(const std::string& ytdlp, const std::filesystem::path& tools);

// `text` split into arguments as a POSIX shell splits words, without
// running one: blanks separate, 'single quotes' keep everything, "double
// quotes" keep everything but \" \\ \$ and \` (backslash escapes), a
// backslash outside quotes keeps the next character. Nothing is expanded.
// Throws std::invalid_argument for an unterminated quote or a trailing
// backslash.
std::vector<std::string> split_arguments(std::string_view text);

// Why the first of `args` (yt-dlp options) that tunecrate cannot allow is
// refused ("-o: tunecrate names the files it finds"), or nullopt when all
// may be passed. Refused: output names and paths, format and extraction,
// commands run afterwards, configuration and batch files, and "--" (URLs
// after it). Long options are also refused by a prefix (yt-dlp takes an
// unambiguous prefix for the whole name), short ones inside a group of
// flags ("-qx").
std::optional<std::string> refused_option(const std::vector<std::string>& args);

}  // namespace tunecrate::youtube_dl
