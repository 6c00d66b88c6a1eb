// Helpers of the end-to-end tests, which run the real tunecrate binary
// (with yt-dlp and FFmpeg) against the local test server: the standalone
// server as a child process, the demo scenario prepared in a folder, and
// independent readers of what tunecrate wrote (mutagen through
// tests/read_tags.py, JPEG sizes, UTF-8 validity).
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

// Runs the tunecrate binary in `cwd`.
ProcessResult run_tunecrate(const std::vector<std::string>& args, const std::string& cwd,
                            std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The tags of an MP3 as tests/read_tags.py prints them (mutagen). Throws
// when the file cannot be read.
Json read_tags(const std::filesystem::path& mp3);
// The first frame with that id, or nullptr.
const Json* find_frame(const Json& tags, std::string_view id);
// A text frame's strings joined by " | " (one string is the normal case);
// "" when the frame is absent.
std::string frame_text(const Json& tags, std::string_view id);

// The bytes of a base64 text (read_tags.py's APIC data).
std::string base64_decode(std::string_view text);
// Width and height from a JPEG's start-of-frame segment; nullopt when the
// bytes are not a JPEG.
std::optional<std::pair<int, int>> jpeg_size(std::string_view bytes);


// The names in a folder (not recursive), sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

}  // namespace tunecrate::testing
