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
constexpr const char* kPython = "/usr/bin/python3";

std::string read_tags_script() { return std::string(TUNECRATE_SOURCE_DIR) + "/tests/read_tags.py"; }

}  // namespace

std::string missing_e2e_tools() {
  std::string missing;
  for (const char* tool : {"yt-dlp", "ffmpeg"}) {
    if (!subprocess::find_program(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  if (!fs::exists(kPython) || !run_process({kPython, "-c", "import mutagen"}, {}, 30s).ok()) {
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
  } catch (...) {
  }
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

ProcessResult run_tunecrate(const std::vector<std::string>& args, const std::string& cwd,
                            std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{TUNECRATE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, timeout, cwd);
}

Json read_tags(const fs::path& mp3) {
  auto r = run_process({kPython, read_tags_script(), mp3.string()}, {}, 60s);
  if (!r.ok()) throw std::runtime_error("read_tags.py " + mp3.string() + ": " + r.describe());
  return parse_json(r.out);
}

const Json* find_frame(const Json& tags, std::string_view id) {
  for (const auto& frame : tags.at("frames")) {
    if (frame.value("id", "") == id) return &frame;
  }
  return nullptr;
}

std::string frame_text(const Json& tags, std::string_view id) {
  const Json* frame = find_frame(tags, id);
  if (!frame || !frame->contains("text")) return {};
  const Json& text = frame->at("text");
  if (text.is_string()) return text.get<std::string>();
  std::string joined;
  for (const auto& part : text) {
    if (!joined.empty()) joined += " | ";
    joined += part.is_string() ? part.get<std::string>() : part.dump();
  }
  return joined;
}

std::string base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto value = alphabet.find(c);
    if (value == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::pair<int, int>> jpeg_size(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  size_t pos = 2;
  while (pos + 9 < bytes.size() && byte(pos) == 0xFF) {
    const unsigned marker = byte(pos + 1);
    const size_t length = (byte(pos + 2) << 8) | byte(pos + 3);
    // Start of frame: baseline, extended or progressive.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      const int height = (byte(pos + 5) << 8) | byte(pos + 6);
      const int width = (byte(pos + 7) << 8) | byte(pos + 8);
      return std::pair{width, height};
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tunecrate::testing
