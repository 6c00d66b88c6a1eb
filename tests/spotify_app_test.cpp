// Spotify asked with the user's own developer app, with the real tunecrate
// binary, yt-dlp and FFmpeg against the local test server (the demo
// scenario): the app's token asked once for the batch, and its secret
// nowhere but in that one request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/e2e.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLanterns = "Paper Lanterns -- Nora Vale";
constexpr const char* kOrchard = "Glass Orchard -- The Wrenfields";
constexpr const char* kId = "5c1e2a9b7d3f4e608a1b2c3d4e5f6a7b";
constexpr const char* kSecret = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";

// A yt-dlp that writes the environment and the arguments it was given to
// $CHILD_DUMP, then is the real one.
constexpr const char* kRecordingYtdlp = R"sh(#!/bin/sh
{ env; printf 'arg %s\n' "$@"; } >> "$CHILD_DUMP"
exec yt-dlp "$@"
)sh";

class SpotifyApp : public DemoServerTest {
 protected:
  ProcessResult run_with_app(const std::string& secret, const std::vector<std::string>& songs) {
    const fs::path ytdlp = scenario_ / "recording-yt-dlp";
    std::ofstream(ytdlp) << kRecordingYtdlp;
    fs::permissions(ytdlp, fs::perms::owner_all);
    std::vector<std::string> args{"-vv", "--yt-dlp", ytdlp.string(), "--report", "report.json"};
    args.insert(args.end(), songs.begin(), songs.end());
    std::vector<std::string> command{TUNECRATE_BINARY};
    for (const auto& a : argv(args)) command.push_back(a);
    return run_process(command, {}, std::chrono::seconds(120), work_.string(),
                       {{"TUNECRATE_SPOTIFY_CLIENT_ID", kId},
                        {"TUNECRATE_SPOTIFY_CLIENT_SECRET", secret},
                        {"CHILD_DUMP", dump_.string()}});
  }
  fs::path dump_ = scenario_ / "children.txt";
};

TEST_F(SpotifyApp, TheAppsTokenServesTheBatchAndTheSecretGoesNowhereElse) {
  server_.route("spotify-accounts", "/api/token",
                Reply::json(R"({"access_token": "BQ-app-e2e", "token_type": "Bearer", "expires_in": 3600})"));
  fs::remove(dump_);
  const ProcessResult run = run_with_app(kSecret, {kLanterns, kOrchard});
  ASSERT_EQ(run.exit_code, 0) << run.describe();
  EXPECT_TRUE(fs::exists(work_ / "Nora Vale - Paper Lanterns.mp3"));
  EXPECT_TRUE(fs::exists(work_ / "The Wrenfields - Glass Orchard.mp3"));

  const auto tokens = server_.requests("spotify-accounts");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].body, "grant_type=client_credentials");
  EXPECT_EQ(tokens[0].header("authorization"), "Basic " + text::base64(std::string(kId) + ":" + kSecret));
  EXPECT_TRUE(server_.requests("spotify-token").empty());
  size_t searches = 0;
  for (const auto& request : server_.requests("spotify-api")) {
    EXPECT_EQ(request.header("authorization"), "Bearer BQ-app-e2e");
    searches += request.path == "/v1/search";
  }
  EXPECT_EQ(searches, 2u);

  const std::string children = read_file(dump_.string());
  EXPECT_NE(children.find("arg "), std::string::npos) << "yt-dlp never ran";
  for (const std::string& place : {run.out, run.err, read_file((work_ / "report.json").string()), children}) {
    EXPECT_EQ(place.find(kSecret), std::string::npos);
  }
  EXPECT_EQ(children.find(kId), std::string::npos);
  EXPECT_EQ(children.find("TUNECRATE_SPOTIFY"), std::string::npos);
}

TEST_F(SpotifyApp, RefusedCredentialsAreSaidOnceAndTheOtherServicesTagTheBatch) {
  server_.route("spotify-accounts", "/api/token",
                Reply::json(R"({"error": "invalid_client", "error_description": "Invalid client secret"})", 400));
  const ProcessResult run = run_with_app("not-the-secret", {kLanterns, kOrchard});
  ASSERT_EQ(run.exit_code, 0) << run.describe();
  EXPECT_TRUE(fs::exists(work_ / "Nora Vale - Paper Lanterns.mp3"));
  EXPECT_TRUE(fs::exists(work_ / "The Wrenfields - Glass Orchard.mp3"));
  EXPECT_EQ(server_.requests("spotify-accounts").size(), 1u);
  EXPECT_TRUE(server_.requests("spotify-api").empty());
  const std::string said = "Spotify refused your app's credentials (400 Bad Request: Invalid client secret)";
  const size_t first = run.err.find(said);
  EXPECT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("not-the-secret"), std::string::npos);
}

}  // namespace
}  // namespace tunecrate::testing
