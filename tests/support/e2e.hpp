// Helpers of the end-to-end tests, which run the real tunecrate binary
// (with yt-dlp and FFmpeg) against the local test server: the standalone
// server as a child process, the demo scenario prepared in a folder, and
// independent readers of what tunecrate wrote (support/tags.hpp, UTF-8
// validity).
// Used from the test thread only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/tags.hpp"
#include "support/utf8.hpp"
#include "tunecrate/platform/json.hpp"

namespace tunecrate::testing {

// What the end-to-end tests need besides the build: yt-dlp, ffmpeg and
// python3 with mutagen. Empty when all are there, else what is missing.
std::string missing_e2e_tools();

// Copies the demo scenario to `target` and makes its audio and covers
// (tests/fixtures/scenarios/demo/make_media.sh). Throws on failure.
void prepare_demo_scenario(const std::filesystem::path& target);

// tunecrate_test_server as a child process. The request log is read when
// the server is stopped (it writes it on SIGTERM).
class StandaloneServer {
 public:
  // Starts the server on `scenario` and waits for its URLs; `folder` holds
  // its URLs file and request log. Throws when it does not come up.
  StandaloneServer(const std::filesystem::path& scenario, const std::filesystem::path& folder);
  ~StandaloneServer();

  const std::string& url(const std::string& service) const { return urls_.at(service); }
  // --service-url NAME=URL for every service tunecrate asks (not "media").
  std::vector<std::string> service_url_args() const;
  // Stops the server and returns its request log (one JSON object per
  // request, the summary line left out). Later calls return the same log.
  const std::vector<Json>& stop();

 private:
  std::filesystem::path log_file_;
  std::unique_ptr<ChildProcess> process_;
  std::map<std::string, std::string> urls_;
  std::vector<Json> log_;
  bool stopped_ = false;
};

// The current yt-dlp release beside the checkout (../shared/tools/yt-dlp),
// when it is there: tunecrate must drive it as well as Debian's on the PATH.
std::optional<std::string> release_ytdlp();

// Runs the tunecrate binary in `cwd`.
ProcessResult run_tunecrate(const std::vector<std::string>& args, const std::string& cwd,
                            std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The names in a folder (not recursive), sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

}  // namespace tunecrate::testing
