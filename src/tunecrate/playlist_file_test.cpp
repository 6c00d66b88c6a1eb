#include "tunecrate/playlist_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fixtures.hpp"
#include "support/temp_folder.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/run_end.hpp"

namespace tunecrate::playlist_file {
namespace {

namespace fs = std::filesystem;
using collections::Catalog;
using collections::Collection;
using collections::Kind;
using collections::Link;

class PlaylistFileTest : public testing::TempFolderTest {
 protected:
  PlaylistFileTest() : TempFolderTest("tunecrate-playlist") {}
  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directories(root_ / "music");
  }

  static TagSummary tag_of(const std::string& title, const std::string& artists, long long length_ms) {
    TagSummary tag;
    tag.title = title;
    tag.artists = artists;
    tag.length_ms = length_ms;
    return tag;
  }
  static SongOutcome downloaded(const std::string& text, const std::string& file, const std::string& artists,
                                const std::string& title, long long length_ms) {
    SongOutcome o;
    o.query = text;
    o.status = SongStatus::Downloaded;
    o.written = {file, fs::path(file).replace_extension(".lrc").string()};
    o.tag = tag_of(title, artists, length_ms);
    return o;
  }
  static SongOutcome ended(const std::string& text, SongStatus status) {
    SongOutcome o;
    o.query = text;
    o.status = status;
    return o;
  }
  static std::shared_ptr<const Collection> collection(Catalog catalog, Kind kind, const std::string& id,
                                                      const std::string& name) {
    return std::make_shared<const Collection>(Collection{Link{catalog, kind, id, std::nullopt}, name});
  }
};

// One playlist of every song in place, in input order, with paths from the
// playlist's own folder to the output folder; songs not in place left out.
TEST_F(PlaylistFileTest, ListsTheSongsInPlaceInOrderWithPathsFromItsFolder) {
  SongOutcome repeat = ended("Again -- Nora Vale", SongStatus::Repeat);
  repeat.repeat_of = EarlierSong{"Paper Lanterns -- Nora Vale", {"Nora Vale - Paper Lanterns.mp3"}};
  repeat.tag = tag_of("Paper Lanterns", "Nora Vale", 201'400);
  const std::vector<SongOutcome> songs = {
      downloaded("Paper Lanterns -- Nora Vale", "Nora Vale - Paper Lanterns.mp3", "Nora Vale", "Paper Lanterns",
                 201'400),
      ended("broken song", SongStatus::Failed),
      ended("no such -- video", SongStatus::NoVideo),
      downloaded("Glass\nOrchard", "The Wrenfields - Glass Orchard.mp3", "The Wrenfields, Kessa", "Glass\nOrchard", 0),
      ended("Old -- Song", SongStatus::Skipped),
      ended("Never -- Written", SongStatus::Skipped),
      ended("cut -- short", SongStatus::Interrupted),
      repeat,
  };
  const fs::path archived = root_ / "elsewhere" / "Old - Song.mp3";
  const ArchivedFile archived_file = [&](const std::string& text) -> std::optional<std::string> {
    if (text == "Old -- Song") return archived.string();
    return std::nullopt;
  };
  const Target target{(root_ / "lists" / "all.m3u8").string(), (root_ / "music").string(), false};
  const auto written = write_playlists(target, songs, {}, archived_file);
  ASSERT_EQ(written, std::vector<std::string>{target.pattern});
  EXPECT_EQ(testing::read_file(target.pattern),
            "#EXTM3U\n"
            "#EXTINF:201,Nora Vale - Paper Lanterns\n"
            "../music/Nora Vale - Paper Lanterns.mp3\n"
            "#EXTINF:-1,The Wrenfields, Kessa - Glass Orchard\n"
            "../music/The Wrenfields - Glass Orchard.mp3\n"
            "#EXTINF:-1,Old - Song\n"
            "../elsewhere/Old - Song.mp3\n"
            "#EXTINF:201,Nora Vale - Paper Lanterns\n"
            "../music/Nora Vale - Paper Lanterns.mp3\n");
  // Beside the songs, the paths are their names.
  const Target beside{(root_ / "music" / "all.m3u8").string(), (root_ / "music").string(), false};
  write_playlists(beside, {songs[0]}, {}, nullptr);
  EXPECT_EQ(testing::read_file(beside.pattern),
            "#EXTM3U\n#EXTINF:201,Nora Vale - Paper Lanterns\nNora Vale - Paper Lanterns.mp3\n");
}

// "{collection}": one playlist per collection, named after it (made safe as
// a file name; two of one name told apart), the texts the user wrote in
// none; a collection whose songs all failed still gets its (empty) file.
TEST_F(PlaylistFileTest, OnePlaylistPerCollectionNamedAfterIt) {
  const auto road = collection(Catalog::Spotify, Kind::Playlist, "P1", "Road/trip: AC/DC");
  const auto other_road = collection(Catalog::Deezer, Kind::Playlist, "42", "Road/trip: AC/DC");
  const auto album = collection(Catalog::Deezer, Kind::Album, "7", "");
  const std::vector<SongOutcome> songs = {
      downloaded("a", "A - a.mp3", "A", "a", 60'000), downloaded("typed", "T - typed.mp3", "T", "typed", 1000),
      downloaded("b", "B - b.mp3", "B", "b", 61'000), downloaded("c", "C - c.mp3", "C", "c", 62'000),
      ended("d", SongStatus::Failed),
  };
  const Target target{(root_ / "music" / "{collection}.m3u8").string(), (root_ / "music").string(), false};
  const auto written = write_playlists(target, songs, {road, nullptr, other_road, road, album}, nullptr);
  const std::string road_name = files::sanitize_filename("Road/trip: AC/DC");
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], (root_ / "music" / (road_name + ".m3u8")).string());
  EXPECT_EQ(testing::read_file(written[0]), "#EXTM3U\n#EXTINF:60,A - a\nA - a.mp3\n#EXTINF:62,C - c\nC - c.mp3\n");
  EXPECT_EQ(written[1], (root_ / "music" / (files::sanitize_filename("Road/trip: AC/DC (deezer-playlist-42)") +
                                            ".m3u8")).string());
  EXPECT_EQ(testing::read_file(written[1]), "#EXTM3U\n#EXTINF:61,B - b\nB - b.mp3\n");
  EXPECT_EQ(written[2], (root_ / "music" / "deezer-album-7.m3u8").string());
  EXPECT_EQ(testing::read_file(written[2]), "#EXTM3U\n");
}

// The run's end writes the playlist on either path: an interruption lists
// what had finished.
TEST_F(PlaylistFileTest, AnInterruptedRunsEndListsWhatFinished) {
  RunEnd end;
  end.playlist = Target{(root_ / "music" / "run.m3u8").string(), (root_ / "music").string(), false};
  record_arguments(end.record, {"first", "second"});
  {
    std::lock_guard guard(end.record.mutex);
    end.record.songs[1] = downloaded("second", "S - second.mp3", "S", "second", 3000);
    end.record.ended[1] = true;
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(claim_end(end));
  EXPECT_TRUE(write_end(end, true));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::read_file(end.playlist->pattern), "#EXTM3U\n#EXTINF:3,S - second\nS - second.mp3\n");
}

}  // namespace
}  // namespace tunecrate::playlist_file
