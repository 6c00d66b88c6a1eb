// A service that refuses, seen from the tunecrate binary: a refusal not
// worth waiting for is a warning and a failed search, reported as such while
// the song goes on; Ctrl+C while tunecrate waits to ask again ends the run at
// once. Every other service answers 404 (no route), but YouTube, which
// lists no video, so the song ends with "No videos available!" after its
// searches. A refused YouTube search fails the song with its reason.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/pages.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Reply refusal(int status, const std::string& retry_after) {
  Reply reply = Reply::html("<html>slow down</html>", status);
  if (!retry_after.empty()) reply.headers.emplace_back("Retry-After", retry_after);
  return reply;
}

std::vector<std::string> argv_for(const TestServer& server) {
  std::vector<std::string> argv{TUNECRATE_BINARY, "Alpha -- Beta"};
  for (const auto& arg : server.service_url_args()) argv.push_back(arg);
  return argv;
}

TEST(RateLimit, ARefusedSearchIsAWarningAndAFailedSearch) {
  TestServer server;
  server.route("itunes", "/search", refusal(503, ""));
  server.route("youtube", "/results", Reply::html(youtube_results_page({})));
  // YouTube's empty answer comes after iTunes': a song whose YouTube search
  // finds nothing ends there, and a search still running then is not
  // reported.
  server.set_delay("youtube", std::chrono::milliseconds(500));
  const ProcessResult r = run_process(argv_for(server), {}, std::chrono::seconds(60), fs::temp_directory_path());
  EXPECT_EQ(r.exit_code, 1) << r.describe();  // the song found no video
  EXPECT_NE(r.err.find("[tunecrate.utils] Rate limited by iTunes (503 Service Unavailable, no usable Retry-After): "
                       "giving up\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error when executing itunes:\n  tunecrate::RateLimitError: Rate limited by iTunes"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("No videos available!"), std::string::npos) << r.err;
  EXPECT_EQ(server.requests("itunes").size(), 1u);
}

// Whether YouTube has a video for the song is not known when it refused
// the search: the song failed, with the refusal as its reason.
TEST(RateLimit, ARefusedYoutubeSearchFailsTheSongWithTheRefusal) {
  TestServer server;
  server.route("youtube", "/results", refusal(429, ""));
  const ProcessResult r = run_process(argv_for(server), {}, std::chrono::seconds(60), fs::temp_directory_path());
  ASSERT_FALSE(r.timed_out) << r.describe();
  const std::string refusal_text = "Rate limited by YouTube (429 Too Many Requests, no usable Retry-After): giving up";
  EXPECT_NE(r.err.find("Error when executing youtube:\n  tunecrate::RateLimitError: " + refusal_text),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error when downloading 'Alpha -- Beta':"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("No videos available!"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n1 failed\nfailed: 'Alpha -- Beta': " + refusal_text + "\n")) << r.err;
}

TEST(RateLimit, CtrlCDuringAWaitEndsTheRunAtOnce) {
  TestServer server;
  server.route("itunes", "/search", refusal(429, "60"));
  ChildProcess run(argv_for(server), ProcessOptions{{}, std::chrono::seconds(120), fs::temp_directory_path(), {}});

  // Waiting: the refusal has been answered in full.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto refused = [&] {
    const auto requests = server.requests("itunes");
    return !requests.empty() && requests.front().finished;
  };
  while (!refused() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(refused()) << run.wait().describe();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto signalled = Clock::now();
  run.send_signal(SIGINT);
  const ProcessResult result = run.wait();
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(result.exit_code, 130) << result.describe();
  EXPECT_LT(took, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(server.requests("itunes").size(), 1u);
}

}  // namespace
}  // namespace tunecrate::testing
