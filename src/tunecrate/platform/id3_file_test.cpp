#include "tunecrate/platform/id3_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/tags.hpp"
#include "tunecrate/platform/json.hpp"

namespace tunecrate::id3 {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_process;

class Id3FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tunecrate-id3-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    mp3_ = (dir_ / "song.mp3").string();
    // FFmpeg's own tag (TIT2 and TSSE, ID3v2.3) and an ID3v1 tag: both must go.
    testing::make_mp3(mp3_, "Old title");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json read_tags() const { return testing::read_tags(mp3_); }
  size_t files_in_dir() { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

  fs::path dir_;
  std::string mp3_;
};

// The MPEG frames of a file: what lies between a leading ID3v2 tag and a
// trailing ID3v1 tag.
std::string audio_of(const std::string& bytes) {
  size_t start = 0, end = bytes.size();
  if (bytes.compare(0, 3, "ID3") == 0) {
    size_t size = 0;
    for (int i = 6; i < 10; ++i) size = (size << 7) | (static_cast<unsigned char>(bytes[i]) & 0x7F);
    start = 10 + size;
  }
  if (end >= 128 && bytes.compare(end - 128, 3, "TAG") == 0) end -= 128;
  return bytes.substr(start, end - start);
}

TEST_F(Id3FileTest, ReplacesEveryTagWithOursAndKeepsTheAudio) {
  const std::string audio_before = audio_of(read_file(mp3_));
  ::chmod(mp3_.c_str(), 0640);
  Frames frames;
  FrameParams title;
  title.encoding = 3;
  title.text = std::string("Ünïcode title ♫");
  frames.emplace_back("TIT2", title);
  FrameParams genre;
  genre.encoding = 3;
  genre.text = std::string("Électro");
  frames.emplace_back("TCON", genre);
  FrameParams lines;
  lines.encoding = 3;
  lines.text = SyltLines{{"Hello", 12300}, {"", 15000}, {"Wörld", 75456}};
  frames.emplace_back("SYLT", lines);

  write_tag(mp3_, frames);

  Json tags = read_tags();
  EXPECT_EQ(tags["version"], Json::parse("[2, 3, 0]"));
  ASSERT_EQ(tags["frames"].size(), 3u) << tags.dump();
  EXPECT_EQ(tags["frames"][0]["id"], "TIT2");
  EXPECT_EQ(tags["frames"][0]["text"][0], "Ünïcode title ♫");
  EXPECT_EQ(tags["frames"][1]["id"], "TCON");
  EXPECT_EQ(tags["frames"][1]["text"][0], "Électro");
  EXPECT_EQ(tags["frames"][2]["id"], "SYLT");
  EXPECT_EQ(tags["frames"][2]["format"], 2);  // absolute milliseconds
  EXPECT_EQ(tags["frames"][2]["text"], Json::parse(R"([["Hello", 12300], ["", 15000], ["Wörld", 75456]])"));
  for (const auto& raw : tags["raw"]["frames"]) {
    EXPECT_EQ(raw["encoding_byte"], 1) << raw.dump();
    EXPECT_TRUE(raw["first_string_bom"].get<bool>()) << raw.dump();
  }
  EXPECT_FALSE(tags["raw"]["has_id3v1"].get<bool>());
  EXPECT_FALSE(tags["raw"]["has_ape"].get<bool>());

  EXPECT_EQ(audio_of(read_file(mp3_)), audio_before);
  EXPECT_EQ(fs::status(mp3_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(files_in_dir(), 1u) << "a temporary file was left behind";

  // Writing again replaces our own tag the same way.
  frames.resize(1);
  write_tag(mp3_, frames);
  EXPECT_EQ(read_tags()["frames"].size(), 1u);
  EXPECT_EQ(audio_of(read_file(mp3_)), audio_before);
}

TEST_F(Id3FileTest, LeavesANonMp3UntouchedAndRefusesUnknownFrames) {
  const std::string text_file = (dir_ / "notes.mp3").string();
  std::ofstream(text_file) << "not audio at all\n";
  FrameParams title;
  title.text = std::string("x");
  EXPECT_THROW(write_tag(text_file, {{"TIT2", title}}), std::runtime_error);
  EXPECT_EQ(read_file(text_file), "not audio at all\n");
  EXPECT_THROW(write_tag((dir_ / "missing.mp3").string(), {{"TIT2", title}}), std::system_error);

  const std::string before = read_file(mp3_);
  EXPECT_THROW(write_tag(mp3_, {{"TIT2", title}, {"WXXX", title}}), std::invalid_argument);
  EXPECT_EQ(read_file(mp3_), before);
  EXPECT_EQ(files_in_dir(), 2u) << "a temporary file was left behind";
}

TEST(Id3Language, FitsCodesIntoThreeBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"eng", "eng"},
      {"DEU", "deu"},
      {"us", std::string("us\0", 3)},
      {"a", std::string("a\0\0", 3)},
      {"", "XXX"},
      {"english", "XXX"},
      {"en-US", "XXX"},
      {"é", "XXX"},
      {"e1g", "XXX"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(fit_language(code), expected) << code;
}

}  // namespace
}  // namespace tunecrate::id3
