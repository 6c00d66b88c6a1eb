/*
 * Finds the programs a YouTube download relies on (yt-dlp, FFmpeg, Deno or Node), learns their
 * versions by running them, and checks extra options meant for yt-dlp. Version questions go
 * through first_output_line, and parse_version turns answers into numbers that compare part by
 * part. ChainCheck questions yt-dlp on another thread from its construction on; facts() waits for
 * the answer, and warn_once() logs what chain_warnings makes of it. For yt-dlp and Deno the tools
 * folder comes before the PATH, and an empty folder path means there is none. refused_option works
 * on separate words, as split_arguments yields them.
 */
#include "tunecrate/providers/ytdlp_chain.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::youtube_dl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Created at first use; the initialisation of a local static is thread-safe, which matters because
// ChainCheck's thread logs too.
std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("tunecrate.youtube_dl");
  return instance;
}

// The regular-file test keeps out folders, which usually carry the execute bit as well. With the
// error code, a missing path gives false instead of an exception.
bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string absolute_path(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

// Parts that parse_version did not find show as 0: "v20.5" becomes "20.5.0".
std::string joined(const std::array<int, 3>& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
}

// `program` as a runtime when it runs and is at least `minimum`.
std::optional<JsRuntime> runtime_at(const std::string& name, const std::optional<std::string>& program,
                                    const std::array<int, 2>& minimum) {
  if (!program) return std::nullopt;
  const auto line = first_output_line({*program, "--version"});
  const auto version = line ? parse_version(*line) : std::nullopt;
  // Arrays compare from the left, so the minor number counts only when the major ones are equal:
  // {3, 0} passes a minimum of {2, 3}, {2, 1} does not. The third part is not looked at.
  if (!version || std::array<int, 2>{(*version)[0], (*version)[1]} < minimum) {
    logger()->debug("No usable {} at {} (its version: {})", name, *program, line.value_or("none"));
    return std::nullopt;
  }
  return JsRuntime{name, absolute_path(*program), joined(*version)};
}

std::optional<std::string> on_path(const std::string& name, const std::optional<std::string>& path_env) {
  return path_env ? subprocess::find_program(name, *path_env) : subprocess::find_program(name);
}

// A minor number of 0 is left out: {2, 3} gives "2.3", {22, 0} gives "22".
std::string at_least(const std::array<int, 2>& version) {
  return std::to_string(version[0]) + (version[1] != 0 ? "." + std::to_string(version[1]) : "");
}

// The options tunecrate sets itself or cannot have, and why.
struct Refusal {
  // Full names; refused_option also matches their abbreviations against these.
  std::vector<std::string_view> long_names;
  // Each character is one option letter, not a word.
  std::string_view short_letters;
  std::string_view why;
};
const Refusal kRefusals[] = {
    {{"--output", "--paths"}, "oP", "tunecrate names the files and places them itself (use tunecrate's --output DIR)"},
    {{"--format", "--extract-audio", "--audio-format", "--audio-quality", "--remux-video", "--recode-video",
      "--preset-alias"},
     "fxt",
     "tunecrate chooses the stream and what it becomes (use tunecrate's --audio-quality)"},
    {{"--exec", "--exec-before-download"}, "", "tunecrate tags and moves the file itself; no command may run on it"},
    {{"--config-location", "--config-locations"}, "",
     "tunecrate runs yt-dlp without configuration files, so that none changes the files it finds"},
    {{"--batch-file"}, "a", "tunecrate hands yt-dlp its URLs itself"},
};
// yt-dlp's short options that take no value: a group of them may end in one
// that does ("-qx", "-vf best").
constexpr std::string_view kShortFlags = "hUi46wcqsjJvFnkx";

}  // namespace

fs::path tools_folder_from(const char* xdg_data_home, const char* home) {
  const fs::path base =
      files::xdg_folder(xdg_data_home, home ? std::optional<std::string>(home) : std::nullopt, ".local/share");
  // An empty base stays empty; appending to it would give a relative folder that depends on where
  // the program was started.
  return base.empty() ? base : base / "tunecrate" / "tools";
}

fs::path tools_folder() {
  const std::optional<std::string> home = files::home_folder();
  return tools_folder_from(std::getenv("XDG_DATA_HOME"), home ? home->c_str() : nullptr);
}

// Without a copy in the tools folder the bare name is returned, to be looked up on the PATH.
std::string default_ytdlp(const fs::path& tools) {
  if (!tools.empty() && is_executable_file(tools / "bin" / "yt-dlp")) return (tools / "bin" / "yt-dlp").string();
  return "yt-dlp";
}

// Gives the first non-blank line of standard output, trimmed, or nullopt when the program cannot
// be started, ends without such a line or takes too long. The exit status is not considered.
std::optional<std::string> first_output_line(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  try {
    subprocess::Child child(argv);
    // A program that reads its input meets the end of it at once instead of waiting for more.
    child.close_stdin();
    // One deadline for the whole answer: a program that keeps writing blank lines or error output
    // cannot extend it, since each read gets only the time left.
    const auto deadline = Clock::now() + timeout;
    subprocess::Child::Line line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;  // the child is ended as it goes
      const auto read = child.read_line(line, left);
      if (read != subprocess::Child::ReadResult::Line) return std::nullopt;
      if (line.stream != subprocess::Child::Stream::Out) continue;
      const std::string_view text = text::trim(line.text);
      if (!text.empty()) return std::string(text);
    }
  } catch (const subprocess::SpawnError& e) {
    logger()->debug("Cannot run {}: {}", argv.empty() ? "" : argv.front(), e.what());
    return std::nullopt;
  }
}

// Finds the first run of two or three numbers joined by dots, whatever stands before it: "deno
// 2.3.1 (stable)" gives {2, 3, 1} and "v20.5" gives {20, 5, 0}. A lone number is passed over, so
// "build 7 of 1.2" gives {1, 2, 0}.
std::optional<std::array<int, 3>> parse_version(std::string_view line) {
  for (size_t at = 0; at < line.size(); ++at) {
    // Start only at the first digit of a number, or a rejected "123" would be tried again as "23".
    if (!text::is_ascii_digit(line[at]) || (at > 0 && text::is_ascii_digit(line[at - 1]))) continue;
    std::array<int, 3> version{0, 0, 0};
    size_t i = at;
    int parts = 0;
    for (; parts < 3; ++parts) {
      const size_t start = i;
      while (i < line.size() && text::is_ascii_digit(line[i]) && i - start < 9) ++i;
      if (i == start) break;
      // At most nine digits get here, so the value fits an int.
      version[parts] = std::atoi(std::string(line.substr(start, i - start)).c_str());
      // A dot counts as a separator only with a digit behind it; "5.1.6-0" therefore ends at the
      // 6.
      if (i + 1 >= line.size() || line[i] != '.' || !text::is_ascii_digit(line[i + 1])) {
        ++parts;
        break;
      }
      ++i;
    }
    if (parts >= 2) return version;
  }
  return std::nullopt;
}

bool takes_js_runtimes(std::string_view version) {
  const auto parsed = parse_version(version);
  // Compared as numbers, 2025.10.1 is later than 2025.9.30; as text it would come first. An
  // unreadable version counts as too old.
  return parsed && *parsed >= kJsRuntimesSince;
}

// Deno is preferred to Node, even to a newer Node. A Deno in the tools folder that does not run or
// is too old does not end the search: the PATH is tried next. Each candidate is run for its
// version, so this can take several time-outs.
std::optional<JsRuntime> find_js_runtime(const fs::path& tools, const std::optional<std::string>& path_env) {
  if (!tools.empty() && is_executable_file(tools / "bin" / "deno")) {
    if (auto deno = runtime_at("deno", (tools / "bin" / "deno").string(), kMinDeno)) return deno;
  }
  if (auto deno = runtime_at("deno", on_path("deno", path_env), kMinDeno)) return deno;
  return runtime_at("node", on_path("node", path_env), kMinNode);
}

std::vector<std::string> chain_warnings(const ChainFacts& facts) {
  std::vector<std::string> warnings;
  // An unknown version gives no warning here: yt-dlp not answering does not show that it is old.
  if (facts.ytdlp_version && !facts.takes_js_runtimes) {
    warnings.push_back("yt-dlp " + *facts.ytdlp_version +
                       " is too old to download from YouTube today; install a current yt-dlp: run scripts/setup "
                       "(it puts one in tunecrate's tools folder), or pipx install \"yt-dlp[default]\", or download "
                       "yt-dlp's release file and name it with --yt-dlp PATH (" +
                       std::string(kReadmeSection) + ")");
  }
  if (!facts.runtime) {
    warnings.push_back("yt-dlp needs a JavaScript runtime (Deno \u2265 " + at_least(kMinDeno) + " or Node \u2265 " +
                       at_least(kMinNode) +
                       ") to download from YouTube: run scripts/setup (it installs Deno in tunecrate's tools folder), "
                       "or put deno or node of those versions on the PATH (" +
                       std::string(kReadmeSection) + ")");
  }
  return warnings;
}

// The task owns its copies and never touches the ChainCheck, whose members may still be under
// construction when it starts. The shared state of std::async makes the destruction of its last
// future wait for the task, so a ChainCheck can block as it goes.
ChainCheck::ChainCheck(std::string ytdlp, std::optional<JsRuntime> runtime)
    : facts_(std::async(std::launch::async, [ytdlp = std::move(ytdlp), runtime = std::move(runtime)] {
        ChainFacts facts;
        facts.runtime = runtime;
        facts.ytdlp_version = first_output_line({ytdlp, "--version"});
        facts.takes_js_runtimes = facts.ytdlp_version && takes_js_runtimes(*facts.ytdlp_version);
        logger()->debug("yt-dlp {} ({}), JavaScript runtime {}", facts.ytdlp_version.value_or("of unknown version"),
                        facts.takes_js_runtimes ? "takes --js-runtimes" : "without --js-runtimes",
                        facts.runtime ? facts.runtime->option() : "none");
        return facts;
      }).share()) {}

// Blocks until the task is done. The reference points into the shared state, so it must not
// outlive the futures that hold it.
const ChainFacts& ChainCheck::facts() const { return facts_.get(); }

// Threads that call this together wait until the first has logged the warnings. It also waits for
// the facts, so an early call can block.
void ChainCheck::warn_once() {
  std::call_once(warned_, [this] {
    for (const auto& warning : chain_warnings(facts())) logger()->warn("{}", warning);
  });
}

std::vector<std::string> tool_lines(const std::string& ytdlp, const fs::path& tools) {
  std::vector<std::string> lines;
  if (const auto found = subprocess::find_program(ytdlp)) {
    const auto version = first_output_line({*found, "--version"});
    lines.push_back("yt-dlp: " + version.value_or("version unknown") + " (" + absolute_path(*found) + ")");
  } else {
    lines.push_back("yt-dlp: not found");
  }
  if (const auto ffmpeg = subprocess::find_program("ffmpeg")) {
    // "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) ..."
    std::string version = "version unknown";
    if (const auto line = first_output_line({*ffmpeg, "-version"})) {
      constexpr std::string_view kMark = " version ";
      if (const size_t at = line->find(kMark); at != std::string::npos) {
        const size_t start = at + kMark.size();
        // In the line above the mark is at 6, so the version starts at 15 and runs to the space at
        // 30. Without a later space, substr takes the rest of the line.
        version = line->substr(start, line->find(' ', start) - start);
      }
    }
    lines.push_back("FFmpeg: " + version + " (" + absolute_path(*ffmpeg) + ")");
  } else {
    lines.push_back("FFmpeg: not found");
  }
  // A runtime that is present but too old is reported as not found, too.
  if (const auto runtime = find_js_runtime(tools)) {
    lines.push_back("JavaScript runtime: " + runtime->name + " " + runtime->version + " (" + runtime->path + ")");
  } else {
    lines.push_back("JavaScript runtime: not found");
  }
  return lines;
}

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> args;
  std::string word;
  // Kept apart from word being empty, so that '' yields an empty argument.
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) args.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == text.size()) throw std::invalid_argument("ends with a backslash");
      if (text[i] != '\n') word += text[i];  // a backslash and a line break join lines
    } else if (c == '\'') {
      // Nothing is special between single quotes, not even a backslash.
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("a ' quote is not closed");
      word += text.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) throw std::invalid_argument("a \" quote is not closed");
        if (text[i] == '"') break;
        // Between double quotes a backslash escapes only these characters; before others it stays,
        // so "\d" keeps both. A backslash at the very end is left for the next round, which
        // reports the open quote.
        if (text[i] == '\\' && i + 1 < text.size() && std::string_view("\"\\$`\n").find(text[i + 1]) != std::string_view::npos) {
          if (text[++i] != '\n') word += text[i];
        } else {
          word += text[i];
        }
      }
    } else {
      word += c;
    }
  }
  if (in_word) args.push_back(std::move(word));
  return args;
}

// Returns the message for the first refused option, or nullopt. A value given as a word of its own
// is checked like the rest, so one that starts with a dash is read as options.
std::optional<std::string> refused_option(const std::vector<std::string>& args) {
  auto refuse = [](std::string_view option, std::string_view why) {
    return "'" + std::string(option) + "' cannot be passed: " + std::string(why);
  };
  for (const auto& arg : args) {
    if (arg == "--") return refuse(arg, "what follows it would be downloaded as URLs");
    if (arg.starts_with("--")) {
      const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
      for (const auto& refusal : kRefusals) {
        for (const auto long_name : refusal.long_names) {
          // The typed name may be an abbreviation: "--out=x" is cut to "--out", which begins
          // "--output", and is refused. The longer "--format-sort" begins no listed name and
          // passes.
          if (long_name.starts_with(name)) return refuse(name, refusal.why);
        }
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      for (size_t i = 1; i < arg.size(); ++i) {
        for (const auto& refusal : kRefusals) {
          // Tested before kShortFlags, because x is in both: in "-qx" the q passes as a flag, then
          // the x is refused.
          if (refusal.short_letters.find(arg[i]) != std::string_view::npos) {
            return refuse("-" + std::string(1, arg[i]), refusal.why);
          }
        }
        // Without this stop, letters of a value would be taken for options: in "-Sfps" the f
        // belongs to the value of -S.
        if (kShortFlags.find(arg[i]) == std::string_view::npos) break;  // the rest is this option's value
      }
    }
  }
  return std::nullopt;
}

}  // namespace tunecrate::youtube_dl
