// What a run leaves behind and what it hands to its children, with the real
// tunecrate binary against the local test server (the demo scenario) and a
// stand-in yt-dlp (--yt-dlp) that says what it was given and then waits for
// ever: the private copy of the cookies, the work folders of a run that was
// killed, and a second Ctrl-C while the first is still ending the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLanterns = "Paper Lanterns -- Nora Vale";
constexpr const char* kOrchard = "Glass Orchard -- The Wrenfields";
constexpr const char* kCookies = "# Netscape HTTP Cookie File\n\n127.0.0.1\tFALSE\t/\tFALSE\t0\tSID\tsecret-7c1a\n";

// A yt-dlp that says its version as a current one does; run for a URL, it
// writes to $STANDIN_LOG its pid, where its cookie copy is and the modes of
// the copy and its folder, how many sockets it inherited, and each SIGTERM
// it gets (and outlives); then it waits for ever.
constexpr const char* kStandIn = R"sh(#!/bin/sh
[ "$1" = --version ] && { echo 2026.08.19; exit 0; }
trap 'echo term >> "$STANDIN_LOG"' TERM
cookies=
prev=
for a in "$@"; do
  [ "$prev" = "--cookies" ] && cookies=$a
  prev=$a
done
{
  [ -n "$cookies" ] && echo "cookies $cookies $(stat -c %a "$cookies" "$(dirname "$cookies")" | tr '\n' ' ')"
  echo "sockets $(ls -l /proc/$$/fd | grep -c 'socket:')"
  echo "pid $$"
} >> "$STANDIN_LOG"
echo "[stand-in] ready" >&2
while :; do sleep 0.05; done
)sh";

class Leftovers : public DemoServerTest {
 protected:
  void SetUp() override {
    DemoServerTest::SetUp();
    if (IsSkipped()) return;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    own_ = root_ / ("own-" + name);
    fs::remove_all(own_);
    fs::create_directories(own_ / "tmp");
    standin_ = own_ / "yt-dlp-stand-in";
    std::ofstream(standin_) << kStandIn;
    fs::permissions(standin_, fs::perms::owner_all);
    std::ofstream(own_ / "cookies.txt") << kCookies;
  }
  void TearDown() override {
    for (pid_t pid : standin_pids()) ::kill(-pid, SIGKILL);  // a stand-in of a killed run
    DemoServerTest::TearDown();
    if (!own_.empty()) fs::remove_all(own_);
  }

  fs::path log_path(int n) const { return own_ / ("stand-in-" + std::to_string(n) + ".log"); }

  // tunecrate with the stand-in, its temporary folder own_/tmp.
  std::unique_ptr<ChildProcess> start(int n, std::vector<std::string> args) const {
    std::vector<std::string> all{TUNECRATE_BINARY, "--yt-dlp", standin_.string()};
    for (const auto& a : argv(args)) all.push_back(a);
    ProcessOptions options;
    options.cwd = work_.string();
    options.env = {{"TMPDIR", (own_ / "tmp").string()}, {"STANDIN_LOG", log_path(n).string()}};
    options.timeout = 60s;
    return std::make_unique<ChildProcess>(all, options);
  }

  // The stand-in's log lines that begin with `key`, once there are `count`.
  std::vector<std::string> wait_for(int n, const std::string& key, size_t count = 1) const {
    for (const auto deadline = Clock::now() + 45s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      std::vector<std::string> found;
      std::ifstream in(log_path(n));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + " ", 0) == 0 || line == key) found.push_back(line);
      }
      if (found.size() >= count) return found;
    }
    ADD_FAILURE() << "the stand-in never wrote '" << key << "'";
    return {};
  }

  std::vector<pid_t> standin_pids() const {
    std::vector<pid_t> pids;
    for (int n = 1; n <= 3; ++n) {
      std::ifstream in(log_path(n));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("pid ", 0) == 0) pids.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
      }
    }
    return pids;
  }

  std::vector<std::string> work_folders() const {
    std::vector<std::string> found;
    for (const auto& name : folder_entries(work_)) {
      if (name.rfind(".tunecrate-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  fs::path own_;
  fs::path standin_;
};

// Gone, or a zombie: either way no longer running.
bool ended(pid_t pid) {
  for (const auto deadline = Clock::now() + 2s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return true;
  }
  return false;
}

// The copy of the cookies yt-dlp gets is the user's alone, outside the
// output folder (which users sync to their other devices), and goes when
// the run is interrupted; yt-dlp inherits none of tunecrate's connections.
TEST_F(Leftovers, TheCookieCopyIsPrivateOutsideTheOutputFolderAndGoesWithTheRun) {
  auto run = start(1, {"--cookies", (own_ / "cookies.txt").string(), kLanterns});
  const auto cookies = wait_for(1, "cookies");
  ASSERT_EQ(cookies.size(), 1u);
  std::istringstream fields(cookies[0]);
  std::string key, path, file_mode, folder_mode;
  fields >> key >> path >> file_mode >> folder_mode;
  EXPECT_EQ(fs::path(path).parent_path().parent_path(), own_ / "tmp") << path;
  EXPECT_EQ(file_mode, "600");
  EXPECT_EQ(folder_mode, "700");
  EXPECT_EQ(read_file(path), kCookies);
  EXPECT_EQ(wait_for(1, "sockets"), std::vector<std::string>{"sockets 0"});
  // The song's work folder holds no secret.
  for (const auto& entry : fs::recursive_directory_iterator(work_)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path().string()).find("secret-7c1a"), std::string::npos);
    }
  }

  run->send_signal(SIGTERM);
  const auto result = run->wait();
  EXPECT_EQ(result.exit_code, 143) << result.describe();
  EXPECT_TRUE(fs::is_empty(own_ / "tmp")) << "the cookie copy outlived the run";
  EXPECT_TRUE(fs::is_empty(work_)) << ::testing::PrintToString(folder_entries(work_));
  for (pid_t pid : standin_pids()) EXPECT_TRUE(ended(pid));
}

// A run killed outright cannot tidy up: the next run in that folder removes
// what it left, and nothing of a run still going.
TEST_F(Leftovers, WorkFoldersOfAKilledRunAreRemovedByTheNextRunAndLiveOnesStay) {
  auto killed = start(1, {kLanterns});
  const pid_t killed_standin = std::stol(wait_for(1, "pid").at(0).substr(4));
  const auto left = work_folders();
  ASSERT_FALSE(left.empty());
  killed->send_signal(SIGKILL);
  killed->wait();
  ::kill(-killed_standin, SIGKILL);
  EXPECT_EQ(work_folders(), left);

  auto live = start(2, {kOrchard});
  wait_for(2, "pid");
  std::vector<std::string> live_folders;
  for (const auto& name : work_folders()) {
    if (std::find(left.begin(), left.end(), name) == left.end()) live_folders.push_back(name);
  }
  ASSERT_FALSE(live_folders.empty());

  // A third run with a song that never gets to its download.
  auto third = tunecrate({"Nothing Here -- Nobody"});
  EXPECT_NE(third.exit_code, 2) << third.describe();
  EXPECT_EQ(work_folders(), live_folders);

  live->send_signal(SIGINT);
  EXPECT_EQ(live->wait().exit_code, 130);
  EXPECT_TRUE(work_folders().empty());
}

// yt-dlp here outlives SIGTERM, so the first Ctrl-C waits out the grace
// before it kills it and writes the report. A second Ctrl-C meanwhile ends
// the run at once: the child killed, the work folders removed, no report.
TEST_F(Leftovers, ASecondCtrlCEndsTheRunAtOnce) {
  const fs::path report = own_ / "report.json";
  auto run = start(1, {"--report", report.string(), kLanterns});
  const pid_t standin = std::stol(wait_for(1, "pid").at(0).substr(4));
  run->send_signal(SIGINT);
  wait_for(1, "term");  // the first Ctrl-C is under way
  run->send_signal(SIGINT);
  const auto result = run->wait();
  EXPECT_EQ(result.exit_code, 130) << result.describe();
  EXPECT_FALSE(fs::exists(report)) << "the run waited for its first Ctrl-C to end";
  EXPECT_TRUE(ended(standin));
  EXPECT_TRUE(work_folders().empty()) << ::testing::PrintToString(folder_entries(work_));
}

}  // namespace
}  // namespace tunecrate::testing
