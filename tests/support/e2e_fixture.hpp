// Base fixtures of the end-to-end tests, which run the real tunecrate binary
// (with yt-dlp and FFmpeg) against the demo scenario
// (tests/fixtures/scenarios/demo).
//   DemoScenarioTest  the scenario made once per suite in a folder of its
//                     own (root_/scenario), and every test skipped when a
//                     tool is missing. For suites that serve it themselves
//                     (one run for the whole suite, a changed scenario).
//   DemoServerTest    besides: each test gets its own working folder and
//                     an in-process test server with the scenario loaded,
//                     to which it may add routes of its own.
// Used from the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/test_server.hpp"

namespace tunecrate::testing {

class DemoScenarioTest : public ::testing::Test {
 public:
  // Finds what is missing and, when nothing is, makes the scenario in
  // $TMPDIR/tunecrate-<suite>-<pid>/scenario. A suite that overrides these
  // calls them first (SetUp) and last (TearDown).
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  // Skips the test when a tool is missing; a fixture that overrides it
  // returns when IsSkipped() afterwards.
  void SetUp() override;

  static std::filesystem::path scenario_file() { return scenario_ / "scenario.json"; }

  static inline std::string skip_reason_;         // what is missing; empty when nothing is
  static inline std::filesystem::path root_;      // the suite's folder
  static inline std::filesystem::path scenario_;  // root_/scenario
};

class DemoServerTest : public DemoScenarioTest {
 protected:
  // The working folder root_/work-<test name>, the scenario on server_.
  void SetUp() override;
  // Removes the working folder, after giving back the permissions a test
  // may have taken from its folders.
  void TearDown() override;

  // The arguments that point tunecrate at server_, then `args`.
  std::vector<std::string> argv(const std::vector<std::string>& args) const;
  // The tunecrate binary in the working folder, pointed at server_.
  ProcessResult tunecrate(const std::vector<std::string>& args) const;
  // The v= of every watch page requested, in order.
  std::vector<std::string> watched() const;
  // How many requests of a service had a path starting with `path_prefix`.
  size_t requests_to(const std::string& service, const std::string& path_prefix) const;

  std::filesystem::path work_;
  TestServer server_;
};

}  // namespace tunecrate::testing
