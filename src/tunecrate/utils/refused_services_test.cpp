#include "tunecrate/utils/refused_services.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/service_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/utils/service_request.hpp"

namespace tunecrate {
namespace {

using testing::Reply;

class RefusedServicesTest : public testing::ServiceTest {
 protected:
  std::string url(const std::string& path) { return server_.url("itunes") + path; }
  size_t warnings() const {
    size_t count = 0;
    const std::string text = capture_.text();
    for (size_t at = text.find("refused tunecrate"); at != std::string::npos; at = text.find("refused tunecrate", at + 1))
      ++count;
    return count;
  }
  RefusedServices refusals_{{{"iTunes", "The other services tag the songs."}, {"Deezer", "x"}}};
};

// 401 and 403 end the service's use in the batch, with one warning; a 404,
// a 400 or a 5xx is an answer or a fault of one request, not a refusal.
TEST_F(RefusedServicesTest, ARefusalSkipsTheServiceForTheRestOfTheBatch) {
  RefusalsScope scope(&refusals_);
  for (int status : {404, 400, 500}) {
    server_.route("itunes", "/search", Reply::json("{}", status));
    EXPECT_EQ(service_get("iTunes", url("/search")).status(), status);
  }
  EXPECT_FALSE(refusals_.refused("iTunes"));
  EXPECT_EQ(warnings(), 0u);

  server_.route("itunes", "/search", Reply::json("{}", 403));
  EXPECT_EQ(service_get("iTunes", url("/search")).status(), 403);  // the request that met it reads it as before
  server_.clear_log();
  EXPECT_THROW(service_get("iTunes", url("/search")), ServiceSkippedError);
  EXPECT_THROW(service_get("iTunes", url("/search")), ServiceSkippedError);
  EXPECT_TRUE(server_.requests("itunes").empty());
  EXPECT_EQ(warnings(), 1u);
  EXPECT_NE(capture_.text().find("iTunes refused tunecrate (403 Forbidden): it is not asked again in this run. "
                                 "The other services tag the songs."),
            std::string::npos)
      << capture_.text();
  // Other services, and a service the record does not govern, are asked.
  server_.route("itunes", "/other", Reply::json("{}", 401));
  EXPECT_EQ(service_get("picture server", url("/other")).status(), 401);
  EXPECT_EQ(service_get("picture server", url("/other")).status(), 401);
  EXPECT_FALSE(refusals_.refused("Deezer"));
}

// Requests already waiting at the service's lock when it refused are not sent.
TEST_F(RefusedServicesTest, RequestsWaitingAtTheLockAreNotSent) {
  server_.route("itunes", "/search", Reply::json("{}", 401));
  ProviderLock lock;
  std::vector<std::future<long>> requests;
  {
    Hold hold(lock);
    for (int i = 0; i < 4; ++i) {
      requests.push_back(std::async(std::launch::async, with_song_position([&] {
                                      RefusalsScope scope(&refusals_);
                                      try {
                                        return locked_get(lock, "iTunes", url("/search")).status();
                                      } catch (const ServiceSkippedError&) {
                                        return 0L;
                                      }
                                    })));
    }
    while (lock.waiting() < 4) std::this_thread::yield();
  }
  long sent = 0;
  for (auto& request : requests) sent += request.get() == 401;
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(server_.requests("itunes").size(), 1u);
  EXPECT_EQ(warnings(), 1u);
}

// Outside a batch every request is sent, as before.
TEST_F(RefusedServicesTest, WithoutABatchEveryRequestIsSent) {
  server_.route("itunes", "/search", Reply::json("{}", 403));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(service_get("iTunes", url("/search")).status(), 403);
  EXPECT_EQ(server_.requests("itunes").size(), 2u);
}

}  // namespace
}  // namespace tunecrate
