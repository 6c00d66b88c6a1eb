#include "tunecrate/providers/youtube_dl.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/partial_files.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/subprocess_testing.hpp"
#include "tunecrate/providers/youtube_dl_testing.hpp"
#include "tunecrate/providers/ytdlp_chain.hpp"
#include "tunecrate/providers/ytdlp_workers.hpp"
#include "tunecrate/providers/ytdlp_workers_testing.hpp"
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate::youtube_dl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The process has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  return !std::getline(stat, text) || text.find(") Z") != std::string::npos;
}

// Short limits for the test's scope; the real ones again after it.
class ShortLimits {
 public:
  explicit ShortLimits(const LimitsForTesting& limits) { set_limits_for_testing(limits); }
  ~ShortLimits() { set_limits_for_testing({}); }
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<fs::path> private_folders(const fs::path& workdir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(workdir)) {
    if (entry.path().filename().string().rfind(".tunecrate-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

TEST(YoutubeDlSong, MadeFromTheVideoInformation) {
  SongPtr full = song_from_info(Json::parse(
      R"({"title": "Artist - Song", "uploader": "Up", "channel": "Ch", "duration": 212.5, "upload_date": "20190512"})"));
  EXPECT_EQ(full->title(), "Artist - Song");
  EXPECT_EQ(full->artists(), std::vector<std::string>{"Up"});
  EXPECT_EQ(full->duration(), 212.5);
  EXPECT_EQ(full->release_date(), (DateTime{2019, 5, 12, 0, 0, 0}));
  EXPECT_FALSE(full->album().has_value());

  struct Case {
    std::string info;
    std::string artist;
    std::optional<DateTime> date;
  } cases[] = {
      {R"({"channel": "Ch", "uploader_id": "@up"})", "Ch", std::nullopt},
      {R"({"uploader": null, "uploader_id": "@up", "channel_id": "UC1"})", "@up", std::nullopt},
      {R"({"channel_id": "UC1", "upload_date": "2019-05-12"})", "UC1", DateTime{2019, 5, 12, 0, 0, 0}},
      {R"({"upload_date": "12.05.2019"})", "", std::nullopt},
      {R"({})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    SongPtr song = song_from_info(Json::parse(c.info));
    EXPECT_EQ(song->artists(), std::vector<std::string>{c.artist});
    EXPECT_EQ(song->release_date(), c.date);
    EXPECT_EQ(song->title(), "");
    EXPECT_EQ(song->duration(), 0);
  }
}

TEST(YoutubeDlProgress, ReadsOnlyOurProgressLines) {
  // As yt-dlp 2023.03.04 prints them (titles may hold '|', quotes, non-ASCII).
  auto event = parse_progress_line(
      R"([tunecrate-progress] [{"status": "finished", "filename": "/w/.tunecrate-x/A | \"B\" \u00e9.webm", )"
      R"("downloaded_bytes": 28561, "total_bytes": 28561},{"title": "A | \"B\" \u00e9", "duration": 3.0}])");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->status, "finished");
  EXPECT_EQ(event->filename, "/w/.tunecrate-x/A | \"B\" \u00e9.webm");
  EXPECT_EQ(event->info["title"], "A | \"B\" \u00e9");
  EXPECT_EQ(event->total_bytes, 28561);

  auto estimate =
      parse_progress_line(R"([tunecrate-progress] [{"status": "downloading", "total_bytes_estimate": 1000.5},{}])");
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(estimate->total_bytes, 1000.5);
  EXPECT_EQ(estimate->downloaded_bytes, std::nullopt);

  EXPECT_FALSE(parse_progress_line("[download] Destination: x.webm"));
  EXPECT_FALSE(parse_progress_line("[tunecrate-progress] [{\"status\": "));
  EXPECT_FALSE(parse_progress_line(" [tunecrate-progress] [{}, {}]"));
}

TEST(YoutubeDlTools, MissingToolsAreNamedWithTheirPackage) {
  fs::path dir = fs::temp_directory_path() / ("tunecrate-tools-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  DownloadSetup setup;
  setup.path_env = dir.string();
  try {
    find_tools(setup);
    ADD_FAILURE() << "no error";
  } catch (const MissingToolError& e) {
    EXPECT_STREQ(e.what(), "yt-dlp not found on PATH: install it with 'apt-get install yt-dlp'");
  }
  std::ofstream(dir / "yt-dlp") << "#!/bin/sh\n";
  fs::permissions(dir / "yt-dlp", fs::perms::owner_all);
  try {
    find_tools(setup);
    ADD_FAILURE() << "no error";
  } catch (const MissingToolError& e) {
    EXPECT_STREQ(e.what(), "ffmpeg not found on PATH: install it with 'apt-get install ffmpeg'");
  }
  // The download checks before it makes anything.
  setup.workdir = dir;
  EXPECT_THROW(download("https://www.youtube.com/watch?v=x", setup), MissingToolError);
  EXPECT_TRUE(private_folders(dir).empty());
  fs::remove_all(dir);
}

// Drives download() with a stand-in yt-dlp (a shell script) that behaves as
// a test wants: the real one is exercised by the integration test.
class YoutubeDlFake : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tunecrate-ytdl-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "work");
    write_program("ffmpeg", "#!/bin/sh\nexit 0\n");
    setup_.path_env = (root_ / "bin").string();
    setup_.workdir = root_ / "work";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_program(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "bin" / name) << text;
    fs::permissions(root_ / "bin" / name, fs::perms::owner_all);
  }

  // The folder `stub` as the yt-dlp on the PATH: a zip application behind
  // a "#!/usr/bin/env python3" line, as yt-dlp's own release file is.
  std::string install_zipapp(const fs::path& stub) {
    const std::string zipapp = (root_ / "bin" / "yt-dlp").string();
    subprocess::Child make(
        {"/usr/bin/python3", "-m", "zipapp", stub.string(), "-o", zipapp, "-p", "/usr/bin/env python3"});
    EXPECT_TRUE(make.wait().success());
    setup_.path_env = (root_ / "bin").string() + ":/usr/bin:/bin";
    return zipapp;
  }

  // The fake: finds its folder (the first --paths), records its argv and
  // its process (started.txt) and the URL it reads, then runs `body`, where progress STATUS FILE INFO
  // prints one progress line for FILE in the folder.
  void fake_ytdlp(const std::string& body) {
    write_program("yt-dlp", R"(#!/bin/sh
folder=
prev=
for a in "$@"; do
  if [ "$prev" = "--paths" ] && [ -z "$folder" ]; then folder="$a"; fi
  prev="$a"
done
printf '%s\n' "$@" > "$folder/../argv.txt"
echo $$ >> "$folder/../started.txt"
echo "Reading URLs from STDIN - EOF (Ctrl+D) to end:" >&2
read url
printf '%s\n' "$url" > "$folder/../url.txt"
progress() {
  printf '[tunecrate-progress] [{"status": "%s", "filename": "%s"},%s]\n' "$1" "$folder/$2" "$3"
}
)" + body);
  }

  fs::path work() const { return root_ / "work"; }

  fs::path root_;
  DownloadSetup setup_;
};

TEST_F(YoutubeDlFake, MovesTheMp3IntoTheWorkingDirectoryAndMakesTheSong) {
  fake_ytdlp(R"(
echo "[generic] Extracting URL: $url"
progress downloading 'Artist - Song.webm' '{"title": "Artist - Song"}'
echo 'partial' > "$folder/Artist - Song.webm"
progress finished 'Artist - Song.webm' '{"title": "Artist - Song", "channel": "Chan", "duration": 3.0, "upload_date": "20190512"}'
echo 'mp3 data' > "$folder/Artist - Song.mp3"
rm "$folder/Artist - Song.webm"
)");
  std::ofstream(work() / "Artist - Song.mp3") << "an older file";
  auto [name, song] = download("https://www.youtube.com/watch?v=abc_-1", setup_);

  EXPECT_EQ(name, "Artist - Song.mp3");
  EXPECT_EQ(read_text(work() / name), "mp3 data\n");  // replaced the older file
  EXPECT_EQ(song->title(), "Artist - Song");
  EXPECT_EQ(song->artists(), std::vector<std::string>{"Chan"});
  EXPECT_EQ(song->duration(), 3.0);
  EXPECT_EQ(song->release_date(), (DateTime{2019, 5, 12, 0, 0, 0}));
  EXPECT_TRUE(private_folders(work()).empty());

  // The URL came on standard input, never in the argv.
  EXPECT_EQ(read_text(work() / "url.txt"), "https://www.youtube.com/watch?v=abc_-1\n");
  auto argv = read_lines(work() / "argv.txt");
  auto has_pair = [&](const std::string& option, const std::string& value) {
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == option && argv[i + 1] == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_pair("--batch-file", "-"));
  EXPECT_TRUE(has_pair("--format", "bestaudio"));
  EXPECT_TRUE(has_pair("--audio-format", "mp3"));
  EXPECT_TRUE(has_pair("--audio-quality", "128K"));
  // Bounded retries and the stall time-out: a broken stream fails the song
  // instead of holding youtube_lock for ever.
  EXPECT_TRUE(has_pair("--retries", "5"));
  EXPECT_TRUE(has_pair("--fragment-retries", "5"));
  EXPECT_TRUE(has_pair("--retry-sleep", "http:exp=1:8"));
  EXPECT_TRUE(has_pair("--socket-timeout", std::to_string(http::stall_timeout().count())));
  EXPECT_TRUE(has_pair("--output", "%(title).200B.%(ext)s"));
  EXPECT_TRUE(has_pair("--ffmpeg-location", (root_ / "bin" / "ffmpeg").string()));
  for (const auto& arg : argv) EXPECT_EQ(arg.find("watch?v="), std::string::npos) << arg;
}

// The first line of a failure says what went wrong in yt-dlp's own words
// (a batch's summary shows that line); yt-dlp's error output follows.
TEST_F(YoutubeDlFake, FailuresCarryTheErrorOutputAndLeaveNothingBehind) {
  const std::string url = "https://www.youtube.com/watch?v=x";
  struct Case {
    std::string body;
    std::string first_line;
    std::string message_part;
  } cases[] = {
      {"echo partial > \"$folder/x.webm.part\"\necho 'WARNING: [generic] Falling back' >&2\n"
       "echo 'ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found' >&2\nexit 1\n",
       "yt-dlp failed to download '" + url +
           "' (exit status 1): [generic] Unable to download webpage: HTTP Error 404: Not Found",
       "\nWARNING: [generic] Falling back\nERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found"},
      // The old version's plea for a bug report stays out of the first line.
      {"echo \"ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found; please report this "
       "issue on  https://github.com/yt-dlp/yt-dlp/issues?q= \" >&2\nexit 1\n",
       "yt-dlp failed to download '" + url +
           "' (exit status 1): [generic] None: Unable to download webpage: HTTP Error 404: Not Found",
       "please report this issue"},
      // No "ERROR:" line: its last line of error output.
      {"echo 'Traceback (most recent call last):' >&2\necho 'ImportError: no yt_dlp' >&2\nexit 1\n",
       "yt-dlp failed to download '" + url + "' (exit status 1): ImportError: no yt_dlp", "Traceback"},
      // Success without a finished stream: nothing to hand on.
      {"echo 'WARNING: nothing to do' >&2\nexit 0\n",
       "yt-dlp downloaded nothing from '" + url + "': WARNING: nothing to do", ""},
      // Finished, but the conversion left no MP3 where it should be.
      {"progress finished 'x.webm' '{}'\nexit 0\n", "yt-dlp made no MP3 file 'x.mp3' from '" + url + "'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_ytdlp(c.body);
    try {
      download(url, setup_);
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& e) {
      EXPECT_EQ(first_line(e.what()), c.first_line);
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    EXPECT_TRUE(private_folders(work()).empty());
    Hold free_again(youtube_lock);  // would wait for ever if a failure kept it
  }
}

// A yt-dlp of the call's own is held to the limits of a warm worker: one
// that sends nothing before "finished", or converts for too long after it,
// is ended with what it started (its FFmpeg), and the song fails.
TEST_F(YoutubeDlFake, AYtdlpThatStallsOrConvertsTooLongIsEndedAndItsSongFails) {
  const ShortLimits limits({300ms, 200ms, 400ms});
  struct Case {
    std::string before_hang;
    std::string first_line_part;
  } cases[] = {
      {"progress downloading 'Song.webm' '{}'", "yt-dlp sent nothing for 300 ms while downloading"},
      // 10 x 0.05 s of audio + 200 ms
      {"progress finished 'Song.webm' '{\"duration\": 0.05}'", "to MP3 took longer than 700 ms"},
      {"progress finished 'Song.webm' '{\"title\": \"no length\"}'", "to MP3 took longer than 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_hang);
    fs::remove(work() / "grandchild");
    // A stand-in FFmpeg that never ends; without the limits the fake gives
    // up after 30 seconds and reports success.
    fake_ytdlp(c.before_hang + R"(
sleep 30 &
echo $! > "$folder/../grandchild"
wait
echo mp3 > "$folder/Song.mp3"
exit 0
)");
    try {
      download("https://www.youtube.com/watch?v=x", setup_);
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& e) {
      EXPECT_NE(first_line(e.what()).find(c.first_line_part), std::string::npos) << e.what();
    }
    const std::string grandchild = read_text(work() / "grandchild");
    EXPECT_TRUE(!grandchild.empty() && wait_for([&] { return ended(std::stoi(grandchild)); }));
    EXPECT_TRUE(private_folders(work()).empty());
    EXPECT_FALSE(fs::exists(work() / "Song.mp3"));
    Hold free_again(youtube_lock);
  }
}

TEST(YoutubeDlLimits, TheConversionMayTakeTenTimesTheAudiosLengthAndAMinute) {
  EXPECT_EQ(conversion_limit(180.0), 1860s);
  EXPECT_EQ(conversion_limit(0.5), 65s);
  for (auto unknown : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-3.0),
                       std::optional<double>(1e300)}) {
    EXPECT_EQ(conversion_limit(unknown), kConversionLimitUnknownLength);
  }
}

// Without warm workers, a song starts its yt-dlp only once it holds its
// lane: songs waiting behind a long download start nothing.
TEST_F(YoutubeDlFake, ASongWaitingForTheLaneStartsNoYtdlp) {
  fake_ytdlp(R"(
case "$url" in *gate*)
  n=0
  while [ ! -e "$folder/../gate-open" ]; do
    n=$((n+1)); if [ $n -gt 2000 ]; then echo 'fake: the gate stayed shut' >&2; exit 3; fi
    sleep 0.01
  done;;
esac
name=$(printf '%s' "$url" | sed 's/.*v=//')
progress finished "$name.webm" '{}'
echo mp3 > "$folder/$name.mp3"
)");
  std::vector<std::thread> songs;
  std::atomic<int> failures{0};
  auto song = [&](const std::string& id) {
    songs.emplace_back([&, id] {
      try {
        download("https://www.youtube.com/watch?v=" + id, setup_);
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  };
  song("gate");
  EXPECT_TRUE(wait_for([&] { return fs::exists(work() / "url.txt"); }));  // it holds the lane
  song("second");
  song("third");
  EXPECT_TRUE(wait_for([&] { return youtube_lock.waiting() == 2; }));
  EXPECT_EQ(read_lines(work() / "started.txt").size(), 1u);
  std::ofstream(work() / "gate-open") << "";
  for (auto& t : songs) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read_lines(work() / "started.txt").size(), 3u);
  for (const char* name : {"gate.mp3", "second.mp3", "third.mp3"}) EXPECT_TRUE(fs::exists(work() / name)) << name;
}

// yt-dlp's own release file is a zip application behind a "#!" line: the
// driver must run the yt_dlp inside it, not one the interpreter has.
TEST_F(YoutubeDlFake, AZipApplicationRunsTheYtdlpInsideIt) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const fs::path stub = root_ / "stub";
  fs::create_directories(stub / "yt_dlp");
  std::ofstream(stub / "__main__.py") << "import yt_dlp\nyt_dlp.main(None)\n";
  std::ofstream(stub / "yt_dlp" / "__init__.py") << R"(import sys
def main(argv):
    sys.stderr.write('yt-dlp from the zip: %s\n' % argv[-1])
    sys.exit(7)
)";
  const std::string zipapp = install_zipapp(stub);
  ASSERT_EQ(python_interpreter(zipapp), (std::vector<std::string>{"/usr/bin/env", "python3"}));

  try {
    download("https://www.youtube.com/watch?v=zip", setup_);
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& e) {
    EXPECT_NE(std::string(e.what()).find("yt-dlp from the zip: https://www.youtube.com/watch?v=zip"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(private_folders(work()).empty());
}

// The MP3 quality and the user's cookies reach yt-dlp; yt-dlp gets a copy
// of the cookies of its own, in the form both yt-dlp versions read without
// complaint, and the user's file is never written.
TEST_F(YoutubeDlFake, QualityAndACopyOfTheCookiesReachYtdlp) {
  fake_ytdlp(R"(
prev=
for a in "$@"; do
  if [ "$prev" = "--cookies" ]; then cp "$a" "$folder/../cookies-seen.txt"; echo "$a" > "$folder/../cookies-path.txt"
    d=$(dirname "$a"); stat -c %a "$a" "$d" > "$folder/../cookies-modes.txt"; fi
  prev="$a"
done
progress finished 'Song.webm' '{"title": "Song"}'
echo 'mp3' > "$folder/Song.mp3"
)");
  setup_.settings.audio_quality = "320K";
  setup_.settings.cookies = "# Netscape HTTP Cookie File\n\n.youtube.com\tTRUE\t/\tTRUE\t0\tSID\tabc\n";
  download("https://www.youtube.com/watch?v=q", setup_);
  auto value_of = [&](const std::string& option) {
    const auto argv = read_lines(work() / "argv.txt");
    auto it = std::find(argv.begin(), argv.end(), option);
    return it == argv.end() || it + 1 == argv.end() ? std::string("(missing)") : *(it + 1);
  };
  EXPECT_EQ(value_of("--audio-quality"), "320K");
  EXPECT_EQ(read_text(work() / "cookies-seen.txt"), *setup_.settings.cookies);
  // In a folder of its own outside the output folder, the user's alone,
  // which is gone with the call.
  const fs::path copy = read_lines(work() / "cookies-path.txt").at(0);
  EXPECT_EQ(copy.parent_path().parent_path(), cookies::temporary_folder());
  EXPECT_EQ(read_lines(work() / "cookies-modes.txt"), (std::vector<std::string>{"600", "700"}));
  EXPECT_FALSE(fs::exists(copy.parent_path()));

  // Without cookies there is no --cookies at all.
  setup_.settings.cookies.reset();
  download("https://www.youtube.com/watch?v=q", setup_);
  EXPECT_EQ(value_of("--cookies"), "(missing)");
}

// A run's download slot carries the run's settings: two slots side by side
// each hand yt-dlp their own.
TEST_F(YoutubeDlFake, EachDownloadSlotCarriesItsRunsSettings) {
  fake_ytdlp(R"(
progress finished 'Song.webm' '{"title": "Song"}'
echo 'mp3' > "$folder/Song.mp3"
)");
  Settings best;
  best.ytdlp = (root_ / "bin" / "yt-dlp").string();  // ffmpeg comes from our PATH
  best.audio_quality = "0";
  Settings small = best;
  small.audio_quality = "64K";
  const DownloadFn best_slot = download_slot(best, nullptr), small_slot = download_slot(small, nullptr);
  for (const auto& [slot, quality] : {std::pair{&small_slot, "64K"}, std::pair{&best_slot, "0"}}) {
    EXPECT_EQ((*slot)("https://www.youtube.com/watch?v=q", work()).first, "Song.mp3");
    const auto argv = read_lines(work() / "argv.txt");
    const auto it = std::find(argv.begin(), argv.end(), "--audio-quality");
    ASSERT_TRUE(it != argv.end() && it + 1 != argv.end());
    EXPECT_EQ(*(it + 1), quality);
  }
}

// A yt-dlp that is no Python program gets the runtime only when the
// batch's check found that it knows --js-runtimes; the user's options come
// last, exactly as given, and the URL still comes on standard input.
TEST_F(YoutubeDlFake, TheRunsOwnOptionsComeLastAndTheRuntimeOnlyWhenYtdlpKnowsIt) {
  fake_ytdlp(R"(
progress finished 'Song.webm' '{"title": "Song"}'
echo 'mp3' > "$folder/Song.mp3"
)");
  const std::vector<std::string> user = {"--limit-rate", "1M", "--extractor-args", "youtube:player_client=mweb",
                                         "--proxy", "http://u:p w@127.0.0.1:1/"};
  setup_.settings.extra_args = user;
  setup_.settings.js_runtime = "deno:/opt/deno/bin/deno";
  const struct {
    const char* version;
    std::vector<std::string> tail;
  } cases[] = {
      {"2026.08.19", {"--js-runtimes", "deno:/opt/deno/bin/deno"}},
      {"2023.03.04", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The check asks a program of its own: the fake reads its URL from standard input.
    const fs::path asked = root_ / "version";
    std::ofstream(asked, std::ios::trunc) << "#!/bin/sh\necho " << c.version << "\n";
    fs::permissions(asked, fs::perms::owner_all);
    setup_.settings.check = std::make_shared<ChainCheck>(asked.string(), std::nullopt);
    download("https://www.youtube.com/watch?v=q", setup_);
    const auto argv = read_lines(work() / "argv.txt");
    std::vector<std::string> tail = c.tail;
    tail.insert(tail.end(), user.begin(), user.end());
    ASSERT_GE(argv.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<std::ptrdiff_t>(tail.size()), argv.end()), tail);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--js-runtimes"), c.tail.empty() ? 0 : 1);
    EXPECT_EQ(read_text(work() / "url.txt"), "https://www.youtube.com/watch?v=q\n");
  }
}

// The song's error report puts the plain sentence above yt-dlp's last
// error line, and the error says which refusal it was.
TEST_F(YoutubeDlFake, AYoutubeRefusalIsReportedInPlainWords) {
  fake_ytdlp(R"(
echo "WARNING: [youtube] some warning" >&2
echo "ERROR: [youtube] abcdefghijk: Sign in to confirm you’re not a bot. This helps protect our community. Learn more" >&2
exit 1
)");
  try {
    download("https://www.youtube.com/watch?v=abcdefghijk", setup_);
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.pushback(), Pushback::BotCheck);
    EXPECT_EQ(std::string(e.what()),
              read_pushback("not a bot")->sentence +
                  "\nERROR: [youtube] abcdefghijk: Sign in to confirm you\u2019re not a bot. This helps protect our "
                  "community. Learn more");
  }
}

TEST_F(YoutubeDlFake, RefusesUrlsThatAreNotPlainHttp) {
  fake_ytdlp("exit 0\n");
  for (std::string url : {"file:///etc/passwd", "-o/tmp/x", "https://a.example/\nhttps://b.example/", ""}) {
    EXPECT_THROW(download(url, setup_), DownloadError) << url;
  }
  EXPECT_FALSE(fs::exists(work() / "argv.txt"));  // never started
}

// The hold is handed back at the first "finished" event, while yt-dlp still
// converts; the end of the call then leaves alone the hold another thread
// has taken since.
TEST_F(YoutubeDlFake, HandsTheLockBackAtFinishedAndNeverReleasesAnotherHold) {
  fake_ytdlp(R"(
progress finished 'Song.webm' '{"title": "Song"}'
progress finished 'Song.webm' '{"title": "Song", "uploader": "Later"}'
n=0
while [ ! -e "$folder/../go" ]; do
  n=$((n+1)); if [ $n -gt 2000 ]; then echo 'fake: nobody took the lock' >&2; exit 3; fi
  sleep 0.01
done
echo mp3 > "$folder/Song.mp3"
)");
  std::atomic<bool> second_holds{false};
  std::atomic<bool> second_releasing{false};
  std::atomic<bool> download_returned{false};
  std::atomic<bool> may_release{false};

  std::pair<std::string, SongPtr> result;
  std::thread downloader([&] {
    try {
      result = download("https://www.youtube.com/watch?v=x", setup_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    download_returned = true;
  });
  // Another song's search, once the download holds the lock (its yt-dlp has
  // the URL): it gets the lock while that yt-dlp is still at work (waiting
  // for "go"), and only then lets it finish.
  EXPECT_TRUE(wait_for([&] { return fs::exists(work() / "url.txt"); }));
  std::thread second([&] {
    Hold hold(youtube_lock);
    second_holds = true;
    EXPECT_FALSE(download_returned.load());
    std::ofstream(work() / "go") << "";
    while (!may_release) std::this_thread::sleep_for(1ms);
    second_releasing = true;
  });
  downloader.join();
  EXPECT_TRUE(second_holds.load());
  EXPECT_EQ(result.first, "Song.mp3");
  if (result.second) {
    EXPECT_EQ(result.second->artists(), std::vector<std::string>{"Later"});  // the last finished event counts
  }

  // A third party must wait for the second hold: the first call's end
  // released nothing.
  std::atomic<bool> third_saw_release{false};
  std::thread third([&] {
    Hold hold(youtube_lock);
    third_saw_release = second_releasing.load();
  });
  std::this_thread::sleep_for(50ms);  // room for a wrong early entry to show
  may_release = true;
  second.join();
  third.join();
  EXPECT_TRUE(third_saw_release.load());
}

TEST_F(YoutubeDlFake, AnInterruptedRunEndsTheWholeGroupAndLeavesNoPartialFiles) {
  fake_ytdlp(R"(
echo partial > "$folder/Song.webm.part"
sleep 30 &
echo $! > "$folder/../grandchild"
progress downloading 'Song.webm' '{}'
wait
)");
  std::string error;
  std::thread downloader([&] {
    try {
      download("https://www.youtube.com/watch?v=x", setup_);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // No ASSERT before the join: the downloader thread must be joined.
  const bool started =
      wait_for([&] { return fs::exists(work() / "grandchild") && !read_text(work() / "grandchild").empty(); });
  EXPECT_TRUE(started);
  const pid_t grandchild = started ? std::stoi(read_text(work() / "grandchild")) : 0;
  EXPECT_EQ(private_folders(work()).size(), 1u);
  // The folder is listed for the interruption's clean-up.
  partial_files::remove_all();
  EXPECT_TRUE(private_folders(work()).empty());

  subprocess::terminate_all();
  downloader.join();
  subprocess::reset_terminated();
  EXPECT_NE(error.find("killed by signal 15"), std::string::npos) << error;
  EXPECT_TRUE(private_folders(work()).empty());
  EXPECT_TRUE(grandchild > 0 && wait_for([&] {
                std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
                std::string text;
                return !std::getline(stat, text) || text.find(") Z") != std::string::npos;
              }));
  Hold free_again(youtube_lock);
}

// Warm workers with a stand-in yt-dlp: a zip application whose yt_dlp
// package has just what the driver uses. Its download() acts on the video
// id: "hang" sends nothing, "die" is killed after its first progress line,
// "slow-*" takes 0.3 s to download, "gate" downloads once the file
// "gate-open" is beside the call's folder, "convert-slow" takes 30 s to
// convert after its "finished" event, anything else downloads at once. Every
// download notes "start"/"finished" with the video, its process and the
// time in events.txt beside the call's folder; each worker's set-up, which
// takes 0.2 s and begins with a warning on standard error as a current
// yt-dlp's does, notes "setting-up" and "set-up" there too.
class YoutubeDlWorkers : public YoutubeDlFake {
 protected:
  void SetUp() override {
    YoutubeDlFake::SetUp();
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const fs::path stub = root_ / "stub";
    fs::create_directories(stub / "yt_dlp" / "postprocessor");
    std::ofstream(stub / "__main__.py") << "import sys\nsys.exit(2)\n";
    std::ofstream(stub / "yt_dlp" / "utils.py") << "class DownloadError(Exception):\n    pass\n";
    std::ofstream(stub / "yt_dlp" / "cookies.py") << "";
    // yt-dlp's option parser knows --js-runtimes when the file
    // "knows-js-runtimes" is beside the program.
    std::ofstream(stub / "yt_dlp" / "options.py") << R"(import os, sys
class _Parser:
    def has_option(self, name):
        return name != '--js-runtimes' or os.path.exists(os.path.join(os.path.dirname(sys.argv[3]), 'knows-js-runtimes'))
def create_parser():
    return _Parser()
)";
    std::ofstream(stub / "yt_dlp" / "postprocessor" / "__init__.py") << "";
    std::ofstream(stub / "yt_dlp" / "postprocessor" / "ffmpeg.py")
        << "import contextvars\nclass FFmpegPostProcessor:\n"
           "    _ffmpeg_location = contextvars.ContextVar('ffmpeg_location', default=None)\n";
    std::ofstream(stub / "yt_dlp" / "__init__.py") << R"(import os, signal, sys, time
from . import utils

class _Options:
    ffmpeg_location = None

class _Parsed:
    def __init__(self, args):
        self.options = _Options()
        self.ydl_opts = {'paths': {'home': args[args.index('--paths') + 1]}}

def parse_options(args):
    home = args[args.index('--paths') + 1]
    with open(os.path.join(os.path.dirname(home), 'parsed-args.txt'), 'w') as parsed:
        parsed.write('\n'.join(args) + '\n')
    return _Parsed(args)

class _Extractor:
    def suitable(self, url):
        return True

class YoutubeDL:
    def __init__(self, params):
        def note(what):
            with open(os.path.join(os.path.dirname(params['paths']['home']), 'events.txt'), 'a') as events:
                events.write('%s - %d %.6f\n' % (what, os.getpid(), time.time()))
        note('setting-up')
        sys.stderr.write('WARNING: Your yt-dlp version is older than 90 days!\n')
        sys.stderr.flush()
        time.sleep(0.2)
        note('set-up')
        self.params = params
        self._ies = {'Generic': _Extractor()}
        self._download_retcode = 0

    def get_info_extractor(self, name):
        return _Extractor()

    def download(self, urls):
        home = self.params['paths']['home']
        video = urls[0].split('v=', 1)[1]
        def note(what):
            with open(os.path.join(os.path.dirname(home), 'events.txt'), 'a') as events:
                events.write('%s %s %d %.6f\n' % (what, video, os.getpid(), time.time()))
        def progress(status):
            print('[tunecrate-progress] [{"status": "%s", "filename": "%s"},{"title": "%s"}]'
                  % (status, os.path.join(home, video + '.webm'), video), flush=True)
        note('start')
        if video == 'hang':
            time.sleep(3600)
        progress('downloading')
        if video == 'die':
            os.kill(os.getpid(), signal.SIGKILL)
        if video.startswith('slow'):
            time.sleep(0.3)
        if video == 'gate':
            while not os.path.exists(os.path.join(os.path.dirname(home), 'gate-open')):
                time.sleep(0.01)
        note('finished')
        progress('finished')
        if video == 'convert-slow':
            time.sleep(30)
        with open(os.path.join(home, video + '.mp3'), 'w') as mp3:
            mp3.write('mp3 of ' + video)
        return 0

def main(argv):
    sys.exit(2)
)";
    install_zipapp(stub);
  }

  std::unique_ptr<WorkerPool> start(size_t size) {
    auto pool = start_workers(setup_, size);
    EXPECT_TRUE(pool) << "no pool for a Python yt-dlp";
    setup_.workers = pool.get();
    return pool;
  }

  struct Event {
    std::string what, video;
    pid_t pid = 0;
    double at = 0;
  };
  std::vector<Event> events() const {
    std::vector<Event> found;
    for (const auto& line : read_lines(work() / "events.txt")) {
      std::istringstream in(line);
      Event e;
      in >> e.what >> e.video >> e.pid >> e.at;
      found.push_back(e);
    }
    return found;
  }
  pid_t pid_of(const std::string& video) const {
    for (const auto& e : events()) {
      if (e.video == video) return e.pid;
    }
    return 0;
  }
};

// A worker's yt-dlp parses the run's own options after tunecrate's: the
// runtime only when it knows --js-runtimes (the driver asks its parser),
// then the user's options exactly as given.
TEST_F(YoutubeDlWorkers, AWorkersYtdlpGetsTheRunsOwnOptions) {
  const std::vector<std::string> user = {"--limit-rate", "1M", "--cookies-from-browser", "firefox"};
  setup_.settings.extra_args = user;
  setup_.settings.js_runtime = "node:/opt/node/bin/node";
  for (const bool knows : {true, false}) {
    SCOPED_TRACE(knows);
    if (knows) {
      std::ofstream(root_ / "bin" / "knows-js-runtimes") << "";
    } else {
      fs::remove(root_ / "bin" / "knows-js-runtimes");
    }
    auto pool = start(1);
    EXPECT_EQ(download("https://www.youtube.com/watch?v=plain", setup_).first, "plain.mp3");
    const auto parsed = read_lines(work() / "parsed-args.txt");
    std::vector<std::string> tail = user;
    if (knows) tail.insert(tail.begin(), {"--js-runtimes", "node:/opt/node/bin/node"});
    ASSERT_GE(parsed.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(parsed.end() - static_cast<std::ptrdiff_t>(tail.size()), parsed.end()), tail);
    EXPECT_EQ(std::count(parsed.begin(), parsed.end(), "--js-runtimes"), knows ? 1 : 0);
    pool.reset();
    setup_.workers = nullptr;
  }
}

// The slot of a batch hands its URLs to the batch's warm workers.
TEST_F(YoutubeDlWorkers, TheDownloadSlotHandsItsUrlsToItsWorkers) {
  auto pool = start(1);
  Settings settings;
  settings.ytdlp = (root_ / "bin" / "yt-dlp").string();
  EXPECT_EQ(download_slot(settings, pool.get())("https://www.youtube.com/watch?v=slot", work()).first, "slot.mp3");
  const auto pids = worker_pids_for_testing(*pool);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(pid_of("slot"), pids.front());
}

TEST_F(YoutubeDlWorkers, AWorkerTakesUrlsInTurnAndOneKilledFailsItsSongAlone) {
  auto pool = start(1);
  EXPECT_TRUE(wait_for([&] { return ready_count_for_testing(*pool) == 1; }));
  auto [first, song] = download("https://www.youtube.com/watch?v=first", setup_);
  EXPECT_EQ(first, "first.mp3");
  EXPECT_EQ(read_text(work() / "first.mp3"), "mp3 of first");
  EXPECT_EQ(song->title(), "first");
  download("https://www.youtube.com/watch?v=second", setup_);
  EXPECT_EQ(pid_of("first"), pid_of("second"));  // one warm worker, both URLs

  try {
    download("https://www.youtube.com/watch?v=die", setup_);
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& e) {
    EXPECT_NE(std::string(e.what()).find("(killed by signal 9"), std::string::npos) << e.what();
  }
  // The next song gets a new worker and downloads.
  EXPECT_TRUE(wait_for([&] { return ready_count_for_testing(*pool) == 1; }));
  EXPECT_EQ(download("https://www.youtube.com/watch?v=third", setup_).first, "third.mp3");
  EXPECT_NE(pid_of("third"), pid_of("die"));
  EXPECT_TRUE(ended(pid_of("die")));
  EXPECT_EQ(worker_pids_for_testing(*pool), std::vector<pid_t>{pid_of("third")});
  Hold free_again(youtube_lock);
}

// A worker that sends nothing while it downloads, or converts for too
// long, is ended with its FFmpeg; its song fails, and the next song gets a
// new worker.
TEST_F(YoutubeDlWorkers, AWorkerThatStallsOrConvertsTooLongIsGivenUpOnAndReplaced) {
  const ShortLimits limits({300ms, 200ms, 400ms});
  auto pool = start(1);
  struct Case {
    std::string video;
    std::string first_line_part;
  } cases[] = {
      {"hang", "yt-dlp sent nothing for 300 ms while downloading"},
      {"convert-slow", "to MP3 took longer than 400 ms"},  // the stand-in reports no length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    EXPECT_TRUE(wait_for([&] { return ready_count_for_testing(*pool) == 1; }));
    try {
      download("https://www.youtube.com/watch?v=" + c.video, setup_);
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& e) {
      EXPECT_NE(first_line(e.what()).find(c.first_line_part), std::string::npos) << e.what();
    }
    EXPECT_TRUE(wait_for([&] { return ended(pid_of(c.video)); }));
    EXPECT_FALSE(fs::exists(work() / (c.video + ".mp3")));
    EXPECT_TRUE(wait_for([&] { return ready_count_for_testing(*pool) == 1; }));
    const std::string after = "after-" + c.video;
    EXPECT_EQ(download("https://www.youtube.com/watch?v=" + after, setup_).first, after + ".mp3");
    EXPECT_NE(pid_of(after), pid_of(c.video));
  }
  Hold free_again(youtube_lock);
}

// Songs that wait while one download holds the only lane, for longer than
// a fresh yt-dlp takes to be ready, wait for the warm workers: they start
// no yt-dlp of their own.
TEST_F(YoutubeDlWorkers, SongsWaitingForTheLaneStartNoYtdlpOfTheirOwn) {
  auto pool = start(2);
  EXPECT_TRUE(wait_for([&] { return ready_count_for_testing(*pool) == 2; }));
  std::vector<std::thread> songs;
  std::atomic<int> failures{0};
  auto song = [&](const std::string& id) {
    songs.emplace_back([&, id] {
      try {
        download("https://www.youtube.com/watch?v=" + id, setup_);
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  };
  song("gate");
  EXPECT_TRUE(wait_for([&] { return pid_of("gate") != 0; }));
  for (int i = 0; i < 6; ++i) song("waiting-" + std::to_string(i));
  std::this_thread::sleep_for(kReadyTimeout + 1s);  // the lane stays held that long
  std::ofstream(work() / "gate-open") << "";
  for (auto& t : songs) t.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<pid_t> started, downloaded;
  for (const auto& e : events()) {
    if (e.what == "setting-up") started.insert(e.pid);
    if (e.what == "start") downloaded.insert(e.pid);
  }
  // The two workers, and two more at most when every worker is at work.
  EXPECT_LE(started.size(), 4u);
  const std::vector<pid_t> workers = worker_pids_for_testing(*pool);
  for (pid_t pid : downloaded) EXPECT_NE(std::find(workers.begin(), workers.end(), pid), workers.end()) << pid;
}

TEST_F(YoutubeDlWorkers, AnInterruptionEndsEveryWorker) {
  auto pool = start(3);
  EXPECT_TRUE(wait_for([&] { return ready_count_for_testing(*pool) == 3; }));
  const std::vector<pid_t> pids = worker_pids_for_testing(*pool);
  std::string error;
  std::thread downloader([&] {
    try {
      download("https://www.youtube.com/watch?v=hang", setup_);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  EXPECT_TRUE(wait_for([&] { return pid_of("hang") != 0; }));
  subprocess::terminate_all();
  downloader.join();
  EXPECT_NE(error.find("killed by signal"), std::string::npos) << error;
  EXPECT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_TRUE(ended(pid)) << pid;
  EXPECT_TRUE(wait_for([&] { return worker_pids_for_testing(*pool).empty(); }));
  pool.reset();
  subprocess::reset_terminated();
  EXPECT_TRUE(private_folders(work()).empty());
  Hold free_again(youtube_lock);
}

// With one lane, never two downloads at once, however many workers wait;
// with two lanes, two.
TEST_F(YoutubeDlWorkers, DownloadsInFlightNeverOutnumberTheLanes) {
  for (size_t lanes : {1u, 2u}) {
    SCOPED_TRACE(lanes);
    fs::remove(work() / "events.txt");
    youtube_lock.set_lanes(lanes);
    auto pool = start(lanes + 1);
    EXPECT_TRUE(wait_for([&] { return ready_count_for_testing(*pool) == lanes + 1; }));
    std::vector<std::thread> songs;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
      songs.emplace_back([&, i] {
        try {
          download("https://www.youtube.com/watch?v=slow-" + std::to_string(lanes) + "-" + std::to_string(i), setup_);
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      });
    }
    for (auto& song : songs) song.join();
    youtube_lock.set_lanes(1);
    EXPECT_EQ(failures.load(), 0);
    int in_flight = 0, most = 0;
    for (const auto& e : events()) {
      if (e.video != "-") most = std::max(most, in_flight += e.what == "start" ? 1 : -1);
    }
    EXPECT_EQ(most, static_cast<int>(lanes));
  }
}

// Start-ups share the cores: with one at a time, a worker starts only when
// the one before it is ready (its ready line, not the warning before it).
TEST_F(YoutubeDlWorkers, WorkersStartOneAfterAnotherWhenOneStartsAtATime) {
  auto pool = std::make_unique<WorkerPool>(setup_, find_tools(setup_), 3, 1);
  EXPECT_TRUE(wait_for([&] { return ready_count_for_testing(*pool) == 3; }));
  std::vector<Event> setups;
  for (const auto& e : events()) {
    if (e.video == "-") setups.push_back(e);
  }
  ASSERT_EQ(setups.size(), 6u);
  for (size_t i = 0; i < setups.size(); ++i) {
    EXPECT_EQ(setups[i].what, i % 2 == 0 ? "setting-up" : "set-up") << i;
    EXPECT_EQ(setups[i].pid, setups[i - i % 2].pid) << i;  // never two set-ups at once
  }
}

// The pool grows when every worker is ready and at work on a URL, not
// while one is still starting (a start-up more would only slow that one
// down).
TEST_F(YoutubeDlWorkers, ThePoolGrowsOnlyWhenEveryWorkerIsReadyAndBusy) {
  auto pool = std::make_unique<WorkerPool>(setup_, find_tools(setup_), 1, 1);
  auto starting = pool->take();  // idle but not yet ready
  ASSERT_TRUE(starting);
  std::unique_ptr<WorkerPool::Worker> second;
  std::thread waiter([&] { second = pool->take(); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(worker_pids_for_testing(*pool).size(), 1u);
  pool->give_back(std::move(starting));  // its ready line is read by the pool now
  waiter.join();
  ASSERT_TRUE(second);
  pool->give_back(std::move(second));
  EXPECT_TRUE(wait_for([&] { return ready_count_for_testing(*pool) == 1; }));

  auto busy = pool->take();  // ready, and now busy
  pool->note_working(*busy);
  std::thread grower([&] { second = pool->take(); });
  grower.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(worker_pids_for_testing(*pool).size(), 2u);
  pool->give_back(std::move(busy));
  pool->give_back(std::move(second));
}

}  // namespace
}  // namespace tunecrate::youtube_dl
