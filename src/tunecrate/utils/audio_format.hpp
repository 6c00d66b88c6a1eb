// The audio formats a song is saved in, and what the program needs to know
// of each: how yt-dlp (through FFmpeg) makes it, the extension of its file
// and its name in messages. The tag writer of each format is chosen in
// tagging (tag_writer): a new format is its enum value and its case here,
// and its writer there.
// Pure data and functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tunecrate {

enum class AudioFormat {
  Mp3,  // MPEG audio layer III, re-encoded from YouTube's stream; ID3v2.3 tags
};

struct AudioFormatFacts {
  std::string_view extension;        // of the saved file, without the dot: "mp3"
  std::string_view display_name;     // in messages: "MP3"
  std::string_view ytdlp_codec;      // yt-dlp's --audio-format
  std::string_view default_quality;  // yt-dlp's --audio-quality when the command line names none
};
constexpr AudioFormatFacts facts_of(AudioFormat format) {
  switch (format) {
    case AudioFormat::Mp3: return {"mp3", "MP3", "mp3", "128K"};
  }
  return {};  // not reached: every format has its case
}

// yt-dlp's options that choose the stream and turn it into `format` at
// `quality` (a value that valid_audio_quality accepts).
std::vector<std::string> conversion_arguments(AudioFormat format, std::string_view quality);

// `filename` with its last extension made the format's: "Song.webm" ->
// "Song.mp3", "a.b.m4a" -> "a.b.mp3", "name" -> "mp3" (yt-dlp's names
// always have one).
std::string with_extension(const std::string& filename, AudioFormat format);

}  // namespace tunecrate
