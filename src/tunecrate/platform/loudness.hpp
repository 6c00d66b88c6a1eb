// Loudness as ReplayGain 2.0 reads it: the integrated loudness (EBU R128,
// LUFS) and the true peak of one audio file, or of several played one after
// another (an album), measured by FFmpeg's ebur128 filter; and the tag
// values made of them (the gain to the ReplayGain reference, the linear
// peak, Opus's R128 gain in Q7.8). The audio is only read, never changed.
// FFmpeg runs as a child of its own (an argv, the files named as "file:"
// paths so that no name is taken for an option or a protocol), ended when
// it outlasts its limit; it writes nothing but its summary and its errors.
// Thread-safe: each call runs its own FFmpeg; any thread may measure.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate::loudness {

// The loudness ReplayGain 2.0 plays every song at.
inline constexpr double kReplayGainReference = -18.0;
// The loudness an Opus file's R128 gains aim at (RFC 7845).
inline constexpr double kR128Reference = -23.0;
// The integrated loudness FFmpeg gives when nothing passed its absolute
// gate: the audio is silence, and no gain can be made of it.
inline constexpr double kSilence = -70.0;

struct Loudness {
  double integrated = 0;  // LUFS
  double true_peak = 0;   // dBFS (-inf for digital silence)
  friend bool operator==(const Loudness&, const Loudness&) = default;
};

// How FFmpeg is run.
struct Meter {
  std::string ffmpeg = "ffmpeg";  // a name looked up on the PATH, or a path
  // The whole measurement, however busy the machine: FFmpeg reads a song in
  // seconds, and hours of audio (an album) in minutes.
  std::chrono::milliseconds limit = std::chrono::minutes(30);
};

// The measurement failed: FFmpeg could not be run, failed, outlasted its
// limit, or gave no
// summary; or the audio is silence. what() says which, with FFmpeg's last
// error line when it gave one.
class MeasureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Measures `files` played one after another (one file: a song; several: an
// album). Throws MeasureError.
Loudness measure(const std::vector<std::filesystem::path>& files, const Meter& meter = {});

// The argv that measure runs.
std::vector<std::string> measure_arguments(const std::vector<std::filesystem::path>& files, const Meter& meter);

// The values of the ebur128 summary in FFmpeg's standard error ("Summary:",
// then "I: -14.2 LUFS" under "Integrated loudness:" and "Peak: -0.5 dBFS"
// under "True peak:"); the last summary when there are several. nullopt
// when the text holds no whole summary.
std::optional<Loudness> parse_summary(std::string_view stderr_text);

// The gain to the ReplayGain reference, in dB.
double replaygain_gain(const Loudness& loudness);
// "-4.99 dB": the gain with two decimals ("0.00 dB", never "-0.00 dB").
std::string gain_text(double gain_db);
// "0.988553": the true peak as a linear amplitude (1.0 is full scale), six
// decimals.
std::string peak_text(double peak_dbfs);
// The R128 gain of an Opus tag (RFC 7845): the gain to -23 LUFS in 1/256 dB,
// rounded, within a 16-bit signed integer.
int r128_gain(const Loudness& loudness);

}  // namespace tunecrate::loudness
