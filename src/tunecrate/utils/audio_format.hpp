// The audio formats a song is saved in, and what the program needs to know
// of each: how yt-dlp (through FFmpeg) makes it, the extension of its file
// and its name in messages. The tag writer of each format is chosen in
// tagging (tag_writer): a new format is its enum value and its case here,
// and its writer there.
// Pure data and functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate {

enum class AudioFormat {
  Mp3,   // MPEG audio layer III, re-encoded from YouTube's stream; ID3v2.3 tags
  M4a,   // YouTube's AAC stream as it is, in an MP4 file; MP4 atoms
  Opus,  // YouTube's Opus stream as it is, in an Ogg file; Vorbis comments
};

struct AudioFormatFacts {
  std::string_view name;             // on the command line (--format) and in the report: "mp3"
  std::string_view extension;        // of the saved file, without the dot: "mp3"
  std::string_view display_name;     // in messages: "MP3"
  std::string_view ytdlp_codec;      // yt-dlp's --audio-format
  std::string_view default_quality;  // yt-dlp's --audio-quality when the command line names none
  // yt-dlp's --format: the stream chosen. A format that keeps YouTube's
  // stream asks for one in its codec first, and takes the best audio there
  // is when the video has none (yt-dlp then converts it).
  std::string_view stream_choice;
  // The codec of the stream kept as it is, in the names yt-dlp's formats
  // give ("mp4a.40.2" starts with "mp4a"); empty: the stream is always
  // converted.
  std::string_view kept_codec;
  // The extension of YouTube's files of that codec, which stands for it
  // when the codec is unknown: AAC comes in "m4a" files, Opus in "webm".
  std::string_view kept_extension;
};
constexpr AudioFormatFacts facts_of(AudioFormat format) {
  switch (format) {
    case AudioFormat::Mp3: return {"mp3", "mp3", "MP3", "mp3", "128K", "bestaudio", "", ""};
    case AudioFormat::M4a:
      return {"m4a", "m4a", "M4A", "m4a", "128K", "bestaudio[acodec^=mp4a]/bestaudio[ext=m4a]/bestaudio", "mp4a", "m4a"};
    case AudioFormat::Opus:
      return {"opus", "opus", "Opus", "opus", "128K", "bestaudio[acodec=opus]/bestaudio[ext=webm]/bestaudio", "opus", "webm"};
  }
  return {};  // not reached: every format has its case
}

// Every format, in the order the help lists them.
inline constexpr AudioFormat kAudioFormats[] = {AudioFormat::Mp3, AudioFormat::M4a, AudioFormat::Opus};

// The format of a --format value ("mp3", "m4a", "opus"; exact); nullopt for
// any other text.
std::optional<AudioFormat> audio_format_named(std::string_view name);

// The format of a file by its extension ("Song.m4a"); nullopt for another.
std::optional<AudioFormat> audio_format_of_file(std::string_view filename);

// yt-dlp's options that choose the stream and turn it into `format` at
// `quality` (a value that valid_audio_quality accepts). yt-dlp re-encodes
// only a stream of another codec: an AAC stream is put into an M4A file
// and an Opus stream into an Ogg file as they are, and the quality then
// plays no part.
std::vector<std::string> conversion_arguments(AudioFormat format, std::string_view quality);

// Whether yt-dlp had to re-encode a stream to make `format` of it: the
// format keeps streams of its codec, and the stream chosen was of another.
// `codec` is the stream's codec as yt-dlp's video information gives it
// ("opus", "mp4a.40.2"; empty or "none" when unknown, as for a page that is
// no YouTube video); when it is unknown, the stream's file extension
// `extension` stands for it (kept_extension, or the format's own). False
// for a format that always converts.
bool stream_converted(AudioFormat format, std::string_view codec, std::string_view extension);

// `filename` with its last extension made the format's: "Song.webm" ->
// "Song.mp3", "a.b.m4a" -> "a.b.mp3", "name" -> "mp3" (yt-dlp's names
// always have one).
std::string with_extension(const std::string& filename, AudioFormat format);

// What the lyrics field of a tag without a frame for timed lyrics (M4A,
// Opus) holds when a record has timed lyrics (--lyrics-in-tag): their plain
// lines, or their LRC text. An MP3's tag has both frames and is not
// concerned.
enum class LyricsInTag { Plain, Synced };

}  // namespace tunecrate
