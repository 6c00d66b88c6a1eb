#include "tunecrate/platform/loudness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "support/tags.hpp"

namespace tunecrate::loudness {
namespace {

namespace fs = std::filesystem;

class LoudnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tunecrate-loudness-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// A stereo 1 kHz tone peaking at -23 dBFS is -23 LUFS (EBU Tech 3341), and
// its true peak is its sample peak. The file's name starts with '-' and
// holds ':', which FFmpeg must not read as an option or a protocol.
TEST_F(LoudnessTest, MeasuresATonesKnownLoudnessAndPeak) {
  const fs::path tone = dir_ / "-tone: a.wav";
  testing::make_level_tone(tone, -23.0);
  const Loudness measured = measure({tone});
  EXPECT_NEAR(measured.integrated, -23.0, 0.1);
  EXPECT_NEAR(measured.true_peak, -23.0, 0.1);
  EXPECT_EQ(gain_text(replaygain_gain(measured)), "5.00 dB");
}

// Several files are measured as one programme: a tone at -23 and one at -33
// LUFS, equally long, give the mean of their energies (the quieter one is
// above the relative gate), and the higher peak.
TEST_F(LoudnessTest, MeasuresSeveralFilesPlayedTogether) {
  testing::make_level_tone(dir_ / "loud.wav", -23.0, 3);
  testing::make_level_tone(dir_ / "quiet.wav", -33.0, 3);
  const Loudness album = measure({dir_ / "loud.wav", dir_ / "quiet.wav"});
  EXPECT_NEAR(album.integrated, 10 * std::log10((std::pow(10, -2.3) + std::pow(10, -3.3)) / 2), 0.1);
  EXPECT_NEAR(album.true_peak, -23.0, 0.1);
}

TEST_F(LoudnessTest, AFailedMeasurementSaysWhy) {
  std::ofstream(dir_ / "not audio.mp3") << "no audio here";
  testing::make_level_tone(dir_ / "silence.wav", -200.0, 2);
  // An FFmpeg that never answers.
  const fs::path hangs = dir_ / "ffmpeg-hangs";
  std::ofstream(hangs) << "#!/bin/sh\nexec sleep 30\n";
  ::chmod(hangs.c_str(), 0755);
  struct Case {
    std::vector<fs::path> files;
    Meter meter;
    std::string says;
  };
  const Case cases[] = {
      {{dir_ / "not audio.mp3"}, {}, "FFmpeg could not measure the loudness (exit status"},
      {{dir_ / "missing.mp3"}, {}, "No such file or directory"},
      {{dir_ / "silence.wav"}, {}, "the audio is silence"},
      {{dir_ / "silence.wav"}, {.ffmpeg = (dir_ / "no-ffmpeg").string()}, "install FFmpeg"},
      {{dir_ / "silence.wav"},
       {.ffmpeg = hangs.string(), .limit = std::chrono::milliseconds(300)},
       "FFmpeg took longer than 0.3 s"},
      {{}, {}, "no audio file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    try {
      measure(c.files, c.meter);
      ADD_FAILURE() << "measured";
    } catch (const MeasureError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// The summary as FFmpeg 5.1 writes it, after a frame line.
constexpr char kSummary[] =
    R"([Parsed_ebur128_0 @ 0x5] t: 2.99998    TARGET:-23 LUFS    M: -31.1 S: -31.1     I: -31.1 LUFS       LRA:  20.0 LU  FTPK: -27.8 dBFS  TPK: -27.8 dBFS
size=N/A time=00:00:03.00 bitrate=N/A speed=17.7x
[Parsed_ebur128_0 @ 0x5] Summary:

  Integrated loudness:
    I:         -31.1 LUFS
    Threshold: -41.1 LUFS

  Loudness range:
    LRA:        20.0 LU
    Threshold: -51.1 LUFS
    LRA low:   -51.1 LUFS
    LRA high:  -31.1 LUFS

  True peak:
    Peak:      -27.8 dBFS
)";

TEST(LoudnessSummary, ReadsTheLastWholeSummary) {
  const std::string summary = kSummary;
  EXPECT_EQ(parse_summary(summary), (Loudness{-31.1, -27.8}));
  // Two summaries (a filter graph that ran twice): the last.
  std::string twice = summary;
  twice.replace(twice.rfind("-31.1 LUFS\n    Threshold: -41.1"), 5, "-12.5");
  EXPECT_EQ(parse_summary(summary + twice), (Loudness{-12.5, -27.8}));
  // Digital silence has no peak.
  std::string silent = summary;
  silent.replace(silent.rfind("-27.8 dBFS\n"), 5, "-inf");
  const auto peakless = parse_summary(silent);
  ASSERT_TRUE(peakless);
  EXPECT_TRUE(std::isinf(peakless->true_peak) && peakless->true_peak < 0);
  // Cut short, or a value that is no number: nothing.
  EXPECT_EQ(parse_summary(summary.substr(0, summary.find("  True peak:"))), std::nullopt);
  EXPECT_EQ(parse_summary(summary.substr(0, summary.find("Summary:"))), std::nullopt);
  std::string garbled = summary;
  garbled.replace(garbled.find("-31.1 LUFS\n    Threshold: -41.1"), 5, "-31,1");
  EXPECT_EQ(parse_summary(garbled), std::nullopt);
}

TEST(LoudnessValues, GainPeakAndR128Texts) {
  EXPECT_EQ(gain_text(replaygain_gain({-13.006, 0})), "-4.99 dB");
  EXPECT_EQ(gain_text(replaygain_gain({-23.0, 0})), "5.00 dB");
  EXPECT_EQ(gain_text(replaygain_gain({-17.999, 0})), "0.00 dB");  // never "-0.00"
  EXPECT_EQ(peak_text(0.0), "1.000000");
  EXPECT_EQ(peak_text(-6.0206), "0.500000");
  EXPECT_EQ(peak_text(1.0), "1.122018");  // a true peak above full scale
  EXPECT_EQ(peak_text(-std::numeric_limits<double>::infinity()), "0.000000");
  EXPECT_EQ(r128_gain({-23.0, 0}), 0);
  EXPECT_EQ(r128_gain({-13.0, 0}), -2560);  // 10 dB too loud: -10 * 256
  EXPECT_EQ(r128_gain({-30.1, 0}), 1818);   // 7.1 * 256 = 1817.6, rounded
  EXPECT_EQ(r128_gain({-69.9, 0}), 12006);
  EXPECT_EQ(r128_gain({200.0, 0}), -32768);  // kept within 16 bits
}

}  // namespace
}  // namespace tunecrate::loudness
