#include "support/e2e.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fixtures.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/subprocess.hpp"

namespace tunecrate::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kServerStartTimeout = 15s;
// The server is killed if a test forgets to stop it.
constexpr auto kServerLifetime = 600s;

}  // namespace

std::string missing_e2e_tools() {
  std::string missing;
  for (const char* tool : {"yt-dlp", "ffmpeg"}) {
    if (!subprocess::find_program(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  if (!fs::exists(kMutagenPython) || !run_process({kMutagenPython, "-c", "import mutagen"}, {}, 30s).ok()) {
    missing += std::string(missing.empty() ? "" : ", ") + "python3-mutagen";
  }
  return missing;
}

void prepare_demo_scenario(const fs::path& target) {
  const std::string script = std::string(TUNECRATE_FIXTURES_DIR) + "/scenarios/demo/make_media.sh";
  auto r = run_process({"bash", script, target.string()}, {}, 120s);
  if (!r.ok()) throw std::runtime_error("make_media.sh: " + r.describe());
}

StandaloneServer::StandaloneServer(const fs::path& scenario, const fs::path& folder)
    : log_file_(folder / "requests.log") {
  const fs::path urls_file = folder / "urls";
  fs::remove(urls_file);
  ProcessOptions options;
  options.timeout = kServerLifetime;
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{test_server_program(), "--scenario", scenario.string(), "--urls-file",
                               urls_file.string(), "--log-file", log_file_.string()},
      options);
  const auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
  while (!fs::exists(urls_file)) {
    if (std::chrono::steady_clock::now() > deadline) {
      auto r = process_->wait();
      throw std::runtime_error("the test server did not start: " + r.describe());
    }
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(urls_file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) urls_[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

StandaloneServer::~StandaloneServer() {
  try {
    stop();
  } catch (...) {}
}

std::vector<std::string> StandaloneServer::service_url_args() const {
  std::vector<std::string> args;
  for (const auto& [name, url] : urls_) {
    if (name == "media") continue;
    args.push_back("--service-url");
    args.push_back(name + "=" + url);
  }
  return args;
}

const std::vector<Json>& StandaloneServer::stop() {
  if (stopped_) return log_;
  stopped_ = true;
  process_->send_signal(SIGTERM);
  auto r = process_->wait();
  if (!r.ok()) throw std::runtime_error("the test server failed: " + r.describe());
  std::ifstream in(log_file_);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json entry = parse_json(line);
    if (!entry.contains("summary")) log_.push_back(std::move(entry));
  }
  return log_;
}

std::optional<std::string> release_ytdlp() {
  const fs::path release = fs::path(TUNECRATE_SOURCE_DIR) / ".." / "shared" / "tools" / "yt-dlp";
  if (!fs::exists(release)) return std::nullopt;
  return release.lexically_normal().string();
}

ProcessResult run_tunecrate(const std::vector<std::string>& args, const std::string& cwd,
                            std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{TUNECRATE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, timeout, cwd);
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tunecrate::testing
