#include "tunecrate/retag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/e2e.hpp"
#include "support/fixtures.hpp"
#include "support/tags.hpp"

namespace tunecrate {
namespace {

namespace fs = std::filesystem;

TEST(RetagQuery, TheTagNamesTheSongElseTheFileName) {
  auto tag = [](std::string title, std::vector<std::string> artists) {
    tag_reader::FileTag t;
    t.title = std::move(title);
    t.artists = std::move(artists);
    return t;
  };
  struct Case {
    tag_reader::FileTag tag;
    std::string filename;
    std::string song;
    std::optional<std::string> artist;
  } cases[] = {
      // The tag's title and first artist, whatever the name says.
      {tag("Paper Lanterns", {"Nora Vale", "Jon Ash"}), "Other - Name.mp3", "Paper Lanterns", "Nora Vale"},
      // A title without an artist: the name tells more when it names both.
      {tag("Track 01", {}), "The Wrenfields - Glass Orchard.m4a", "Glass Orchard", "The Wrenfields"},
      {tag("", {}), "  Kessa Møller  -  Northbound .opus", "Northbound", "Kessa Møller"},
      // Only the first " - " parts artist from title.
      {tag("", {}), "A - B - C.mp3", "B - C", "A"},
      // Neither: the tag's title, else the name as a title.
      {tag("Glass Orchard", {}), "track01.mp3", "Glass Orchard", std::nullopt},
      {tag("", {"Nora Vale"}), "paper lanterns.mp3", "paper lanterns", std::nullopt},
      {tag("", {}), " - Title.mp3", "- Title", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    const ParsedQuery q = retag_query(c.tag, c.filename);
    EXPECT_EQ(q.song, c.song);
    EXPECT_EQ(q.artist, c.artist);
    EXPECT_EQ(q.market, std::nullopt);
    EXPECT_EQ(q.video, std::nullopt);
  }
}

class RetagSong : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tunecrate-retag-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Slots whose one search answers `found` and whose ranking keeps the order.
  static PipelineSlots slots(SongList found, bool* asked = nullptr) {
    PipelineSlots s;
    s.searches = {{"itunes", [found, asked](const std::string&, const std::optional<std::string>&,
                                            const std::optional<std::string>&) {
                     if (asked) *asked = true;
                     return found;
                   }}};
    s.order_results = [](const std::string& provider, const SongList&, const Results& results) {
      return results.at(provider);
    };
    return s;
  }

  fs::path dir_;
};

// A file that cannot be tagged ends with an error that names it and says
// what to give, before any service is asked.
TEST_F(RetagSong, FilesThatCannotBeTaggedFailBeforeAnyRequest) {
  fs::create_directories(dir_ / "folder.mp3");
  std::ofstream(dir_ / "notes.txt") << "notes\n";
  std::ofstream(dir_ / "real.mp3") << "x";
  fs::create_symlink(dir_ / "real.mp3", dir_ / "link.mp3");
  const struct {
    std::string name, error;
  } cases[] = {
      {"missing.mp3", "no such file"},
      {"folder.mp3", "not a regular file"},
      {"notes.txt", "not an MP3, M4A or Opus file"},
      {"link.mp3", "a symbolic link: name the file it points to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    SongOutcome outcome;
    try {
      retag_song((dir_ / c.name).string(), outcome, SongOptions{}, RetagOptions{}, slots({}, &asked));
      ADD_FAILURE() << "no error";
    } catch (const RetagError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_FALSE(asked);
  }
}

// A song no catalogue knows keeps its file byte for byte, and says so.
TEST_F(RetagSong, ASongNoCatalogueKnowsKeepsItsFile) {
  const fs::path mp3 = dir_ / "Nobody - Nothing Known.mp3";
  testing::make_mp3(mp3, "Old title");
  const std::string before = testing::read_file(mp3.string());
  bool asked = false;
  SongOutcome outcome;
  try {
    retag_song(mp3.string(), outcome, SongOptions{}, RetagOptions{}, slots({}, &asked));
    ADD_FAILURE() << "no error";
  } catch (const RetagError& e) {
    EXPECT_NE(std::string(e.what()).find("no catalogue knows 'Nothing Known -- Nobody'"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(testing::read_file(mp3.string()), before);
  EXPECT_EQ(testing::folder_entries(dir_), std::vector<std::string>{mp3.filename().string()});
}

}  // namespace
}  // namespace tunecrate
