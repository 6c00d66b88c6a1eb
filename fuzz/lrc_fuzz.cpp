// LRC lines and the ID3 mapping of timed lyrics, over the values the
// providers can give: a line's time is a whole number of milliseconds (any
// 64-bit integer a page may hold) divided by 1000, a song's length any finite
// number of seconds.
//   lrc_line: "" for an empty text, else "[mm:ss.xx]text" with at least two
//     digits of minutes, five characters of seconds (00.00 to 60.00) and a
//     time within rounding of the line's;
//   to_id3: for a non-empty song the frames in the documented order, USLT the
//     LRC lines joined by line feeds, SYLT one entry per line with its text
//     and its time in milliseconds (within rounding), TLEN the length in
//     milliseconds (within rounding); for an empty song TIT2 and TPE1 only.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <iterator>
#include <variant>
#include <vector>

#include "tunecrate/platform/log.hpp"
#include "tunecrate/utils/id3.hpp"

using namespace tunecrate;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "LRC/ID3 property violated: %s\n", what);
  std::abort();
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The latest time an LRC line shows, and the largest number of milliseconds
// a frame holds (a larger one is written as 0, as no length is).
constexpr double kMaxSeconds = 1e15;
constexpr double kMaxMilliseconds = 9.2e18;

// Rounding allowance for a time of `seconds` (the double loses digits past 2^52).
double slack(double seconds) { return 0.0051 + std::fabs(seconds) * 1e-12; }

void check_lrc_line(const std::string& text, double seconds, const std::string& line) {
  if (text.empty()) {
    if (!line.empty()) fail("a line for an empty text");
    return;
  }
  if (!line.ends_with(text)) fail("the line does not end with its text");
  const std::string_view stamp = std::string_view(line).substr(0, line.size() - text.size());
  // "[" minutes ":" ss "." xx "]"
  if (stamp.size() < 10 || stamp.front() != '[' || stamp.back() != ']') fail("no [time] before the text");
  const size_t colon = stamp.find(':');
  if (colon == std::string_view::npos) fail("no ':' in the time");
  const std::string_view minutes = stamp.substr(1, colon - 1);
  const std::string_view secs = stamp.substr(colon + 1, stamp.size() - colon - 2);
  if (minutes.size() < 2 || !all_digits(minutes)) fail("minutes are not two or more digits");
  if (secs.size() != 5 || !all_digits(secs.substr(0, 2)) || secs[2] != '.' || !all_digits(secs.substr(3))) {
    fail("seconds are not ss.xx");
  }
  const double s = std::stod(std::string(secs));
  if (s > 60.0) fail("more than 60 seconds");
  // A time before the start, or no number, is written as the start; a time
  // past any song is capped.
  const double expected = !(seconds > 0) ? 0.0 : std::min(seconds, kMaxSeconds);
  const double total = std::stod(std::string(minutes)) * 60.0 + s;
  if (std::fabs(total - expected) > slack(expected)) fail("the time is not the line's");
}

constexpr const char* kOrder[] = {"TIT2", "TPE1", "TALB", "TLEN", "TCOM", "TYER", "TDAT", "TIME", "TSRC",
                                  "TRCK", "TCOP", "TLAN", "TCON", "USLT", "SYLT", "APIC", "COMM"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  SongFields fields;
  fields.title = in.ConsumeRandomLengthString(64);
  if (in.ConsumeBool()) fields.artists.push_back(in.ConsumeRandomLengthString(32));
  fields.duration = in.ConsumeFloatingPoint<double>();
  if (!std::isfinite(fields.duration)) fields.duration = 0;
  TimedLyrics lines;
  std::vector<long long> times;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    const long long ms = in.ConsumeIntegral<long long>();
    std::string text = in.ConsumeRandomLengthString(32);
    const double seconds = static_cast<double>(ms) / 1000.0;
    check_lrc_line(text, seconds, lrc_line(text, seconds));
    times.push_back(ms);
    lines.push_back({std::move(text), seconds});
  }
  fields.lyrics = lines;
  const Song song(fields);
  const TagsList tags = to_id3(song);

  if (song.empty()) {
    if (tags.size() != 2 || tags[0].first != "TIT2" || tags[1].first != "TPE1") fail("an empty song's frames");
    return 0;
  }
  if (tags.size() != std::size(kOrder)) fail("not every frame");
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].first != kOrder[i]) fail("frames out of order");
  }
  const auto& tlen = std::get<std::string>(tags[3].second);
  if (tlen.empty() || !all_digits(tlen.front() == '-' ? tlen.substr(1) : tlen)) fail("TLEN is not a whole number");
  if (std::fabs(std::fabs(fields.duration * 1000.0) - kMaxMilliseconds) < 1e7) return 0;  // either side of the cap
  const double length_ms = std::fabs(fields.duration * 1000.0) < kMaxMilliseconds ? fields.duration * 1000.0 : 0.0;
  if (std::fabs(std::stod(tlen) - length_ms) > 1.0 + std::fabs(length_ms) * 1e-12) {
    fail("TLEN is not the length in milliseconds");
  }
  std::string uslt;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) uslt += '\n';
    uslt += lrc_line(lines[i].text, lines[i].seconds);
  }
  if (std::get<std::string>(tags[13].second) != uslt) fail("USLT is not the LRC lines");
  const auto& sylt = std::get<SyltLines>(tags[14].second);
  if (sylt.size() != lines.size()) fail("not one SYLT entry per line");
  for (size_t i = 0; i < sylt.size(); ++i) {
    if (sylt[i].first != lines[i].text) fail("a SYLT text is not its line's");
    const double ms = static_cast<double>(times[i]);
    if (std::fabs(std::fabs(ms) - kMaxMilliseconds) < 1e7) continue;  // either side of the cap, by rounding
    const double expected = std::fabs(ms) < kMaxMilliseconds ? ms : 0.0;
    const double diff = std::fabs(static_cast<double>(sylt[i].second) - expected);
    if (diff > 1.0 + std::fabs(expected) * 1e-12) fail("a SYLT time is not its line's");
  }
  return 0;
}
