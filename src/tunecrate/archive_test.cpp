#include "tunecrate/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tunecrate {
namespace {

namespace fs = std::filesystem;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tunecrate-archive-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST(ArchiveLines, SongTextsOfAnyCharactersReadBackExactly) {
  const std::vector<std::string> texts = {
      "Paper Lanterns -- Nora Vale",
      "  blanks around  ",
      "quote \" backslash \\ and \\x41 written out",
      "line\nbreak\rreturn\ttab\x01\x7f",
      "Sigur R\xc3\xb3s \xe2\x80\x94 \xf0\x9f\x8e\xb5",
      std::string("invalid \xff\xc3 utf-8 and a NUL \0 byte", 34),
      "youtube dQw4w9WgXcQ",
      "",
  };
  for (const auto& text : texts) {
    const std::string line = archive::song_line(text);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(archive::parse_song_line(line), text) << line;
    // Readable: valid UTF-8 stays as it is.
    if (text.find("R\xc3\xb3s") != std::string::npos) {
      EXPECT_NE(line.find("R\xc3\xb3s"), std::string::npos);
    }
  }
  for (const char* other : {"youtube dQw4w9WgXcQ", "tunecrate-song unquoted", "tunecrate-song \"a\"b\"",
                            "tunecrate-song \"bad \\q escape\"", "tunecrate-song \"cut \\x4\"", "# a note"}) {
    EXPECT_EQ(archive::parse_song_line(other), std::nullopt) << other;
  }
}

TEST_F(ArchiveTest, KeepsUnknownLinesReadsYtDlpLinesAndEndsAnUnfinishedLastLine) {
  const fs::path path = dir_ / "archive.txt";
  std::ofstream(path) << "# my songs\nsoundcloud 12345\nyoutube dQw4w9WgXcQ\r\n"
                      << archive::song_line("Old Song -- Someone") << "\nyoutube abcdefghijk";
  Archive a(path.string());
  EXPECT_TRUE(a.has_video("dQw4w9WgXcQ"));
  EXPECT_TRUE(a.has_song("Old Song -- Someone"));
  EXPECT_TRUE(a.has_video("abcdefghijk"));  // the last line, without its line end
  EXPECT_FALSE(a.has_video("12345"));
  EXPECT_FALSE(a.has_song("Old Song"));

  a.add("New Song", "newvideo_ID");
  a.add("New Song", "newvideo_ID");  // recorded once
  a.add("Same Video", "dQw4w9WgXcQ");
  EXPECT_EQ(read(path), "# my songs\nsoundcloud 12345\nyoutube dQw4w9WgXcQ\r\n" +
                            archive::song_line("Old Song -- Someone") + "\nyoutube abcdefghijk\nyoutube newvideo_ID\n" +
                            archive::song_line("New Song") + "\n" + archive::song_line("Same Video") + "\n");
}

// A song line left without its line end (edited by hand) is read: the song
// is not recorded a second time, and a record added later starts its own line.
TEST_F(ArchiveTest, ALastSongLineWithoutItsLineEndIsRead) {
  const fs::path path = dir_ / "archive.txt";
  const std::string last = archive::song_line("Paper Lanterns -- Nora Vale");
  std::ofstream(path) << "youtube dQw4w9WgXcQ\n" << last;
  Archive a(path.string());
  EXPECT_TRUE(a.has_song("Paper Lanterns -- Nora Vale"));
  a.add("Paper Lanterns -- Nora Vale", "");
  EXPECT_EQ(read(path), "youtube dQw4w9WgXcQ\n" + last);
  a.add("Glass Orchard", "");
  EXPECT_EQ(read(path), "youtube dQw4w9WgXcQ\n" + last + "\n" + archive::song_line("Glass Orchard") + "\n");

  // Another writer (yt-dlp) appending after such a line: its line counts.
  std::ofstream(path, std::ios::trunc) << "youtube aaaaaaaaaaa";
  Archive b(path.string());
  std::ofstream(path, std::ios::app) << "youtube bbbbbbbbbbb\n";
  EXPECT_TRUE(b.has_video("aaaaaaaaaaa"));
  EXPECT_TRUE(b.has_video("bbbbbbbbbbb"));
}

// Each check reads only what was appended since the last one: a large
// archive costs its size once, not at every check, with or without a last
// line end. (Bytes rewritten in place behind the end already read are not
// seen again.)
TEST_F(ArchiveTest, EachByteIsReadOnce) {
  const fs::path path = dir_ / "archive.txt";
  for (const char* end : {"", "\n"}) {
    SCOPED_TRACE(*end ? "with a last line end" : "without a last line end");
    std::ofstream(path, std::ios::trunc) << "youtube aaaaaaaaaaa" << end;
    Archive a(path.string());
    {
      std::fstream rewrite(path, std::ios::in | std::ios::out | std::ios::binary);
      rewrite << "youtube zzzzzzzzzzz";
    }
    EXPECT_TRUE(a.has_video("aaaaaaaaaaa"));
    EXPECT_FALSE(a.has_video("zzzzzzzzzzz"));
  }
}

TEST_F(ArchiveTest, SeesWhatAnotherWriterAppendedAndNeverDuplicatesIt) {
  const fs::path path = dir_ / "shared.txt";
  Archive first(path.string());
  Archive second(path.string());
  first.add("Song A", "videoAAAAAA");
  EXPECT_TRUE(second.has_song("Song A"));
  EXPECT_TRUE(second.has_video("videoAAAAAA"));
  second.add("Song A", "videoAAAAAA");
  EXPECT_EQ(read(path), "youtube videoAAAAAA\n" + archive::song_line("Song A") + "\n");
}

TEST_F(ArchiveTest, ConcurrentAppendsLoseNoLine) {
  const fs::path path = dir_ / "busy.txt";
  Archive a(path.string());
  Archive b(path.string());  // a second open file, as a second process has
  constexpr int kThreads = 4, kSongs = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Archive& archive = t % 2 ? a : b;
      for (int i = 0; i < kSongs; ++i) archive.add("song " + std::to_string(t * kSongs + i), "");
    });
  }
  for (auto& thread : threads) thread.join();
  Archive fresh(path.string());
  for (int i = 0; i < kThreads * kSongs; ++i) EXPECT_TRUE(fresh.has_song("song " + std::to_string(i))) << i;
  const std::string text = read(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kSongs);
}

TEST(ArchiveLines, FileLinesReadBackAndOlderReadersIgnoreThem) {
  const FileRecord record{"spotify:playlist:37i9dQZF1DXcBWIGoYBM5M", "Title \"x\" -- A\nB market:SE",
                          "/music/A - Title \"x\".mp3", "", 1234567, -5};
  const std::string line = archive::file_line(record);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(archive::parse_file_line(line), record) << line;
  // Neither a song line nor a video line, so an older tunecrate (and
  // yt-dlp, which matches whole "youtube ID" lines) passes over it.
  EXPECT_EQ(archive::parse_song_line(line), std::nullopt);
  EXPECT_FALSE(line.starts_with("youtube "));
  for (const std::string& other : {line + " 1", line.substr(0, line.size() - 3), std::string("tunecrate-file \"a\""),
                                  archive::song_line("x")}) {
    EXPECT_EQ(archive::parse_file_line(other), std::nullopt) << other;
  }
}

// Forgetting records rewrites the archive: every line that stays is kept
// byte for byte (yt-dlp's, a person's notes), and a song or video that a
// remaining file line names stays recorded. Another open archive, as
// another process has, reads the new file.
TEST_F(ArchiveTest, RemovingRecordsKeepsEveryOtherLineAsItWas) {
  const fs::path path = dir_ / "archive.txt";
  const std::string before = "# my songs\nsoundcloud 12345\nyoutube keptvideo01\r\n";
  std::ofstream(path) << before;
  Archive a(path.string());
  Archive other(path.string());
  const FileRecord gone{"spotify:playlist:P", "Gone -- A", "/m/A - Gone.mp3", "gonevideo01", 10, 20};
  const FileRecord shared_video{"spotify:playlist:P", "Twin -- A", "/m/A - Twin.mp3", "sharedvid01", 10, 20};
  const FileRecord stays{"deezer:album:1", "Stays -- B", "/m/B - Stays.mp3", "sharedvid01", 11, 21};
  const FileRecord same_song{"deezer:album:1", "Gone -- A", "/m/A - Gone.mp3", "", 10, 20};
  a.add("Gone -- A", "gonevideo01", &gone);
  a.add("Plain song", "plainvideo1");
  a.add("Twin -- A", "sharedvid01", &shared_video);
  a.add("Stays -- B", "sharedvid01", &stays);
  EXPECT_EQ(other.files(), (std::vector<FileRecord>{gone, shared_video, stays}));

  a.remove({gone, shared_video});
  EXPECT_EQ(read(path), before + "youtube plainvideo1\n" + archive::song_line("Plain song") + "\n" +
                            "youtube sharedvid01\n" + archive::song_line("Stays -- B") + "\n" +
                            archive::file_line(stays) + "\n");
  for (Archive* archive : {&a, &other}) {
    EXPECT_FALSE(archive->has_song("Gone -- A"));
    EXPECT_FALSE(archive->has_video("gonevideo01"));
    EXPECT_FALSE(archive->has_song("Twin -- A"));
    EXPECT_TRUE(archive->has_video("sharedvid01"));
    EXPECT_TRUE(archive->has_video("keptvideo01"));
    EXPECT_EQ(archive->files(), std::vector<FileRecord>{stays});
  }
  // The other process appends to the file now at the path.
  other.add("After", "");
  EXPECT_TRUE(a.has_song("After"));

  // A song that another collection's file line still names keeps its line.
  a.add("Gone -- A", "", &gone);
  a.add("Gone -- A", "", &same_song);
  a.remove({gone});
  EXPECT_TRUE(other.has_song("Gone -- A"));
  EXPECT_EQ(other.files(), (std::vector<FileRecord>{stays, same_song}));
}

TEST_F(ArchiveTest, AnArchiveThatCannotBeUsedIsAnErrorNamingThePath) {
  fs::create_directories(dir_ / "a-folder");
  const fs::path read_only = dir_ / "read-only.txt";
  std::ofstream(read_only) << "youtube dQw4w9WgXcQ\n";
  fs::permissions(read_only, fs::perms::owner_read, fs::perm_options::replace);
  std::vector<fs::path> bad = {dir_ / "a-folder", dir_ / "missing-folder" / "archive.txt"};
  if (::geteuid() != 0) bad.push_back(read_only);  // root writes anyway
  for (const auto& path : bad) {
    try {
      Archive a(path.string());
      ADD_FAILURE() << "opened " << path;
    } catch (const ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tunecrate
