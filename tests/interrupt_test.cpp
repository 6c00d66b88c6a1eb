// An interrupted batch, with the real binary, yt-dlp and FFmpeg against the
// local test server: SIGINT (or SIGTERM) while one song's audio is being
// converted and another's is half transferred must end the run at once,
// with 128 + the signal number, leaving no child process and no unfinished
// file behind.
//
// The first video whose audio is asked for is served at full speed and is
// long, so that FFmpeg is busy converting it for seconds; every other audio
// file crawls through a bandwidth cap, so that yt-dlp is mid-transfer. The
// signal goes out once the server's log shows a second audio transfer and
// an FFmpeg of this run is alive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "support/fixtures.hpp"
#include "support/pages.hpp"
#include "support/process.hpp"
#include "support/tags.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/subprocess.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Long enough that converting it to MP3 keeps FFmpeg busy for seconds.
constexpr int kAudioSeconds = 300;
// The other songs' audio: at this rate their transfers last far beyond the test.
constexpr size_t kSlowBytesPerSecond = 16000;
constexpr int kSongs = 3;
// How long the run may take to get to the point where it is interrupted.
constexpr auto kSetUpDeadline = std::chrono::seconds(90);
// Processes killed at the very end of the run may take a moment to vanish.
constexpr auto kSettle = std::chrono::milliseconds(500);

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  unsigned long long start_time = 0;  // clock ticks after boot: tells a reused pid apart
  std::string comm;
};

std::optional<ProcInfo> read_proc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name sits in parentheses and may itself hold blanks and ')'.
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  info.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> info.state >> info.ppid >> info.pgid;
  std::string skipped;
  for (int field = 6; field < 22; ++field) rest >> skipped;  // session .. itrealvalue
  rest >> info.start_time;
  if (!rest) return std::nullopt;
  return info;
}

std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = read_proc(static_cast<pid_t>(std::stol(name)))) out.push_back(*info);
  }
  return out;
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};  // the process ended while it was read (ESRCH): it names nothing any more
  }
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// Every live process below `root`, at any depth.
std::vector<ProcInfo> descendants(pid_t root) {
  auto all = all_processes();
  std::vector<ProcInfo> found;
  std::vector<pid_t> parents{root};
  for (size_t i = 0; i < parents.size(); ++i) {
    for (const auto& p : all) {
      if (p.ppid == parents[i] && p.state != 'Z') {
        found.push_back(p);
        parents.push_back(p.pid);
      }
    }
  }
  return found;
}

bool still_alive(const ProcInfo& p) {
  auto now = read_proc(p.pid);
  return now && now->start_time == p.start_time && now->state != 'Z' && now->state != 'X';
}

// Live processes that name the run's folder in their command line: yt-dlp
// (its --paths) and FFmpeg (its input and output files), wherever they ended
// up in the process tree.
std::vector<ProcInfo> processes_naming(const std::string& folder) {
  std::vector<ProcInfo> found;
  for (const auto& p : all_processes()) {
    if (p.pid == ::getpid() || p.state == 'Z') continue;
    if (command_line(p.pid).find(folder) != std::string::npos) found.push_back(p);
  }
  return found;
}

// Entries of the working directory that are not a finished output file.
std::vector<std::string> unfinished_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    bool finished_output = entry.is_regular_file() && name[0] != '.' && entry.path().parent_path() == dir &&
                           (ext == ".mp3" || ext == ".lrc");
    if (!finished_output) found.push_back(fs::relative(entry.path(), dir).string());
  }
  return found;
}

std::string title_of(int i) { return "Halted Melody " + std::to_string(i); }
std::string artist_of(int i) { return "Signal Band " + std::to_string(i); }

std::string results_page(int i) {
  return youtube_results_page({youtube_video("vid-" + std::to_string(i), artist_of(i) + " - " + title_of(i),
                                             artist_of(i), std::to_string(kAudioSeconds / 60) + ":00", "1,000 views")});
}

class Interrupt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!subprocess::find_program("yt-dlp") || !subprocess::find_program("ffmpeg")) return;
    audio_ = new std::string(tone_webm(kAudioSeconds, "8k", /*mono=*/true));
  }
  static void TearDownTestSuite() {
    delete audio_;
    audio_ = nullptr;
  }

  void SetUp() override {
    if (!audio_) GTEST_SKIP() << "yt-dlp or ffmpeg is not installed";
    work_ = fs::temp_directory_path() / ("tunecrate-interrupt-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_);

    // Every metadata service answers, with nothing or with the song itself,
    // so that the run gets to its downloads without detours.
    server_.route("spotify-token", "/get_access_token", Reply::json(dump_json(spotify_token("token"))));
    server_.route("spotify-api", "/v1/search", Reply::json(R"({"tracks":{"items":[]}})"));
    server_.route("musixmatch", ".*", Reply::html("<html><body>no results</body></html>"));
    server_.route("deezer-api", "/search/track", Reply::json(R"({"data":[]})"));
    server_.route("itunes", "/search", [](const Request& request) {
      const std::string term = request.param("term").value_or("");
      for (int i = 1; i <= kSongs; ++i) {
        if (term.find(title_of(i)) == std::string::npos) continue;
        Json entry = {{"trackName", title_of(i)},
                      {"artistName", artist_of(i)},
                      {"trackTimeMillis", kAudioSeconds * 1000},
                      {"collectionName", "Interruptions"}};
        return Reply::json(dump_json(Json{{"resultCount", 1}, {"results", Json::array({entry})}}));
      }
      return Reply::json(R"({"resultCount":0,"results":[]})");
    });
    server_.route("youtube", "/results", [](const Request& request) {
      const std::string query = request.param("search_query").value_or("");
      for (int i = 1; i <= kSongs; ++i) {
        if (query.find(title_of(i)) != std::string::npos) return Reply::html(results_page(i));
      }
      return Reply::html("<html>nothing</html>", 404);
    });
    server_.route("youtube", "/watch", [this](const Request& request) {
      const std::string id = request.param("v").value_or("");
      const Json ld = audio_object(id, "Uploader", kAudioSeconds, server_.url("youtube") + "/audio/" + id + ".webm");
      return Reply::html(watch_page(id, dump_json(ld)));
    });
    server_.route("youtube", "/audio/.*", [this](const Request& request) {
      Reply reply = Reply::bytes(*audio_, "audio/webm");
      std::lock_guard lock(mutex_);
      if (!fast_audio_) fast_audio_ = request.path;
      if (request.path != *fast_audio_) reply.bytes_per_second = kSlowBytesPerSecond;
      return reply;
    });
  }

  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }

  size_t audio_transfers() const {
    size_t n = 0;
    for (const auto& r : server_.requests("youtube")) n += r.path.rfind("/audio/", 0) == 0;
    return n;
  }

  bool ffmpeg_running() const {
    for (const auto& p : processes_naming(work_.string())) {
      if (p.comm == "ffmpeg") return true;
    }
    return false;
  }

  std::vector<std::string> batch_argv(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> argv{TUNECRATE_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    for (int i = 1; i <= kSongs; ++i) argv.push_back(title_of(i) + " -- " + artist_of(i));
    for (const auto& arg : server_.service_url_args()) argv.push_back(arg);
    return argv;
  }

  // Adds the live processes below `run` to `children`, also those that end
  // before the signal.
  static void remember(const ChildProcess& run, std::vector<ProcInfo>& children);
  // Waits until one song's audio is converting and another's is mid-transfer.
  bool wait_until_under_way(const ChildProcess& run, std::vector<ProcInfo>& children) const;
  // Nothing of the run may live on, and (unless it was killed outright) no
  // unfinished file may be left.
  void expect_nothing_left(const std::vector<ProcInfo>& children, bool killed) const;

  // Runs the batch, sends the signal once it is under way, and checks what
  // is left afterwards.
  void interrupt_and_check(int signal_number, int expected_status);
  // The same with standard output and error on a pipe that is full and
  // that nobody reads.
  void interrupt_with_full_pipe(int signal_number, int expected_status);

  static inline std::string* audio_ = nullptr;
  fs::path work_;
  TestServer server_;
  std::mutex mutex_;
  std::optional<std::string> fast_audio_;
};

void Interrupt::remember(const ChildProcess& run, std::vector<ProcInfo>& children) {
  for (const auto& p : descendants(run.pid())) {
    bool known = false;
    for (auto& c : children) {
      if (c.pid != p.pid || c.start_time != p.start_time) continue;
      known = true;
      c.comm = p.comm;  // a Python yt-dlp takes its name once it has started
    }
    if (!known) children.push_back(p);
  }
}

bool Interrupt::wait_until_under_way(const ChildProcess& run, std::vector<ProcInfo>& children) const {
  const auto deadline = Clock::now() + kSetUpDeadline;
  while (Clock::now() < deadline) {
    remember(run, children);
    if (audio_transfers() >= 2 && ffmpeg_running()) return true;
    if (!read_proc(run.pid()) || read_proc(run.pid())->state == 'Z') break;  // ended early
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  remember(run, children);
  return false;
}

void Interrupt::expect_nothing_left(const std::vector<ProcInfo>& children, bool killed) const {
  std::string seen;
  for (const auto& c : children) seen += " " + c.comm + "[" + std::to_string(c.pid) + "]";
  // Nothing of the run may live on: neither a child seen during it, nor any
  // process (however it got there) that names the run's folder.
  std::vector<ProcInfo> left;
  for (const auto until = Clock::now() + kSettle;;) {
    left.clear();
    for (const auto& c : children)
      if (still_alive(c)) left.push_back(c);
    for (const auto& p : processes_naming(work_.string())) {
      bool listed = false;
      for (const auto& l : left) listed = listed || l.pid == p.pid;
      if (!listed) left.push_back(p);
    }
    if (left.empty() || Clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string shown;
  for (const auto& p : left) {
    shown += "\n  " + std::to_string(p.pid) + " " + command_line(p.pid);
    ::kill(p.pid, SIGKILL);  // not to leave them to the next test
  }
  EXPECT_TRUE(left.empty()) << "processes left running:" << shown << "\nchildren seen:" << seen;

  // A killed run cannot tidy up; that its children end is all it can do.
  if (killed) return;
  std::string files;
  for (const auto& f : unfinished_files(work_)) files += "\n  " + f;
  EXPECT_TRUE(files.empty()) << "left in the working directory:" << files;
}

void Interrupt::interrupt_and_check(int signal_number, int expected_status) {
  ChildProcess run(batch_argv(), ProcessOptions{{}, std::chrono::seconds(180), work_.string(), {}});

  // Under way: one song converting, another mid-transfer. Children seen
  // meanwhile are remembered, also those that end before the signal.
  std::vector<ProcInfo> children;
  if (!wait_until_under_way(run, children)) {
    run.send_signal(SIGKILL);
    FAIL() << "the run never got to a conversion beside a transfer\n" << run.wait().describe();
  }

  const auto signalled = Clock::now();
  run.send_signal(signal_number);
  const ProcessResult result = run.wait();
  const auto took = Clock::now() - signalled;

  if (signal_number == SIGKILL) {
    EXPECT_EQ(result.term_signal, SIGKILL) << result.describe();
  } else {
    EXPECT_EQ(result.exit_code, expected_status) << result.describe();
  }
  // Songs cut short by the interruption are no failures of their own, and a
  // sanitizer build must find nothing wrong on the way out.
  EXPECT_EQ(result.err.find("Error when downloading"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  EXPECT_LT(took, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  std::string seen;
  for (const auto& c : children) seen += " " + c.comm + "[" + std::to_string(c.pid) + "]";
  bool saw_ytdlp = false, saw_ffmpeg = false;
  for (const auto& c : children) {
    saw_ytdlp = saw_ytdlp || c.comm == "yt-dlp";
    saw_ffmpeg = saw_ffmpeg || c.comm == "ffmpeg";
  }
  EXPECT_TRUE(saw_ytdlp && saw_ffmpeg) << "children seen:" << seen;
  expect_nothing_left(children, signal_number == SIGKILL);
}

void Interrupt::interrupt_with_full_pipe(int signal_number, int expected_status) {
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ::fcntl(output[1], F_SETPIPE_SZ, 4096);
  ProcessOptions options{{}, std::chrono::seconds(180), work_.string(), {}};
  options.stdout_fd = output[1];
  options.stderr_fd = output[1];
  // Debug lines fill the pipe before the first download.
  ChildProcess run(batch_argv({"-vv"}), options);
  ::close(output[1]);

  // Full, and every thread that writes is stuck behind it: most of the
  // pipe is taken (the next line no longer fits in what is left) and
  // nothing more has come for half a second.
  std::vector<ProcInfo> children;
  int queued = 0;
  auto unchanged_since = Clock::now();
  for (const auto deadline = Clock::now() + kSetUpDeadline; Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now_queued = 0;
    ::ioctl(output[0], FIONREAD, &now_queued);
    if (now_queued != queued) {
      queued = now_queued;
      unchanged_since = Clock::now();
    } else if (queued >= 3072 && Clock::now() - unchanged_since >= std::chrono::milliseconds(500)) {
      break;
    }
  }
  ASSERT_GE(queued, 3072) << "the run never filled the pipe";
  remember(run, children);

  run.send_signal(signal_number);
  const ProcessResult result = run.wait();  // a time-out kills it: a run stuck on its output
  ::close(output[0]);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, expected_status) << result.describe();
  expect_nothing_left(children, false);
}

TEST_F(Interrupt, SigintEndsTheBatchWithStatus130) { interrupt_and_check(SIGINT, 130); }

TEST_F(Interrupt, SigtermEndsTheBatchWithStatus143) { interrupt_and_check(SIGTERM, 143); }

// A closed terminal or a dropped ssh session.
TEST_F(Interrupt, SighupEndsTheBatchLikeSigterm) { interrupt_and_check(SIGHUP, 143); }

// yt-dlp does not outlive a tunecrate that is killed outright.
TEST_F(Interrupt, SigkilledRunLeavesNoDownloadRunning) { interrupt_and_check(SIGKILL, -1); }

// `tunecrate ... 2>&1 | less`, and less stops reading: Ctrl-C and SIGTERM
// still end the run, and tidy up.
TEST_F(Interrupt, SigintEndsTheBatchWhileItsOutputIsStuckOnAFullPipe) { interrupt_with_full_pipe(SIGINT, 130); }

TEST_F(Interrupt, SigtermEndsTheBatchWhileItsOutputIsStuckOnAFullPipe) { interrupt_with_full_pipe(SIGTERM, 143); }

// `tunecrate ... 2>&1 | head`: once the reader has gone, the next line finds
// no one to take it. The run ends as SIGTERM ends it, report included.
TEST_F(Interrupt, AReaderThatGoesAwayEndsTheBatchLikeSigterm) {
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const fs::path report = work_ / "report.json";
  ProcessOptions options{{}, std::chrono::seconds(180), work_.string(), {}};
  options.stderr_fd = output[1];
  ChildProcess run(batch_argv({"-v", "--report", report.string()}), options);
  ::close(output[1]);

  std::atomic<bool> reading{true};
  std::string read_back;
  std::thread reader([&] {
    char buffer[4096];
    while (reading) {
      pollfd ready{output[0], POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const ssize_t n = ::read(output[0], buffer, sizeof buffer);
      if (n <= 0) break;
      read_back.append(buffer, static_cast<size_t>(n));
    }
  });
  std::vector<ProcInfo> children;
  const bool under_way = wait_until_under_way(run, children);
  reading = false;
  reader.join();
  ::close(output[0]);  // the reader goes away; the next line the run writes finds no one
  if (!under_way) {
    run.send_signal(SIGKILL);
    FAIL() << "the run never got to a conversion beside a transfer\n" << read_back;
  }

  const ProcessResult result = run.wait();
  EXPECT_EQ(result.exit_code, 143) << result.describe() << read_back;
  ASSERT_TRUE(fs::exists(report)) << read_back;
  const Json written = parse_json(read_file(report.string()));
  EXPECT_EQ(written["songs"].size(), static_cast<size_t>(kSongs)) << dump_json(written);
  fs::remove(report);
  expect_nothing_left(children, false);
}

}  // namespace
}  // namespace tunecrate::testing
