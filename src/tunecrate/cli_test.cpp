#include "tunecrate/cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "tunecrate/platform/log.hpp"
#include "tunecrate/utils/helpers.hpp"

// Songs are made with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tunecrate {
namespace {

namespace fs = std::filesystem;

class ResponseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tunecrate-cli-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(ResponseFiles, ExpandInPlaceRecursivelyWithWholeLines) {
  std::string inner = write("inner.txt", "third song\n--max-workers\n2\n");
  std::string outer = write("outer.txt", "  first song  -- its artist\r\n@" + inner + "\n\nlast\n");
  auto args = expand_response_files({"-v", "@" + outer, "after"});
  EXPECT_EQ(args, (std::vector<std::string>{"-v", "  first song  -- its artist", "third song", "--max-workers",
                                            "2", "last", "after"}));
}

TEST_F(ResponseFiles, MissingOrSelfNamingFilesAreErrors) {
  EXPECT_THROW(expand_response_files({"@" + (dir_ / "missing").string()}), std::runtime_error);
  std::string loop = (dir_ / "loop.txt").string();
  write("loop.txt", "@" + loop + "\n");
  EXPECT_THROW(expand_response_files({"@" + loop}), std::runtime_error);
}

TEST(Verbosity, CountsToLevels) {
  EXPECT_EQ(log::level_for_verbosity(0), spdlog::level::warn);
  EXPECT_EQ(log::level_for_verbosity(1), spdlog::level::info);
  EXPECT_EQ(log::level_for_verbosity(2), spdlog::level::debug);
  EXPECT_EQ(log::level_for_verbosity(3), spdlog::level::debug);
}

class VideoSong : public Song {
 public:
  explicit VideoSong(std::string title) : Song(SongFields{.title = std::move(title)}) { video_.id = "v"; }
  const YoutubeVideo* youtube_video() const override { return &video_; }

 private:
  YoutubeVideo video_;
};

// Each song's searches (provider workers), ranking and download (its song
// worker) all run with the song's position in the input, whatever worker
// runs them.
TEST(BatchRunner, EverySongRunsWithItsPositionInTheInput) {
  std::mutex mutex;
  std::map<std::string, std::set<std::optional<size_t>>> seen;  // song -> positions seen
  auto note = [&](const std::string& song) {
    std::lock_guard lock(mutex);
    seen[song].insert(song_position());
  };
  auto search = [&](const std::string& song, const std::optional<std::string>&, const std::optional<std::string>&) {
    note(song);
    return SongList{std::make_shared<VideoSong>(song)};
  };
  PipelineSlots slots{
      {{"spotify", search}, {"itunes", search}, {"youtube", search}},
      [&](const std::string& provider, const SongList&, const Results& results) {
        note(results.at(provider).front()->title());
        return results.at(provider);
      },
      [&](const std::string&) { return std::pair<std::string, SongPtr>{"", Song::make_empty()}; },
      [&](Results& results, const std::string&, const SongPtr&) {
        const std::string song = results.at("youtube").front()->title();
        note(song);
        return song;
      },
  };
  const std::vector<std::string> songs = {"s0", "s1", "s2", "s3", "s4"};
  EXPECT_EQ(main(songs, 2, {}, slots).size(), songs.size());
  for (size_t i = 0; i < songs.size(); ++i) {
    EXPECT_EQ(seen[songs[i]], (std::set<std::optional<size_t>>{i})) << songs[i];
  }
  EXPECT_EQ(song_position(), std::nullopt);  // the calling thread is no song's
}

}  // namespace
}  // namespace tunecrate
