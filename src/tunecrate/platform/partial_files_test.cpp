#include "tunecrate/platform/partial_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace tunecrate::partial_files
