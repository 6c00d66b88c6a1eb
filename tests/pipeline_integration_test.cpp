// The song pipeline in process with the real provider searches, ordering and
// tag writer against the local test server (the demo scenario); only the
// audio download is replaced by a copy of a small MP3, so that what the
// pipeline asks of each service can be read from the request log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <set>

#include "support/e2e.hpp"
#include "support/fixtures.hpp"
#include "support/log_fixture.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "tunecrate/batch.hpp"
#include "tunecrate/pipeline.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/itunes.hpp"
#include "tunecrate/providers/musixmatch.hpp"
#include "tunecrate/providers/spotify.hpp"
#include "tunecrate/providers/spotify_testing.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

class PipelineIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    skip_reason_ = missing_e2e_tools();
    if (!skip_reason_.empty()) GTEST_SKIP() << "not installed: " << skip_reason_;
    saved_cwd_ = fs::current_path();
    root_ = fs::temp_directory_path() / ("tunecrate-pipeline-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    prepare_demo_scenario(root_ / "scenario");
    make_mp3(root_ / "audio.mp3");
    fs::current_path(root_ / "work");
    spotify::reset_token_cache_for_testing();  // each test counts its own token requests
  }
  void TearDown() override {
    if (!skip_reason_.empty()) return;
    fs::current_path(saved_cwd_);
    fs::remove_all(root_);
  }

  // The real slots, but the chosen video's "download" copies audio.mp3 into
  // the song's folder (under one name for every song, as videos of equal
  // titles would be).
  PipelineSlots slots_without_ytdlp() {
    PipelineSlots slots = default_slots();
    slots.download = [this](const std::string&, const fs::path& folder) {
      fs::copy_file(root_ / "audio.mp3", folder / "watch.mp3");
      return std::pair<std::string, SongPtr>{"watch.mp3", Song::make_empty()};
    };
    return slots;
  }

  std::string skip_reason_;
  fs::path saved_cwd_, root_;
  ScopedLogLevel level_{spdlog::level::err};
};

// Deezer answers two look-alikes around the right record, the first listed
// being a karaoke version. A record's song page is fetched only when a field
// that needs it is read: the reference of the other services' ranking reads
// the first record as listed, and the tag the first after ordering. Never
// more than those two pages; never the pages of records nobody uses.
TEST_F(PipelineIntegration, AtMostTwoDeezerSongPagesPerSong) {
  TestServer server;
  server.load_scenario((root_ / "scenario" / "scenario.json").string());
  Json answer =
      parse_json(server.expand(read_file((root_ / "scenario" / "deezer-search-paper-lanterns.json").string())));
  const Json right = answer["data"][0];
  Json karaoke = right, remix = right;
  karaoke["title"] = "Paper Lanterns (Karaoke Version)";
  karaoke["artist"]["name"] = "Sing-Along Stars";
  karaoke["duration"] = 230;
  karaoke["link"] = server.url("media") + "/track/9001";
  remix["title"] = "Paper Lanterns (Club Remix)";
  remix["duration"] = 402;
  remix["link"] = server.url("media") + "/track/9002";
  answer["data"] = Json::array({karaoke, right, remix});
  server.route("deezer-api", "/search/track", Reply::json(dump_json(answer)));
  const std::string decoy_page = read_file((root_ / "scenario" / "deezer-page-paper-lanterns.html").string());
  server.route("media", "/track/900[12]", Reply::html(decoy_page));
  server.point_services_here();

  const auto final_name = download_song("Paper Lanterns -- Nora Vale", slots_without_ytdlp());
  ASSERT_EQ(final_name, "Nora Vale - Paper Lanterns.mp3");

  std::multiset<std::string> pages;
  for (const auto& r : server.requests("media")) {
    if (r.path.rfind("/track/", 0) == 0) pages.insert(r.path);
  }
  EXPECT_LE(pages.size(), 2u);
  EXPECT_EQ(pages.count("/track/3001"), 1u);                // the chosen record's, for the tag
  EXPECT_EQ(pages.count("/track/9001"), pages.size() - 1);  // at most the one first listed besides
  EXPECT_EQ(pages.count("/track/9002"), 0u);
  EXPECT_EQ(frame_text(read_tags(*final_name), "TCOM"), "Nora Vale, Jon Ash");  // from the chosen record's page
}

// A batch of ten songs whose Spotify token is refused (403) and whose
// Musixmatch answers 401: each service is asked once and named in one
// warning; no song reports an error of its own, every song is tagged from
// the others, and each later song records the two services as skipped.
TEST_F(PipelineIntegration, ARefusedServiceIsSkippedForTheRestOfTheBatch) {
  TestServer server;
  server.load_scenario((root_ / "scenario" / "scenario.json").string());
  server.route("spotify-token", ".*", Reply::json(R"({"error":"URL Blocked"})", 403));
  server.route("musixmatch", ".*", Reply::html("<html>captcha</html>", 401));
  server.point_services_here();
  std::vector<std::string> songs;
  for (int i = 0; i < 10; ++i) {
    songs.push_back(i % 2 ? "Glass Orchard -- The Wrenfields" : "Paper Lanterns -- Nora Vale");
  }
  BatchRecord record;
  BatchOptions options;
  options.record = &record;
  ScopedLogLevel warnings(spdlog::level::warn);
  log::Capture log;
  ::testing::internal::CaptureStderr();
  tunecrate::main(songs, 4, options, slots_without_ytdlp());
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(server.requests("spotify-token").size(), 1u);
  EXPECT_EQ(server.requests("spotify-api").size(), 0u);
  EXPECT_EQ(server.requests("musixmatch").size(), 1u);
  const std::string text = log.text();
  for (const char* warning : {"Spotify refused tunecrate (403 Forbidden)", "Musixmatch refused tunecrate (401 "}) {
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
    EXPECT_NE(text.find(warning), std::string::npos) << text;
  }
  EXPECT_EQ(err.find("Error when executing"), std::string::npos) << err;
  size_t skipped_both = 0;
  for (const auto& song : record.songs) {
    EXPECT_TRUE(song.status == SongStatus::Downloaded || song.status == SongStatus::Repeat) << song.query;
    if (song.status == SongStatus::Downloaded) {
      EXPECT_FALSE(song.tag->title.empty()) << song.query;
    }
    skipped_both += song.skipped_services == std::vector<std::string>{"spotify", "musixmatch"} ||
                    song.skipped_services == std::vector<std::string>{"musixmatch", "spotify"};
  }
  EXPECT_GE(skipped_both, 8u);
}

// A dry run of 120 songs with Deezer's real pace: Deezer never sees more
// than 50 requests in any 5 seconds (measured where it would: as they
// arrive), so a large batch never meets its quota answer.
TEST_F(PipelineIntegration, ALargeBatchStaysWithinDeezersQuota) {
  TestServer server;
  server.load_scenario((root_ / "scenario" / "scenario.json").string());
  server.point_services_here();
  const std::vector<std::string> three = {"Paper Lanterns -- Nora Vale", "Glass Orchard -- The Wrenfields",
                                          "Northbound -- Kessa M\u00f8ller market:GB"};
  std::vector<std::string> songs;
  for (size_t i = 0; i < 120; ++i) songs.push_back(three[i % three.size()]);
  BatchOptions options;
  options.song.dry_run = true;
  ScopedLogLevel quiet(spdlog::level::err);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  tunecrate::main(songs, 8, options, slots_without_ytdlp());
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();

  std::vector<std::chrono::system_clock::time_point> arrived;
  for (const auto& request : server.requests("deezer-api")) arrived.push_back(request.arrived);
  ASSERT_GE(arrived.size(), songs.size());
  std::sort(arrived.begin(), arrived.end());
  size_t most = 0;
  for (size_t first = 0, last = 0; first < arrived.size(); ++first) {
    while (last < arrived.size() && arrived[last] - arrived[first] < std::chrono::seconds(5)) ++last;
    most = std::max(most, last - first);
  }
  EXPECT_LE(most, kDeezerPaceRequests);
}

// Five songs at once, every service slow to answer: each service still
// sees one request at a time, and one Spotify token serves them all.
TEST_F(PipelineIntegration, SongsAtOnceAskEachServiceOneThingAtATime) {
  TestServer server;
  server.load_scenario((root_ / "scenario" / "scenario.json").string());
  for (const auto& service : TestServer::service_names()) server.set_delay(service, std::chrono::milliseconds(30));
  server.point_services_here();

  const std::vector<std::string> songs = {"Paper Lanterns -- Nora Vale", "Glass Orchard -- The Wrenfields",
                                          "Northbound -- Kessa M\u00f8ller market:GB", "Paper Lanterns -- Nora Vale",
                                          "Glass Orchard -- The Wrenfields"};
  const PipelineSlots slots = slots_without_ytdlp();
  std::vector<std::optional<std::string>> names(songs.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < songs.size(); ++i) {
    workers.emplace_back([&, i] { names[i] = download_song(songs[i], slots); });
  }
  for (auto& w : workers) w.join();

  EXPECT_EQ(names, (std::vector<std::optional<std::string>>{
                       "Nora Vale - Paper Lanterns.mp3", "The Wrenfields - Glass Orchard.mp3",
                       "Kessa M\u00f8ller - Northbound.mp3", "Nora Vale - Paper Lanterns.mp3",
                       "The Wrenfields - Glass Orchard.mp3"}));
  for (const char* service : {"spotify-token", "spotify-api", "itunes", "musixmatch", "deezer-api", "youtube", "lrclib"}) {
    EXPECT_EQ(server.max_in_flight(service), 1u) << service;
  }
  EXPECT_EQ(server.requests("spotify-api").size(), songs.size());
  EXPECT_EQ(server.requests("spotify-token").size(), 1u);
}

// Three songs come to the services in the reverse of their order in the
// batch: the last song's first request to each service is held in the
// server until the other two songs wait behind it at that provider's lock.
// Each service then gets the first song's search before the second's,
// although the second song asked first.
TEST_F(PipelineIntegration, EarlierSongsGoFirstAtEveryProviderLock) {
  TestServer server;
  server.load_scenario((root_ / "scenario" / "scenario.json").string());
  std::mutex gate_mutex;
  std::condition_variable gate_opened;
  bool open = false;
  const std::vector<std::string> gated = {"spotify-token", "itunes", "musixmatch", "deezer-api", "youtube"};
  for (const auto& service : gated) {
    server.route(
        service, ".*",
        [&](const Request&) {
          std::unique_lock lock(gate_mutex);
          gate_opened.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
          return false;  // on to the scenario's answer
        },
        [](const Request&) { return Reply(); });
  }
  server.point_services_here();

  const std::vector<std::string> songs = {"Paper Lanterns -- Nora Vale", "Glass Orchard -- The Wrenfields",
                                          "Northbound -- Kessa M\u00f8ller"};
  const std::vector<std::string> names = {"Paper Lanterns", "Glass Orchard", "Northbound"};
  const std::vector<ProviderLock*> locks = {&spotify_lock, &itunes_lock, &musixmatch_lock, &deezer_lock, &youtube_lock};
  auto eventually = [](auto condition) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (condition()) return true;
    }
    return false;
  };
  auto all_held = [&] {
    return std::all_of(gated.begin(), gated.end(), [&](const std::string& s) { return !server.requests(s).empty(); });
  };
  auto all_waiting = [&](size_t n) {
    return eventually(
        [&] { return std::all_of(locks.begin(), locks.end(), [&](ProviderLock* l) { return l->waiting() == n; }); });
  };

  const PipelineSlots slots = slots_without_ytdlp();
  std::vector<std::optional<std::string>> finished(songs.size());
  std::vector<std::thread> workers;
  auto start = [&](size_t position) {
    workers.emplace_back([&, position] {
      SongPositionScope scope(position);  // as the batch runner does
      finished[position] = download_song(songs[position], slots);
    });
  };
  start(2);
  const bool last_holds = eventually(all_held);
  start(1);
  const bool second_queued = all_waiting(1);
  start(0);
  const bool first_queued = all_waiting(2);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_opened.notify_all();
  for (auto& w : workers) w.join();
  ASSERT_TRUE(last_holds && second_queued && first_queued);
  EXPECT_EQ(finished, (std::vector<std::optional<std::string>>{"Nora Vale - Paper Lanterns.mp3",
                                                               "The Wrenfields - Glass Orchard.mp3",
                                                               "Kessa M\u00f8ller - Northbound.mp3"}));

  // The song of each search, in the order the service got them.
  auto searches = [&](const std::string& service, const std::string& path_prefix) {
    std::vector<size_t> order;
    for (const auto& r : server.requests(service)) {
      if (r.path.rfind(path_prefix, 0) != 0) continue;
      std::string text = r.path;
      for (const auto& [name, value] : r.params) text += " " + value;
      for (size_t i = 0; i < names.size(); ++i)
        if (text.find(names[i]) != std::string::npos) order.push_back(i);
    }
    return order;
  };
  const std::vector<size_t> expected = {2, 0, 1};
  EXPECT_EQ(searches("itunes", "/search"), expected);
  EXPECT_EQ(searches("musixmatch", "/search/"), expected);
  EXPECT_EQ(searches("deezer-api", "/search/track"), expected);
  EXPECT_EQ(searches("youtube", "/results"), expected);
}

}  // namespace
}  // namespace tunecrate::testing
