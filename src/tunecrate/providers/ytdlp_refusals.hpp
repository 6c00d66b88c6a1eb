// yt-dlp's error output read: its last lines kept (ErrorTail), YouTube
// refusing a video (read_pushback: the kind and one plain sentence on what
// helps), yt-dlp's last error line and its reason, and DownloadError, the
// failure of an audio download.
// Pure functions, safe from any thread; an ErrorTail belongs to one call.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tunecrate/utils/service_refusal.hpp"

namespace tunecrate::youtube_dl {

// Bytes of yt-dlp's standard error kept for the message of a failure.
inline constexpr size_t kErrorTailBytes = 4096;

// The last lines of yt-dlp's standard error, for the message of a failure:
// as many of the newest as fit in kErrorTailBytes (the newest always).
class ErrorTail {
 public:
  void add(std::string line);
  // The lines kept, or "(no error output)".
  std::string text() const;

 private:
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
};

// YouTube refusing a video, as yt-dlp's error output tells it.
enum class Pushback {
  BotCheck,       // "Sign in to confirm you're not a bot"
  AgeRestricted,  // "Sign in to confirm your age", "age-restricted", "inappropriate"
  Private,        // "Private video"
  GeoRestricted,  // "not made this video available in your country", "not available from your location"
  RateLimited,    // "This content isn't available, try again later" (the session is rate-limited)
  Unavailable,    // "Video unavailable" (removed or blocked)
  OutdatedYtdlp,  // yt-dlp's own "Confirm you are on the latest version" after an extractor failure
  // No audio because YouTube's JavaScript challenge went unsolved ("n
  // challenge solving failed", "No supported JavaScript runtime", "only
  // images are available") before "Requested format is not available".
  ChallengeUnsolved,
  PoToken,       // "require a GVS PO Token", "Precondition check failed"
  DrmProtected,  // "This video is DRM protected"
  NoAudio,       // "Requested format is not available" with no other reason shown
  Forbidden,     // "HTTP Error 403: Forbidden" while the audio downloads
};
// "bot-check", "age-restricted", "private", "geo-restricted", "rate-limited",
// "unavailable", "outdated-yt-dlp", "js-challenge", "po-token", "drm",
// "no-audio", "forbidden".
std::string_view pushback_name(Pushback pushback);

// What yt-dlp's error output says, when it is YouTube pushing back: the kind
// and one plain sentence that names what helps (--cookies FILE, a newer
// yt-dlp with --yt-dlp PATH, another video with youtube:ID).
struct PushbackReading {
  Pushback kind;
  std::string sentence;
};
// Reads the last "ERROR:" message of yt-dlp's standard error (its
// continuation lines included), or the whole text when there is none.
std::optional<PushbackReading> read_pushback(std::string_view error_output);
// yt-dlp's last "ERROR:" line, or else its last non-empty line.
std::string last_error_line(std::string_view error_output);
// What yt-dlp said last, for the first line of a failure: its last
// "ERROR:" message without that word and without an older yt-dlp's plea
// for a bug report, or its last line.
std::string error_reason(std::string_view error_output);

// The download or the conversion failed; a refusal that yt-dlp's output
// shows is the song's pushback (its pushback_name).
class DownloadError : public std::runtime_error, public ServiceRefusal {
 public:
  using std::runtime_error::runtime_error;
  DownloadError(const std::string& what, std::optional<Pushback> pushback)
      : std::runtime_error(what),
        ServiceRefusal(pushback ? std::string(youtube_dl::pushback_name(*pushback)) : std::string()),
        pushback_(pushback) {}
  // Set when yt-dlp's error output shows YouTube refusing the video.
  std::optional<Pushback> pushback() const { return pushback_; }

 private:
  std::optional<Pushback> pushback_;
};

}  // namespace tunecrate::youtube_dl
