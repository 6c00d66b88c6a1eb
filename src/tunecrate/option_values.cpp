#include "tunecrate/option_values.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <stdexcept>

#include "tunecrate/platform/text.hpp"
#include "tunecrate/provider_table.hpp"
#include "tunecrate/providers/ytdlp_chain.hpp"
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate {
namespace {

// A --timeout beyond this is refused: it would overflow the clocks it sets,
// and it is no time-out at all (about 31 years).
constexpr double kMaxTimeoutSeconds = 1e9;

}  // namespace

// Numbers on the command line are decimal ("010" is ten, "08" is eight).
int parse_max_workers(const std::string& value) {
  const auto n = text::parse_integer(value);
  if (!n) throw CLI::ValidationError("--max-workers", "takes a whole number, got '" + value + "'");
  if (*n < 1) {
    throw CLI::ValidationError("--max-workers", "must be at least 1 (a song needs a worker), got " + value);
  }
  if (*n > INT_MAX) throw CLI::ValidationError("--max-workers", "is too large, got " + value);
  return static_cast<int>(*n);
}

// A --without NAME: a provider that may be left out. YouTube, where the
// audio comes from, may not.
void check_leavable(const std::string& name) {
  const auto names = leavable_providers();
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  if (name == provider_key::kYoutube) {
    throw CLI::ValidationError("--without", "YouTube cannot be left out: the audio comes from it");
  }
  throw CLI::ValidationError("--without", "takes one of " + text::join(names, ", ") + ", got '" + name + "'");
}

int parse_youtube_jobs(const std::string& value) {
  const auto n = text::parse_integer(value);
  if (!n) throw CLI::ValidationError("--youtube-jobs", "takes a whole number, got '" + value + "'");
  if (*n < 1 || *n > static_cast<long long>(kMaxLanes)) {
    throw CLI::ValidationError("--youtube-jobs", "must be from 1 to " + std::to_string(kMaxLanes) + ", got " + value);
  }
  return static_cast<int>(*n);
}

// Seconds as decimal digits with an optional fraction ("60", "2.5", ".5");
// no sign, exponent, hexadecimal, "inf" or "nan".
double parse_timeout(const std::string& value) {
  auto digits_only = [](std::string_view s) { return std::all_of(s.begin(), s.end(), text::is_ascii_digit); };
  const size_t point = value.find('.');
  const std::string_view whole = std::string_view(value).substr(0, point);
  const std::string_view fraction =
      point == std::string::npos ? std::string_view() : std::string_view(value).substr(point + 1);
  if ((whole.empty() && fraction.empty()) || !digits_only(whole) || !digits_only(fraction)) {
    throw CLI::ValidationError("--timeout", "takes a number of seconds, got '" + value + "'");
  }
  double seconds = 0;
  const auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), seconds, std::chars_format::fixed);
  // Out of range is too large, or (only zeros before the point) too small to be more than 0.
  const bool out_of_range = error == std::errc::result_out_of_range;
  if ((out_of_range && whole.find_first_not_of('0') != std::string_view::npos) || seconds > kMaxTimeoutSeconds) {
    throw CLI::ValidationError("--timeout", "is too large, got " + value);
  }
  if (!out_of_range && (error != std::errc() || end != value.data() + value.size())) {
    throw CLI::ValidationError("--timeout", "takes a number of seconds, got '" + value + "'");
  }
  if (out_of_range || !(seconds > 0))
    throw CLI::ValidationError("--timeout", "must be more than 0 seconds, got " + value);
  return seconds;
}

// --yt-dlp-args' text as yt-dlp's arguments; refused when it cannot be
// split or holds an option tunecrate cannot allow.
std::vector<std::string> parse_ytdlp_args(const std::string& text) {
  std::vector<std::string> args;
  try {
    args = youtube_dl::split_arguments(text);
  } catch (const std::invalid_argument& e) {
    throw CLI::ValidationError("--yt-dlp-args", std::string(e.what()) + ": quote the options as in a shell");
  }
  if (auto why = youtube_dl::refused_option(args)) throw CLI::ValidationError("--yt-dlp-args", *why);
  return args;
}

}  // namespace tunecrate
