#include "tunecrate/utils/id3.hpp"
#include "tunecrate/platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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

  const Lyrics lyrics = song.lyrics();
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
  tags.emplace_back("USLT", unsynced);
  tags.emplace_back("SYLT", synced);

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
