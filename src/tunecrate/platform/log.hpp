// The process's log: one logger per unit ("tunecrate", "tunecrate.utils",
// "tunecrate.spotify", ...), lines "[name] message" on standard error
// (through terminal::write_stderr), one level for the whole process.
// Set the level before any worker thread starts.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace tunecrate::log {

// The logger of a unit, made on first use and then shared; thread-safe.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Sets the level of every logger, present and future.
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum level();

// Maps the number of -v flags to the level: 0 warning, 1 info, 2+ debug.
spdlog::level::level_enum level_for_verbosity(int count);

// For tests: lines written by every logger are also kept here.
struct Capture {
  Capture();
  ~Capture();
  std::string text() const;  // "[name] message\n" lines, in order
  bool contains(const std::string& needle) const;
};

}  // namespace tunecrate::log
