#include "tunecrate/platform/tag_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/tags.hpp"
#include "tunecrate/platform/audio_tags.hpp"
#include "tunecrate/platform/id3_file.hpp"

namespace tunecrate::tag_reader {
namespace {

namespace fs = std::filesystem;

class TagReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tunecrate-tag-reader-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Each format's own tag, written by tunecrate's writers, read back through
// the one set of fields: a file tagged by an earlier run is read as it was
// written (artists one by one where the format lists them).
TEST_F(TagReaderTest, ReadsWhatEachFormatsWriterWrote) {
  audio_tags::AudioTag plain;
  plain.title = "Paper Lanterns";
  plain.artists = {"Nora Vale", "Jon Ash"};
  plain.album = "Harbour Lights";
  plain.date = "2019-05-17";
  plain.track = 3;
  plain.track_count = 11;
  plain.isrc = "GBLNT1900031";
  plain.genre = "Indie Pop";
  plain.lyrics = "Placeholder line one\nPlaceholder line two";
  plain.cover = audio_tags::Cover{"image/png", "", "not really a png"};

  const fs::path mp3 = dir_ / "a.mp3", m4a = dir_ / "a.m4a", opus = dir_ / "a.opus";
  testing::make_mp3(mp3, "FFmpeg title");
  id3::Frames frames;
  auto text = [&](const char* id, const std::string& value) {
    id3::FrameParams p;
    p.text = value;
    frames.emplace_back(id, p);
  };
  text("TIT2", "Paper Lanterns");
  text("TPE1", "Nora Vale, Jon Ash");
  text("TALB", "Harbour Lights");
  text("TYER", "2019");
  text("TRCK", "3/11");
  text("TSRC", "GBLNT1900031");
  text("TCON", "Indie Pop");
  id3::write_tag(mp3.string(), frames);
  testing::make_tone_file(m4a, "aac");
  audio_tags::write_mp4(m4a.string(), plain);
  testing::make_tone_file(opus, "libopus");
  audio_tags::write_opus(opus.string(), plain);

  struct Case {
    fs::path file;
    AudioFormat format;
    std::vector<std::string> artists;
    std::string date, track;
    bool cover, lyrics;
  } cases[] = {
      {mp3, AudioFormat::Mp3, {"Nora Vale, Jon Ash"}, "2019", "3/11", false, false},
      {m4a, AudioFormat::M4a, {"Nora Vale, Jon Ash"}, "2019-05-17", "3/11", true, true},
      {opus, AudioFormat::Opus, {"Nora Vale", "Jon Ash"}, "2019-05-17", "3", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const FileTag tag = read_tag(c.file.string(), c.format);
    EXPECT_EQ(tag.title, "Paper Lanterns");
    EXPECT_EQ(tag.artists, c.artists);
    EXPECT_EQ(tag.album, "Harbour Lights");
    EXPECT_EQ(tag.date, c.date);
    EXPECT_EQ(tag.track, c.track);
    EXPECT_EQ(tag.isrc, "GBLNT1900031");
    EXPECT_EQ(tag.genre, "Indie Pop");
    EXPECT_EQ(tag.cover, c.cover);
    EXPECT_EQ(tag.lyrics, c.lyrics);
    EXPECT_GT(tag.length_ms, 900);
  }
}

// FFmpeg's own tag is no song's tag but is read as it is; a file that is
// not of its extension's format is refused with what to do.
TEST_F(TagReaderTest, UntaggedFilesGiveEmptyFieldsAndOtherBytesAreRefused) {
  const fs::path m4a = dir_ / "bare.m4a";
  testing::make_tone_file(m4a, "aac");
  const FileTag bare = read_tag(m4a.string(), AudioFormat::M4a);
  EXPECT_TRUE(bare.artists.empty());
  EXPECT_FALSE(bare.cover);

  for (const auto& [name, format] : {std::pair{"text.mp3", AudioFormat::Mp3}, std::pair{"text.m4a", AudioFormat::M4a},
                                     std::pair{"text.opus", AudioFormat::Opus}}) {
    SCOPED_TRACE(name);
    std::ofstream(dir_ / name) << "these are notes, no audio\n";
    try {
      read_tag((dir_ / name).string(), format);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("give the file the extension of its format"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace tunecrate::tag_reader
