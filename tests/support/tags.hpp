// Reading back what tunecrate wrote into an MP3 with readers independent of
// the one that wrote it: mutagen (through tests/read_tags.py) for the ID3
// tag, plain byte parsing for a cover's JPEG size. And the sounds tests start
// from, sine tones made by FFmpeg: the small MP3 of the tag tests and the
// WebM/Opus (or M4A/AAC) audio the test server serves for a video. Any thread may use
// these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunecrate/platform/json.hpp"

namespace tunecrate::testing {

// Debian's Python, which has mutagen (a python3 earlier on the PATH may not).
inline constexpr const char* kMutagenPython = "/usr/bin/python3";

// The tags of an MP3 as tests/read_tags.py prints them (mutagen): "version",
// "frames" (id, encoding, text, ...) and "raw" (facts mutagen hides). Throws
// when the file cannot be read.
Json read_tags(const std::filesystem::path& mp3);
// The first frame with that id, or nullptr.
const Json* find_frame(const Json& tags, std::string_view id);
// The same frame as a value: null when the frame is absent.
Json frame_of(const Json& tags, std::string_view id);
// A text frame's strings joined by " | " (one string is the normal case);
// "" when the frame is absent.
std::string frame_text(const Json& tags, std::string_view id);

// The tag of an M4A or Ogg Opus file as `read_tags.py --fields` prints it
// (mutagen): "format" ("mp4", "opus"), "fields" (key -> texts), "covers"
// (mime, type, desc, data_b64), "length" (seconds). Throws when the file
// cannot be read.
Json read_fields(const std::filesystem::path& file);
// The texts of a field joined by " | "; "" when it is absent.
std::string field_text(const Json& tags, std::string_view key);

// The audio packets of a file's first audio stream, one after another, as
// FFmpeg reads them without decoding: equal for two files that hold the
// same stream in any container. Throws when FFmpeg fails.
std::string audio_packets(const std::filesystem::path& file);

// The bytes of a base64 text (read_tags.py's APIC data).
std::string base64_decode(std::string_view text);
// Width and height from a JPEG's start-of-frame segment; nullopt when the
// bytes are not a JPEG.
std::optional<std::pair<int, int>> jpeg_size(std::string_view bytes);

// Writes a one-second MP3 (a sine tone) with FFmpeg. With `ffmpeg_title`,
// FFmpeg's own tag holds it (TIT2 and TSSE, ID3v2.3) beside an ID3v1 tag:
// the leftovers a tag writer must replace. Throws when FFmpeg fails.
void make_mp3(const std::filesystem::path& mp3, const std::optional<std::string>& ffmpeg_title = std::nullopt);

// Writes a one-second tone in `codec` ("aac" for an M4A, "libopus" for an
// Ogg Opus file) as FFmpeg makes it, with FFmpeg's own tag (the title
// "FFmpeg title", its encoder name). Throws when FFmpeg fails.
void make_tone_file(const std::filesystem::path& file, const std::string& codec);

// Writes a stereo 1 kHz sine tone `seconds` long whose samples peak at
// `peak_dbfs` on both channels, with FFmpeg, as the file's extension says:
// ".wav" (16-bit PCM), ".mp3", ".m4a" (AAC) or ".opus". EBU R128 gives such
// a tone the loudness `peak_dbfs` LUFS (-23 dBFS: -23 LUFS). Throws when
// FFmpeg fails.
void make_level_tone(const std::filesystem::path& file, double peak_dbfs, int seconds = 4);

// The bytes of a WebM/Opus sine tone `seconds` long at `bitrate` ("32k"),
// one channel when `mono`, made by FFmpeg in a temporary file of its own.
// Throws when FFmpeg fails.
std::string tone_webm(int seconds, const std::string& bitrate, bool mono = false);
// The same tone as AAC in an M4A file, as YouTube's AAC streams come.
std::string tone_m4a(int seconds, const std::string& bitrate);

}  // namespace tunecrate::testing
