// The tunecrate binary's command line: help, usage errors and their exit
// status, verbosity levels, and a batch against services that do not answer;
// then, against the demo scenario with the real yt-dlp and FFmpeg, the exit
// status of a batch, the paths options name, and what a dry run prints and
// leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/e2e.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/pages.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "tunecrate/archive.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

ProcessResult tunecrate(std::vector<std::string> args, const std::string& cwd = {}) {
  args.insert(args.begin(), TUNECRATE_BINARY);
  return run_process(args, {}, 60s, cwd);
}

TEST(Cli, HelpShowsTheThreeHelpTexts) {
  auto r = tunecrate({"--help"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  for (const char* text : {"songs to download", "number of songs to download in the same time", "show more information",
                           "Usage:", "Numbers are decimal", "the last one counts", "holds a blank is a song"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  // It ends with the forms of a song text and the exit statuses.
  const size_t forms = r.out.find("'Title -- Artist'");
  ASSERT_NE(forms, std::string::npos) << r.out;
  size_t at = forms;
  for (const char* text : {"market:CC", "youtube:VIDEO_ID", "https://youtu.be/", "Spotify or Deezer playlist",
                           "Exit status:", "  0 ", "  1 ", "  2 ", "  130 ", "  143 "}) {
    at = r.out.find(text, at);
    ASSERT_NE(at, std::string::npos) << text << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find('\n', r.out.find("  143 ")), r.out.size() - 1) << r.out;
  auto v = tunecrate({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_NE(v.out.find("tunecrate "), std::string::npos);
}

TEST(Cli, CommandLineErrorsPrintUsageAndExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                 // no song
      {"--max-workers", "0", "song"},     // below 1
      {"--max-workers", "many", "song"},  // not a number
      {"--no-such-option", "song"},
      {"--service-url", "nothing=http://127.0.0.1:1", "song"},
      {"--service-url", "itunes=file:///etc/passwd", "song"},
      {"--service-url", "itunes=http://127.0.0.1:1/path", "song"},
      {"@/nonexistent/response/file"},
      {"--audio-quality", "10", "song"},  // a VBR level is 0 to 9
      {"--audio-quality", "8K", "song"},  // yt-dlp would read 8 as a VBR level
      {"--audio-quality", "best", "song"},
      {"--format", "flac", "song"},
      {"--format", "M4A", "song"},
      {"--format=", "song"},
      {"--lyrics-in-tag", "timed", "song"},
      {"--report", "", "song"},  // no path at all
      {"--output=", "song"},
      {"--without", "youtube", "song"},  // the audio comes from it
      {"--without", "napster", "song"},
      {"--without", "", "song"},
      // Options that have no use with --retag, and --rename without it.
      {"--retag", "--format", "m4a", "a.mp3"},
      {"--retag", "--audio-quality=192K", "a.mp3"},
      {"--retag", "-o", "out", "a.mp3"},
      {"--retag", "--archive", "done.txt", "a.mp3"},
      {"--retag", "--youtube-jobs", "2", "a.mp3"},
      {"--retag", "--cookies", "cookies.txt", "a.mp3"},
      {"--retag", "--yt-dlp", "yt-dlp", "a.mp3"},
      {"--retag", "--yt-dlp-args", "--limit-rate 1M", "a.mp3"},
      {"--rename", "song"},
  };
  for (const auto& args : cases) {
    auto r = tunecrate(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.exit_code, 2) << shown << r.describe();
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << shown << r.err;
    EXPECT_NE(r.err.find("error:"), std::string::npos) << shown << r.err;
  }
  EXPECT_NE(tunecrate({"--max-workers", "0", "x"}).err.find("at least 1"), std::string::npos);
  EXPECT_NE(tunecrate({"--format", "flac", "x"}).err.find("mp3, m4a or opus, not 'flac'"), std::string::npos);
  EXPECT_NE(tunecrate({"--lyrics-in-tag", "x", "y"}).err.find("plain or synced, not 'x'"), std::string::npos);
  EXPECT_NE(tunecrate({"--without", "youtube", "x"}).err.find("YouTube cannot be left out"), std::string::npos);
  EXPECT_NE(tunecrate({"--retag", "--format", "m4a", "x.mp3"})
                .err.find("--format: has no use with --retag (a re-tag keeps each file's audio and format): leave it out"),
            std::string::npos);
  EXPECT_NE(tunecrate({"--rename", "x"}).err.find("--rename: renames files that --retag tags: give --retag too"),
            std::string::npos);
}

// Every service at a port where nothing listens: each song's YouTube search
// fails, and so does the song, and the exit status is 1.
std::vector<std::string> unreachable_services() {
  std::string url = unused_port_url();
  std::vector<std::string> args;
  for (const char* name : {"spotify-token", "spotify-api", "itunes", "musixmatch", "deezer-api", "youtube", "lrclib"}) {
    args.push_back("--service-url");
    args.push_back(std::string(name) + "=" + url);
  }
  return args;
}

TEST(Cli, VerbosityLevelsAndStatusOneWhenEverySongFails) {
  struct Case {
    std::vector<std::string> flags;
    bool info;
    bool debug;
  } cases[] = {
      {{}, false, false},     {{"-v"}, true, false},      {{"--verbose"}, true, false},
      {{"-vv"}, true, true},  {{"-v", "-v"}, true, true}, {{"--verbose", "--verbose"}, true, true},
      {{"-vvv"}, true, true},
  };
  for (const auto& c : cases) {
    auto args = unreachable_services();
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("alpha -- beta");
    auto r = tunecrate(args);
    std::string shown = c.flags.empty() ? "(none)" : c.flags.front();
    EXPECT_EQ(r.exit_code, 1) << shown << r.describe();
    EXPECT_NE(r.err.find("Error when downloading 'alpha -- beta':"), std::string::npos) << shown << r.err;
    EXPECT_EQ(r.err.find("[tunecrate] Downloading 'alpha -- beta'") != std::string::npos, c.info) << shown << r.err;
    EXPECT_EQ(r.err.find("Parsed query") != std::string::npos, c.debug) << shown << r.err;
  }
}

TEST(Cli, ResponseFileGivesOneSongPerLine) {
  fs::path dir = fs::temp_directory_path() / ("tunecrate-cli-e2e-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "songs.txt") << "first song -- some artist\nsecond song\n";
  auto args = unreachable_services();
  args.push_back("-v");
  args.push_back("@" + (dir / "songs.txt").string());
  auto r = tunecrate(args);
  fs::remove_all(dir);
  EXPECT_EQ(r.exit_code, 1) << r.describe();  // neither song found a video
  EXPECT_NE(r.err.find("Downloading 'first song -- some artist'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Downloading 'second song'"), std::string::npos) << r.err;
}

TEST(Cli, AConfigFileGivesDefaultsAndVerboseSaysWhichWasRead) {
  fs::path dir = fs::temp_directory_path() / ("tunecrate-config-e2e-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string config = "# where the services are\n";
  const auto services = unreachable_services();
  for (size_t i = 0; i + 1 < services.size(); i += 2) config += services[i] + " " + services[i + 1] + "\n";
  std::ofstream(dir / "config") << config << "-v\n";
  auto r = tunecrate({"--config", (dir / "config").string(), "alpha -- beta"});
  fs::remove_all(dir);
  EXPECT_EQ(r.exit_code, 1) << r.describe();  // no service answers
  EXPECT_NE(r.err.find("[tunecrate] Read the config file '" + (dir / "config").string() + "'"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[tunecrate] Downloading 'alpha -- beta'"), std::string::npos) << r.err;
}

constexpr const char* kLanterns = "Paper Lanterns -- Nora Vale";
constexpr const char* kOrchard = "Glass Orchard -- The Wrenfields";
constexpr const char* kNothing = "Nothing Here -- Nobody";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CommandLineRun : public DemoServerTest {
 protected:
  // The binary in the working folder with `env` added to its environment.
  ProcessResult tunecrate_with(const EnvAdditions& env, const std::vector<std::string>& args) const {
    std::vector<std::string> all = {TUNECRATE_BINARY};
    for (const auto& arg : argv(args)) all.push_back(arg);
    return run_process(all, {}, 120s, work_.string(), env);
  }
};

TEST_F(CommandLineRun, TheExitStatusIsOneWhenASongFailedOrFoundNoVideo) {
  // YouTube answers the search, and lists no video.
  server_.route(
      "youtube", "/results",
      [](const Request& r) { return r.param("search_query").value_or("").starts_with("Nothing Here"); },
      [](const Request&) { return Reply::html(youtube_results_page({})); });
  std::ofstream(work_ / "archive.txt") << archive::song_line(kLanterns) << "\n";
  const std::string bad = "Broken youtube:not-an-id";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string summary;  // the summary's first line
  } cases[] = {
      {{"--dry-run", kLanterns, kOrchard}, 0, ""},
      {{"--archive", "archive.txt", kLanterns}, 0, "1 skipped"},
      {{kNothing}, 1, "1 no video"},
      {{"--dry-run", kLanterns, kNothing}, 1, "1 dry run, 1 no video"},
      {{"--archive", "archive.txt", kLanterns, bad}, 1, "1 skipped, 1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = tunecrate(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.describe();
    if (!c.summary.empty()) {
      EXPECT_TRUE(contains("\n" + r.err, "\n" + c.summary + "\n")) << r.err;
    }
  }
  EXPECT_TRUE(watched().empty());  // nothing was downloaded
}

TEST_F(CommandLineRun, WithoutAYtDlpNoSongStartsButADryRunNeedsNone) {
  // A PATH where no yt-dlp is.
  const fs::path empty = work_ / "empty-bin";
  fs::create_directories(empty);
  const EnvAdditions no_ytdlp = {{"PATH", empty.string()}};
  auto r = tunecrate_with(no_ytdlp, {kLanterns, kOrchard});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  const std::string said = "': not found on PATH: install yt-dlp (apt-get install yt-dlp), or name the program with "
                           "--yt-dlp PATH\n";
  EXPECT_EQ(r.err, "tunecrate: error: 'yt-dlp" + said);
  EXPECT_TRUE(server_.requests().empty());
  // The same words as for a --yt-dlp that is not there.
  r = tunecrate_with(no_ytdlp, {"--yt-dlp", "my-yt-dlp", kLanterns});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(r.err, "tunecrate: error: --yt-dlp 'my-yt-dlp" + said);

  r = tunecrate_with(no_ytdlp, {"--dry-run", kLanterns});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(contains(r.out, "  video    pl-official ")) << r.out;
}

// --version names the yt-dlp a run would use (--yt-dlp, then the tools
// folder's, then the PATH's), the FFmpeg and the JavaScript runtime (the
// tools folder's Deno before the PATH), with their versions.
TEST(Cli, VersionNamesTheToolsARunWouldUseInTheirSearchOrder) {
  const fs::path root = fs::temp_directory_path() / ("tunecrate-version-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path data = root / "data", tools_bin = data / "tunecrate" / "tools" / "bin", path_bin = root / "path";
  fs::create_directories(tools_bin);
  fs::create_directories(path_bin);
  auto stand_in = [](const fs::path& file, const std::string& version) {
    std::ofstream(file) << "#!/bin/sh\n[ \"$1\" = --version ] && echo '" << version << "'\nexit 0\n";
    fs::permissions(file, fs::perms::owner_all);
    return file.string();
  };
  const std::string tools_ytdlp = stand_in(tools_bin / "yt-dlp", "2026.08.19");
  const std::string tools_deno = stand_in(tools_bin / "deno", "deno 2.9.6 (stable, release, x86_64-unknown-linux-gnu)");
  const std::string path_ytdlp = stand_in(path_bin / "yt-dlp", "2025.01.01");
  const std::string named = stand_in(root / "named-yt-dlp", "2026.09.01");
  fs::create_symlink("/usr/bin/ffmpeg", path_bin / "ffmpeg");
  const std::string empty_data = (root / "no-data").string();
  const struct {
    std::string data_home;
    std::vector<std::string> args;
    std::string ytdlp_line;
  } cases[] = {
      {data.string(), {"--version"}, "yt-dlp: 2026.08.19 (" + tools_ytdlp + ")"},
      {empty_data, {"--version"}, "yt-dlp: 2025.01.01 (" + path_ytdlp + ")"},
      {data.string(), {"--yt-dlp", named, "--version"}, "yt-dlp: 2026.09.01 (" + named + ")"},
      {empty_data, {"--version", "--yt-dlp", (root / "missing").string()}, "yt-dlp: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.data_home);
    std::vector<std::string> argv{TUNECRATE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run_process(argv, {}, 60s, {}, {{"XDG_DATA_HOME", c.data_home}, {"PATH", path_bin.string()}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const std::string runtime = c.data_home == empty_data ? "JavaScript runtime: not found"
                                                          : "JavaScript runtime: deno 2.9.6 (" + tools_deno + ")";
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], std::string("tunecrate ") + TUNECRATE_VERSION);
    EXPECT_EQ(lines[1], c.ytdlp_line);
    EXPECT_TRUE(lines[2].starts_with("FFmpeg: ") && lines[2].ends_with(" (" + (path_bin / "ffmpeg").string() + ")"))
        << lines[2];
    EXPECT_EQ(lines[3], runtime);
  }
  const auto no_ffmpeg = run_process({TUNECRATE_BINARY, "--version"}, {}, 60s, {},
                                     {{"XDG_DATA_HOME", empty_data}, {"PATH", (root / "nothing").string()}});
  EXPECT_NE(no_ffmpeg.out.find("\nFFmpeg: not found\n"), std::string::npos) << no_ffmpeg.out;
  fs::remove_all(root);
}

TEST_F(CommandLineRun, TheOutputFolderIsMadeBeforeThePathsInsideItAreChecked) {
  // README's own example on a first run: the archive and the report inside
  // an output folder that is not there yet, named from the home folder
  // ("=~/..." reaches tunecrate as it is) and from the working directory.
  const fs::path home = work_ / "home";
  fs::create_directories(home);
  const auto r = tunecrate_with({{"HOME", home.string()}}, {"--output=~/Music", "--archive=~/Music/archive.txt",
                                                            "--report", "home/Music/report.json", kLanterns});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(folder_entries(work_), std::vector<std::string>{"home"});  // no folder named "~"
  EXPECT_EQ(folder_entries(home / "Music"),
            (std::vector<std::string>{"Nora Vale - Paper Lanterns.lrc", "Nora Vale - Paper Lanterns.mp3", "archive.txt",
                                      "report.json"}));
  EXPECT_TRUE(contains(read_file(home / "Music/archive.txt"), archive::song_line(kLanterns)));
  const Json report = Json::parse(read_file(home / "Music/report.json"));
  EXPECT_EQ(report["songs"][0]["mp3"], (home / "Music/Nora Vale - Paper Lanterns.mp3").string());
}

TEST_F(CommandLineRun, ADryRunWritesNothingAndPrintsItsBlocksInTheOrderOfTheSongs) {
  // The first song's YouTube search is slow: with two YouTube lanes the
  // second song is ranked first.
  const std::string page = server_.expand(read_file(scenario_ / "youtube-results-paper-lanterns.html"));
  server_.route(
      "youtube", "/results",
      [](const Request& r) { return r.param("search_query").value_or("").starts_with("Paper Lanterns"); },
      [page](const Request&) {
        Reply reply = Reply::html(page);
        reply.delay = std::chrono::milliseconds(2000);
        return reply;
      });
  const std::vector<std::string> args = {"--youtube-jobs", "2",         "--dry-run", "-o",
                                         "music",          "--archive", "music/archive.txt"};
  auto with = [&](std::vector<std::string> more) {
    auto all = args;
    all.insert(all.end(), more.begin(), more.end());
    all.insert(all.end(), {kLanterns, kOrchard});
    return all;
  };
  auto in_order = [](const std::string& text) {
    return text.find(std::string(kLanterns) + "\n  video    pl-official ") != std::string::npos &&
           text.find(std::string(kOrchard) + "\n  video    go-topic ") > text.find(kLanterns);
  };

  auto r = tunecrate(with({}));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(r.out.starts_with(std::string(kLanterns) + "\n")) << r.out;
  EXPECT_TRUE(in_order(r.out)) << r.out;
  EXPECT_TRUE(folder_entries(work_).empty());  // neither the output folder nor the archive

  // The report on standard output: the blocks go to standard error.
  r = tunecrate(with({"--report", "-"}));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  Json report;
  ASSERT_NO_THROW(report = Json::parse(r.out)) << r.out;
  ASSERT_EQ(report["songs"].size(), 2u);
  EXPECT_EQ(report["songs"][0]["status"], "dry-run");
  EXPECT_TRUE(in_order(r.err)) << r.err;
  EXPECT_TRUE(folder_entries(work_).empty());

  // A report to a file is all a dry run writes.
  r = tunecrate(with({"--report", "report.json"}));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(in_order(r.out)) << r.out;
  EXPECT_EQ(folder_entries(work_), std::vector<std::string>{"report.json"});
}

}  // namespace
}  // namespace tunecrate::testing
