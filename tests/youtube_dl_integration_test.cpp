// The audio download with the real yt-dlp and FFmpeg, against the local test
// server: its watch route serves a page whose JSON-LD AudioObject names the
// title, uploader, duration and upload date and points at a WebM/Opus file
// made with ffmpeg when the suite starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/fixtures.hpp"
#include "support/tags.hpp"
#include "support/test_server.hpp"
#include "tunecrate/outcome.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/providers/ytdlp_workers.hpp"
#include "tunecrate/providers/ytdlp_workers_testing.hpp"
#include "tunecrate/report.hpp"

namespace tunecrate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Video {
  std::string title;
  std::string uploader;
  std::string duration;  // ISO 8601, e.g. "PT3S"
  std::string upload_date;
  std::string stream = "webm";  // what the page offers: "webm" (Opus) or "m4a" (AAC)
};

class YoutubeDlIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!subprocess::find_program("yt-dlp") || !subprocess::find_program("ffmpeg")) return;
    short_audio_ = new std::string(testing::tone_webm(3, "48k"));
    short_m4a_ = new std::string(testing::tone_m4a(3, "48k"));
  }
  static void TearDownTestSuite() {
    delete short_audio_;
    short_audio_ = nullptr;
    delete short_m4a_;
    short_m4a_ = nullptr;
  }

  void SetUp() override {
    if (!short_audio_) GTEST_SKIP() << "yt-dlp or ffmpeg is not installed";
    work_ = fs::temp_directory_path() / ("tunecrate-ytdl-it-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_ / "bin");
    setup_.workdir = work_;
    server_.route("youtube", "/audio/.*", [](const testing::Request& request) {
      if (request.path.ends_with(".m4a")) return testing::Reply::bytes(*short_m4a_, "audio/mp4");
      return testing::Reply::bytes(*short_audio_, "audio/webm");
    });
    server_.route("youtube", "/watch", [this](const testing::Request& request) {
      std::lock_guard lock(mutex_);
      auto it = videos_.find(request.param("v").value_or(""));
      if (it == videos_.end()) return testing::Reply::html("<html>no such video</html>", 404);
      return testing::Reply::html(page_of(it->first, it->second));
    });
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }

  std::string page_of(const std::string& id, const Video& video) const {
    Json ld = {{"@context", "https://schema.org"},
               {"@type", "AudioObject"},
               {"name", video.title},
               {"author", {{"@type", "Person"}, {"name", video.uploader}}},
               {"duration", video.duration},
               {"uploadDate", video.upload_date},
               {"contentUrl", server_.url("youtube") + "/audio/" + id + "." + video.stream},
               {"encodingFormat", video.stream == "m4a" ? "audio/mp4" : "audio/webm"}};
    return "<!DOCTYPE html><html><head><title>" + id + "</title>\n<script type=\"application/ld+json\">" +
           dump_json(ld) + "</script></head><body></body></html>";
  }

  std::string add_video(const std::string& id, Video video) {
    std::lock_guard lock(mutex_);
    videos_[id] = std::move(video);
    return server_.url("youtube") + "/watch?v=" + id;
  }

  // The served stream's bytes of the video.
  static const std::string& served(const Video& video) { return video.stream == "m4a" ? *short_m4a_ : *short_audio_; }

  static std::map<std::string, std::string> probe(const fs::path& file) {
    auto r = subprocess::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                              "stream=codec_name,bit_rate", "-of", "default=noprint_wrappers=1", file.string()});
    std::map<std::string, std::string> fields;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
  }

  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(work_)) {
      if (entry.path().filename().string().rfind(".tunecrate-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }

  static inline std::string* short_audio_ = nullptr;
  static inline std::string* short_m4a_ = nullptr;
  fs::path work_;
  youtube_dl::DownloadSetup setup_;
  std::mutex mutex_;
  std::map<std::string, Video> videos_;
  testing::TestServer server_;  // last: stopped before the routes' data goes
};

TEST_F(YoutubeDlIntegration, MakesA128kMp3AndHandsTheLockOnBeforeTheConversion) {
  // The real ffmpeg behind a gate: the conversion (the call with "-i") waits
  // until another thread holds youtube_lock. A download that kept the lock
  // through the conversion would leave the gate shut until the gate gives
  // up and notes it; no timing is measured.
  const fs::path gate = work_ / "gate-open";
  const fs::path gave_up = work_ / "gate-gave-up";
  std::ofstream(work_ / "bin" / "ffmpeg") << "#!/bin/sh\n"
                                             "case \" $* \" in *\" -i \"*)\n"
                                             "  n=0\n"
                                             "  while [ ! -e '" +
                                                 gate.string() +
                                                 "' ] && [ $n -lt 2000 ]; do n=$((n+1)); sleep 0.01; done\n"
                                                 "  [ -e '" +
                                                 gate.string() + "' ] || : > '" + gave_up.string() +
                                                 "'\n"
                                                 "esac\n"
                                                 "exec " +
                                                 *subprocess::find_program("ffmpeg") + " \"$@\"\n";
  fs::permissions(work_ / "bin" / "ffmpeg", fs::perms::owner_all);
  fs::create_symlink(*subprocess::find_program("ffprobe"), work_ / "bin" / "ffprobe");
  const char* path = std::getenv("PATH");
  setup_.path_env = (work_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");

  std::string url = add_video("abc_-1", {"Artist - Song | Live", "The Uploader", "PT3S", "2019-05-12"});
  std::atomic<bool> download_returned{false};
  std::atomic<bool> other_took_lock_first{false};
  std::pair<std::string, SongPtr> result;
  std::string failure;
  std::thread downloader([&] {
    try {
      result = youtube_dl::download(url, setup_);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    download_returned = true;
  });
  // Another song's search waits for the lock once the download has asked
  // the server for its page (so the download holds the lock by then).
  while (server_.requests("youtube").empty() && !download_returned) std::this_thread::sleep_for(5ms);
  std::thread other([&] {
    Hold hold(youtube_lock);
    other_took_lock_first = !fs::exists(gave_up);
    std::ofstream(gate) << "";
  });
  downloader.join();
  other.join();
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(other_took_lock_first);

  auto& [name, song] = result;
  EXPECT_EQ(name, "Artist - Song ｜ Live.mp3");  // yt-dlp's look-alike for '|'
  ASSERT_TRUE(fs::is_regular_file(work_ / name));
  auto stream = probe(work_ / name);
  EXPECT_EQ(stream["codec_name"], "mp3");
  EXPECT_EQ(stream["bit_rate"], "128000");
  EXPECT_EQ(song->title(), "Artist - Song | Live");
  EXPECT_EQ(song->artists(), std::vector<std::string>{"The Uploader"});
  EXPECT_EQ(song->duration(), 3.0);
  EXPECT_EQ(song->release_date(), (DateTime{2019, 5, 12, 0, 0, 0}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(YoutubeDlIntegration, SameTitleTwiceAtOnceAndAnOverlongTitle) {
  // Two songs that chose the same video, at the same time: each works in
  // its own folder, both succeed, and one MP3 remains.
  std::string same = add_video("same", {"Same Title", "U", "PT3S", "2020-01-02"});
  std::string failures;
  std::mutex failures_mutex;
  std::vector<std::thread> songs;
  for (int i = 0; i < 2; ++i) {
    songs.emplace_back([&] {
      try {
        EXPECT_EQ(youtube_dl::download(same, setup_).first, "Same Title.mp3");
      } catch (const std::exception& e) {
        std::lock_guard lock(failures_mutex);
        failures += e.what();
      }
    });
  }
  for (auto& t : songs) t.join();
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(fs::is_regular_file(work_ / "Same Title.mp3"));

  // 300 bytes of title: cut to fit, at a character boundary.
  std::string long_title;
  for (int i = 0; i < 150; ++i) long_title += "\u00e9";
  auto [name, song] = youtube_dl::download(add_video("long", {long_title, "U", "PT3S", "2020-01-02"}), setup_);
  EXPECT_EQ(name, long_title.substr(0, youtube_dl::kMaxTitleBytes) + ".mp3");
  EXPECT_TRUE(fs::is_regular_file(work_ / name));
  EXPECT_EQ(song->title(), long_title);  // the song keeps the whole title
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(YoutubeDlIntegration, AudioServedDirectlyAndAMissingVideo) {
  // The watch URL answering with the audio itself: yt-dlp's generic
  // extractor then knows only the URL, so the title is "watch" and there is
  // no uploader, duration or date.
  server_.route("youtube", "/watch", testing::Reply::bytes(*short_audio_, "audio/webm"));
  auto [name, song] = youtube_dl::download(server_.url("youtube") + "/watch?v=direct", setup_);
  EXPECT_EQ(name, "watch.mp3");
  EXPECT_EQ(probe(work_ / name)["codec_name"], "mp3");
  EXPECT_EQ(song->title(), "watch");
  EXPECT_EQ(song->artists(), std::vector<std::string>{""});
  EXPECT_FALSE(song->release_date().has_value());

  // A page that is not there: yt-dlp's error reaches the message, and its
  // reason the batch's summary line of the song.
  server_.route("youtube", "/watch", testing::Reply::html("<html>gone</html>", 404));
  try {
    youtube_dl::download(server_.url("youtube") + "/watch?v=gone", setup_);
    ADD_FAILURE() << "no error";
  } catch (const youtube_dl::DownloadError& e) {
    EXPECT_NE(std::string(e.what()).find("ERROR:"), std::string::npos) << e.what();
    SongOutcome song;
    song.query = "Gone -- Nobody";
    record_failure(song, std::current_exception());
    const std::string summary = format_summary({song});
    const size_t failed = summary.find("failed: 'Gone -- Nobody': yt-dlp failed to download");
    ASSERT_NE(failed, std::string::npos) << summary;
    const std::string line = summary.substr(failed, summary.find('\n', failed) - failed);
    EXPECT_NE(line.find("HTTP Error 404: Not Found"), std::string::npos) << summary;
  }
  EXPECT_TRUE(leftovers().empty());
}

// One warm worker of the real yt-dlp takes URLs in turn: each gets its MP3
// and its song as from a yt-dlp of its own, and a failed URL fails alone.
TEST_F(YoutubeDlIntegration, AWarmWorkerTakesUrlsInTurn) {
  auto pool = youtube_dl::start_workers(setup_, 1);
  if (!pool) GTEST_SKIP() << "yt-dlp is not a Python program: no warm workers";
  setup_.workers = pool.get();
  for (int i = 0; i < 500 && ready_count_for_testing(*pool) == 0; ++i) std::this_thread::sleep_for(20ms);
  const std::vector<pid_t> worker = worker_pids_for_testing(*pool);
  ASSERT_EQ(worker.size(), 1u);

  auto [first, first_song] = youtube_dl::download(add_video("w1", {"First Warm", "U1", "PT3S", "2020-01-02"}), setup_);
  EXPECT_EQ(first, "First Warm.mp3");
  EXPECT_EQ(first_song->artists(), std::vector<std::string>{"U1"});
  try {  // no such video: the watch page answers 404
    youtube_dl::download(server_.url("youtube") + "/watch?v=gone", setup_);
    ADD_FAILURE() << "no error";
  } catch (const youtube_dl::DownloadError& e) {
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  auto [second, second_song] =
      youtube_dl::download(add_video("w2", {"Second Warm", "U2", "PT3S", "2021-03-04"}), setup_);
  EXPECT_EQ(second, "Second Warm.mp3");
  EXPECT_EQ(second_song->title(), "Second Warm");
  EXPECT_EQ(second_song->release_date(), (DateTime{2021, 3, 4, 0, 0, 0}));
  for (const auto& name : {first, second}) {
    auto fields = probe(work_ / name);
    EXPECT_EQ(fields["codec_name"], "mp3") << name;
    EXPECT_EQ(fields["bit_rate"], "128000") << name;
  }
  EXPECT_EQ(worker_pids_for_testing(*pool), worker);  // the same worker all along
  pool.reset();
  EXPECT_TRUE(leftovers().empty());
}

// M4A and Opus keep YouTube's stream when the video has one in their codec:
// the file's audio packets are the served stream's, whichever yt-dlp runs
// (Debian's, a current one) and whether a warm worker or a yt-dlp of the
// call's own takes the URL. A video without one is converted, with one
// warning that names it.
TEST_F(YoutubeDlIntegration, M4aAndOpusKeepTheStreamOfTheirCodecAndElseConvertWithAWarning) {
  struct Case {
    AudioFormat format;
    std::string stream;
    bool converted;
  } cases[] = {{AudioFormat::M4a, "m4a", false}, {AudioFormat::Opus, "webm", false}, {AudioFormat::M4a, "webm", true}};
  std::vector<std::string> ytdlps = {"yt-dlp"};
  if (fs::exists("/work/shared/tools/yt-dlp")) ytdlps.push_back("/work/shared/tools/yt-dlp");
  int n = 0;
  for (const auto& ytdlp : ytdlps) {
    for (const bool warm : {false, true}) {
      for (const auto& c : cases) {
        const std::string extension(facts_of(c.format).extension);
        SCOPED_TRACE(ytdlp + (warm ? " warm " : " ") + extension + " from " + c.stream);
        setup_.settings.ytdlp = ytdlp;
        setup_.settings.format = c.format;
        std::unique_ptr<youtube_dl::WorkerPool> pool;  // started with the format, as a batch's are
        if (warm && !(pool = youtube_dl::start_workers(setup_, 1))) continue;  // no Python program
        setup_.workers = pool.get();
        const Video video{"Tone " + std::to_string(++n), "U", "PT3S", "2020-01-02", c.stream};
        log::Capture capture;
        const auto [name, song] = youtube_dl::download(add_video("t" + std::to_string(n), video), setup_);
        EXPECT_EQ(name, video.title + "." + extension);
        const std::string packets = testing::audio_packets(work_ / name);
        EXPECT_EQ(probe(work_ / name)["codec_name"], c.format == AudioFormat::M4a ? "aac" : "opus");
        const std::string served_file = (work_ / ("served." + c.stream)).string();
        std::ofstream(served_file, std::ios::binary) << served(video);
        EXPECT_EQ(packets == testing::audio_packets(served_file), !c.converted);
        const std::string warning = "'" + video.title + "': YouTube offers no audio that an " +
                                    std::string(facts_of(c.format).display_name) + " file holds as it is: its " +
                                    c.stream + " stream was re-encoded to " +
                                    std::string(facts_of(c.format).display_name) + " at 128K";
        EXPECT_EQ(capture.text().find(warning) != std::string::npos, c.converted) << capture.text();
        setup_.workers = nullptr;
      }
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tunecrate
