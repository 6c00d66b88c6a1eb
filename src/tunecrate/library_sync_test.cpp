#include "tunecrate/library_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/fixtures.hpp"
#include "tunecrate/batch.hpp"
#include "support/temp_folder.hpp"

namespace tunecrate::library_sync {
namespace {

namespace fs = std::filesystem;
using collections::Catalog;
using collections::Collection;
using collections::Kind;
using collections::Link;
using collections::SongRequest;

const std::string kPlaylist = "spotify:playlist:P1";

// An output folder, an archive that records files tunecrate made for a
// playlist, and the playlist as this run read it.
class LibrarySyncTest : public testing::TempFolderTest {
 protected:
  LibrarySyncTest() : TempFolderTest("tunecrate-sync") {}
  void SetUp() override {
    TempFolderTest::SetUp();
    fs::create_directories(root_ / "music");
    archive_ = std::make_unique<Archive>((root_ / "archive.txt").string());
  }
  void TearDown() override {
    archive_.reset();
    TempFolderTest::TearDown();
  }

  std::string output() const { return (root_ / "music").string(); }

  // A file tunecrate made for `collection`, with its .lrc, recorded.
  FileRecord make(const std::string& text, const std::string& collection = kPlaylist, fs::path folder = {}) {
    if (folder.empty()) folder = root_ / "music";
    const fs::path file = folder / (text + ".mp3");
    std::ofstream(file) << "audio of " << text;
    std::ofstream(fs::path(file).replace_extension(".lrc")) << "[00:01.00] placeholder line";
    struct stat st {};
    ::stat(file.c_str(), &st);
    FileRecord record{collection, text, file.string(), "vid" + text, static_cast<unsigned long long>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
    archive_->add(text, record.video, &record);
    return record;
  }

  // The songs a read of `key`'s collection gave.
  static std::vector<SongRequest> read_as(const std::string& id, const std::vector<std::string>& texts) {
    auto collection =
        std::make_shared<const Collection>(Collection{Link{Catalog::Spotify, Kind::Playlist, id, std::nullopt}, ""});
    std::vector<SongRequest> songs;
    for (const auto& text : texts) songs.push_back(SongRequest{text, std::nullopt, nullptr, collection});
    return songs;
  }

  std::string run_sync(const std::vector<SongRequest>& songs, bool dry_run, bool* ok = nullptr) {
    ::testing::internal::CaptureStderr();
    const bool result = sync(*archive_, songs, output(), dry_run);
    if (ok) *ok = result;
    return ::testing::internal::GetCapturedStderr();
  }

  std::unique_ptr<Archive> archive_;
};

// Exactly the songs taken off the playlist go, with their .lrc and their
// archive lines; what is not surely tunecrate's own for that playlist stays.
TEST_F(LibrarySyncTest, RemovesExactlyTheSongsTakenOffThePlaylist) {
  const FileRecord kept = make("Kept");
  const FileRecord taken_off = make("Taken Off");
  const FileRecord edited = make("Edited");
  const FileRecord outside = make("Outside", kPlaylist, root_);
  const FileRecord other_playlist = make("Other", "spotify:playlist:P2");
  const FileRecord unreadable = make("Unread", "spotify:playlist:P3");
  const FileRecord gone = make("Gone");
  std::ofstream(edited.path, std::ios::app) << " with new tags";
  fs::remove(gone.path);
  // Another tool's file, and a text song in the same folder: no file line.
  std::ofstream(root_ / "music" / "Stranger.mp3") << "not ours";
  archive_->add("Typed song", "");

  std::vector<SongRequest> songs = read_as("P1", {"Kept", "New Song"});
  songs.push_back(SongRequest{"Typed song", std::nullopt, nullptr, nullptr});
  // P3 could not be read: its entry carries the error and no collection.
  songs.push_back(SongRequest{"spotify:playlist:P3", std::nullopt,
                              std::make_exception_ptr(collections::ReadError("Spotify answered 500")), nullptr});

  const std::string before = testing::read_file((root_ / "archive.txt").string());
  const std::string dry = run_sync(songs, true);
  EXPECT_NE(dry.find("Would remove 'Taken Off' ('Taken Off.mp3'): no longer in playlist 'spotify:playlist:P1'"),
            std::string::npos)
      << dry;
  EXPECT_TRUE(fs::exists(taken_off.path));
  EXPECT_EQ(testing::read_file((root_ / "archive.txt").string()), before);

  bool ok = false;
  const std::string err = run_sync(songs, false, &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(err.find("Removed 'Taken Off' ('Taken Off.mp3'): no longer in playlist 'spotify:playlist:P1'"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Keeping '" + edited.path + "'"), std::string::npos) << err;
  EXPECT_NE(err.find("it changed since tunecrate wrote it"), std::string::npos) << err;
  EXPECT_NE(err.find("Keeping '" + outside.path + "'"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(taken_off.path));
  EXPECT_FALSE(fs::exists(root_ / "music" / "Taken Off.lrc"));
  for (const auto& record : {kept, edited, outside, other_playlist, unreadable}) {
    EXPECT_TRUE(fs::exists(record.path)) << record.path;
  }
  EXPECT_TRUE(fs::exists(root_ / "music" / "Stranger.mp3"));
  EXPECT_TRUE(fs::exists(root_ / "music" / "Kept.lrc"));
  // The removed and the vanished song are forgotten, so that a song put
  // back on the playlist is downloaded again; the rest stays recorded.
  Archive fresh((root_ / "archive.txt").string());
  EXPECT_FALSE(fresh.has_song("Taken Off"));
  EXPECT_FALSE(fresh.has_video("vidTaken Off"));
  EXPECT_FALSE(fresh.has_song("Gone"));
  EXPECT_TRUE(fresh.has_song("Typed song"));
  EXPECT_EQ(fresh.files(), (std::vector<FileRecord>{kept, edited, outside, other_playlist, unreadable}));

  // Nothing left to do: a second sync says nothing of removals.
  EXPECT_EQ(run_sync(songs, false).find("Removed"), std::string::npos);
}

// A playlist read with no songs is no proof that its songs went; a file
// that another playlist holds stays with it: the song the archive skips for
// that playlist is recorded for it too.
TEST_F(LibrarySyncTest, AnEmptyReadOrAFileSharedWithAnotherPlaylistRemovesNothing) {
  const FileRecord song = make("Shared");
  BatchOptions options;
  options.archive = archive_.get();
  options.archive_files = true;
  ::testing::internal::CaptureStderr();
  tunecrate::main(read_as("P2", {"Shared"}), 1, options);
  ::testing::internal::GetCapturedStderr();
  FileRecord elsewhere = song;
  elsewhere.collection = "spotify:playlist:P2";
  EXPECT_EQ(archive_->files(), (std::vector<FileRecord>{song, elsewhere}));
  const auto empty = plan(archive_->files(), {}, output());
  EXPECT_TRUE(empty.remove.empty());
  const auto shared = plan(archive_->files(), read_as("P1", {"Another"}), output());
  EXPECT_TRUE(shared.remove.empty());
  ASSERT_EQ(shared.keep.size(), 1u);
  EXPECT_EQ(shared.keep[0].first, song);
}

}  // namespace
}  // namespace tunecrate::library_sync
