// Filling a music library, with the real tunecrate binary, yt-dlp and FFmpeg
// against the local test server (the demo scenario): --output, --archive
// (shared with yt-dlp's --download-archive and with a second tunecrate),
// --report, the summary on standard error, and an interrupted batch.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/e2e.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/pages.hpp"
#include "support/process.hpp"
#include "support/tags.hpp"
#include "support/test_server.hpp"
#include "tunecrate/archive.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLanterns = "Paper Lanterns -- Nora Vale";
constexpr const char* kOrchard = "Glass Orchard -- The Wrenfields";
constexpr const char* kNothing = "Nothing Here -- Nobody";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The yt-dlps to check the archive with: Debian's on the PATH and the
// current release beside the checkout when it is there.
std::vector<std::string> ytdlps() {
  std::vector<std::string> found = {"yt-dlp"};
  if (auto release = release_ytdlp()) found.push_back(*release);
  return found;
}

// Checks a report against its documented fields; returns its songs.
const Json& checked_songs(const Json& report) {
  EXPECT_EQ(report.at("version"), 1);
  EXPECT_TRUE(report.at("interrupted").is_boolean());
  EXPECT_TRUE(report.at("counts").is_object());
  const std::set<std::string> statuses = {"downloaded", "dry-run",     "skipped",     "no-video",
                                          "failed",     "interrupted", "link failed", "repeat"};
  std::map<std::string, int> counted;
  for (const auto& song : report.at("songs")) {
    std::set<std::string> keys;
    for (const auto& [key, value] : song.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"text", "status", "mp3", "lrc", "file", "format", "video", "tag",
                                           "skipped_by", "skipped", "repeat_of", "error"}))
        << song.dump();
    const std::string status = song.at("status");
    EXPECT_TRUE(statuses.contains(status)) << status;
    ++counted[status];
    EXPECT_TRUE(song.at("text").is_string());
    const bool downloaded = status == "downloaded";
    const bool in_place = downloaded || status == "repeat";  // a repeat's are the earlier song's
    EXPECT_EQ(song.at("file").is_string(), in_place) << song.dump();
    EXPECT_EQ(song.at("format").is_string(), in_place) << song.dump();
    EXPECT_TRUE(song.at("mp3").is_null() || song.at("mp3") == song.at("file")) << song.dump();
    EXPECT_TRUE(song.at("lrc").is_null() || (in_place && song.at("lrc").is_string())) << song.dump();
    EXPECT_EQ(song.at("repeat_of").is_string(), status == "repeat") << song.dump();
    EXPECT_EQ(song.at("tag").is_object(), downloaded) << song.dump();
    if (downloaded) {
      for (const char* key : {"title", "artists", "album"}) EXPECT_TRUE(song["tag"].at(key).is_string()) << key;
      EXPECT_TRUE(song["tag"].at("length_ms").is_number_integer());
      EXPECT_TRUE(song.at("video").is_object());
    }
    if (song.at("video").is_object()) {
      EXPECT_TRUE(song["video"].at("id").is_string());
      EXPECT_TRUE(song["video"].at("url").is_string());
      EXPECT_TRUE(song["video"].at("title").is_string() || song["video"].at("title").is_null());
    }
    EXPECT_EQ(song.at("skipped_by").is_string(), status == "skipped") << song.dump();
    if (status == "failed" || status == "link failed") {
      EXPECT_TRUE(song.at("error").at("kind").is_string());
      EXPECT_TRUE(song.at("error").at("message").is_string());
    }
  }
  for (const auto& [status, n] : counted) EXPECT_EQ(report["counts"].value(status, 0), n) << status;
  return report.at("songs");
}

class Library : public DemoServerTest {
 protected:
  // Every request target of every service, decoded paths and parameters
  // joined, to look for a song's words in.
  std::string all_requests() const {
    std::string text;
    for (const auto& r : server_.requests()) {
      text += r.service + " " + r.path;
      for (const auto& [k, v] : r.params) text += " " + k + "=" + v;
      text += "\n";
    }
    return text;
  }
};

TEST_F(Library, WhatTheCommandLineNamesIsCheckedBeforeAnySong) {
  std::ofstream(work_ / "a-file") << "x";
  fs::create_directories(work_ / "read-only");
  fs::permissions(work_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  struct Case {
    std::vector<std::string> args;
    std::string path, reason;
  };
  std::vector<Case> cases = {
      {{"-o", "a-file"}, "a-file", "exists and is not a folder"},
      {{"--output", "a-file/sub"}, "a-file/sub", "cannot create it"},
      {{"--archive", "read-only"}, "read-only", "cannot open it"},
      {{"--archive", "missing/archive.txt"}, "missing/archive.txt", "No such file or directory"},
      {{"--report", "missing/report.json"}, "missing/report.json", "no folder"},
      {{"--report", "read-only"}, "read-only", "is a folder"},
  };
  if (::geteuid() != 0) {  // root writes anyway
    cases.push_back({{"-o", "read-only"}, "read-only", "cannot write in it"});
    cases.push_back({{"-o", "read-only/new"}, "read-only/new", "Permission denied"});
  }
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(kLanterns);
    const auto r = tunecrate(args);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "'" + c.path + "'")) << r.err;
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
  }
  EXPECT_TRUE(server_.requests().empty()) << all_requests();
  EXPECT_EQ(folder_entries(work_), (std::vector<std::string>{"a-file", "read-only"}));
}

TEST_F(Library, OutputFolderGetsTheFinishedFilesAndTheSummaryEndsTheRun) {
  const auto r = tunecrate({"-o", "music/new/here", "--report", "report.json", kLanterns, kOrchard});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(folder_entries(work_), (std::vector<std::string>{"music", "report.json"}));
  // Nothing but finished files: no private folder, no temporary file.
  EXPECT_EQ(folder_entries(work_ / "music/new/here"),
            (std::vector<std::string>{"Nora Vale - Paper Lanterns.lrc", "Nora Vale - Paper Lanterns.mp3",
                                      "The Wrenfields - Glass Orchard.lrc", "The Wrenfields - Glass Orchard.mp3"}));
  // The summary is the last line, and no batch line shows off a terminal.
  EXPECT_TRUE(r.err.ends_with("\n2 songs downloaded\n") || r.err == "2 songs downloaded\n") << r.err;
  EXPECT_FALSE(contains(r.err, "finished [")) << r.err;

  const Json report = Json::parse(read_file(work_ / "report.json"));
  const Json& songs = checked_songs(report);
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0]["text"], kLanterns);
  EXPECT_EQ(songs[0]["mp3"], "music/new/here/Nora Vale - Paper Lanterns.mp3");
  EXPECT_EQ(songs[0]["lrc"], "music/new/here/Nora Vale - Paper Lanterns.lrc");
  EXPECT_EQ(songs[0]["video"]["id"], "pl-official");
  EXPECT_EQ(songs[0]["tag"]["title"], "Paper Lanterns");
  EXPECT_EQ(songs[1]["video"]["id"], "go-topic");
  for (const auto& song : songs) EXPECT_TRUE(fs::exists(work_ / song["mp3"].get<std::string>()));
}

// Every format goes through the whole run alike: the file named for the
// song with its format's extension and its tag, the report's file and
// format, the archive (an entry is the song, whatever its format), a dry
// run, portable names. The demo's videos offer Opus only: an M4A is
// converted, and the log says so once for the song.
TEST_F(Library, M4aAndOpusRunsNameTagReportArchiveAndDryRunAlike) {
  auto r = tunecrate({"--format", "opus", "--archive", "archive.txt", "--report", "report.json", kLanterns});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_FALSE(contains(r.err, "re-encoded")) << r.err;
  EXPECT_EQ(folder_entries(work_), (std::vector<std::string>{"Nora Vale - Paper Lanterns.lrc",
                                                             "Nora Vale - Paper Lanterns.opus", "archive.txt",
                                                             "report.json"}));
  const Json first_report = Json::parse(read_file(work_ / "report.json"));
  const Json& songs = checked_songs(first_report);
  ASSERT_EQ(songs.size(), 1u);
  EXPECT_EQ(songs[0]["file"], "Nora Vale - Paper Lanterns.opus");
  EXPECT_EQ(songs[0]["format"], "opus");
  EXPECT_TRUE(songs[0]["mp3"].is_null());
  const Json tags = read_fields(work_ / "Nora Vale - Paper Lanterns.opus");
  EXPECT_EQ(field_text(tags, "TITLE"), "Paper Lanterns");
  EXPECT_EQ(field_text(tags, "ARTIST"), "Nora Vale");
  EXPECT_EQ(tags["covers"].size(), 1u);

  // The archive knows the song: another format does not fetch it again.
  r = tunecrate({"--format", "m4a", "--archive", "archive.txt", kLanterns});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_FALSE(fs::exists(work_ / "Nora Vale - Paper Lanterns.m4a"));
  r = tunecrate({"--format", "m4a", "--dry-run", kOrchard});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_FALSE(fs::exists(work_ / "The Wrenfields - Glass Orchard.m4a"));

  r = tunecrate({"--format", "m4a", "--portable-names", "--report", "-", kOrchard});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const Json report = Json::parse(r.out);
  EXPECT_EQ(report["songs"][0]["file"], "The Wrenfields - Glass Orchard.m4a");
  EXPECT_EQ(report["songs"][0]["format"], "m4a");
  const Json m4a = read_fields(work_ / "The Wrenfields - Glass Orchard.m4a");
  EXPECT_EQ(field_text(m4a, "\u00a9nam"), "Glass Orchard");
  size_t warnings = 0;
  const std::string warning = "YouTube offers no audio that an M4A file holds as it is";
  for (size_t at = 0; (at = r.err.find(warning, at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u) << r.err;
}

TEST_F(Library, ReportToStandardOutputHasEveryStatusInInputOrder) {
  // YouTube answers the search, and lists no video.
  server_.route(
      "youtube", "/results",
      [](const Request& r) { return r.param("search_query").value_or("").starts_with("Nothing Here"); },
      [](const Request&) { return Reply::html(youtube_results_page({})); });
  const fs::path archive = work_ / "archive.txt";
  std::ofstream(archive) << archive::song_line(kOrchard) << "\n";
  const std::string bad = "Broken youtube:not-an-id";
  const auto r = tunecrate({"--report", "-", "--archive", "archive.txt", kNothing, kOrchard, bad, kLanterns});
  ASSERT_EQ(r.exit_code, 1) << r.describe();  // a song failed, one found no video
  const Json report = Json::parse(r.out);
  const Json& songs = checked_songs(report);
  ASSERT_EQ(songs.size(), 4u);
  std::vector<std::string> statuses;
  for (const auto& song : songs) statuses.push_back(song["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"no-video", "skipped", "failed", "downloaded"}));
  EXPECT_EQ(songs[1]["skipped_by"], "song");
  EXPECT_EQ(songs[2]["text"], bad);
  EXPECT_EQ(songs[2]["error"]["kind"], "VideoReferenceError");
  EXPECT_EQ(report["interrupted"], false);

  const auto err = lines_of(r.err);
  ASSERT_GE(err.size(), 3u) << r.err;
  EXPECT_EQ(std::vector<std::string>(err.end() - 3, err.end()),
            (std::vector<std::string>{"1 downloaded, 1 skipped, 1 no video, 1 failed", err[err.size() - 2],
                                      "failed: '" + bad + "': " + songs[2]["error"]["message"].get<std::string>()}))
      << r.err;
  EXPECT_TRUE(err[err.size() - 2].starts_with("no video: '" + std::string(kNothing) + "'")) << r.err;
}

TEST_F(Library, ArchiveSkipsAFinishedTextBeforeAnyRequestAndAKnownVideoBeforeItsDownload) {
  auto r = tunecrate({"--archive", "archive.txt", kLanterns});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(read_file(work_ / "archive.txt"), "youtube pl-official\n" + archive::song_line(kLanterns) + "\n");
  fs::remove(work_ / "Nora Vale - Paper Lanterns.mp3");

  // The same text again: not a single request names it.
  server_.clear_log();
  r = tunecrate({"--archive", "archive.txt", "--report", "report.json", kLanterns, kOrchard});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_FALSE(contains(all_requests(), "Lantern")) << all_requests();
  EXPECT_TRUE(contains(all_requests(), "Glass Orchard"));
  EXPECT_FALSE(fs::exists(work_ / "Nora Vale - Paper Lanterns.mp3"));
  const Json songs = checked_songs(Json::parse(read_file(work_ / "report.json")));
  EXPECT_EQ(songs[0]["status"], "skipped");
  EXPECT_EQ(songs[0]["skipped_by"], "song");
  EXPECT_EQ(songs[1]["status"], "downloaded");
  EXPECT_TRUE(r.err.ends_with("1 downloaded, 1 skipped\n")) << r.err;

  // Another text whose video is recorded: searched, not downloaded.
  server_.clear_log();
  const std::string again = std::string(kLanterns) + " youtube:pl-official";
  r = tunecrate({"--archive", "archive.txt", "--report", "report.json", again});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(contains(all_requests(), "Paper Lanterns"));
  EXPECT_EQ(watched().size(), 0u);
  for (const auto& req : server_.requests("media")) {
    EXPECT_TRUE(req.path.starts_with("/track/")) << req.path;  // a Deezer song page at most, no audio
  }
  const Json later = checked_songs(Json::parse(read_file(work_ / "report.json")));
  EXPECT_EQ(later[0]["skipped_by"], "video");
  EXPECT_EQ(later[0]["video"]["id"], "pl-official");
  EXPECT_FALSE(fs::exists(work_ / "Nora Vale - Paper Lanterns.mp3"));
  // Three songs finished once each: the archive did not grow.
  EXPECT_EQ(lines_of(read_file(work_ / "archive.txt")).size(), 4u);
}

// An archive edited by hand, its last line left without a line end: that
// song is skipped, and the next record starts a line of its own.
TEST_F(Library, AnArchiveWithoutItsLastLineEndIsReadToItsEnd) {
  std::ofstream(work_ / "archive.txt") << "# my list\n" << archive::song_line(kLanterns);
  const auto r = tunecrate({"--archive", "archive.txt", "--report", "-", kLanterns, kOrchard});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const Json songs = checked_songs(Json::parse(r.out));
  EXPECT_EQ(songs[0]["status"], "skipped");
  EXPECT_EQ(songs[1]["status"], "downloaded");
  EXPECT_FALSE(contains(all_requests(), "Lantern")) << all_requests();
  EXPECT_EQ(read_file(work_ / "archive.txt"), "# my list\n" + archive::song_line(kLanterns) + "\nyoutube go-topic\n" +
                                                  archive::song_line(kOrchard) + "\n");
}

// One song reached three times in a run, twice by its text and once with
// another video that gets the same file name: one download per video, one
// file, never replaced; the other two are repeats of the song that wrote it.
TEST_F(Library, ASongReachedAgainInOneRunIsARepeatAndNothingIsReplaced) {
  const std::string loop = std::string(kLanterns) + " youtube:pl-loop-10h";
  const auto r = tunecrate({"-v", "--report", "report.json", kLanterns, loop, kLanterns});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const auto ids = watched();
  EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()),
            (std::multiset<std::string>{"pl-official", "pl-loop-10h"}));
  EXPECT_EQ(folder_entries(work_), (std::vector<std::string>{"Nora Vale - Paper Lanterns.lrc",
                                                             "Nora Vale - Paper Lanterns.mp3", "report.json"}));
  const std::string moved = "Final filename: Nora Vale - Paper Lanterns.mp3";
  EXPECT_EQ(r.err.find(moved), r.err.rfind(moved)) << "a file was replaced\n" << r.err;

  const Json songs = checked_songs(Json::parse(read_file(work_ / "report.json")));
  ASSERT_EQ(songs.size(), 3u);
  std::multiset<std::string> statuses;
  for (const auto& song : songs) {
    statuses.insert(song["status"]);
    EXPECT_EQ(song["mp3"], "Nora Vale - Paper Lanterns.mp3") << song.dump();
    EXPECT_EQ(song["lrc"], "Nora Vale - Paper Lanterns.lrc") << song.dump();
    if (song["status"] == "repeat") {
      EXPECT_TRUE(song["repeat_of"] == kLanterns || song["repeat_of"] == loop) << song.dump();
    }
  }
  EXPECT_EQ(statuses, (std::multiset<std::string>{"downloaded", "repeat", "repeat"}));
  EXPECT_TRUE(contains(r.err, "\n1 downloaded, 2 repeat\nrepeat: '")) << r.err;
  EXPECT_TRUE(contains(r.err, ", sharing 'Nora Vale - Paper Lanterns.mp3'\n")) << r.err;
}

TEST_F(Library, OneArchiveServesYtDlpAndTunecrateBothWays) {
  // yt-dlp records a video itself (from its information, offline: any
  // request would go to a dead proxy).
  const fs::path info = work_ / "info.json";
  std::ofstream(info) << R"J({"id": "go-topic", "extractor": "youtube", "extractor_key": "Youtube",
    "title": "Glass Orchard", "webpage_url": "https://www.youtube.com/watch?v=go-topic",
    "formats": [{"format_id": "140", "url": ")J"
                      << server_.url("media") << R"J(/audio.m4a", "ext": "m4a",
    "acodec": "mp4a.40.2", "vcodec": "none"}], "_type": "video"})J";
  const std::string dead_proxy = unused_port_url();
  const auto ytdlp = ytdlps();
  auto written =
      run_process({ytdlp.front(), "--ignore-config", "--no-update", "--proxy", dead_proxy, "--load-info-json",
                   info.string(), "--simulate", "--force-write-archive", "--download-archive", "archive.txt"},
                  {}, std::chrono::seconds(60), work_.string());
  ASSERT_EQ(written.exit_code, 0) << written.describe();
  ASSERT_EQ(read_file(work_ / "archive.txt"), "youtube go-topic\n");

  // tunecrate reads it: the song is searched and its video not downloaded.
  auto r = tunecrate({"--archive", "archive.txt", "--report", "-", kOrchard, kLanterns});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const Json songs = checked_songs(Json::parse(r.out));
  EXPECT_EQ(songs[0]["status"], "skipped");
  EXPECT_EQ(songs[0]["skipped_by"], "video");
  EXPECT_EQ(songs[1]["status"], "downloaded");
  for (const auto& req : server_.requests("youtube")) {
    if (req.path == "/watch") {
      EXPECT_EQ(req.param("v"), "pl-official");
    }
  }
  EXPECT_EQ(read_file(work_ / "archive.txt"),
            "youtube go-topic\nyoutube pl-official\n" + archive::song_line(kLanterns) + "\n");

  // And yt-dlp reads tunecrate's line (its song line does not disturb it);
  // pl-official has the 11 characters of a YouTube id that yt-dlp wants.
  for (const auto& program : ytdlp) {
    auto seen = run_process({program, "--ignore-config", "--no-update", "--proxy", dead_proxy, "--simulate",
                             "--download-archive", "archive.txt", "--", "https://www.youtube.com/watch?v=pl-official"},
                            {}, std::chrono::seconds(60), work_.string());
    EXPECT_EQ(seen.exit_code, 0) << program << "\n" << seen.describe();
    EXPECT_TRUE(contains(seen.out + seen.err, "pl-official: has already been recorded in the archive"))
        << program << "\n"
        << seen.describe();
  }
}

TEST_F(Library, TwoProcessesSharingAnArchiveRecordEveryFinishedSongOnce) {
  // 20 texts each (the blanks around "--" make each text its own and leave
  // its searches as they are): one process the first song, the other the
  // second, so that the two append at the same time while each downloads
  // its video once and finds it recorded for its other texts. (Two
  // downloads of one video at the same moment would meet in yt-dlp's
  // intermediate file name in the working directory.)
  std::vector<std::vector<std::string>> lists(2);
  for (size_t blanks = 1; blanks <= 20; ++blanks) {
    lists[0].push_back("Paper Lanterns" + std::string(blanks, ' ') + "-- Nora Vale");
    lists[1].push_back("Glass Orchard --" + std::string(blanks, ' ') + "The Wrenfields");
  }
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (size_t i = 0; i < 2; ++i) {
    std::vector<std::string> args = {
        TUNECRATE_BINARY, "--max-workers", "1", "--archive", "archive.txt", "--report", i == 0 ? "a.json" : "b.json"};
    for (const auto& arg : argv(lists[i])) args.push_back(arg);
    runs.push_back(
        std::make_unique<ChildProcess>(args, ProcessOptions{{}, std::chrono::seconds(300), work_.string(), {}}));
  }
  std::multiset<std::string> finished;
  for (const auto& run : runs) {
    const auto r = run->wait();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
  }
  for (const char* report : {"a.json", "b.json"}) {
    const Json parsed = Json::parse(read_file(work_ / report));
    for (const auto& song : checked_songs(parsed)) {
      // A text after the first finds its video downloaded in this run (a
      // repeat) or, from the other process, in the archive.
      EXPECT_TRUE(song["status"] == "downloaded" || song["status"] == "repeat" || song["status"] == "skipped")
          << song.dump();
      if (song["status"] != "skipped") finished.insert(song["text"]);
    }
  }
  std::multiset<std::string> recorded;
  std::multiset<std::string> videos;
  for (const auto& line : lines_of(read_file(work_ / "archive.txt"))) {
    if (auto text = archive::parse_song_line(line)) {
      recorded.insert(*text);
    } else {
      ASSERT_TRUE(line.starts_with("youtube ")) << "torn line: " << line;
      videos.insert(line.substr(8));
    }
  }
  // Every finished text once (two processes may both finish one text).
  EXPECT_EQ(std::set<std::string>(finished.begin(), finished.end()),
            std::set<std::string>(recorded.begin(), recorded.end()));
  for (const auto& text : recorded) EXPECT_EQ(recorded.count(text), 1u) << text;
  EXPECT_EQ(videos, (std::multiset<std::string>{"go-topic", "pl-official"}));
}

TEST_F(Library, AnInterruptedBatchLeavesItsArchiveAndReportTrue) {
  // The second song's YouTube search never answers: the batch is under way
  // with the first song finished when the signal comes.
  server_.route(
      "youtube", "/results",
      [](const Request& r) { return r.param("search_query").value_or("").starts_with("Glass Orchard"); },
      [](const Request&) {
        Reply reply;
        reply.fault = Reply::Fault::Hang;
        return reply;
      });
  std::vector<std::string> args = {TUNECRATE_BINARY, "--max-workers", "1",          "--archive",
                                   "archive.txt",    "--report",      "report.json"};
  for (const auto& arg : argv({kLanterns, kOrchard, kNothing})) args.push_back(arg);
  ChildProcess run(args, ProcessOptions{{}, std::chrono::seconds(180), work_.string(), {}});
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  auto asked_for_orchard = [&] {
    for (const auto& r : server_.requests("youtube")) {
      if (r.path == "/results" && r.param("search_query").value_or("").starts_with("Glass Orchard")) return true;
    }
    return false;
  };
  while (Clock::now() < deadline && !asked_for_orchard()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(asked_for_orchard());
  run.send_signal(SIGINT);
  const auto r = run.wait();
  EXPECT_EQ(r.exit_code, 130) << r.describe();

  EXPECT_EQ(read_file(work_ / "archive.txt"), "youtube pl-official\n" + archive::song_line(kLanterns) + "\n");
  const Json report = Json::parse(read_file(work_ / "report.json"));
  EXPECT_EQ(report["interrupted"], true);
  const Json& songs = checked_songs(report);
  ASSERT_EQ(songs.size(), 3u);
  EXPECT_EQ(songs[0]["status"], "downloaded");
  EXPECT_EQ(songs[1]["status"], "interrupted");
  EXPECT_EQ(songs[2]["status"], "interrupted");
  EXPECT_TRUE(fs::exists(work_ / songs[0]["mp3"].get<std::string>()));
  EXPECT_TRUE(r.err.ends_with("1 downloaded, 2 interrupted\ninterrupted: '" + std::string(kOrchard) +
                              "'\ninterrupted: '" + kNothing + "'\n"))
      << r.err;
  EXPECT_EQ(folder_entries(work_),
            (std::vector<std::string>{"Nora Vale - Paper Lanterns.lrc", "Nora Vale - Paper Lanterns.mp3", "archive.txt",
                                      "report.json"}));
}

// Ctrl+C while a playlist is being read: the report and the summary still
// name every song of the command line, none of them started.
TEST_F(Library, AnInterruptionWhileLinksAreReadReportsEverySongNamed) {
  const std::string playlist = "https://www.deezer.com/playlist/908622995";
  server_.route("deezer-api", "/playlist/.*", [](const Request&) {
    Reply reply;
    reply.fault = Reply::Fault::Hang;
    return reply;
  });
  std::vector<std::string> args = {TUNECRATE_BINARY, "--report", "report.json"};
  for (const auto& arg : argv({kLanterns, playlist, kOrchard})) args.push_back(arg);
  ChildProcess run(args, ProcessOptions{{}, std::chrono::seconds(120), work_.string(), {}});
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && server_.requests("deezer-api").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(server_.requests("deezer-api").empty());
  run.send_signal(SIGINT);
  const auto r = run.wait();
  EXPECT_EQ(r.exit_code, 130) << r.describe();

  const Json report = Json::parse(read_file(work_ / "report.json"));
  EXPECT_EQ(report["interrupted"], true);
  const Json& songs = checked_songs(report);
  std::vector<std::string> texts, statuses;
  for (const auto& song : songs) {
    texts.push_back(song["text"]);
    statuses.push_back(song["status"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{kLanterns, playlist, kOrchard}));
  EXPECT_EQ(statuses, (std::vector<std::string>(3, "interrupted")));
  EXPECT_TRUE(r.err.ends_with("3 interrupted\ninterrupted: '" + std::string(kLanterns) + "'\ninterrupted: '" +
                              playlist + "'\ninterrupted: '" + kOrchard + "'\n"))
      << r.err;
  EXPECT_TRUE(server_.requests("youtube").empty());
}

}  // namespace
}  // namespace tunecrate::testing
