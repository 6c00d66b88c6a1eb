// yt-dlp and FFmpeg as the audio download uses them: where they are
// (find_tools), whether yt-dlp is a Python program (then it runs under the
// driver, kDriver), the argv that runs yt-dlp (ytdlp_arguments), and the
// marks of the lines that yt-dlp and the driver write for tunecrate.
// Needs a yt-dlp that knows --use-extractors and field sets in progress
// templates (Debian 12's 2023.03.04 does); yt-dlp's user configuration
// files are ignored.
// Pure functions, apart from find_tools and python_interpreter, which read
// the file system: safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tunecrate/utils/audio_format.hpp"

namespace tunecrate::cookies {
class PrivateCopy;
}

namespace tunecrate::youtube_dl {

// A failed transfer of the audio stream is tried again this many times,
// after 1, 2, 4, 8 and 8 seconds, before the download fails.
inline constexpr int kTransferRetries = 5;
inline constexpr std::string_view kRetrySleep = "exp=1:8";
// The longest title (in bytes) of a saved file; the rest is cut, so that
// the name with its extension stays well under the file system's limit.
inline constexpr int kMaxTitleBytes = 200;
// Marks yt-dlp's machine-readable progress lines.
inline constexpr std::string_view kProgressPrefix = "[tunecrate-progress] ";
// Marks the end of one URL of a warm worker, with yt-dlp's exit code.
inline constexpr std::string_view kDonePrefix = "[tunecrate-done] ";
// What yt-dlp writes to standard error when it waits for its batch input
// (and the driver once yt-dlp is set up).
inline constexpr std::string_view kReadyLine = "Reading URLs from STDIN";

class MissingToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The quality when the command line names none: the default format's (a
// bit rate for yt-dlp's --audio-quality).
inline constexpr std::string_view kDefaultAudioQuality = facts_of(AudioFormat::Mp3).default_quality;
// The bit rates an MP3 can have, in kbit/s. yt-dlp reads a value of 10 or
// less as a VBR level, so a lower "bit rate" would silently mean another thing.
inline constexpr int kMinBitRate = 32;
inline constexpr int kMaxBitRate = 320;
// A VBR level "0" (best) to "9", or a bit rate "NNNK" (or "NNNk") from
// kMinBitRate to kMaxBitRate: what yt-dlp's --audio-quality takes for an MP3.
bool valid_audio_quality(std::string_view quality);

// The full paths of yt-dlp and ffmpeg, and how yt-dlp is run.
struct Tools {
  std::string ytdlp;
  std::string ffmpeg;
  // The interpreter of a yt-dlp that is a Python program (as Debian's and
  // pip's are), from its "#!" line; empty for any other yt-dlp.
  std::vector<std::string> python;
};
// Finds `ytdlp` and `ffmpeg` (names looked up on `path_env`, or our PATH
// when nullopt, or paths). Throws MissingToolError naming what is missing
// and how to install it.
Tools find_tools(const std::string& ytdlp, const std::string& ffmpeg, const std::optional<std::string>& path_env);

// The interpreter named by the "#!" line of `program` when it is a Python
// interpreter, directly or through env: {"/usr/bin/python3"},
// {"/usr/bin/env", "python3"}. Empty otherwise (a binary, a shell script, a
// file that cannot be read).
std::vector<std::string> python_interpreter(const std::string& program);

// How a Python yt-dlp runs under kDriver: for one URL, or as a warm worker
// that takes one URL after another.
enum class DriverMode { Once, Worker };

// yt-dlp's argv for a download into `folder` (an absolute path), converting
// to `format` at `audio_quality`, with the cookie file `cookies` when given.
// A Python yt-dlp runs under kDriver, which sets yt-dlp up (options,
// extractors, cookie jar, connections) before it reads its URL from standard
// input, so that none of that work waits inside youtube_lock; any other
// yt-dlp reads its URL as a batch file on standard input (and cannot be a
// worker). `extra` (the run's own yt-dlp options) comes last.
std::vector<std::string> ytdlp_arguments(const Tools& tools, const std::filesystem::path& folder,
                                         std::string_view audio_quality = kDefaultAudioQuality,
                                         const std::optional<std::filesystem::path>& cookies = std::nullopt,
                                         DriverMode mode = DriverMode::Once, AudioFormat format = AudioFormat::Mp3,
                                         const std::vector<std::string>& extra = {});
// A private copy of the user's cookies (a Netscape cookie file's text) for
// one yt-dlp, which writes its cookie jar back into the file it was given;
// nullptr without cookies. Throws DownloadError when it cannot be written.
std::unique_ptr<cookies::PrivateCopy> cookie_copy_for(const std::optional<std::string>& cookies);
// The copy's path, for ytdlp_arguments.
std::optional<std::filesystem::path> path_of(const std::unique_ptr<cookies::PrivateCopy>& copy);

// The driver's Python source (src/tunecrate/providers/ytdlp_driver.py).
extern const std::string_view kDriver;

}  // namespace tunecrate::youtube_dl
