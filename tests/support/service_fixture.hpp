// Base fixture of the tests that ask the services in this process: a
// LogTest (support/log_fixture.hpp) whose every service base URL points at a
// local test server of its own for the test's length, and back at the real
// hosts afterwards, so that no test sees another's settings.
// Used from the test thread only (the URLs are set before any worker starts).
#pragma once

#include "support/log_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/services_testing.hpp"

namespace tunecrate::testing {

class ServiceTest : public LogTest {
 protected:
  using LogTest::LogTest;
  void SetUp() override { server_.point_services_here(); }
  void TearDown() override { services::reset_defaults(); }

  TestServer server_;
};

}  // namespace tunecrate::testing
