#include "tunecrate/utils/audio_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tunecrate {
namespace {

TEST(AudioFormat, AFileTakesTheFormatsExtensionInPlaceOfItsLast) {
  struct Case {
    std::string saved;
    std::string mp3;
  } cases[] = {{"Title.webm", "Title.mp3"}, {"a.b.m4a", "a.b.mp3"}, {"name", "mp3"}, {"Song.mp3", "Song.mp3"}};
  for (const auto& c : cases) EXPECT_EQ(with_extension(c.saved, AudioFormat::Mp3), c.mp3) << c.saved;
}

// yt-dlp takes the best audio stream and has FFmpeg make the format of it at
// the quality asked for.
TEST(AudioFormat, TheConversionNamesTheFormatsCodecAndTheQuality) {
  EXPECT_EQ(conversion_arguments(AudioFormat::Mp3, "192K"),
            (std::vector<std::string>{"--format", "bestaudio", "--extract-audio", "--audio-format", "mp3",
                                      "--audio-quality", "192K"}));
  EXPECT_EQ(facts_of(AudioFormat::Mp3).default_quality, "128K");
}

}  // namespace
}  // namespace tunecrate
