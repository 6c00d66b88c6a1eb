#include "tunecrate/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services_testing.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/utils/provider_lock.hpp"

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
  EXPECT_EQ(args, (std::vector<std::string>{"-v", "  first song  -- its artist", "third song", "--max-workers", "2",
                                            "last", "after"}));
}

TEST_F(ResponseFiles, ANestedFileIsReadFromTheFolderOfTheFileThatNamesIt) {
  fs::create_directories(dir_ / "lists/more");
  write("lists/more/deep.txt", "deep song\n");
  write("lists/inner.txt", "inner song\n@more/deep.txt\n");
  write("lists/outer.txt", "@inner.txt\n@" + (dir_ / "lists/more/deep.txt").string() + "\n");
  // Read from elsewhere: only the top file is named from the working directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  std::vector<std::string> args;
  EXPECT_NO_THROW(args = expand_response_files({"@lists/outer.txt"}));
  fs::current_path(before);
  EXPECT_EQ(args, (std::vector<std::string>{"inner song", "deep song", "deep song"}));
}

TEST_F(ResponseFiles, MissingOrSelfNamingFilesAreErrors) {
  EXPECT_THROW(expand_response_files({"@" + (dir_ / "missing").string()}), std::runtime_error);
  std::string loop = (dir_ / "loop.txt").string();
  write("loop.txt", "@" + loop + "\n");
  EXPECT_THROW(expand_response_files({"@" + loop}), std::runtime_error);
}

// The command line as parsed, or the exit status with what went to
// standard error.
struct Parsed {
  std::optional<CommandLine> line;
  int status = -1;
  std::string err;
};
Parsed parse(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStderr();
  auto result = parse_command_line(args);
  Parsed p;
  p.err = ::testing::internal::GetCapturedStderr();
  if (auto* line = std::get_if<CommandLine>(&result)) {
    p.line = *line;
  } else {
    p.status = std::get<int>(result);
  }
  return p;
}

TEST(CommandLine, NumbersAreDecimalAndTheLastValueCounts) {
  struct Case {
    std::vector<std::string> args;
    int max_workers;
    std::optional<double> timeout;
  } cases[] = {
      {{"s"}, kDefaultMaxWorkers, std::nullopt},
      {{"--max-workers", "08", "s"}, 8, std::nullopt},
      {{"--max-workers", "010", "s"}, 10, std::nullopt},
      {{"--max-workers=010", "s"}, 10, std::nullopt},
      {{"--max-workers", "3", "s", "--max-workers", "5"}, 5, std::nullopt},
      {{"--timeout", "010", "s"}, kDefaultMaxWorkers, 10.0},
      {{"--timeout", "2.5", "--timeout", ".5", "s"}, kDefaultMaxWorkers, 0.5},
      {{"--timeout", "30.", "s"}, kDefaultMaxWorkers, 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.line) << p.err;
    EXPECT_EQ(p.line->max_workers, c.max_workers);
    EXPECT_EQ(p.line->timeout, c.timeout);
    EXPECT_EQ(p.line->songs, std::vector<std::string>{"s"});
  }
  // --youtube-jobs: one lane unless asked, up to eight.
  for (const auto& [args, jobs] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"s"}, 1}, {{"--youtube-jobs", "08", "s"}, 8}, {{"--youtube-jobs", "1", "--youtube-jobs=4", "s"}, 4}}) {
    const Parsed p = parse(args);
    ASSERT_TRUE(p.line) << p.err;
    EXPECT_EQ(p.line->youtube_jobs, jobs) << ::testing::PrintToString(args);
  }
}

TEST_F(ResponseFiles, DefaultsInAResponseFileGiveWayToLaterOptions) {
  const std::string defaults = write("defaults.txt", "--max-workers\n2\n--timeout\n30\n-v\n");
  const Parsed p = parse({"@" + defaults, "--max-workers", "6", "song"});
  ASSERT_TRUE(p.line) << p.err;
  EXPECT_EQ(p.line->max_workers, 6);
  EXPECT_EQ(p.line->timeout, 30.0);
  EXPECT_EQ(p.line->verbosity, 1);
}

// A config file in a folder of the test's own, read as the user's
// ($XDG_CONFIG_HOME/tunecrate/config) for the life of the object.
class ConfigFiles : public ResponseFiles {
 protected:
  void SetUp() override {
    ResponseFiles::SetUp();
    if (const char* saved = std::getenv("XDG_CONFIG_HOME")) saved_ = saved;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    fs::create_directories(dir_ / "tunecrate");
  }
  void TearDown() override {
    ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    services::reset_defaults();  // --service-url sets them for the process
    ResponseFiles::TearDown();
  }
  std::string saved_;
};

TEST_F(ConfigFiles, TheCommandLineWinsForOneValueAndAddsToRepeatableOnes) {
  const std::string user = write("tunecrate/config",
                                 "--max-workers 3\n--timeout 30\n-v\n--output Music\n"
                                 "--service-url itunes=http://127.0.0.1:9\n");
  Parsed p = parse({"--max-workers", "6", "-v", "--service-url", "deezer-api=http://127.0.0.1:9", "song"});
  ASSERT_TRUE(p.line) << p.err;
  EXPECT_EQ(p.line->config_file, user);
  EXPECT_EQ(p.line->max_workers, 6);
  EXPECT_EQ(p.line->timeout, 30.0);
  EXPECT_EQ(p.line->verbosity, 2);
  EXPECT_EQ(p.line->library.output, (dir_ / "tunecrate" / "Music").string());  // from the file's folder
  EXPECT_EQ(p.line->service_urls,
            (std::vector<std::string>{"itunes=http://127.0.0.1:9", "deezer-api=http://127.0.0.1:9"}));
  EXPECT_EQ(p.line->songs, std::vector<std::string>{"song"});

  // --config reads another file instead; --no-config none.
  const std::string other = write("other.conf", "--max-workers 2\n");
  p = parse({"--config", other, "song"});
  ASSERT_TRUE(p.line) << p.err;
  EXPECT_EQ(p.line->config_file, other);
  EXPECT_EQ(p.line->max_workers, 2);
  EXPECT_EQ(p.line->timeout, std::nullopt);
  p = parse({"song", "--no-config"});
  ASSERT_TRUE(p.line) << p.err;
  EXPECT_EQ(p.line->config_file, std::nullopt);
  EXPECT_EQ(p.line->max_workers, kDefaultMaxWorkers);

  // Without a file of the user's there is nothing to read, and no error.
  fs::remove(user);
  p = parse({"song"});
  ASSERT_TRUE(p.line) << p.err;
  EXPECT_EQ(p.line->config_file, std::nullopt);
}

TEST_F(ConfigFiles, AConfigFileThatCannotBeUsedStopsTheRunNamingItsLine) {
  const std::string user = write("tunecrate/config", "# defaults\n--max-workers 2\n--max-workers none\n");
  Parsed p = parse({"song"});
  EXPECT_EQ(p.status, kUsageError);
  EXPECT_NE(p.err.find("error: config file '" + user + "', line 3: --max-workers: takes a whole number"),
            std::string::npos)
      << p.err;
  write("tunecrate/config", "--no-such-option\n");
  p = parse({"song"});
  EXPECT_EQ(p.status, kUsageError);
  EXPECT_NE(p.err.find("line 1: "), std::string::npos) << p.err;
  write("tunecrate/config", "my favourite song\n");
  EXPECT_NE(parse({"song"}).err.find("holds settings only"), std::string::npos);
  p = parse({"--config", (dir_ / "missing").string(), "song"});
  EXPECT_EQ(p.status, kUsageError);
  EXPECT_NE(p.err.find("config file '" + (dir_ / "missing").string() + "': cannot read it"), std::string::npos)
      << p.err;
}

TEST(CommandLine, AnArgumentBeginningWithADashAndHoldingABlankIsASong) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> songs;
    int verbosity;
  } cases[] = {
      {{"-ish -- Artist"}, {"-ish -- Artist"}, 0},
      {{"-v x"}, {"-v x"}, 0},
      {{"-v", "-v x", "plain"}, {"-v x", "plain"}, 1},
      {{"first", "--max-workers", "2", "--long one", "-\tx"}, {"first", "--long one", "-\tx"}, 0},
      {{"-v x", "--", "-v", "-v y"}, {"-v x", "-v", "-v y"}, 0},
      // An argument that holds the character the parser's placeholders are
      // made of stays what it is.
      {{"\x1f"
        "0"
        "\x1f",
        "-a b"},
       {"\x1f"
        "0"
        "\x1f",
        "-a b"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.line) << p.err;
    EXPECT_EQ(p.line->songs, c.songs);
    EXPECT_EQ(p.line->verbosity, c.verbosity);
  }
}

TEST(CommandLine, ErrorsEndWithTheUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--max-workers", "0", "s"}, "--max-workers: must be at least 1"},
      {{"--max-workers", "-3", "s"}, "--max-workers: must be at least 1"},
      {{"--max-workers", "many", "s"}, "--max-workers: takes a whole number, got 'many'"},
      {{"--max-workers", "0x10", "s"}, "takes a whole number"},
      {{"--max-workers", "1e3", "s"}, "takes a whole number"},
      {{"--max-workers", "\u0663", "s"}, "takes a whole number"},
      {{"--max-workers", "", "s"}, "takes a whole number, got ''"},
      {{"--max-workers", "99999999999", "s"}, "--max-workers: is too large"},
      {{"--max-workers", "-v x", "s"}, "takes a whole number, got '-v x'"},
      {{"--youtube-jobs", "0", "s"}, "--youtube-jobs: must be from 1 to 8, got 0"},
      {{"--youtube-jobs", "9", "s"}, "--youtube-jobs: must be from 1 to 8, got 9"},
      {{"--youtube-jobs", "two", "s"}, "--youtube-jobs: takes a whole number, got 'two'"},
      {{"--timeout", "0", "s"}, "--timeout: must be more than 0"},
      {{"--timeout", "0.000", "s"}, "must be more than 0"},
      {{"--timeout", "-5", "s"}, "--timeout: takes a number of seconds, got '-5'"},
      {{"--timeout", "1e3", "s"}, "takes a number of seconds"},
      {{"--timeout", "0x10", "s"}, "takes a number of seconds"},
      {{"--timeout", "inf", "s"}, "takes a number of seconds"},
      {{"--timeout", "nan", "s"}, "takes a number of seconds"},
      {{"--timeout", ".", "s"}, "takes a number of seconds"},
      {{"--timeout", "1.2.3", "s"}, "takes a number of seconds"},
      {{"--timeout", "99999999999", "s"}, "--timeout: is too large"},
      {{"--timeout", std::string(400, '9'), "s"}, "--timeout: is too large"},
      {{"-ish", "s"}, "-ish"},
      {{"--service-url", "itunes=http://127.0.0.1:1\n", "s"}, "--service-url: URL for itunes must be"},
      // Every option that takes a path refuses an empty one.
      {{"--report", "", "s"}, "--report: takes a path, got an empty one"},
      {{"--report=", "s"}, "--report: takes a path, got an empty one"},
      {{"-o", "", "s"}, "--output: takes a path, got an empty one"},
      {{"--output=", "s"}, "--output: takes a path, got an empty one"},
      {{"--archive", "", "s"}, "--archive: takes a path, got an empty one"},
      {{"--m3u=", "s"}, "--m3u: takes a path, got an empty one"},
      {{"--sync", "s"}, "--sync: needs --archive FILE"},
      {{"--cookies", "", "s"}, "--cookies: takes a path, got an empty one"},
      {{"--yt-dlp", "", "s"}, "--yt-dlp: takes a path, got an empty one"},
      {{"--cookies=", "--", "s"}, "--cookies: takes a path, got an empty one"},
      {{"--max-workers=", "3", "s"}, "--max-workers: takes a value, got an empty one"},
      {{}, "SONG is required"},
      // yt-dlp's options that would change the files tunecrate finds, or
      // what runs afterwards, named with the reason.
      {{"--yt-dlp-args", "--limit-rate 1M -o x", "s"}, "--yt-dlp-args: '-o' cannot be passed: tunecrate names"},
      {{"--yt-dlp-args=--exec 'rm {}'", "s"}, "--yt-dlp-args: '--exec' cannot be passed"},
      {{"--yt-dlp-args", "-- https://example.org/", "s"}, "--yt-dlp-args: '--' cannot be passed"},
      {{"--yt-dlp-args", "--proxy 'http://x", "s"}, "--yt-dlp-args: a ' quote is not closed"},
      {{"--yt-dlp-args=", "s"}, "--yt-dlp-args: takes a value, got an empty one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.line);
    EXPECT_EQ(p.status, kUsageError);
    EXPECT_TRUE(p.err.starts_with("Usage:")) << p.err;
    EXPECT_NE(p.err.find("error: "), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
  }
}

// Sets an environment variable for one test, and puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// --yt-dlp-args takes the next argument whatever it looks like, splits it
// as a shell would, and the last one given counts; --version needs no song.
TEST(CommandLine, YtdlpArgsAreSplitAndVersionNeedsNoSong) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> ytdlp_args;
  } cases[] = {
      {{"--yt-dlp-args", "--extractor-args \"youtube:player_client=mweb\"", "s"},
       {"--extractor-args", "youtube:player_client=mweb"}},
      {{"--yt-dlp-args", "--ignore-config", "s"}, {"--ignore-config"}},
      {{"--yt-dlp-args=--proxy http://127.0.0.1:1", "s"}, {"--proxy", "http://127.0.0.1:1"}},
      {{"--yt-dlp-args", "-r 1M", "--yt-dlp-args", "--limit-rate 2M", "s"}, {"--limit-rate", "2M"}},
      {{"s"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.line) << p.err;
    EXPECT_EQ(p.line->match.ytdlp_args, c.ytdlp_args);
    EXPECT_EQ(p.line->songs, std::vector<std::string>{"s"});
  }
  const Parsed version = parse({"--version", "--yt-dlp", "/opt/yt-dlp"});
  ASSERT_TRUE(version.line) << version.err;
  EXPECT_TRUE(version.line->version);
  EXPECT_EQ(version.line->match.ytdlp, "/opt/yt-dlp");
  EXPECT_FALSE(parse({"s"}).line->version);
}

TEST(CommandLine, AHomeFolderAtTheStartOfAPathIsExpandedInEveryForm) {
  ScopedEnv home("HOME", "/home/ana/");
  struct Case {
    std::vector<std::string> args;
    std::string output, archive, report, cookies, ytdlp;
  } cases[] = {
      {{"--output=~/Music", "--archive=~/a.txt", "--report=~/r.json", "--cookies=~/c.txt", "--yt-dlp=~/bin/yt-dlp"},
       "/home/ana/Music", "/home/ana/a.txt", "/home/ana/r.json", "/home/ana/c.txt", "/home/ana/bin/yt-dlp"},
      {{"-o", "~/Music", "--archive", "~", "--report", "~/", "--cookies", "~x/c.txt", "--yt-dlp", "bin/~/yt-dlp"},
       "/home/ana/Music", "/home/ana", "/home/ana/", "~x/c.txt", "bin/~/yt-dlp"},
      {{"-o~/Music", "--report", "-", "--archive", "./~/a", "--cookies", " ~/c", "--yt-dlp", "yt-dlp"},
       "/home/ana/Music", "./~/a", "-", " ~/c", "yt-dlp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto args = c.args;
    args.push_back("s");
    const Parsed p = parse(args);
    ASSERT_TRUE(p.line) << p.err;
    EXPECT_EQ(p.line->library.output, c.output);
    EXPECT_EQ(p.line->library.archive, c.archive);
    EXPECT_EQ(p.line->library.report, c.report);
    EXPECT_EQ(p.line->match.cookies, c.cookies);
    EXPECT_EQ(p.line->match.ytdlp, c.ytdlp);
  }
}

TEST(Verbosity, CountsToLevels) {
  EXPECT_EQ(log::level_for_verbosity(0), spdlog::level::warn);
  EXPECT_EQ(log::level_for_verbosity(1), spdlog::level::info);
  EXPECT_EQ(log::level_for_verbosity(2), spdlog::level::debug);
  EXPECT_EQ(log::level_for_verbosity(3), spdlog::level::debug);
}

// A video whose id is its title.
SongPtr video_song(const std::string& title) {
  YoutubeVideo video;
  video.id = title;
  return std::make_shared<YoutubeSong>(SongFields{.title = title}, std::move(video));
}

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
    return SongList{video_song(song)};
  };
  PipelineSlots slots{
      {{"spotify", search}, {"itunes", search}, {"youtube", search}},
      [&](const std::string& provider, const SongList&, const Results& results) {
        note(results.at(provider).front()->title());
        return results.at(provider);
      },
      [&](const std::string&, const std::filesystem::path&) {
        return std::pair<std::string, SongPtr>{"", Song::make_empty()};
      },
      [&](Results& results, const std::string&, const SongPtr&, const SongFolders&,
          const std::optional<loudness::Loudness>&) {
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

// A collection's song is searched with its title, artist and market as they
// are, whatever its text holds; a link that could not be read ends as "link
// failed" with its reason, without a request.
TEST(BatchRunner, ACollectionsSongIsSearchedAsItsDataSays) {
  std::mutex mutex;
  std::vector<std::string> asked;  // "provider: song | artist | market"
  auto search_of = [&](const std::string& provider) {
    return [&, provider](const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market) {
      std::lock_guard lock(mutex);
      asked.push_back(provider + ": " + song + " | " + artist.value_or("-") + " | " + market.value_or("-"));
      return SongList{video_song(song)};
    };
  };
  PipelineSlots slots{
      {{"spotify", search_of("spotify")}, {"youtube", search_of("youtube")}},
      [](const std::string& provider, const SongList&, const Results& results) { return results.at(provider); },
      [](const std::string&, const std::filesystem::path&) {
        return std::pair<std::string, SongPtr>{"", Song::make_empty()};
      },
      [](Results& results, const std::string&, const SongPtr&, const SongFolders&,
         const std::optional<loudness::Loudness>&) { return results.at("youtube").front()->title(); },
  };
  using collections::SongRequest;
  const std::vector<SongRequest> songs = {
      {"Flea market:Live -- Nora Vale market:SE", ParsedQuery{"Flea market:Live", "Nora Vale", "SE", std::nullopt},
       nullptr},
      {"Watch youtube:dQw4w9WgXcQ now", ParsedQuery{"Watch youtube:dQw4w9WgXcQ now", std::nullopt, std::nullopt,
                                                    std::nullopt},
       nullptr},
      {"spotify:playlist:x", std::nullopt, std::make_exception_ptr(collections::ReadError("Spotify answered 404"))},
  };
  BatchRecord record;
  BatchOptions options;
  options.record = &record;
  EXPECT_EQ(main(songs, 1, options, slots).size(), songs.size());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "spotify: Flea market:Live | Nora Vale | SE",
                       "spotify: Watch youtube:dQw4w9WgXcQ now | - | -",
                       "youtube: Flea market:Live | Nora Vale | SE",
                       "youtube: Watch youtube:dQw4w9WgXcQ now | - | -",
                   }));
  ASSERT_EQ(record.songs.size(), 3u);
  EXPECT_EQ(record.songs[0].status, SongStatus::Downloaded);
  EXPECT_EQ(record.songs[0].query, songs[0].text);
  EXPECT_FALSE(record.songs[1].named_video);
  EXPECT_EQ(record.songs[1].status, SongStatus::Downloaded);
  EXPECT_EQ(record.songs[2].status, SongStatus::LinkFailed);
  EXPECT_EQ(record.songs[2].error_kind, "ReadError");
  EXPECT_EQ(record.songs[2].error_message, "Spotify answered 404");
  EXPECT_TRUE(std::all_of(record.ended.begin(), record.ended.end(), [](bool ended) { return ended; }));
}

}  // namespace
}  // namespace tunecrate
