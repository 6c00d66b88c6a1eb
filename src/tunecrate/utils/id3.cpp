#include "tunecrate/utils/id3.hpp"
#include "tunecrate/platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tunecrate {
namespace {

// Seconds to whole milliseconds, truncated toward zero (1.001 s is
// 1000.9999... ms in binary and gives 1000). A value no whole number of
// milliseconds can hold (a service's 1e300, NaN) gives 0, as no length does.
// About 31 million years.
constexpr double kMaxLrcSeconds = 1e15;

long long milliseconds(double seconds) {
  const double ms = std::trunc(seconds * 1000.0);
  constexpr double kLimit = 9.2e18;  // just inside long long's range
  if (!(ms > -kLimit && ms < kLimit)) return 0;
  return static_cast<long long>(ms);
}

// A date frame is left empty when its digits read as zero: in practice the
// time 00:00 of a date given without a time of day.
std::string unless_zero(std::string digits) {
  return digits.find_first_not_of('0') == std::string::npos ? std::string() : digits;
}

// The time of the "[mm:ss(.x{1,3})]" tag at the start of `line`, which
// then loses it; nullopt (the line unchanged) when it starts with none.
std::optional<double> lrc_time_tag(std::string_view& line) {
  if (line.size() < 6 || line[0] != '[') return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = line.substr(1, close - 1);
  const size_t colon = tag.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 3) return std::nullopt;
  const std::string_view seconds_part = tag.substr(colon + 1);
  const size_t dot = seconds_part.find('.');
  const std::string_view whole = seconds_part.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : seconds_part.substr(dot + 1);
  if (whole.size() != 2 || (dot != std::string_view::npos && (fraction.empty() || fraction.size() > 3))) {
    return std::nullopt;
  }
  const auto minutes = text::parse_digits(tag.substr(0, colon));
  const auto secs = text::parse_digits(whole);
  const auto part = fraction.empty() ? std::optional<unsigned long long>(0) : text::parse_digits(fraction);
  if (!minutes || !secs || !part || *secs >= 60) return std::nullopt;
  line.remove_prefix(close + 1);
  return static_cast<double>(*minutes) * 60.0 + static_cast<double>(*secs) +
         static_cast<double>(*part) / std::pow(10.0, static_cast<double>(fraction.size()));
}

}  // namespace

std::string lrc_line(const std::string& text, double seconds) {
  if (text.empty()) return {};
  // A time before the start (or no number at all) is the start:
  // "[-1:58.50]" is no LRC time tag, and the SYLT frame holds such a line at
  // 0 too. Past any real song, a time is capped so that its minutes stay a
  // whole number we can print.
  if (!(seconds > 0)) seconds = 0;  // NaN included
  seconds = std::min(seconds, kMaxLrcSeconds);
  // Floor division and remainder as fmod gives them, so that the minutes and
  // the seconds always agree (s - floor(s / 60) * 60 can come out negative
  // just below a whole minute).
  double rest = std::fmod(seconds, 60.0);
  double minutes = (seconds - rest) / 60.0;
  if (rest < 0) {
    rest += 60.0;
    minutes -= 1.0;
  }
  minutes = std::round(minutes);
  return fmt::format("[{:02d}:{:05.2f}]{}", static_cast<long long>(minutes), rest, text);
}

TagsList lyrics_id3(const Lyrics& lyrics) {
  std::string unsynced;
  SyltLines synced;
  if (const auto* plain = std::get_if<std::string>(&lyrics)) {
    unsynced = *plain;
  } else if (const auto* timed = std::get_if<TimedLyrics>(&lyrics)) {
    for (size_t i = 0; i < timed->size(); ++i) {
      const auto& line = (*timed)[i];
      if (i) unsynced += '\n';
      unsynced += lrc_line(line.text, line.seconds);
      synced.emplace_back(line.text, milliseconds(line.seconds));
    }
  }
  return {{"USLT", std::move(unsynced)}, {"SYLT", std::move(synced)}};
}

TimedLyrics parse_lrc(std::string_view text) {
  TimedLyrics lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<double> times;
    while (auto time = lrc_time_tag(line)) times.push_back(*time);
    for (double seconds : times) lines.push_back({std::string(line), seconds});
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const TimedLine& a, const TimedLine& b) { return a.seconds < b.seconds; });
  return lines;
}

TagsList to_id3(const Song& song) {
  if (song.empty()) return {{"TIT2", std::string()}, {"TPE1", std::string()}};

  // The release date first: a lazy record fetches its page on this read,
  // and the fields it supplies are read from the page from then on.
  const auto date = song.release_date();
  std::string year, day_month, time;
  if (date) {
    year = unless_zero(fmt::format("{:04d}", date->year));
    day_month = unless_zero(fmt::format("{:02d}{:02d}", date->day, date->month));
    time = unless_zero(fmt::format("{:02d}{:02d}", date->hour, date->minute));
  }

  TagsList tags;
  tags.emplace_back("TIT2", song.title());
  tags.emplace_back("TPE1", text::join(song.artists(), ", "));
  tags.emplace_back("TALB", song.album().value_or(""));
  tags.emplace_back("TLEN", std::to_string(milliseconds(song.duration())));
  tags.emplace_back("TCOM", text::join(song.composers().value_or(std::vector<std::string>{}), ", "));
  tags.emplace_back("TYER", year);
  tags.emplace_back("TDAT", day_month);
  tags.emplace_back("TIME", time);
  tags.emplace_back("TSRC", song.isrc().value_or(""));
  std::string track;
  if (auto number = song.track_number()) {
    track = std::to_string(number->number);
    if (number->count) {
      track += '/';
      track += std::to_string(*number->count);
    }
  }
  tags.emplace_back("TRCK", track);
  tags.emplace_back("TCOP", song.copyright().value_or(""));
  tags.emplace_back("TLAN", song.language().value_or(""));
  tags.emplace_back("TCON", song.genre().value_or(""));

  for (auto& entry : lyrics_id3(song.lyrics())) tags.push_back(std::move(entry));

  PicturePtr picture;
  const PictureRef ref = song.picture();
  if (const auto* provider = std::get_if<PictureProviderPtr>(&ref)) {
    if (*provider) picture = (*provider)->get_best_picture();
  } else if (const auto* single = std::get_if<PicturePtr>(&ref)) {
    picture = *single;
  }
  tags.emplace_back("APIC", picture);
  tags.emplace_back("COMM", song.comments().value_or(""));
  return tags;
}

std::string display_value(const TagValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return fmt::format("'{}'", *text);
  if (const auto* lines = std::get_if<SyltLines>(&value)) {
    std::string out = "[";
    for (size_t i = 0; i < lines->size(); ++i)
      out += fmt::format("{}('{}', {})", i ? ", " : "", (*lines)[i].first, (*lines)[i].second);
    return out + "]";
  }
  const auto& picture = std::get<PicturePtr>(value);
  return picture ? picture->display() : "None";
}

}  // namespace tunecrate
