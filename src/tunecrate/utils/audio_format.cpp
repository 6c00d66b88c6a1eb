#include "tunecrate/utils/audio_format.hpp"

namespace tunecrate {

std::vector<std::string> conversion_arguments(AudioFormat format, std::string_view quality) {
  const AudioFormatFacts facts = facts_of(format);
  return {"--format",       "bestaudio", "--extract-audio", "--audio-format", std::string(facts.ytdlp_codec),
          "--audio-quality", std::string(quality)};
}

std::string with_extension(const std::string& filename, AudioFormat format) {
  const std::string extension(facts_of(format).extension);
  const size_t dot = filename.rfind('.');
  if (dot == std::string::npos) return extension;
  return filename.substr(0, dot + 1) + extension;
}

}  // namespace tunecrate
