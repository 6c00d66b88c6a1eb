#include "tunecrate/run_config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <variant>

namespace tunecrate {
namespace {

using std::chrono::milliseconds;

RunConfig config_of(const std::vector<std::string>& arguments) {
  auto parsed = parse_command_line(arguments);
  EXPECT_TRUE(std::holds_alternative<CommandLine>(parsed));
  return make_run_config(std::get<CommandLine>(parsed));
}

TEST(RunConfig, HoldsWhatTheCommandLineSays) {
  const RunConfig config =
      config_of({"--dry-run", "-vv", "-o", "out", "--archive", "done.txt", "--report", "-", "--portable-names",
                 "--max-workers", "4", "--youtube-jobs", "3", "--audio-quality", "192K", "--format", "m4a",
                 "--lyrics-in-tag", "synced", "--yt-dlp-args", "--limit-rate 1M", "song"});
  EXPECT_TRUE(config.dry_run);
  EXPECT_EQ(config.verbosity, 2);
  EXPECT_EQ(config.output, "out");
  EXPECT_EQ(config.archive, "done.txt");
  EXPECT_EQ(config.report, "-");
  EXPECT_TRUE(config.portable_names);
  EXPECT_EQ(config.max_workers, 4);
  EXPECT_EQ(config.youtube_lanes, 3u);
  EXPECT_EQ(config.download.audio_quality, "192K");
  EXPECT_EQ(config.download.format, AudioFormat::M4a);
  EXPECT_EQ(config.lyrics_in_tag, LyricsInTag::Synced);
  EXPECT_EQ(config_of({"--format", "opus", "--format", "mp3", "--lyrics-in-tag", "plain", "s"}).download.format,
            AudioFormat::Mp3);  // the last one counts
  EXPECT_EQ(config_of({"--format=opus", "s"}).download.format, AudioFormat::Opus);
  EXPECT_EQ(config.download.extra_args, (std::vector<std::string>{"--limit-rate", "1M"}));
  EXPECT_TRUE(config.without.empty());
  EXPECT_EQ(config_of({"--without", "lrclib", "song", "--without=spotify"}).without,
            (std::vector<std::string>{"lrclib", "spotify"}));
  EXPECT_FALSE(config.timeouts);  // the HTTP client's own
  EXPECT_FALSE(config.cookies);   // read as the run starts

  const RunConfig defaults = config_of({"song"});
  EXPECT_FALSE(defaults.dry_run || defaults.portable_names || defaults.output || defaults.archive || defaults.report);
  EXPECT_EQ(defaults.max_workers, kDefaultMaxWorkers);
  EXPECT_EQ(defaults.youtube_lanes, static_cast<size_t>(kDefaultYoutubeJobs));
  EXPECT_EQ(defaults.download.audio_quality, youtube_dl::kDefaultAudioQuality);
  EXPECT_EQ(defaults.download.format, AudioFormat::Mp3);
  EXPECT_EQ(defaults.lyrics_in_tag, LyricsInTag::Plain);
}

// A re-tag leaves every file where it is: the config file's output folder
// and archive, defaults for downloads, are not refused but put aside.
TEST(RunConfig, ARetagPutsAsideTheConfigFilesPlaces) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tunecrate-retag-config-" + std::to_string(::getpid()));
  std::ofstream(file) << "--format m4a\n-o out\n--archive done.txt\n";
  const RunConfig config = config_of({"--config", file.string(), "--retag", "--rename", "a.mp3"});
  std::filesystem::remove(file);
  EXPECT_TRUE(config.retag);
  EXPECT_TRUE(config.rename);
  EXPECT_FALSE(config.output);
  EXPECT_FALSE(config.archive);
  const RunConfig defaults = config_of({"song"});
  EXPECT_FALSE(defaults.retag || defaults.rename);
}

// --timeout is the stall time-out, and the connect time-out when shorter
// than the usual one.
TEST(RunConfig, ATimeoutBoundsTheConnectionOnlyWhenShorterThanTheUsualOne) {
  const struct Case {
    std::string timeout;
    milliseconds connect, stall;
  } cases[] = {{"2.5", milliseconds(2500), milliseconds(2500)},
               {"100", milliseconds(15000), milliseconds(100000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    const RunConfig config = config_of({"--timeout", c.timeout, "song"});
    ASSERT_TRUE(config.timeouts);
    EXPECT_EQ(config.timeouts->connect, c.connect);
    EXPECT_EQ(config.timeouts->stall, c.stall);
  }
}

}  // namespace
}  // namespace tunecrate
