#include "tunecrate/utils/service_request.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <thread>

#include "support/log_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/log.hpp"

namespace tunecrate {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestServer;

Reply refusal(int status, std::optional<std::string> retry_after) {
  Reply reply = Reply::html("<html>slow down</html>", status);
  if (retry_after) reply.headers.emplace_back("Retry-After", *retry_after);
  return reply;
}

std::string http_date(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// At the default level: what a user sees without -v.
class ServiceRequest : public testing::LogTest {
 protected:
  ServiceRequest() : LogTest(spdlog::level::warn) {}

  std::string url(const std::string& path) const { return server_.url("itunes") + path; }

  TestServer server_;
};

// At the default log level: what is waited for says nothing; what is given
// up on is a warning and fails the request with the same text.
TEST_F(ServiceRequest, RefusalsAreWaitedForOrEndTheRequest) {
  struct Case {
    const char* name;
    testing::Handler handler;
    size_t requests;
    bool succeeds;
    std::chrono::milliseconds least_wait;  // from the first answer to the next request
    std::string warning;                   // the whole log; empty: nothing logged
  };
  const Reply ok = Reply::json(R"({"ok": true})");
  // The date is made as the refusal is sent, two seconds ahead (truncated to
  // the second by the format): at least one second of wait remains.
  auto dated = [seen = std::make_shared<std::atomic<int>>(0), ok](const testing::Request&) {
    return seen->fetch_add(1) == 0 ? refusal(503, http_date(std::chrono::system_clock::now() + 2s)) : ok;
  };
  const Case cases[] = {
      {"429, 1 s, then an answer", testing::refuse_then(1, refusal(429, "1"), ok), 2, true, 1000ms, ""},
      {"503 with an HTTP date", dated, 2, true, 1000ms, ""},
      {"two refusals, then an answer", testing::refuse_then(2, refusal(503, " 0 "), ok), 3, true, 0ms, ""},
      {"three refusals", testing::refuse_then(3, refusal(429, "0"), ok), 3, false, 0ms,
       "[tunecrate.utils] Rate limited by iTunes (429 Too Many Requests, Retry-After 0 s) 3 times in a row: "
       "giving up\n"},
      {"a long Retry-After", testing::refuse_then(1, refusal(429, "61"), ok), 1, false, 0ms,
       "[tunecrate.utils] Rate limited by iTunes (429 Too Many Requests, Retry-After 61 s): giving up, tunecrate "
       "waits at most 60 s\n"},
      {"no Retry-After", testing::refuse_then(1, refusal(503, std::nullopt), ok), 1, false, 0ms,
       "[tunecrate.utils] Rate limited by iTunes (503 Service Unavailable, no usable Retry-After): giving up\n"},
      {"an unreadable Retry-After", testing::refuse_then(1, refusal(429, "soon"), ok), 1, false, 0ms,
       "[tunecrate.utils] Rate limited by iTunes (429 Too Many Requests, no usable Retry-After): giving up\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/case-" + std::to_string(n++);
    server_.route("itunes", path, c.handler);
    const size_t mark = capture_.text().size();

    std::optional<http::Response> response;
    std::string error;
    try {
      response = service_get("iTunes", url(path));
    } catch (const RateLimitError& e) {
      error = e.what();
    }
    const std::string log = capture_.text().substr(mark);

    const auto requests = server_.requests("itunes");
    std::vector<testing::Request> mine;
    for (const auto& r : requests)
      if (r.path == path) mine.push_back(r);
    ASSERT_EQ(mine.size(), c.requests);
    if (c.succeeds) {
      ASSERT_TRUE(response) << error;
      EXPECT_EQ(response->status(), 200);
      EXPECT_EQ(response->text(), R"({"ok": true})");
    } else {
      EXPECT_FALSE(response);
      EXPECT_EQ(error + "\n", c.warning.substr(c.warning.find("] ") + 2));
    }
    EXPECT_EQ(log, c.warning);
    if (c.least_wait > 0ms) {
      ASSERT_TRUE(mine[0].finished);
      EXPECT_GE(mine[1].arrived - *mine[0].finished, c.least_wait);
    }
  }
}

// At -v, the waits and the other error statuses are told; an error answer
// other than a refusal is handed back as it came.
TEST_F(ServiceRequest, VerboseTellsTheWaitsAndOtherErrorStatuses) {
  log::set_level(spdlog::level::info);
  server_.route("itunes", "/busy", testing::refuse_then(1, refusal(429, "0"), Reply::json("{}")));
  server_.route("itunes", "/missing", Reply::json(R"({"error": "none here"})", 404));

  const size_t mark = capture_.text().size();
  EXPECT_EQ(service_get("iTunes", url("/busy")).status(), 200);
  const http::Response missing = service_get("iTunes", url("/missing"));
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.text(), R"({"error": "none here"})");
  EXPECT_EQ(capture_.text().substr(mark),
            "[tunecrate.utils] Rate limited by iTunes (429 Too Many Requests, Retry-After 0 s): asking again in 0 s\n"
            "[tunecrate.utils] iTunes answered 404 Not Found\n");
}

// A second request to the same service, queued while the first one waits to
// ask again, goes out only after the first one's answer.
TEST_F(ServiceRequest, TheWaitKeepsTheServiceLock) {
  ProviderLock lock;
  server_.route("itunes", "/first", testing::refuse_then(1, refusal(429, "1"), Reply::json("{}")));
  server_.route("itunes", "/second", Reply::json("{}"));

  std::thread first([&] { EXPECT_EQ(locked_get(lock, "iTunes", url("/first")).status(), 200); });
  while (server_.requests("itunes").empty()) std::this_thread::sleep_for(5ms);
  std::thread second([&] { EXPECT_EQ(locked_get(lock, "iTunes", url("/second")).status(), 200); });
  first.join();
  second.join();

  std::vector<std::string> paths;
  for (const auto& r : server_.requests("itunes")) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/first", "/first", "/second"}));
}

}  // namespace
}  // namespace tunecrate
