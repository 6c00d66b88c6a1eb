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
// the quality asked for; M4A and Opus ask for a stream in their codec
// first, which yt-dlp then puts into the file as it is.
TEST(AudioFormat, TheConversionChoosesTheStreamAndNamesTheFormatsCodecAndTheQuality) {
  const struct {
    AudioFormat format;
    std::string stream;
    std::string codec;
  } cases[] = {{AudioFormat::Mp3, "bestaudio", "mp3"},
               {AudioFormat::M4a, "bestaudio[acodec^=mp4a]/bestaudio[ext=m4a]/bestaudio", "m4a"},
               {AudioFormat::Opus, "bestaudio[acodec=opus]/bestaudio[ext=webm]/bestaudio", "opus"}};
  for (const auto& c : cases) {
    EXPECT_EQ(conversion_arguments(c.format, "192K"),
              (std::vector<std::string>{"--format", c.stream, "--extract-audio", "--audio-format", c.codec,
                                        "--audio-quality", "192K"}));
    EXPECT_EQ(audio_format_named(c.codec), c.format);
  }
  EXPECT_EQ(facts_of(AudioFormat::Mp3).default_quality, "128K");
  for (const char* name : {"", "MP3", "aac", "m4a "}) EXPECT_EQ(audio_format_named(name), std::nullopt) << name;
}

// The stream yt-dlp chose was re-encoded when it was of another codec than
// the format keeps; an unknown codec is judged by YouTube's file types.
TEST(AudioFormat, AStreamOfAnotherCodecIsConverted) {
  const struct {
    AudioFormat format;
    std::string codec, extension;
    bool converted;
  } cases[] = {
      {AudioFormat::M4a, "mp4a.40.2", "m4a", false}, {AudioFormat::M4a, "opus", "webm", true},
      {AudioFormat::M4a, "", "m4a", false},          {AudioFormat::M4a, "none", "webm", true},
      {AudioFormat::Opus, "opus", "webm", false},    {AudioFormat::Opus, "vorbis", "webm", true},
      {AudioFormat::Opus, "", "webm", false},        {AudioFormat::Opus, "", "m4a", true},
      {AudioFormat::Opus, "", "opus", false},        {AudioFormat::Mp3, "opus", "webm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_converted(c.format, c.codec, c.extension), c.converted)
        << facts_of(c.format).name << " from " << c.codec << "/" << c.extension;
  }
}

}  // namespace
}  // namespace tunecrate
