// The tunecrate binary's command line: help, usage errors and their exit
// status, verbosity levels, and a batch against services that do not answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "support/test_server.hpp"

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
}

// Every service at a port where nothing listens: each song's YouTube search
// fails, and so does the song, and the exit status is 0.
std::vector<std::string> unreachable_services() {
  std::string url = unused_port_url();
  std::vector<std::string> args;
  for (const char* name : {"spotify-token", "spotify-api", "itunes", "musixmatch", "deezer-api", "youtube"}) {
    args.push_back("--service-url");
    args.push_back(std::string(name) + "=" + url);
  }
  return args;
}

TEST(Cli, VerbosityLevelsAndStatusZeroWhenEverySongFails) {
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
    EXPECT_EQ(r.exit_code, 0) << shown << r.describe();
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
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.err.find("Downloading 'first song -- some artist'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Downloading 'second song'"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tunecrate::testing
