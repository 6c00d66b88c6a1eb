#include "tunecrate/pipeline.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"

// Songs are made with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tunecrate {
namespace {

TEST(ParseQuery, SplitsSongArtistAndMarket) {
  struct Case {
    std::string query;
    ParsedQuery expected;
  } cases[] = {
      {"alpha -- beta market:GB", {"alpha", "beta", "GB"}},
      {"market:fr-CA alpha", {" alpha", std::nullopt, "fr-CA"}},
      {"alpha -- beta -- gamma", {"alpha", "beta -- gamma", std::nullopt}},
      {"alpha --", {"alpha", "", std::nullopt}},
      {"  alpha  ", {"  alpha  ", std::nullopt, std::nullopt}},
      {"in supermarket:x", {"in supermarket:x", std::nullopt, std::nullopt}},
      {"Market:GB song", {"Market:GB song", std::nullopt, std::nullopt}},
      {"a market:GB -- b market:FR", {"a", "b market:FR", "GB"}},
      {"a--b", {"a", "b", std::nullopt}},
      {"(market:é_1-x) song", {"() song", std::nullopt, "é_1-x"}},
      {"market:", {"market:", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.expected) << c.query;
}

TEST(WatchUrl, EncodesTheVideoId) {
  services::set_base_url(services::Service::Youtube, "http://127.0.0.1:9");
  EXPECT_EQ(watch_url("dQw4w9WgXcQ_-"), "http://127.0.0.1:9/watch?v=dQw4w9WgXcQ_-");
  EXPECT_EQ(watch_url("a b&c/é"), "http://127.0.0.1:9/watch?v=a%20b%26c/%C3%A9");
  services::reset_defaults();
}

SongPtr song(const std::string& title, const std::string& artist = "artist") {
  return std::make_shared<Song>(SongFields{.title = title, .artists = {artist}});
}

class VideoSong : public Song {
 public:
  VideoSong(std::string title, std::string id) : Song(SongFields{.title = std::move(title)}) { video_.id = id; }
  const YoutubeVideo* youtube_video() const override { return &video_; }

 private:
  YoutubeVideo video_;
};

// Slots that answer from fixed lists and record what the pipeline asks.
struct FakeSlots {
  std::mutex mutex;
  std::vector<std::string> order_calls;
  std::vector<std::vector<std::string>> reference_titles;
  std::string downloaded_url;
  std::filesystem::path download_folder;
  Results finished;
  SongFolders finish_folders;
  bool work_existed = false;

  PipelineSlots make(std::vector<std::pair<std::string, SearchFn>> actions) {
    return PipelineSlots{
        std::move(actions),
        [this](const std::string& provider, const SongList& best, const Results& results) {
          std::lock_guard lock(mutex);
          order_calls.push_back(provider);
          std::vector<std::string> titles;
          for (const auto& s : best) titles.push_back(s->title());
          reference_titles.push_back(titles);
          SongList list = results.at(provider);
          std::reverse(list.begin(), list.end());  // shows that the ranked list is used
          return list;
        },
        [this](const std::string& url, const std::filesystem::path& folder) {
          downloaded_url = url;
          download_folder = folder;
          return std::pair<std::string, SongPtr>{"file.mp3", song("downloaded")};
        },
        [this](Results& results, const std::string& filename, const SongPtr&, const SongFolders& folders) {
          finished = results;
          finish_folders = folders;
          work_existed = std::filesystem::is_directory(folders.work);
          return "final " + filename;
        },
    };
  }
};

SearchFn answer(SongList list) {
  return [list](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) {
    return list;
  };
}

TEST(DownloadSong, RanksEachProviderAgainstTheOthersFirstEntries) {
  services::set_base_url(services::Service::Youtube, "http://127.0.0.1:9");
  FakeSlots fake;
  auto slots = fake.make({{"spotify", answer({song("s1"), song("s2")})},
                          {"itunes", answer({song("i1"), song("i2")})},
                          {"musixmatch", answer({})},
                          {"deezer", answer({song("d1"), song("d2")})},
                          {"youtube", answer({std::make_shared<VideoSong>("y1", "id1"),
                                              std::make_shared<VideoSong>("y2", "id2")})}});
  EXPECT_EQ(download_song("alpha -- beta", slots), "final file.mp3");
  EXPECT_EQ(fake.order_calls, (std::vector<std::string>{"itunes", "musixmatch", "deezer", "youtube"}));
  // A list ranked earlier enters later references with its new first entry;
  // musixmatch found nothing, so its placeholder (empty title) stands in.
  EXPECT_EQ(fake.reference_titles[0], (std::vector<std::string>{"s1", "", "d1", "y1"}));
  EXPECT_EQ(fake.reference_titles[1], (std::vector<std::string>{"s1", "i2", "d1", "y1"}));
  EXPECT_EQ(fake.reference_titles[2], (std::vector<std::string>{"s1", "i2", "", "y1"}));
  EXPECT_EQ(fake.reference_titles[3], (std::vector<std::string>{"s1", "i2", "", "d2"}));
  EXPECT_EQ(fake.downloaded_url, "http://127.0.0.1:9/watch?v=id2");
  EXPECT_EQ(fake.finished.at("spotify").front()->title(), "s1");  // never ranked
  EXPECT_TRUE(fake.finished.at("musixmatch").front()->empty());
  services::reset_defaults();
}

TEST(DownloadSong, ReportsAFailedSearchAndGoesOn) {
  FakeSlots fake;
  auto failing = [](const std::string&, const std::optional<std::string>&,
                    const std::optional<std::string>&) -> SongList { throw std::runtime_error("itunes is down"); };
  auto slots = fake.make({{"spotify", answer({song("s1")})},
                          {"itunes", failing},
                          {"youtube", answer({std::make_shared<VideoSong>("y1", "id1")})}});
  testing::internal::CaptureStderr();
  auto result = download_song("alpha", slots);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, "final file.mp3");
  EXPECT_NE(err.find("Error when executing itunes:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("itunes is down"), std::string::npos) << err;
  EXPECT_TRUE(fake.finished.at("itunes").front()->empty());  // counted as found nothing
}

TEST(DownloadSong, EndsWhenYoutubeHasNothingButWaitsForRunningSearches) {
  FakeSlots fake;
  std::atomic<bool> slow_finished{false};
  auto slow_failing = [&](const std::string&, const std::optional<std::string>&,
                          const std::optional<std::string>&) -> SongList {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    slow_finished = true;
    throw std::runtime_error("late failure");
  };
  auto slots = fake.make({{"spotify", slow_failing}, {"youtube", answer({})}});
  log::Capture capture;
  testing::internal::CaptureStderr();
  auto result = download_song("alpha", slots);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(slow_finished.load());  // the song ended only after the slow search
  EXPECT_EQ(err.find("late failure"), std::string::npos) << "a search after the end is not reported";
  EXPECT_TRUE(capture.contains("[tunecrate] No videos available!"));
  EXPECT_TRUE(fake.order_calls.empty());
}

TEST(DownloadSong, AFailedYoutubeSearchIsReportedThenEndsTheSong) {
  FakeSlots fake;
  auto failing = [](const std::string&, const std::optional<std::string>&,
                    const std::optional<std::string>&) -> SongList { throw std::runtime_error("no page"); };
  auto slots = fake.make({{"spotify", answer({song("s1")})}, {"youtube", failing}});
  log::Capture capture;
  testing::internal::CaptureStderr();
  EXPECT_EQ(download_song("alpha", slots), std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error when executing youtube:"), std::string::npos);
  EXPECT_TRUE(capture.contains("No videos available!"));
}

TEST(DownloadSong, RankingThatKeepsNoVideoEndsTheSong) {
  FakeSlots fake;
  auto slots = fake.make({{"spotify", answer({song("s1")})},
                          {"youtube", answer({std::make_shared<VideoSong>("y1", "id1")})}});
  slots.order_results = [](const std::string&, const SongList&, const Results&) { return SongList{}; };
  log::Capture capture;
  EXPECT_EQ(download_song("alpha", slots), std::nullopt);
  EXPECT_TRUE(capture.contains("No videos available!"));
  EXPECT_TRUE(fake.downloaded_url.empty());
}

// The download and the tag writer share one folder of the song's own inside
// the destination; it goes with whatever is in it when the song ends, also
// when the song fails, and the destination gets only what the tag writer
// moves there.
TEST(DownloadSong, WorksInAPrivateFolderThatGoesWithTheSong) {
  namespace fs = std::filesystem;
  const fs::path destination = fs::temp_directory_path() / ("tunecrate-pipeline-" + std::to_string(::getpid()));
  fs::remove_all(destination);
  fs::create_directories(destination);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the tag writer fails" : "the song succeeds");
    FakeSlots fake;
    auto slots = fake.make({{"youtube", answer({std::make_shared<VideoSong>("y1", "id1")})}});
    const auto fake_download = slots.download;
    slots.download = [&](const std::string& url, const fs::path& folder) {
      std::ofstream(folder / "file.mp3") << "audio";
      return fake_download(url, folder);
    };
    if (fails) {
      slots.finish = [](Results&, const std::string&, const SongPtr&, const SongFolders&) -> std::string {
        throw std::runtime_error("cannot tag");
      };
      EXPECT_THROW(download_song("alpha", slots, destination), std::runtime_error);
    } else {
      EXPECT_EQ(download_song("alpha", slots, destination), "final file.mp3");
      EXPECT_TRUE(fake.work_existed);
      EXPECT_EQ(fake.finish_folders.work, fake.download_folder);
      EXPECT_EQ(fake.finish_folders.destination, destination);
    }
    EXPECT_EQ(fake.download_folder.parent_path(), destination);
    EXPECT_TRUE(fake.download_folder.filename().string().starts_with(".tunecrate-"));
    EXPECT_FALSE(fs::exists(fake.download_folder));
    EXPECT_TRUE(fs::is_empty(destination));
  }
  fs::remove_all(destination);
}

}  // namespace
}  // namespace tunecrate
