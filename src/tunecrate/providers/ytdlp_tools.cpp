#include "tunecrate/providers/ytdlp_tools.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/ytdlp_driver.hpp"
#include "tunecrate/providers/ytdlp_refusals.hpp"

namespace tunecrate::youtube_dl {
namespace {

namespace fs = std::filesystem;

// A longer first line is no "#!" line of a Python program.
constexpr size_t kMaxShebangBytes = 256;

}  // namespace

bool valid_audio_quality(std::string_view quality) {
  if (quality.size() == 1) return text::parse_digits(quality).has_value();
  if (quality.size() < 2 || (quality.back() != 'K' && quality.back() != 'k')) return false;
  const std::string_view number = quality.substr(0, quality.size() - 1);
  const auto rate = text::parse_digits(number);
  return rate && number.front() != '0' && *rate >= kMinBitRate && *rate <= kMaxBitRate;
}

Tools find_tools(const std::string& ytdlp_name, const std::string& ffmpeg_name,
                 const std::optional<std::string>& path_env) {
  auto find = [&](const std::string& name) {
    return path_env ? subprocess::find_program(name, *path_env) : subprocess::find_program(name);
  };
  auto ytdlp = find(ytdlp_name);
  if (!ytdlp) throw MissingToolError(ytdlp_name + " not found on PATH: install it with 'apt-get install yt-dlp'");
  auto ffmpeg = find(ffmpeg_name);
  if (!ffmpeg) throw MissingToolError(ffmpeg_name + " not found on PATH: install it with 'apt-get install ffmpeg'");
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

const std::string_view kDriver = kDriverSource;

std::vector<std::string> ytdlp_arguments(const Tools& tools, const fs::path& folder, std::string_view audio_quality,
                                         const std::optional<fs::path>& cookies, DriverMode mode, AudioFormat format,
                                         const std::vector<std::string>& extra) {
  const std::string progress_template =
      "download:" + std::string(kProgressPrefix) +
      "[%(progress.{status,filename,downloaded_bytes,total_bytes,total_bytes_estimate})j,"
      "%(info.{title,uploader,channel,uploader_id,channel_id,duration,upload_date,acodec,ext})j]";
  std::vector<std::string> argv;
  if (tools.python.empty()) {
    // The URL comes on standard input once youtube_lock is ours.
    argv = {tools.ytdlp, "--batch-file", "-"};
  } else {
    argv = tools.python;
    argv.insert(argv.end(), {"-c", std::string(kDriver), mode == DriverMode::Worker ? "worker" : "once",
                             std::to_string(::getpid()), tools.ytdlp});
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
  };
  // The stream chosen, and what it becomes.
  const auto conversion = conversion_arguments(format, audio_quality);
  options.insert(options.end(), conversion.begin(), conversion.end());
  options.insert(options.end(), {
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
  });
  argv.insert(argv.end(), options.begin(), options.end());
  if (cookies) argv.insert(argv.end(), {"--cookies", cookies->string()});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace tunecrate::youtube_dl
