// The user's control over the match, with the real tunecrate binary, yt-dlp
// and FFmpeg against the local test server (the demo scenario, plus routes
// of each test's own): --dry-run, a video named in the song text, --cookies,
// --audio-quality, --yt-dlp, the song no catalogue knows, and YouTube's
// refusals in plain words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/e2e.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/pages.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLanterns = "Paper Lanterns -- Nora Vale";
constexpr const char* kOrchard = "Glass Orchard -- The Wrenfields";
// A cookie value that must never show in any output.
constexpr const char* kCookieValue = "tc-cookie-value-8d1f2e";

class MatchControl : public DemoServerTest {
 protected:
  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path path = scenario_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
};

// The yt-dlps to drive: the one on the PATH (Debian's), and the current
// release file beside the checkout when it is there, named with --yt-dlp.
std::vector<std::vector<std::string>> ytdlp_choices() {
  std::vector<std::vector<std::string>> choices = {{}};
  if (auto release = release_ytdlp()) choices.push_back({"--yt-dlp", *release});
  return choices;
}

// The chosen video of every song in --dry-run's text, by song text.
std::map<std::string, std::string> chosen_videos(const std::string& out) {
  std::map<std::string, std::string> chosen;
  static const std::regex block(R"((^|\n)([^ \n][^\n]*)\n(?:  note[^\n]*\n)?  video    (\S+))");
  for (std::sregex_iterator it(out.begin(), out.end(), block), end; it != end; ++it) {
    chosen[(*it)[2]] = (*it)[3];
  }
  return chosen;
}

TEST_F(MatchControl, DryRunDownloadsAndWritesNothingAndChoosesWhatTheRealRunDownloads) {
  // YouTube answers the search, and lists no video.
  server_.route(
      "youtube", "/results",
      [](const Request& r) { return r.param("search_query").value_or("").starts_with("Nothing Here"); },
      [](const Request&) { return Reply::html(youtube_results_page({})); });
  auto dry = tunecrate({"--dry-run", kLanterns, kOrchard, "Nothing Here -- Nobody"});
  ASSERT_EQ(dry.exit_code, 1) << dry.describe();  // a song found no video
  EXPECT_TRUE(folder_entries(work_).empty()) << dry.err;
  // No audio, no watch page, no cover: only the Deezer song pages the tag needs.
  EXPECT_TRUE(watched().empty());
  for (const auto& r : server_.requests("media")) EXPECT_EQ(r.path.rfind("/track/", 0), 0u) << r.path;
  EXPECT_EQ(requests_to("media", "/track/"), 2u);

  EXPECT_EQ(chosen_videos(dry.out),
            (std::map<std::string, std::string>{
                {kLanterns, "pl-official"}, {kOrchard, "go-topic"}, {"Nothing Here -- Nobody", "none:"}}))
      << dry.out;
  for (const char* shown : {
           "  next     pl-live-1    4:01      score ",
           "  title    Paper Lanterns\n  artists  Nora Vale\n  album    Harbour Lights (Deluxe Edition)\n"
           "  year     2019\n  track    3/11\n  ISRC     GBLNT1900031\n  genre    Indie Pop\n  length   3:35\n",
           "  lyrics   timed (from Deezer)\n",
           "  video    none: No videos available!\n",
       }) {
    EXPECT_NE(dry.out.find(shown), std::string::npos) << shown << "\n" << dry.out;
  }
  EXPECT_NE(dry.out.find("/watch?v=pl-official\n"), std::string::npos) << dry.out;

  server_.clear_log();
  auto real = tunecrate({kLanterns, kOrchard});
  ASSERT_EQ(real.exit_code, 0) << real.describe();
  const auto ids = watched();
  EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()),
            (std::multiset<std::string>{"pl-official", "go-topic"}));
  EXPECT_TRUE(fs::exists(work_ / "Nora Vale - Paper Lanterns.mp3"));
}

TEST_F(MatchControl, ANamedVideoSkipsTheSearchAndABadIdFailsItsSongAlone) {
  const std::string named = std::string(kLanterns) + " https://www.youtube.com/watch?v=pl-cover-mg&t=42s";
  const std::string bad = std::string(kOrchard) + " youtube:go-topic";
  auto r = tunecrate({named, bad});
  ASSERT_EQ(r.exit_code, 1) << r.describe();  // the bad id failed its song

  // The other artist's cover, named by the user, downloaded and tagged with
  // the song's metadata; YouTube was never searched.
  EXPECT_EQ(watched(), std::vector<std::string>{"pl-cover-mg"});
  EXPECT_EQ(requests_to("youtube", "/results"), 0u);
  const fs::path mp3 = work_ / "Nora Vale - Paper Lanterns.mp3";
  ASSERT_TRUE(fs::exists(mp3)) << r.err;
  EXPECT_EQ(frame_text(read_tags(mp3), "TALB"), "Harbour Lights (Deluxe Edition)");

  EXPECT_NE(r.err.find("Error when downloading '" + bad + "':\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'go-topic' in the song text is not a YouTube video id"), std::string::npos) << r.err;
  for (const auto& q : server_.requests("itunes")) EXPECT_EQ(q.param("term")->find("Glass"), std::string::npos);
}

TEST_F(MatchControl, CookiesReachTheResultsPageAndYtdlpAndNeverTheLog) {
  // The results page answers with a consent page unless the user's cookie comes along.
  const std::string consent = fixture("youtube/consent-page.html");
  server_.route(
      "youtube", "/results",
      [](const Request& request) {
        return request.header("cookie").value_or("").find(kCookieValue) == std::string::npos;
      },
      [consent](const Request&) { return Reply::html(consent); });
  const std::string cookie_text = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tSID\t" +
                                  std::string(kCookieValue) + "\n.example.org\tTRUE\t/\tFALSE\t0\tOTHER\tx\n";
  const fs::path cookies = write("cookies.txt", cookie_text);

  auto without = tunecrate({kLanterns});
  EXPECT_EQ(without.exit_code, 1) << without.describe();  // no video without the cookies
  EXPECT_NE(without.err.find("YouTube showed its cookie consent page"), std::string::npos) << without.err;
  EXPECT_NE(without.err.find("--cookies FILE"), std::string::npos) << without.err;
  // The search failed: the song fails with its reason, it has not "no video".
  EXPECT_NE(without.err.find("Error when downloading '" + std::string(kLanterns) + "':"), std::string::npos)
      << without.err;
  EXPECT_EQ(without.err.find("No videos available!"), std::string::npos) << without.err;

  for (const auto& ytdlp : ytdlp_choices()) {
    SCOPED_TRACE(ytdlp.empty() ? "yt-dlp on the PATH" : ytdlp.back());
    server_.clear_log();
    fs::remove_all(work_);
    fs::create_directories(work_);
    auto args = ytdlp;
    args.insert(args.end(), {"-vv", "--cookies", cookies.string(), kLanterns});
    auto with = tunecrate(args);
    ASSERT_EQ(with.exit_code, 0) << with.describe();
    EXPECT_TRUE(fs::exists(work_ / "Nora Vale - Paper Lanterns.mp3")) << with.err;
    const std::string expected = "SID=" + std::string(kCookieValue);
    size_t results = 0, watch = 0;
    for (const auto& request : server_.requests("youtube")) {
      EXPECT_EQ(request.header("cookie"), expected) << request.path;
      results += request.path == "/results";
      watch += request.path == "/watch";
    }
    EXPECT_EQ(results, 1u);
    EXPECT_EQ(watch, 1u);  // yt-dlp's request
    // Never to the other services.
    for (const auto& request : server_.requests()) {
      if (request.service != "youtube" && request.service != "media") {
        EXPECT_FALSE(request.header("cookie")) << request.service;
      }
    }
    EXPECT_EQ(with.err.find(kCookieValue), std::string::npos) << "a cookie value in the log";
    EXPECT_EQ(with.out.find(kCookieValue), std::string::npos);
    EXPECT_EQ(read_file(cookies.string()), cookie_text);  // yt-dlp wrote its own copy, not the user's file
  }
}

TEST_F(MatchControl, WhatTheOptionsNameIsCheckedBeforeAnySongStarts) {
  const fs::path not_executable = write("plain-file", "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--cookies", "/nonexistent/cookies.txt"}, "cannot read the cookie file '/nonexistent/cookies.txt'"},
      {{"--cookies",
        write("json.txt", std::string("[{\"name\": \"SID\", \"value\": \"") + kCookieValue + "\"}]").string()},
       "holds JSON"},
      {{"--cookies", write("bare.txt", std::string(".youtube.com\tTRUE\t/\tFALSE\t0\tSID\t") + kCookieValue).string()},
       "first line must be \"# Netscape HTTP Cookie File\""},
      {{"--cookies", write("short.txt", std::string("# HTTP Cookie File\nSID ") + kCookieValue + "\n").string()},
       "line 2: a cookie needs 7 fields"},
      {{"--yt-dlp", (scenario_ / "no-such-yt-dlp").string()}, "no-such-yt-dlp': no such file"},
      {{"--yt-dlp", not_executable.string()}, "plain-file': not an executable file"},
      {{"--yt-dlp", "no-such-yt-dlp-anywhere"}, "'no-such-yt-dlp-anywhere': not found on PATH"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(kLanterns);
    auto r = tunecrate(args);
    EXPECT_EQ(r.exit_code, 1) << c.message << "\n" << r.describe();
    EXPECT_NE(r.err.find("tunecrate: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    EXPECT_EQ(r.err.find(kCookieValue), std::string::npos) << r.err;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(folder_entries(work_).empty());
}

TEST_F(MatchControl, AudioQualityReachesTheMp3) {
  for (const auto& ytdlp : ytdlp_choices()) {
    SCOPED_TRACE(ytdlp.empty() ? "yt-dlp on the PATH" : ytdlp.back());
    auto args = ytdlp;
    args.insert(args.end(), {"--audio-quality", "320K", "Northbound -- Kessa M\u00f8ller market:GB"});
    auto r = tunecrate(args);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const fs::path mp3 = work_ / "Kessa M\u00f8ller - Northbound.mp3";
    auto probe = run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=bit_rate",
                              "-of", "default=noprint_wrappers=1:nokey=1", mp3.string()});
    ASSERT_TRUE(probe.ok()) << probe.describe();
    EXPECT_EQ(probe.out, "320000\n");
    fs::remove(mp3);
  }
}

// The yt-dlp of tunecrate's tools folder is the one run, with the user's
// own options last; before the first download the batch says, once each,
// that yt-dlp is too old or that no JavaScript runtime was found, and hands
// a yt-dlp that knows --js-runtimes the tools folder's Deno.
TEST_F(MatchControl, TheToolsFolderYtdlpRunsAndTheBatchSaysWhatItLacks) {
  const std::string too_old = "yt-dlp 2023.03.04 is too old to download from YouTube today";
  const std::string no_runtime = "yt-dlp needs a JavaScript runtime (Deno \u2265 2.3 or Node \u2265 22)";
  const struct {
    const char* version;
    bool deno;
    std::vector<std::string> warnings;
  } cases[] = {
      {"2026.08.19", true, {}},
      {"2026.08.19", false, {no_runtime}},
      {"2023.03.04", true, {too_old}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.deno ? " with Deno" : " without a runtime"));
    const fs::path data = scenario_ / "data", bin = data / "tunecrate" / "tools" / "bin", path = scenario_ / "path";
    fs::remove_all(data);
    fs::remove_all(path);
    fs::create_directories(bin);
    fs::create_directories(path);
    fs::create_symlink("/usr/bin/ffmpeg", path / "ffmpeg");
    const fs::path args = scenario_ / "args.txt";
    std::ofstream(bin / "yt-dlp") << "#!/bin/sh\n[ \"$1\" = --version ] && { echo " << c.version
                                  << "; exit 0; }\nprintf '%s\\n' \"$@\" > '" << args.string()
                                  << "'\necho 'ERROR: [youtube] pl-official: the stand-in downloads nothing' >&2\nexit 1\n";
    fs::permissions(bin / "yt-dlp", fs::perms::owner_all);
    if (c.deno) {
      std::ofstream(bin / "deno") << "#!/bin/sh\necho 'deno 2.9.6 (stable, release, x86_64-unknown-linux-gnu)'\n";
      fs::permissions(bin / "deno", fs::perms::owner_all);
    }
    std::vector<std::string> command{TUNECRATE_BINARY};
    for (const auto& a : argv({"--yt-dlp-args", "--limit-rate '1M'", kLanterns})) command.push_back(a);
    const auto r = run_process(command, {}, 120s, work_.string(),
                               {{"XDG_DATA_HOME", data.string()}, {"PATH", path.string()}});
    ASSERT_EQ(r.exit_code, 1) << r.describe();  // the stand-in fails the song
    const size_t error = r.err.find("the stand-in downloads nothing");
    ASSERT_NE(error, std::string::npos) << r.err;  // the tools folder's yt-dlp ran
    for (const auto& warning : {too_old, no_runtime}) {
      const bool expected = std::find(c.warnings.begin(), c.warnings.end(), warning) != c.warnings.end();
      const size_t at = r.err.find(warning);
      EXPECT_EQ(at != std::string::npos, expected) << r.err;
      if (!expected || at == std::string::npos) continue;
      EXPECT_LT(at, r.err.find("Error when downloading")) << r.err;
      EXPECT_EQ(at, r.err.rfind(warning)) << r.err;  // once
    }
    std::vector<std::string> passed;
    std::istringstream in(read_file(args.string()));
    for (std::string line; std::getline(in, line);) passed.push_back(line);
    std::vector<std::string> tail = {"--limit-rate", "1M"};
    if (c.deno && std::string(c.version) != "2023.03.04") {
      tail.insert(tail.begin(), {"--js-runtimes", "deno:" + (bin / "deno").string()});
    }
    ASSERT_GE(passed.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(passed.end() - static_cast<std::ptrdiff_t>(tail.size()), passed.end()), tail);
    EXPECT_EQ(std::count(passed.begin(), passed.end(), "--js-runtimes"), tail.size() == 4 ? 1 : 0);
  }
}

// yt-dlp's refusal texts become one plain sentence above its last error
// line; the yt-dlp named with --yt-dlp is the one run.
TEST_F(MatchControl, AYoutubeRefusalIsReportedInPlainWordsFromTheNamedYtdlp) {
  const fs::path fake =
      write("fake-yt-dlp",
            "#!/bin/sh\n"
            "echo 'ERROR: [youtube] pl-official: Sign in to confirm you\u2019re not a bot. This helps "
            "protect our community. Learn more' >&2\n"
            "exit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto r = tunecrate({"--yt-dlp", fake.string(), std::string(kLanterns) + " youtube:pl-official"});
  ASSERT_EQ(r.exit_code, 1) << r.describe();  // the song failed
  const std::string report = "Error when downloading '" + std::string(kLanterns) + " youtube:pl-official':\n";
  const size_t at = r.err.find(report);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string rest = r.err.substr(at + report.size());
  EXPECT_EQ(rest.rfind("  tunecrate::youtube_dl::DownloadError: YouTube wants a sign-in to confirm that you are not a "
                       "bot: pass your browser's YouTube cookies with --cookies FILE, or try a newer yt-dlp with "
                       "--yt-dlp PATH.\nERROR: [youtube] pl-official: Sign in to confirm",
                       0),
            0u)
      << rest;
  EXPECT_TRUE(folder_entries(work_).empty());
}

// A song no catalogue knows is ranked against its own text and downloaded
// from the video that matches it; a song the services know, in the same
// run, is ranked as always.
TEST_F(MatchControl, ASongNoCatalogueKnowsIsDownloadedFromTheVideoItsTextNames) {
  const std::string page = youtube_results_page({
      youtube_video("hs-other", "Harbour Lights Medley", "Nora Vale", "9:12"),
      youtube_video("hs-live", "Nora Vale - Harbour Session (Live at the Pier)", "Nora Vale", "5:40"),
      youtube_video("hs-covered", "Harbour Session", "Ferris Lane", "4:02"),
      youtube_video("hs-studio", "Nora Vale - Harbour Session", "Nora Vale", "4:01"),
  });
  server_.route(
      "youtube", "/results",
      [](const Request& request) { return request.param("search_query") == "Harbour Session Nora Vale"; },
      [page](const Request&) { return Reply::html(page); });
  const std::string watch =
      watch_page("Harbour Session", dump_json(audio_object("Harbour Session", "Nora Vale", 241,
                                                           server_.url("media") + "/audio/paper-lanterns.webm")));
  server_.route(
      "youtube", "/watch", [](const Request& request) { return request.param("v") == "hs-studio"; },
      [watch](const Request&) { return Reply::html(watch); });

  auto r = tunecrate({"Harbour Session -- Nora Vale", kLanterns});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::string warning = "No catalogue knows 'Harbour Session -- Nora Vale'";
  const size_t first = r.err.find(warning);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "one warning";
  EXPECT_EQ(r.err.find("No catalogue knows '" + std::string(kLanterns)), std::string::npos);
  const auto ids = watched();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"hs-studio", "pl-official"}));
  const fs::path mp3 = work_ / "Nora Vale - Harbour Session.mp3";
  ASSERT_TRUE(fs::exists(mp3)) << r.err;
  EXPECT_EQ(frame_text(read_tags(mp3), "TIT2"), "Harbour Session");
  EXPECT_TRUE(fs::exists(work_ / "Nora Vale - Paper Lanterns.mp3"));
}

// A song no catalogue knows is named by its text when the text names title
// and artist (a video named in it too), else by its video's title taken
// apart, without its decoration; --dry-run shows what the real run writes.
TEST_F(MatchControl, ASongNoCatalogueKnowsIsNamedByItsTextOrByItsVideoTitle) {
  const std::string title = "Solo - Loner (Official Video)";
  const std::string page = youtube_results_page({youtube_video("lo-official", title, "Solo", "3:35")});
  server_.route(
      "youtube", "/results",
      [](const Request& request) { return request.param("search_query").value_or("").starts_with("Loner"); },
      [page](const Request&) { return Reply::html(page); });
  const std::string watch = watch_page(
      title, dump_json(audio_object(title, "Solo", 215, server_.url("media") + "/audio/paper-lanterns.webm")));
  server_.route(
      "youtube", "/watch", [](const Request& request) { return request.param("v") == "lo-official"; },
      [watch](const Request&) { return Reply::html(watch); });

  const struct Case {
    std::string text, title, artist;
  } cases[] = {
      {"Loner -- Solo", "Loner", "Solo"},
      {"Loner", "Loner", "Solo"},
      {"Lonely -- Duo youtube:lo-official", "Lonely", "Duo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dry = tunecrate({"--dry-run", c.text});
    ASSERT_EQ(dry.exit_code, 0) << dry.describe();
    EXPECT_NE(dry.out.find("  title    " + c.title + "\n  artists  " + c.artist + "\n"), std::string::npos) << dry.out;

    auto real = tunecrate({c.text});
    ASSERT_EQ(real.exit_code, 0) << real.describe();
    const std::string name = c.artist + " - " + c.title + ".mp3";
    EXPECT_EQ(folder_entries(work_), std::vector<std::string>{name}) << real.err;
    if (!fs::exists(work_ / name)) continue;
    const Json tags = read_tags(work_ / name);
    EXPECT_EQ(frame_text(tags, "TIT2"), c.title);
    EXPECT_EQ(frame_text(tags, "TPE1"), c.artist);
    fs::remove(work_ / name);
  }
}

}  // namespace
}  // namespace tunecrate::testing
