#include "tunecrate/platform/loudness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>

#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::loudness {
namespace {

using Clock = std::chrono::steady_clock;

// The number after `label` at or after `from` in `text`, within the line
// that holds the label ("I:         -31.1 LUFS"). nullopt when the label or
// a number is not there.
std::optional<double> number_after(std::string_view text, size_t from, std::string_view label) {
  const size_t at = text.find(label, from);
  if (at == std::string_view::npos) return std::nullopt;
  size_t begin = at + label.size();
  const size_t end = std::min(text.find('\n', begin), text.size());
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  size_t stop = begin;
  while (stop < end && text[stop] != ' ' && text[stop] != '\t' && text[stop] != '\r') ++stop;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + stop, value);
  if (ec != std::errc() || ptr != text.data() + stop || std::isnan(value)) return std::nullopt;
  return value;
}

// A line for every tenth of a second of audio would cost more to read than
// the summary is worth: the frames are logged below the level shown.
constexpr std::string_view kFilter = "ebur128=peak=true:framelog=verbose";

}  // namespace

std::vector<std::string> measure_arguments(const std::vector<std::filesystem::path>& files, const Meter& meter) {
  std::vector<std::string> argv{meter.ffmpeg, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "info"};
  for (const auto& file : files) {
    // "file:" and a full path: a name that starts with '-' or holds ':' is
    // still the file it names.
    argv.insert(argv.end(), {"-i", "file:" + std::filesystem::absolute(file).lexically_normal().string()});
  }
  if (files.size() == 1) {
    // The first audio stream alone: a cover is a video stream not to decode.
    argv.insert(argv.end(), {"-map", "0:a:0", "-af", std::string(kFilter)});
  } else {
    std::string graph;
    for (size_t i = 0; i < files.size(); ++i) graph += fmt::format("[{}:a:0]", i);
    graph += fmt::format("concat=n={}:v=0:a=1,{}", files.size(), kFilter);
    argv.insert(argv.end(), {"-filter_complex", graph});
  }
  argv.insert(argv.end(), {"-f", "null", "-"});
  return argv;
}

std::optional<Loudness> parse_summary(std::string_view text) {
  const size_t summary = text.rfind("Summary:");
  if (summary == std::string_view::npos) return std::nullopt;
  const size_t integrated = text.find("Integrated loudness:", summary);
  const size_t peak = text.find("True peak:", summary);
  if (integrated == std::string_view::npos || peak == std::string_view::npos) return std::nullopt;
  auto i = number_after(text, integrated, "I:");
  auto p = number_after(text, peak, "Peak:");
  if (!i || !p || !std::isfinite(*i)) return std::nullopt;
  return Loudness{*i, *p};
}

Loudness measure(const std::vector<std::filesystem::path>& files, const Meter& meter) {
  if (files.empty()) throw MeasureError("no audio file to measure");
  std::optional<subprocess::Child> child;
  try {
    child.emplace(measure_arguments(files, meter));
  } catch (const subprocess::SpawnError& e) {
    throw MeasureError(std::string("FFmpeg could not be started (install FFmpeg, or put it on the PATH): ") + e.what());
  }
  const auto deadline = Clock::now() + meter.limit;
  std::string summary;     // from the last "Summary:" line on
  std::string last_error;  // the last line before the summary
  subprocess::Child::Line line;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const auto result = child->read_line(line, std::max(std::chrono::milliseconds(0), left));
    if (result == subprocess::Child::ReadResult::End) break;
    if (result == subprocess::Child::ReadResult::Timeout) {
      child->signal_group(SIGKILL);
      child->wait();
      throw MeasureError(fmt::format("FFmpeg took longer than {:.1f} s to measure the loudness",
                                     std::chrono::duration<double>(meter.limit).count()));
    }
    if (line.stream != subprocess::Child::Stream::Err) continue;
    if (line.text.find("Summary:") != std::string::npos) {
      summary = line.text + "\n";
    } else if (!summary.empty()) {
      if (summary.size() < 4096) summary += line.text + "\n";
    } else if (!text::trim(line.text).empty()) {
      last_error = line.text;
    }
  }
  const subprocess::ExitStatus status = child->wait();
  const auto why = [&] { return last_error.empty() ? std::string() : ": " + std::string(text::trim(last_error)); };
  if (!status.success())
    throw MeasureError("FFmpeg could not measure the loudness (" + status.describe() + ")" + why());
  const auto loudness = parse_summary(summary);
  if (!loudness) throw MeasureError("FFmpeg's loudness summary could not be read" + why());
  if (loudness->integrated <= kSilence) throw MeasureError("the audio is silence: no gain can be made of it");
  return *loudness;
}

double replaygain_gain(const Loudness& loudness) { return kReplayGainReference - loudness.integrated; }

std::string gain_text(double gain_db) {
  std::string text = fmt::format("{:.2f}", gain_db);
  if (text == "-0.00") text = "0.00";
  return text + " dB";
}

std::string peak_text(double peak_dbfs) { return fmt::format("{:.6f}", std::pow(10.0, peak_dbfs / 20.0)); }

int r128_gain(const Loudness& loudness) {
  const double q78 = std::round((kR128Reference - loudness.integrated) * 256.0);
  return static_cast<int>(std::clamp(q78, -32768.0, 32767.0));
}

}  // namespace tunecrate::loudness
