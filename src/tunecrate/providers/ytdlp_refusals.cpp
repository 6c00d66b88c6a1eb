#include "tunecrate/providers/ytdlp_refusals.hpp"

#include <algorithm>
#include <vector>

#include "tunecrate/platform/text.hpp"

namespace tunecrate::youtube_dl {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Where yt-dlp's last "ERROR:" message starts; npos when it wrote none.
size_t last_error_start(std::string_view text) {
  const size_t at = text.rfind("\nERROR:");
  if (at != std::string_view::npos) return at + 1;
  return text.substr(0, 6) == "ERROR:" ? 0 : std::string_view::npos;
}

// What YouTube says (through yt-dlp) when it refuses a video, and what helps.
// The texts are YouTube's own reasons as both yt-dlp versions pass them on
// ("Sign in to confirm you're not a bot", "Private video", "Video
// unavailable", ...) and yt-dlp's own wording around them. Read in this
// order: a private video's reason also asks to sign in, an age check's also
// says "Sign in to confirm".
struct PushbackRule {
  Pushback kind;
  std::vector<std::string_view> texts;  // lower case; any one of them
  std::string_view sentence;
  std::vector<std::string_view> unless = {};  // lower case; none of them may be there
  // Lower case; when given, one of them must be somewhere in the output
  // (yt-dlp's warnings before its error say why the error came).
  std::vector<std::string_view> before = {};
};
const std::vector<PushbackRule>& pushback_rules() {
  static const std::vector<PushbackRule> rules = {
      {Pushback::Private,
       {"private video", "this video is private"},
       "The video is private: name another video with youtube:ID (or, when it is shared with your account, pass "
       "that account's cookies with --cookies FILE)."},
      {Pushback::AgeRestricted,
       {"confirm your age", "age-restricted", "inappropriate"},
       "The video is age-restricted and YouTube shows it only to a signed-in adult account: pass that account's "
       "cookies with --cookies FILE, or name another video with youtube:ID."},
      {Pushback::BotCheck,
       {"not a bot", "sign in to confirm"},
       "YouTube wants a sign-in to confirm that you are not a bot: pass your browser's YouTube cookies with "
       "--cookies FILE, or try a newer yt-dlp with --yt-dlp PATH."},
      {Pushback::GeoRestricted,
       {"not made this video available in your country", "not available from your location"},
       "The video is not available in your country: name another video with youtube:ID."},
      {Pushback::RateLimited,
       {"this content isn't available, try again later", "rate-limited by youtube"},
       "YouTube is limiting this session's requests for a while (up to an hour): wait before trying again, or "
       "pass your browser's YouTube cookies with --cookies FILE."},
      {Pushback::Unavailable,
       {"video unavailable"},
       "The video is unavailable (removed or blocked): name another video with youtube:ID."},
      {Pushback::OutdatedYtdlp,
       {"confirm you are on the latest version"},
       "yt-dlp could not read YouTube's answer, which usually means that it is too old for today's YouTube: "
       "install a newer yt-dlp and name it with --yt-dlp PATH.",
       // An older yt-dlp asks for a bug report after an HTTP error too (a
       // page that answers 404): that is the server's answer, said as it is.
       {"http error "}},
      {Pushback::DrmProtected,
       {"drm protected"},
       "The video is DRM protected and cannot be downloaded: name another video with youtube:ID."},
      {Pushback::ChallengeUnsolved,
       {"requested format is not available", "no video formats found", "only images are available"},
       "YouTube's JavaScript challenge went unsolved, so it offered no audio: yt-dlp needs a JavaScript runtime "
       "(Deno 2.3 or newer, or Node 22 or newer) and a current yt-dlp (run scripts/setup, or name a current yt-dlp "
       "with --yt-dlp PATH).",
       {},
       {"challenge solving failed", "no supported javascript runtime", "only images are available"}},
      {Pushback::PoToken,
       {"requested format is not available", "http error 403", "precondition check failed"},
       "YouTube asks this yt-dlp for a proof-of-origin (PO) token: try a current yt-dlp with --yt-dlp PATH, or "
       "another player client through yt-dlp's own options.",
       {},
       {"po token", "precondition check failed"}},
      {Pushback::NoAudio,
       {"requested format is not available"},
       "YouTube offered this yt-dlp no audio for the video: try a current yt-dlp with --yt-dlp PATH, or name "
       "another video with youtube:ID."},
      {Pushback::Forbidden,
       {"http error 403"},
       "YouTube refused the audio stream (HTTP 403): try a current yt-dlp with --yt-dlp PATH, or pass your "
       "browser's YouTube cookies with --cookies FILE."},
  };
  return rules;
}

}  // namespace

void ErrorTail::add(std::string line) {
  bytes_ += line.size() + 1;
  lines_.push_back(std::move(line));
  while (bytes_ > kErrorTailBytes && lines_.size() > 1) {
    bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();
  }
}

std::string ErrorTail::text() const {
  std::string out;
  for (const auto& line : lines_) out += (out.empty() ? "" : "\n") + line;
  return out.empty() ? "(no error output)" : out;
}

std::string_view pushback_name(Pushback pushback) {
  switch (pushback) {
    case Pushback::BotCheck: return "bot-check";
    case Pushback::AgeRestricted: return "age-restricted";
    case Pushback::Private: return "private";
    case Pushback::GeoRestricted: return "geo-restricted";
    case Pushback::RateLimited: return "rate-limited";
    case Pushback::Unavailable: return "unavailable";
    case Pushback::OutdatedYtdlp: return "outdated-yt-dlp";
    case Pushback::ChallengeUnsolved: return "js-challenge";
    case Pushback::PoToken: return "po-token";
    case Pushback::DrmProtected: return "drm";
    case Pushback::NoAudio: return "no-audio";
    case Pushback::Forbidden: return "forbidden";
  }
  return "unknown";
}

std::optional<PushbackReading> read_pushback(std::string_view error_output) {
  const size_t start = last_error_start(error_output);
  // YouTube writes "you’re" with a typographic apostrophe; the rules are
  // written with a plain one.
  const std::string said = text::replace_all(
      lower_ascii(start == std::string_view::npos ? error_output : error_output.substr(start)), "\u2019", "'");
  const std::string whole = lower_ascii(error_output);
  for (const auto& rule : pushback_rules()) {
    auto says = [&](std::string_view text) { return said.find(text) != std::string::npos; };
    auto said_before = [&](std::string_view text) { return whole.find(text) != std::string::npos; };
    if (std::any_of(rule.texts.begin(), rule.texts.end(), says) &&
        std::none_of(rule.unless.begin(), rule.unless.end(), says) &&
        (rule.before.empty() || std::any_of(rule.before.begin(), rule.before.end(), said_before))) {
      return PushbackReading{rule.kind, std::string(rule.sentence)};
    }
  }
  return std::nullopt;
}

std::string last_error_line(std::string_view error_output) {
  const size_t start = last_error_start(error_output);
  if (start != std::string_view::npos) {
    return std::string(error_output.substr(start, error_output.find('\n', start) - start));
  }
  const auto lines = lines_of(error_output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find_first_not_of(" \t\r") != std::string_view::npos) return std::string(*it);
  }
  return {};
}

std::string error_reason(std::string_view error_output) {
  std::string line = last_error_line(error_output);
  if (line.rfind("ERROR: ", 0) == 0) line.erase(0, 7);
  if (const size_t plea = line.find("; please report this issue"); plea != std::string::npos) line.erase(plea);
  return line.empty() ? "it wrote no error message" : line;
}

}  // namespace tunecrate::youtube_dl
