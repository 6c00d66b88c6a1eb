// The whole system, end to end: the real tunecrate binary, yt-dlp and FFmpeg
// against the standalone test server with the demo scenario
// (tests/fixtures/scenarios/demo), three songs in one run. The results are
// read back with mutagen: which service wins each frame, the cover, the file
// names, the LRC files, what was left in the working directory, and which
// videos were fetched (the decoys must not be).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/e2e.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/test_server.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

const std::string kLanterns = "Nora Vale - Paper Lanterns";
const std::string kOrchard = "The Wrenfields - Glass Orchard";
const std::string kNorthbound = "Kessa M\u00f8ller - Northbound";

// One run for the whole suite: the run is the expensive part, and every
// test below looks at a different side of its results.
class EndToEnd : public DemoScenarioTest {
 protected:
  static void SetUpTestSuite() {
    DemoScenarioTest::SetUpTestSuite();
    if (!skip_reason_.empty()) return;
    fs::create_directories(root_ / "work");
    StandaloneServer server(scenario_file(), root_);
    auto args = server.service_url_args();
    args.insert(args.end(), {"-v", "Paper Lanterns -- Nora Vale", "Glass Orchard -- The Wrenfields",
                             "Northbound -- Kessa M\u00f8ller market:GB"});
    run_ = new ProcessResult(run_tunecrate(args, (root_ / "work").string()));
    log_ = new std::vector<Json>(server.stop());
    tags_ = new std::map<std::string, Json>;
    for (const auto& name : {kLanterns, kOrchard, kNorthbound}) {
      const fs::path mp3 = root_ / "work" / (name + ".mp3");
      if (fs::exists(mp3)) (*tags_)[name] = read_tags(mp3);
    }
  }
  static void TearDownTestSuite() {
    delete run_;
    delete log_;
    delete tags_;
    run_ = nullptr;
    log_ = nullptr;
    tags_ = nullptr;
    DemoScenarioTest::TearDownTestSuite();
  }
  void SetUp() override {
    DemoScenarioTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(run_->ok()) << run_->describe();
  }

  static const Json& tags(const std::string& name) {
    static const Json none = {{"frames", Json::array()}};
    auto it = tags_->find(name);
    return it == tags_->end() ? none : it->second;
  }
  static std::string work_file(const std::string& name) { return read_file((root_ / "work" / name).string()); }
  // The requests of one service whose path matches.
  static std::vector<Json> requests(const std::string& service, const std::string& path_prefix = "/") {
    std::vector<Json> found;
    for (const auto& r : *log_) {
      if (r["service"] == service && r["path"].get<std::string>().rfind(path_prefix, 0) == 0) found.push_back(r);
    }
    return found;
  }

  static inline ProcessResult* run_ = nullptr;
  static inline std::vector<Json>* log_ = nullptr;
  static inline std::map<std::string, Json>* tags_ = nullptr;
};

TEST_F(EndToEnd, EverySongEndsAsTwoNamedFilesAndNothingElseIsLeft) {
  // Only the finished MP3 and LRC files: no stream files, no yt-dlp
  // folders, no temporary files of the tag writer or the renames.
  EXPECT_EQ(folder_entries(root_ / "work"),
            (std::vector<std::string>{kNorthbound + ".lrc", kNorthbound + ".mp3", kLanterns + ".lrc",
                                      kLanterns + ".mp3", kOrchard + ".lrc", kOrchard + ".mp3"}))
      << run_->err;
  for (const auto& name : {kLanterns, kOrchard, kNorthbound}) {
    EXPECT_NE(run_->err.find("Final filename: " + name + ".mp3"), std::string::npos) << name << "\n" << run_->err;
    EXPECT_EQ(tags(name)["version"], Json::array({2, 3, 0})) << name;
  }
  EXPECT_EQ(run_->err.find("Error when"), std::string::npos) << run_->err;
}

TEST_F(EndToEnd, EachFrameComesFromTheServiceThatWinsIt) {
  struct Case {
    std::string file, frame, expected, why;
  } cases[] = {
      {kLanterns, "TIT2", "Paper Lanterns", "Spotify's title, not Deezer's page title"},
      {kLanterns, "TPE1", "Nora Vale", "Spotify's artists, not Deezer's two"},
      {kLanterns, "TALB", "Harbour Lights (Deluxe Edition)", "Spotify's album"},
      {kOrchard, "TALB", "Orchard Songs", "Spotify has none: iTunes's, not Musixmatch's or Deezer's"},
      {kLanterns, "TLEN", "215000", "Spotify's length, not iTunes's 215500"},
      {kLanterns, "TCOM", "Nora Vale, Jon Ash", "Deezer's page"},
      {kOrchard, "TCOM", "Ada Wren", "Deezer's page"},
      {kLanterns, "TYER", "2019", "iTunes's release date"},
      {kLanterns, "TDAT", "1705", "iTunes's release date"},
      {kLanterns, "TIME", "0700", "iTunes's time of day (Musixmatch's and Deezer's have none)"},
      {kLanterns, "TSRC", "GBLNT1900031", "Spotify has no ISRC: Deezer's"},
      {kOrchard, "TSRC", "USWRN2000207", "Spotify's, not Deezer's USWRN2000299"},
      {kLanterns, "TRCK", "3/11", "iTunes's studio version, ranked above the live one listed first"},
      {kLanterns, "TCOP", "2019 Lantern Records", "Deezer's, without the sign"},
      {kOrchard, "TCOP", "2020 Wren House", "Deezer's, without the signs at both ends"},
      {kLanterns, "TLAN", "usa", "iTunes's store country"},
      {kOrchard, "TLAN", "gbr", "iTunes's store country"},
      {kLanterns, "TCON", "Indie Pop", "iTunes's genre, not Musixmatch's Pop"},
      {kLanterns, "USLT",
       "Paper lanterns over the water\nCarry our names out to sea\n\nAnd I will wait by the harbour\nUntil they "
       "come back to me",
       "Musixmatch's plain lyrics, trailing line breaks removed"},
      {kOrchard, "USLT",
       "[00:05.50]Glass on the branches\n[00:09.87]Apples of light in the frost\n[00:14.02]Nobody picks them at all",
       "Musixmatch has none: Deezer's timed lines as LRC"},
      {kNorthbound, "TPE1", "Kessa M\u00f8ller", "a non-ASCII artist, whole"},
      {kNorthbound, "SYLT", "", "no service has timed lyrics"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_text(tags(c.file), c.frame), c.expected) << c.file << " " << c.frame << ": " << c.why;
  }

  // The lyrics frames' languages follow the first language value.
  for (const auto& [file, lang] : {std::pair{kLanterns, "usa"}, std::pair{kOrchard, "gbr"}}) {
    const Json* uslt = find_frame(tags(file), "USLT");
    ASSERT_NE(uslt, nullptr) << file;
    EXPECT_EQ((*uslt)["lang"], lang) << file;
  }
  // Deezer's synchronised lines in milliseconds, the empty one included
  // (the page gives it no time, as Deezer does for blank lines).
  const Json* sylt = find_frame(tags(kLanterns), "SYLT");
  ASSERT_NE(sylt, nullptr);
  EXPECT_EQ((*sylt)["text"], Json::parse(R"([["Paper lanterns over the water",12340],["Carry our names out to sea",
            16460],["",0],["And I will wait by the harbour",24100]])"));
}

TEST_F(EndToEnd, CoverIsTheLargestThatDownloadsShrunkToFit) {
  struct Case {
    std::string file;
    std::pair<int, int> size;
    std::string url_end;
    std::string why;
  } cases[] = {
      {kLanterns,
       {1200, 1200},
       "/covers/paper-lanterns/musixmatch/cover_1200_1200.jpg",
       "iTunes's guessed 1200 is missing; Musixmatch's answers 1400x1400"},
      {kOrchard, {640, 640}, "/covers/glass-orchard/spotify-640.jpg", "every guessed 1200 is missing"},
      {kNorthbound, {1200, 1200}, "/covers/northbound/itunes/1200x1200bb.jpg", "iTunes's guess comes first"},
  };
  for (const auto& c : cases) {
    const Json* apic = find_frame(tags(c.file), "APIC");
    ASSERT_NE(apic, nullptr) << c.file;
    EXPECT_EQ((*apic)["mime"], "image/jpg") << c.file;
    EXPECT_EQ((*apic)["type"], 3) << c.file;
    const std::string desc = (*apic)["desc"];
    EXPECT_TRUE(desc.size() > c.url_end.size() && desc.ends_with(c.url_end)) << c.file << ": " << desc << "; " << c.why;
    EXPECT_EQ(jpeg_size(base64_decode((*apic)["data_b64"].get<std::string>())), c.size) << c.file << ": " << c.why;
  }
  // The missing guesses were tried (and answered 404) before the one stored.
  std::set<std::string> covers;
  for (const auto& r : requests("media", "/covers/")) covers.insert(r["path"]);
  for (const char* tried :
       {"/covers/paper-lanterns/itunes/1200x1200bb.jpg", "/covers/glass-orchard/itunes/1200x1200bb.jpg",
        "/covers/glass-orchard/musixmatch/cover_1200_1200.jpg",
        "/covers/glass-orchard/deezer/1200x1200-000000-80-0-0.jpg"}) {
    EXPECT_TRUE(covers.contains(tried)) << tried;
  }
}

// The timed lines whenever a service has them (Deezer's, though Musixmatch's
// plain text comes first in the tag), else the plain text; and a line break.
TEST_F(EndToEnd, LyricsFilesHoldTheTimedLinesWhenThereAreAnyElseThePlainText) {
  EXPECT_EQ(work_file(kLanterns + ".lrc"),
            "[00:12.34]Paper lanterns over the water\n[00:16.46]Carry our names out to sea\n\n[00:24.10]And I will "
            "wait by the harbour\n");
  EXPECT_EQ(work_file(kOrchard + ".lrc"),
            "[00:05.50]Glass on the branches\n[00:09.87]Apples of light in the frost\n[00:14.02]Nobody picks them at "
            "all\n");
  EXPECT_EQ(work_file(kNorthbound + ".lrc"),
            "North, north, the needle turns\nS\u00f8ren keeps the lantern lit\nEvery mile the heater burns\n");
}

// Northbound's Musixmatch answers are those of the site today: a search page
// without track data, so the lyrics page is asked for at the name made from
// artist and title, and its Next.js page data gives the only lyrics of the
// song. Its YouTube page assigns the data as window["ytInitialData"] with
// more statements after it, and lists a live stream.
TEST_F(EndToEnd, TodaysMusixmatchPagesGiveTheLyricsFrameAndFile) {
  std::vector<std::string> asked;
  for (const auto& r : requests("musixmatch")) {
    if (r["path"].get<std::string>().find("Northbound") != std::string::npos) asked.push_back(r["path"]);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/search/Northbound Kessa M\u00f8ller/tracks",
                                             "/lyrics/Kessa-Moller/Northbound"}));
  const std::string lyrics =
      "North, north, the needle turns\nS\u00f8ren keeps the lantern lit\nEvery mile the heater burns";
  EXPECT_EQ(frame_text(tags(kNorthbound), "USLT"), lyrics);
  EXPECT_EQ(work_file(kNorthbound + ".lrc"), lyrics + "\n");
  EXPECT_EQ(frame_text(tags(kNorthbound), "TIT2"), "Northbound");
}

TEST_F(EndToEnd, OnlyTheRightVideosAreFetchedAndEachServiceIsAskedAsExpected) {
  // The decoys (a live version, a 10-hour loop, another artist, a sped-up
  // copy) are all listed before or around the right video, and all have
  // watch pages: only the three right ones may be requested.
  std::multiset<std::string> watched;
  for (const auto& r : requests("youtube", "/watch")) {
    for (const auto& p : r["params"]) {
      if (p[0] == "v") watched.insert(p[1]);
    }
  }
  EXPECT_EQ(watched, (std::multiset<std::string>{"go-topic", "nb-official", "pl-official"}));

  // The market reaches Spotify alone.
  std::map<std::string, std::string> market_by_q;
  for (const auto& r : requests("spotify-api")) {
    std::string q, market = "(none)";
    for (const auto& p : r["params"]) {
      if (p[0] == "q") q = p[1];
      if (p[0] == "market") market = p[1];
    }
    market_by_q[q] = market;
  }
  EXPECT_EQ(market_by_q, (std::map<std::string, std::string>{{"track:Paper Lanterns artist:Nora Vale", "(none)"},
                                                             {"track:Glass Orchard artist:The Wrenfields", "(none)"},
                                                             {"track:Northbound artist:Kessa M\u00f8ller", "GB"}}));
  // Each song's chosen Deezer record fetched its page once; every other
  // service was asked once per song (Musixmatch twice: search and lyrics).
  std::multiset<std::string> pages;
  for (const auto& r : requests("media", "/track/")) pages.insert(r["path"]);
  EXPECT_EQ(pages, (std::multiset<std::string>{"/track/3001", "/track/3002", "/track/3003"}));
  EXPECT_EQ(requests("itunes").size(), 3u);
  EXPECT_EQ(requests("deezer-api").size(), 3u);
  EXPECT_EQ(requests("musixmatch", "/search/").size(), 3u);
  EXPECT_EQ(requests("musixmatch", "/lyrics/").size(), 3u);
  EXPECT_EQ(requests("youtube", "/results").size(), 3u);
}

// The dominant frequency of an audio file, in Hz, from the zero crossings
// of its decoded samples: which of the scenario's tones a file holds,
// whatever its tag says.
double tone_of(const fs::path& audio) {
  constexpr int kRate = 8000;
  auto r = run_process(
      {"ffmpeg", "-v", "error", "-i", audio.string(), "-f", "s16le", "-ac", "1", "-ar", std::to_string(kRate), "-"});
  if (!r.ok() || r.out.size() < 2 * kRate) return 0;
  const size_t samples = r.out.size() / 2;
  auto sample = [&](size_t i) {
    return static_cast<int16_t>(static_cast<uint8_t>(r.out[2 * i]) | (static_cast<uint8_t>(r.out[2 * i + 1]) << 8));
  };
  size_t rises = 0;
  for (size_t i = 1; i < samples; ++i) rises += sample(i - 1) < 0 && sample(i) >= 0;
  return rises * double(kRate) / samples;
}

// Two songs whose chosen videos have the same title, and one song text given
// three times, all at once and several runs over: each song makes its file
// in a folder of its own, so every final MP3 holds its own video's audio
// (told apart by its tone, not its tag) and no song trips over another's
// file.
TEST(EndToEndSharedNames, EverySongKeepsItsOwnAudio) {
  const std::string skip = missing_e2e_tools();
  if (!skip.empty()) GTEST_SKIP() << "not installed: " << skip;
  const fs::path root = fs::temp_directory_path() / ("tunecrate-e2e-shared-" + std::to_string(::getpid()));
  fs::remove_all(root);
  prepare_demo_scenario(root / "scenario");
  const std::pair<const char*, const char*> retitled[] = {
      {"watch-pl-official.html", "Nora Vale - Paper Lanterns (Official Audio)"},
      {"watch-go-topic.html", "The Wrenfields - Glass Orchard"},
  };
  for (const auto& [file, title] : retitled) {
    const fs::path page = root / "scenario" / file;
    const std::string text = read_file(page.string());
    ASSERT_NE(text.find(title), std::string::npos) << file;
    std::ofstream(page, std::ios::binary | std::ios::trunc) << replace_all(text, title, "Official Audio");
  }
  StandaloneServer server(root / "scenario" / "scenario.json", root);
  const std::string northbound = "Northbound -- Kessa M\u00f8ller market:GB";
  std::vector<std::string> args = server.service_url_args();
  args.insert(args.end(),
              {"Paper Lanterns -- Nora Vale", "Glass Orchard -- The Wrenfields", northbound, northbound, northbound});
  // The scenario's tones (tests/fixtures/scenarios/demo/make_media.sh).
  const std::map<std::string, double> tones = {{kLanterns, 440}, {kOrchard, 523}, {kNorthbound, 659}};

  constexpr int kRuns = 4;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const fs::path work = root / ("work-" + std::to_string(run));
    fs::create_directories(work);
    const ProcessResult r = run_tunecrate(args, work.string());
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.err.find("Error when"), std::string::npos) << r.err;
    EXPECT_EQ(folder_entries(work),
              (std::vector<std::string>{kNorthbound + ".lrc", kNorthbound + ".mp3", kLanterns + ".lrc",
                                        kLanterns + ".mp3", kOrchard + ".lrc", kOrchard + ".mp3"}));
    for (const auto& [name, tone] : tones) {
      EXPECT_NEAR(tone_of(work / (name + ".mp3")), tone, tone * 0.03) << name;
    }
  }
  server.stop();
  fs::remove_all(root);
}

// --youtube-jobs 2 over three songs, YouTube slow and the audio capped: the
// YouTube exchanges (results pages, watch pages and audio transfers) of the
// request log overlap two at a time, never three.
TEST(EndToEndYoutubeJobs, AtMostThatManyYoutubeExchangesInFlight) {
  const std::string skip = missing_e2e_tools();
  if (!skip.empty()) GTEST_SKIP() << "not installed: " << skip;
  const fs::path root = fs::temp_directory_path() / ("tunecrate-e2e-lanes-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "work");
  prepare_demo_scenario(root / "scenario");
  const fs::path scenario_file = root / "scenario" / "scenario.json";
  Json scenario = parse_json(read_file(scenario_file.string()));
  scenario["delays_ms"]["youtube"] = 300;
  for (auto& route : scenario["routes"]) {
    if (route.value("path", "").rfind("/audio/", 0) == 0) route["bytes_per_second"] = 40000;
  }
  std::ofstream(scenario_file, std::ios::binary | std::ios::trunc) << dump_json(scenario);
  StandaloneServer server(scenario_file, root);
  std::vector<std::string> args = server.service_url_args();
  args.insert(args.end(), {"--youtube-jobs", "2", "Paper Lanterns -- Nora Vale", "Glass Orchard -- The Wrenfields",
                           "Northbound -- Kessa M\u00f8ller market:GB"});
  const ProcessResult r = run_tunecrate(args, (root / "work").string());
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.err.find("Error when"), std::string::npos) << r.err;

  // +1 at an exchange's arrival, -1 at its end; ends sort before arrivals
  // of the same instant.
  std::vector<std::pair<double, int>> edges;
  for (const auto& entry : server.stop()) {
    const std::string service = entry["service"];
    const std::string path = entry["path"];
    if (service != "youtube" && !(service == "media" && path.rfind("/audio/", 0) == 0)) continue;
    ASSERT_TRUE(entry["finished"].is_number()) << path;
    edges.emplace_back(entry["arrived"].get<double>(), 1);
    edges.emplace_back(entry["finished"].get<double>(), -1);
  }
  std::sort(edges.begin(), edges.end());
  int in_flight = 0, most = 0;
  for (const auto& [when, change] : edges) most = std::max(most, in_flight += change);
  EXPECT_EQ(most, 2);
  fs::remove_all(root);
}

// The command line as the demo and the tests above use it: --service-url
// options, then the songs. Every service is unreachable here, so each song
// fails quickly with its YouTube search.
TEST(EndToEndCommandLine, SongsAfterServiceUrlsAreAllDownloaded) {
  const std::string nowhere = unused_port_url();
  std::vector<std::string> args;
  for (const char* name : {"spotify-token", "spotify-api", "itunes", "musixmatch", "deezer-api", "youtube", "lrclib"}) {
    args.insert(args.end(), {"--service-url", std::string(name) + "=" + nowhere});
  }
  args.insert(args.end(), {"first song", "second song"});
  auto r = run_tunecrate(args, fs::temp_directory_path().string(), std::chrono::seconds(60));
  // The last --service-url must not take "first song" as a second value.
  EXPECT_EQ(r.exit_code, 1) << r.describe();  // no song found a video
  size_t endings = 0;
  for (size_t at = r.err.find("Error when downloading '"); at != std::string::npos;
       at = r.err.find("Error when downloading '", at + 1)) {
    ++endings;
  }
  EXPECT_EQ(endings, 2u) << r.err;
}

// A worker limit far beyond what the system can start: the batch starts a
// thread per song, not per allowed worker.
TEST(EndToEndCommandLine, AHugeWorkerLimitStartsOnlyTheThreadsTheSongsNeed) {
  const std::string nowhere = unused_port_url();
  std::vector<std::string> args = {"--max-workers", "100000"};
  for (const char* name : {"spotify-token", "spotify-api", "itunes", "musixmatch", "deezer-api", "youtube", "lrclib"}) {
    args.insert(args.end(), {"--service-url", std::string(name) + "=" + nowhere});
  }
  args.insert(args.end(), {"first song", "second song"});
  auto r = run_tunecrate(args, fs::temp_directory_path().string(), std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1) << r.describe();  // no song found a video
  EXPECT_EQ(r.err.find("worker thread"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error when downloading '"), r.err.rfind("Error when downloading '")) << r.err;
}

}  // namespace
}  // namespace tunecrate::testing
