#include "support/tags.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace tunecrate::testing {

namespace fs = std::filesystem;

namespace {

constexpr auto kReadTimeout = 60s;
constexpr auto kFfmpegTimeout = 60s;

}  // namespace

Json read_tags(const fs::path& mp3) {
  const std::string script = std::string(TUNECRATE_SOURCE_DIR) + "/tests/read_tags.py";
  auto r = run_process({kMutagenPython, script, mp3.string()}, {}, kReadTimeout);
  if (!r.ok()) throw std::runtime_error("read_tags.py " + mp3.string() + ": " + r.describe());
  return parse_json(r.out);
}

Json read_fields(const fs::path& file) {
  const std::string script = std::string(TUNECRATE_SOURCE_DIR) + "/tests/read_tags.py";
  auto r = run_process({kMutagenPython, script, "--fields", file.string()}, {}, kReadTimeout);
  if (!r.ok()) throw std::runtime_error("read_tags.py --fields " + file.string() + ": " + r.describe());
  return parse_json(r.out);
}

std::string field_text(const Json& tags, std::string_view key) {
  const Json& fields = tags.at("fields");
  const auto it = fields.find(std::string(key));
  if (it == fields.end()) return {};
  std::string joined;
  for (const auto& part : *it) joined += (joined.empty() ? "" : " | ") + part.get<std::string>();
  return joined;
}

std::string audio_packets(const fs::path& file) {
  auto r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-c", "copy", "-f",
                        "data", "-"},
                       {}, kFfmpegTimeout);
  if (!r.ok()) throw std::runtime_error("ffmpeg packets of " + file.string() + ": " + r.describe());
  return r.out;
}

const Json* find_frame(const Json& tags, std::string_view id) {
  for (const auto& frame : tags.at("frames")) {
    if (frame.value("id", "") == id) return &frame;
  }
  return nullptr;
}

Json frame_of(const Json& tags, std::string_view id) {
  const Json* frame = find_frame(tags, id);
  return frame ? *frame : Json();
}

std::string frame_text(const Json& tags, std::string_view id) {
  const Json* frame = find_frame(tags, id);
  if (!frame || !frame->contains("text")) return {};
  const Json& text = frame->at("text");
  if (text.is_string()) return text.get<std::string>();
  std::string joined;
  for (const auto& part : text) {
    if (!joined.empty()) joined += " | ";
    joined += part.is_string() ? part.get<std::string>() : part.dump();
  }
  return joined;
}

std::string base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto value = alphabet.find(c);
    if (value == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::pair<int, int>> jpeg_size(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  size_t pos = 2;
  while (pos + 9 < bytes.size() && byte(pos) == 0xFF) {
    const unsigned marker = byte(pos + 1);
    const size_t length = (byte(pos + 2) << 8) | byte(pos + 3);
    // Start of frame: baseline, extended or progressive.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      const int height = (byte(pos + 5) << 8) | byte(pos + 6);
      const int width = (byte(pos + 7) << 8) | byte(pos + 8);
      return std::pair{width, height};
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

void make_mp3(const fs::path& mp3, const std::optional<std::string>& ffmpeg_title) {
  std::vector<std::string> args = {"ffmpeg", "-v",         "error", "-y",
                                   "-f",     "lavfi",      "-i",    "sine=frequency=440:duration=1",
                                   "-c:a",   "libmp3lame", "-b:a",  "64k"};
  if (ffmpeg_title) {
    args.insert(args.end(), {"-metadata", "title=" + *ffmpeg_title, "-id3v2_version", "3", "-write_id3v1", "1"});
  }
  args.insert(args.end(), {"--", mp3.string()});
  auto r = run_process(args, {}, kFfmpegTimeout);
  if (!r.ok()) throw std::runtime_error("ffmpeg " + mp3.string() + ": " + r.describe());
}

void make_level_tone(const fs::path& file, double peak_dbfs, int seconds) {
  const std::string wave = "aevalsrc=" + std::to_string(std::pow(10.0, peak_dbfs / 20.0)) +
                           "*sin(2*PI*1000*t):c=stereo:s=48000:d=" + std::to_string(seconds);
  const std::string extension = file.extension().string();
  std::vector<std::string> codec;
  if (extension == ".wav") codec = {"-c:a", "pcm_s16le"};
  if (extension == ".mp3") codec = {"-c:a", "libmp3lame", "-b:a", "192k"};
  if (extension == ".m4a") codec = {"-c:a", "aac", "-b:a", "192k"};
  if (extension == ".opus") codec = {"-c:a", "libopus", "-b:a", "128k"};
  if (codec.empty()) throw std::invalid_argument("no tone is made as '" + extension + "'");
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-y",     "-f",       "lavfi",        "-i",        wave};
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(), {"--", file.string()});
  auto r = run_process(args, {}, kFfmpegTimeout);
  if (!r.ok()) throw std::runtime_error("ffmpeg " + file.string() + ": " + r.describe());
}

namespace {

// A sine tone made by FFmpeg in a temporary file of type `extension`, with
// the codec options `codec`; its bytes.
std::string tone(int seconds, const std::vector<std::string>& codec, const std::string& extension) {
  static std::atomic<int> made{0};
  const fs::path file = fs::temp_directory_path() / ("tunecrate-tone-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(made++) + "." + extension);
  std::vector<std::string> args = {
      "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
      "-y",     "-f",       "lavfi",        "-i",        "sine=frequency=440:duration=" + std::to_string(seconds)};
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(), {"--", file.string()});
  auto r = run_process(args, {}, kFfmpegTimeout);
  if (!r.ok()) {
    fs::remove(file);
    throw std::runtime_error("ffmpeg " + file.string() + ": " + r.describe());
  }
  std::string bytes = read_file(file.string());
  fs::remove(file);
  return bytes;
}

}  // namespace

std::string tone_webm(int seconds, const std::string& bitrate, bool mono) {
  std::vector<std::string> codec;
  if (mono) codec = {"-ac", "1"};
  codec.insert(codec.end(), {"-c:a", "libopus", "-b:a", bitrate});
  return tone(seconds, codec, "webm");
}

void make_tone_file(const fs::path& file, const std::string& codec) {
  auto r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                        "-c:a", codec, "-metadata", "title=FFmpeg title", "--", file.string()});
  if (!r.ok()) throw std::runtime_error("ffmpeg could not make '" + file.string() + "': " + r.describe());
}

std::string tone_m4a(int seconds, const std::string& bitrate) {
  return tone(seconds, {"-c:a", "aac", "-b:a", bitrate}, "m4a");
}

}  // namespace tunecrate::testing
