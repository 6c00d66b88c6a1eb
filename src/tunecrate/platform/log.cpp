#include "tunecrate/platform/log.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <map>
#include <mutex>

#include "tunecrate/platform/terminal.hpp"

namespace tunecrate::log {
namespace {

std::mutex capture_mutex;
std::string* capture_buffer = nullptr;  // guarded by capture_mutex
int capture_depth = 0;

// "[name] message" lines to standard error through the console. No lock of
// its own: a line that waits for the console holds up no other thread.
class StderrSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line;
    line.reserve(msg.logger_name.size() + msg.payload.size() + 4);
    line += '[';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += "] ";
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    terminal::write_stderr(line);
    std::lock_guard lock(capture_mutex);
    if (capture_buffer) *capture_buffer += line;
  }
  void flush_() override {}
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::shared_ptr<StderrSink> sink = std::make_shared<StderrSink>();
  std::atomic<spdlog::level::level_enum> level{spdlog::level::warn};
};

Registry& registry() {
  static Registry* r = new Registry;  // lives to the end of the process
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.loggers[name];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(name, r.sink);
    slot->set_level(r.level.load());
  }
  return slot;
}

void set_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

spdlog::level::level_enum level() { return registry().level.load(); }

spdlog::level::level_enum level_for_verbosity(int count) {
  if (count <= 0) return spdlog::level::warn;
  if (count == 1) return spdlog::level::info;
  return spdlog::level::debug;
}

Capture::Capture() {
  std::lock_guard lock(capture_mutex);
  if (capture_depth++ == 0) capture_buffer = new std::string;
}

Capture::~Capture() {
  std::lock_guard lock(capture_mutex);
  if (--capture_depth == 0) {
    delete capture_buffer;
    capture_buffer = nullptr;
  }
}

std::string Capture::text() const {
  std::lock_guard lock(capture_mutex);
  return capture_buffer ? *capture_buffer : std::string();
}

bool Capture::contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

}  // namespace tunecrate::log
