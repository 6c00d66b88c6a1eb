// The log level of a test, and the base fixture of the tests that watch the
// log: LogTest sets the level for the test's length and captures every
// line; ScopedLogLevel is the level part alone, for a test or a fixture that
// needs nothing else. Both put the level back afterwards, so that no test
// sees another's. Used from the test thread only (the level is set before
// any worker starts).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tunecrate/platform/log.hpp"

namespace tunecrate::testing {

// Sets the process's log level; the one before comes back on destruction.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(spdlog::level::level_enum level) : saved_(log::level()) { log::set_level(level); }
  ~ScopedLogLevel() { log::set_level(saved_); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  spdlog::level::level_enum saved_;
};

class LogTest : public ::testing::Test {
 protected:
  // Debug shows every line a test may look for; a fixture that checks what
  // a user sees at a quieter level passes that level.
  explicit LogTest(spdlog::level::level_enum level = spdlog::level::debug) : level_(level) {}

  // The log written since `mark` (a length of capture_.text()).
  std::string log_since(size_t mark) const { return capture_.text().substr(mark); }

  log::Capture capture_;

 private:
  ScopedLogLevel level_;
};

}  // namespace tunecrate::testing
