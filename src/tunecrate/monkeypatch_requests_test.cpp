#include "tunecrate/monkeypatch_requests.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/platform/terminal_testing.hpp"

namespace tunecrate {
namespace {

using namespace std::chrono_literals;

class MpRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hook_ = http::body_read_hook();
    http::set_body_read_hook(nullptr);
    terminal::set_drawing_enabled(false);
    terminal::set_bar_recording(true);

    server_.Get("/picture",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(picture_, "image/jpeg"); });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 30000) {
          sink.done();
        } else {
          const std::string piece(10000, 'c');
          sink.write(piece.data(), piece.size());
        }
        return true;
      });
    });
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        sink.write("0123456789", 10);
        return true;
      });
    });
    server_.set_keep_alive_max_count(1);  // so that stop() need not wait for idle connections
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
    terminal::set_bar_recording(false);
    terminal::set_drawing_enabled(std::nullopt);
    http::set_body_read_hook(saved_hook_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  const std::string picture_ = std::string(250000, '\xFF');

 private:
  std::shared_ptr<http::BodyReadHook> saved_hook_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(MpRequestsTest, InstallingTwiceStillGivesOneBarPerBodyRead) {
  mp_requests();
  const auto first = http::body_read_hook();
  mp_requests();
  EXPECT_EQ(http::body_read_hook(), first);
  ASSERT_NE(dynamic_cast<ProgressDisplay*>(first.get()), nullptr);

  http::get(url("/picture"));
  http::get(url("/empty"));
  EXPECT_EQ(terminal::testing_bars().size(), 2u);
}

TEST_F(MpRequestsTest, ABarCountsTheBodyUpToItsContentLength) {
  mp_requests();
  http::Response r = http::get(url("/picture"));
  ASSERT_EQ(r.body(), picture_);
  const auto bars = terminal::testing_bars();
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].total, 250000u);
  EXPECT_EQ(bars[0].count, 250000u);
  EXPECT_TRUE(bars[0].closed);
}

TEST_F(MpRequestsTest, WithoutContentLengthTheBarHasNoTotalAndCountsAllBytes) {
  mp_requests();
  http::Response r = http::get(url("/chunked"));
  ASSERT_EQ(r.body().size(), 30000u);
  ASSERT_FALSE(r.header("Content-Length"));
  const auto bars = terminal::testing_bars();
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].total, std::nullopt);
  EXPECT_EQ(bars[0].count, 30000u);
  EXPECT_TRUE(bars[0].closed);
}

TEST_F(MpRequestsTest, AnEmptyBodyOpensABarAndClosesItAtZero) {
  mp_requests();
  http::get(url("/empty"));
  const auto bars = terminal::testing_bars();
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].count, 0u);
  EXPECT_TRUE(bars[0].closed);
}

TEST_F(MpRequestsTest, AFailedReadTakesItsBarOffTheScreen) {
  mp_requests();
  EXPECT_THROW(http::get(url("/cut")), http::HttpError);
  const auto bars = terminal::testing_bars();
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].total, 1000u);
  EXPECT_LT(bars[0].count, 1000u);
  EXPECT_TRUE(bars[0].closed);
}

TEST_F(MpRequestsTest, WrapsAHookInstalledBeforeIt) {
  struct Counting : http::BodyReadHook {
    int begun = 0, ended = 0;
    uint64_t bytes = 0;
    std::unique_ptr<http::BodyRead> begin(std::optional<uint64_t>) override {
      ++begun;
      struct Read : http::BodyRead {
        Counting* owner;
        explicit Read(Counting* o) : owner(o) {}
        void on_chunk(size_t n) override { owner->bytes += n; }
        void on_end() override { ++owner->ended; }
      };
      return std::make_unique<Read>(this);
    }
  };
  auto inner = std::make_shared<Counting>();
  http::set_body_read_hook(inner);
  mp_requests();
  mp_requests();
  http::get(url("/picture"));
  EXPECT_EQ(inner->begun, 1);
  EXPECT_EQ(inner->ended, 1);
  EXPECT_EQ(inner->bytes, 250000u);
  EXPECT_EQ(terminal::testing_bars().size(), 1u);
}

}  // namespace
}  // namespace tunecrate
