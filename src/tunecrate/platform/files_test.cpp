#include "tunecrate/platform/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/fixtures.hpp"

namespace tunecrate::files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(FilesSanitize, MakesOneSafeNameFromRemoteText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Artist - Title.mp3", "Artist - Title.mp3"},
      {"AC/DC - Back\\In Black.mp3", "AC⧸DC - Back⧹In Black.mp3"},
      {"What? \"Who\" *|<>.mp3", "What？ ＂Who＂ ＊｜＜＞.mp3"},
      {"Intro: Part 1.mp3", "Intro： Part 1.mp3"},
      {"Live at 12:30:15.mp3", "Live at 12_30_15.mp3"},
      {"a\nb\n\nc.mp3", "a b c.mp3"},
      {"\n- title\n", "title"},
      {std::string("nul\0and", 7) + "\x01\x1f\x7f controls.mp3", "nuland controls.mp3"},
      {"-rf.mp3", "_rf.mp3"},  // never taken for an option
      {".", "_"},
      {"..", "_"},
      {"", "_"},
      {"\x01", "_"},
      {"bad \xff\xfe utf8 \xe2\x82.mp3", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \xEF\xBF\xBD.mp3"},
      {"Beyoncé - 東京事変.mp3", "Beyoncé - 東京事変.mp3"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(sanitize_filename(in), expected) << in;
}

// UTF-16 code units of a UTF-8 text: one per character, two above U+FFFF.
size_t utf16_units(std::string_view s) {
  size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) units += 1;  // a character starts
    if (c >= 0xF0) units += 1;           // a four-byte one needs a surrogate pair
  }
  return units;
}

TEST(FilesSanitize, PortableNamesSurviveWindowsFat32AndExfat) {
  struct Case {
    std::string name, portable;
  };
  const std::vector<Case> cases = {
      {"AC/DC - Who? <Me> | \"You\" * \\ 3:15.mp3",
       "AC\u29F8DC - Who\uFF1F \uFF1CMe\uFF1E \uFF5C \uFF02You\uFF02 \uFF0A \u29F9 3_15.mp3"},
      {"Mr. Blue Sky.", "Mr. Blue Sky"},
      {"Trailing blanks . . ", "Trailing blanks"},
      {"CON.mp3", "CON_.mp3"},
      {"con.mp3", "con_.mp3"},
      {"Aux .lrc", "Aux_ .lrc"},
      {"NUL", "NUL_"},
      {"COM1.tar.mp3", "COM1_.tar.mp3"},
      {"lpt9.mp3", "lpt9_.mp3"},
      {"COM0.mp3", "COM0.mp3"},
      {"CONSOLE.mp3", "CONSOLE.mp3"},
      {"CON - Title.mp3", "CON - Title.mp3"},
      {"...", "_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_filename(c.name, true), c.portable) << c.name;
    EXPECT_EQ(sanitize_filename(c.portable, true), c.portable) << "twice: " << c.name;
  }
  // Without the option names are as before.
  EXPECT_EQ(sanitize_filename("CON.mp3"), "CON.mp3");
  EXPECT_EQ(sanitize_filename("Mr. Blue Sky."), "Mr. Blue Sky.");

  // Long names in every width of character fit 255 UTF-16 code units with
  // their extension.
  for (const std::string one : {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x8e\xb5"}) {
    std::string title;
    for (int i = 0; i < 300; ++i) title += one;
    const std::string name = sanitize_filename(title + ".mp3", true);
    EXPECT_LE(utf16_units(name), 255u) << one;
    EXPECT_TRUE(name.ends_with(".mp3")) << one;
  }
}

TEST(FilesSanitize, CutsLongNamesAtACharacterKeepingTheExtension) {
  const std::string stem(300, 'a');
  EXPECT_EQ(sanitize_filename(stem + ".mp3"), std::string(251, 'a') + ".mp3");
  // Three-byte characters: 251 bytes hold 83 of them (249 bytes).
  std::string kana;
  for (int i = 0; i < 100; ++i) kana += "あ";
  const std::string cut = sanitize_filename(kana + ".mp3");
  EXPECT_EQ(cut.size(), 249u + 4);
  EXPECT_TRUE(cut.ends_with("あ.mp3"));
  // One full-width replacement grows the name: the limit counts the result.
  EXPECT_LE(sanitize_filename(std::string(254, '?')).size(), kMaxFileNameBytes);
}

class FilesWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tunecrate-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  size_t entries() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }
  fs::path dir_;
};

TEST_F(FilesWrite, MoveReplacesTheTarget) {
  std::ofstream(path("from.mp3")) << "new";
  std::ofstream(path("to.mp3")) << "old";
  move_replace(path("from.mp3"), path("to.mp3"));
  EXPECT_EQ(read_file(path("to.mp3")), "new");
  EXPECT_FALSE(fs::exists(path("from.mp3")));
  EXPECT_THROW(move_replace(path("from.mp3"), path("to.mp3")), std::system_error);
  EXPECT_EQ(read_file(path("to.mp3")), "new");
}

TEST_F(FilesWrite, TextReplacesAtomicallyWithoutLeftovers) {
  write_file_atomic(path("a.lrc"), "first\n");
  write_file_atomic(path("a.lrc"), "[00:01.00]ü\n");
  EXPECT_EQ(read_file(path("a.lrc")), "[00:01.00]ü\n");
  EXPECT_EQ(entries(), 1u);
  EXPECT_THROW(write_file_atomic(path("missing/a.lrc"), "x"), std::system_error);
  EXPECT_EQ(entries(), 1u);
}

// An interrupted run removes the temporary files being written, and so
// does an error before the rename; a committed one is the target.
TEST_F(FilesWrite, TemporaryFilesNeverOutliveTheirWork) {
  {
    TempFile abandoned(path("a.mp3"));
    EXPECT_EQ(entries(), 1u);
  }
  EXPECT_EQ(entries(), 0u);

  TempFile interrupted(path("b.mp3"));
  partial_files::remove_all();
  EXPECT_EQ(entries(), 0u);

  TempFile done(path("c.mp3"));
  ASSERT_EQ(::write(done.fd(), "mp3", 3), 3);
  done.commit();
  partial_files::remove_all();
  EXPECT_EQ(read_file(path("c.mp3")), "mp3");
  EXPECT_EQ(entries(), 1u);
}

// A work folder is removed by a later run only once no process owns it: its
// lock file is what tells.
TEST_F(FilesWrite, OnlyWorkFoldersThatNoProcessOwnsAreSwept) {
  auto make = [&](const std::string& name, bool lock_file) {
    fs::create_directories(dir_ / name);
    std::ofstream(dir_ / name / "song.webm.part") << "partial";
    if (lock_file) std::ofstream(dir_ / name / std::string(kWorkFolderLock)) << "";
  };
  make(".tunecrate-killed", true);       // its owner is gone
  make(".tunecrate-making", false);      // no lock file (yet): not ours to judge
  make("other-killed", true);            // not a work folder's name
  const fs::path outside = dir_ / "outside";
  make("outside", true);
  fs::create_directory_symlink(outside, dir_ / ".tunecrate-link");
  std::ofstream(path(".tunecrate-0123-4.tmp")) << "a file being written";

  PrivateFolder live(dir_);
  std::ofstream(live.path() / "song.webm.part") << "partial";
  EXPECT_TRUE(fs::exists(live.path() / std::string(kWorkFolderLock)));
  EXPECT_FALSE(fs::exists(live.path() / (std::string(kWorkFolderLock) + ".new")));

  EXPECT_EQ(remove_stale_work_folders(dir_), std::vector<std::string>{".tunecrate-killed"});
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".tunecrate-making", "other-killed", "outside", ".tunecrate-link",
                                          ".tunecrate-0123-4.tmp", live.path().filename().string()}));
  EXPECT_TRUE(fs::exists(outside / "song.webm.part"));
  EXPECT_TRUE(fs::exists(live.path() / "song.webm.part"));
}

}  // namespace
}  // namespace tunecrate::files
