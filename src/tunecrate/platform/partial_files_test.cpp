#include "tunecrate/platform/partial_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tunecrate::partial_files {
namespace {

namespace fs = std::filesystem;

TEST(PartialFiles, RemovesWhatIsListedAndNothingElse) {
  fs::path dir = fs::temp_directory_path() / ("tunecrate-partial-" + std::to_string(::getpid()));
  fs::create_directories(dir / "song-folder");
  std::ofstream(dir / "song-folder" / "a.webm.part") << "x";
  std::ofstream(dir / "tag.tmp") << "x";
  std::ofstream(dir / "done.mp3") << "x";
  {
    Guard folder(dir / "song-folder");
    Guard finished(dir / "done.mp3");  // its work ended before the interruption
  }
  Guard folder(dir / "song-folder");
  Guard tmp(dir / "tag.tmp");
  remove_all();
  EXPECT_FALSE(fs::exists(dir / "song-folder"));
  EXPECT_FALSE(fs::exists(dir / "tag.tmp"));
  EXPECT_TRUE(fs::exists(dir / "done.mp3"));
  fs::remove_all(dir);
}

// An interruption removes a song's folder while the song's own clean-up
// removes a folder inside it: neither walk may leave the other's work half
// done.
TEST(PartialFiles, TwoRemoversOfOneTreeLeaveNothing) {
  const fs::path root = fs::temp_directory_path() / ("tunecrate-partial-tree-" + std::to_string(::getpid()));
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 8; ++i) {
      const fs::path sub = root / ("nested-" + std::to_string(i)) / "deeper";
      fs::create_directories(sub);
      for (int j = 0; j < 8; ++j) std::ofstream(sub / ("f" + std::to_string(j))) << "x";
    }
    std::thread inner([&] {
      for (int i = 7; i >= 0; --i) remove_tree(root / ("nested-" + std::to_string(i)));
    });
    remove_tree(root);
    inner.join();
    ASSERT_FALSE(fs::exists(root)) << "round " << round;
  }
}

}  // namespace
}  // namespace tunecrate::partial_files
