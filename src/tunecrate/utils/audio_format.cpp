/*
 * Every answer here comes from facts_of, and the two lookups walk kAudioFormats, so a format left
 * out of that array is never found by name or extension.
 */
#include "tunecrate/utils/audio_format.hpp"

namespace tunecrate {

std::optional<AudioFormat> audio_format_named(std::string_view name) {
  for (AudioFormat format : kAudioFormats) {
    if (facts_of(format).name == name) return format;
  }
  return std::nullopt;
}

std::optional<AudioFormat> audio_format_of_file(std::string_view filename) {
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  for (AudioFormat format : kAudioFormats) {
    // The comparison is exact: "Song.MP3" matches no format.
    if (facts_of(format).extension == filename.substr(dot + 1)) return format;
  }
  return std::nullopt;
}

std::vector<std::string> conversion_arguments(AudioFormat format, std::string_view quality) {
  const AudioFormatFacts facts = facts_of(format);
  return {"--format",       std::string(facts.stream_choice), "--extract-audio", "--audio-format",
          std::string(facts.ytdlp_codec), "--audio-quality", std::string(quality)};
}

bool stream_converted(AudioFormat format, std::string_view codec, std::string_view extension) {
  const AudioFormatFacts facts = facts_of(format);
  // Without this return, Mp3 with an unknown codec and a "webm" file would reach the last line and
  // give true.
  if (facts.kept_codec.empty()) return false;
  // A prefix test, so "mp4a.40.2" counts as "mp4a"; a known codec decides alone, whatever the
  // extension.
  if (!codec.empty() && codec != "none") return !codec.starts_with(facts.kept_codec);
  return extension != facts.kept_extension && extension != facts.extension;
}

std::string with_extension(const std::string& filename, AudioFormat format) {
  const std::string extension(facts_of(format).extension);
  const size_t dot = filename.rfind('.');
  if (dot == std::string::npos) return extension;
  return filename.substr(0, dot + 1) + extension;
}

}  // namespace tunecrate
