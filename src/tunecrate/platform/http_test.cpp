#include "tunecrate/platform/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tunecrate::http {
namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on 127.0.0.1 with routes set up by the test before
// start().
class LocalServer {
 public:
  httplib::Server server;

  // One request per connection: a kept-alive connection would hold stop()
  // for the server's keep-alive time.
  LocalServer() { server.set_keep_alive_max_count(1); }

  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalServer() {
    stopping = true;
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<bool> stopping{false};

 private:
  int port_ = 0;
  std::thread thread_;
};

// Records the hook's calls of every body read.
struct RecordingHook : BodyReadHook {
  struct Read {
    std::optional<uint64_t> length;
    std::vector<size_t> chunks;
    bool ended = false;
  };
  std::mutex mutex;
  std::vector<std::shared_ptr<Read>> reads;

  std::unique_ptr<BodyRead> begin(std::optional<uint64_t> content_length) override {
    auto read = std::make_shared<Read>();
    read->length = content_length;
    std::lock_guard lock(mutex);
    reads.push_back(read);
    struct Observer : BodyRead {
      std::shared_ptr<Read> read;
      void on_chunk(size_t n) override {
        EXPECT_FALSE(read->ended);
        read->chunks.push_back(n);
      }
      void on_end() override {
        EXPECT_FALSE(read->ended);
        read->ended = true;
      }
    };
    auto observer = std::make_unique<Observer>();
    observer->read = read;
    return observer;
  }
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hook_ = body_read_hook();
    set_body_read_hook(hook_);
  }
  void TearDown() override {
    set_body_read_hook(saved_hook_);
    set_timeouts(kConnectTimeout, kLowSpeedTime);
  }
  std::shared_ptr<RecordingHook> hook_ = std::make_shared<RecordingHook>();
  LocalServer local_;

 private:
  std::shared_ptr<BodyReadHook> saved_hook_;
};

TEST_F(HttpTest, ParamsAreFormEncodedAsTheServerReceivesThem) {
  std::string target;
  local_.server.Get("/echo.*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content("ok", "text/plain");
  });
  local_.start();

  struct Case {
    std::string url;
    Params params;
    std::string expected_target;
  };
  const std::vector<Case> cases = {
      {"/echo", {{"q", "a b"}, {"p", "x/y"}}, "/echo?q=a+b&p=x%2Fy"},
      {"/echo", {{"q", "Beyoncé"}}, "/echo?q=Beyonc%C3%A9"},
      {"/echo", {{"q", "rock&roll"}, {"n", "1+1=2"}}, "/echo?q=rock%26roll&n=1%2B1%3D2"},
      {"/echo", {{"k", "-._~"}, {"e", ""}}, "/echo?k=-._~&e="},
      {"/echo?a=1", {{"b", "2"}}, "/echo?a=1&b=2"},
      {"/echo?", {{"b", "2"}}, "/echo?b=2"},
      {"/echo?a=1", {}, "/echo?a=1"},
      // A URL from a service answer with a raw blank or UTF-8 in its path.
      {"/echo/a bé", {{"q", "1"}}, "/echo/a%20b%C3%A9?q=1"},
      {"/echo/a%20b", {}, "/echo/a%20b"},
  };
  for (const auto& c : cases) {
    Response r = get(local_.url(c.url), c.params);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(target, c.expected_target) << c.url;
  }
}

TEST_F(HttpTest, SendsHeadersAndADefaultUserAgentThatACallerMayReplace) {
  std::string user_agent, custom;
  local_.server.Get("/h", [&](const httplib::Request& req, httplib::Response& res) {
    user_agent = req.get_header_value("User-Agent");
    custom = req.get_header_value("X-Custom");
    res.set_content("ok", "text/plain");
  });
  local_.start();

  get(local_.url("/h"), {}, {{"X-Custom", "value 1"}});
  EXPECT_EQ(user_agent, "tunecrate/" TUNECRATE_VERSION);
  EXPECT_EQ(custom, "value 1");

  get(local_.url("/h"), {}, {{"User-Agent", "Mozilla/5.0 Test"}});
  EXPECT_EQ(user_agent, "Mozilla/5.0 Test");
}

TEST_F(HttpTest, PostsAFormWithItsHeadersAndTakesARedirectForTheAnswer) {
  std::string method, type, body, authorization;
  local_.server.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    method = req.method;
    type = req.get_header_value("Content-Type");
    authorization = req.get_header_value("Authorization");
    body = req.body;
    res.status = 400;
    res.set_content(R"({"error":"invalid_client"})", "application/json");
  });
  local_.server.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/token", 302);
  });
  local_.start();

  const Response r = post_form(local_.url("/token"), {{"grant_type", "client_credentials"}, {"a b", "x&y=z"}},
                               {{"Authorization", "Basic aWQ6c2VjcmV0"}});
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(type, "application/x-www-form-urlencoded");
  EXPECT_EQ(authorization, "Basic aWQ6c2VjcmV0");
  EXPECT_EQ(body, "grant_type=client_credentials&a+b=x%26y%3Dz");
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.text(), R"({"error":"invalid_client"})");  // an error status's body is read

  const Response moved = post_form(local_.url("/moved"), {{"grant_type", "client_credentials"}});
  EXPECT_EQ(moved.status(), 302);  // not sent on
  EXPECT_THROW(post_form("file:///etc/passwd", {}), HttpError);
}

TEST_F(HttpTest, RefusesHeaderValuesThatWouldInjectLines) {
  local_.start();
  EXPECT_THROW(get(local_.url("/"), {}, {{"X-A", "v\r\nX-Evil: 1"}}), HttpError);
  EXPECT_THROW(get(local_.url("/"), {}, {{"X-A\nB", "v"}}), HttpError);
}

TEST_F(HttpTest, ResponseHeadersAreCaseInsensitiveAndTheLastOneWins) {
  local_.server.Get("/h", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Mixed-Case", "a");
    res.headers.emplace("X-Twice", "first");
    res.headers.emplace("X-Twice", "second");
    res.set_content("{}", "application/json");
  });
  local_.start();

  Response r = get(local_.url("/h"));
  EXPECT_EQ(r.header("x-mixed-case"), "a");
  EXPECT_EQ(r.header("X-MIXED-CASE"), "a");
  EXPECT_EQ(r.header("x-twice"), "second");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("X-Absent"), std::nullopt);
}

TEST_F(HttpTest, FollowsRedirectsKeepingOnlyTheFinalHeadersAndBody) {
  local_.server.Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Hop", "1");
    res.set_content("redirect body", "text/plain");
    res.set_redirect("/new", 301);
  });
  local_.server.Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "application/octet-stream");
  });
  local_.start();

  Response r = get(local_.url("/old"));
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.url(), local_.url("/new"));
  EXPECT_EQ(r.text(), "final");
  EXPECT_EQ(r.header("X-Hop"), std::nullopt);
  // The redirect's own body is not a body read.
  ASSERT_EQ(hook_->reads.size(), 1u);
  EXPECT_EQ(hook_->reads[0]->length, 5u);
}

TEST_F(HttpTest, RefusesSchemesOtherThanHttpAlsoAsRedirectTargets) {
  local_.server.Get("/to-file",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  local_.server.Get("/to-ftp",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  local_.start();

  for (const std::string& url : {local_.url("/to-file"), local_.url("/to-ftp"), std::string("file:///etc/passwd")}) {
    try {
      get(url);
      ADD_FAILURE() << url << " was fetched";
    } catch (const HttpError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("GET " + url + ": ", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(hook_->reads.empty());
}

TEST_F(HttpTest, DecodesACompressedBodyWhileTheBarCountsDecodedBytes) {
  const std::string json = "[" + std::string(20000, ' ') + "1]";
  local_.server.Get("/big.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json, "application/json");  // compressed by the server on request
  });
  local_.start();

  Response r = get(local_.url("/big.json"));
  ASSERT_TRUE(r.header("Content-Encoding").has_value());
  EXPECT_EQ(r.body(), json);
  EXPECT_EQ(r.json(), Json::parse("[1]"));
  ASSERT_EQ(hook_->reads.size(), 1u);
  const auto& read = *hook_->reads[0];
  uint64_t counted = 0;
  for (size_t n : read.chunks) counted += n;
  EXPECT_EQ(counted, json.size());
  // Content-Length names the compressed size, so the count exceeds it.
  if (read.length) {
    EXPECT_LT(*read.length, counted);
  }
  EXPECT_TRUE(read.ended);
}

TEST_F(HttpTest, JsonDecodeErrorCarriesTheDecodersMessage) {
  local_.server.Get(
      "/bad", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>not json", "text/html"); });
  local_.start();

  Response r = get(local_.url("/bad"));
  try {
    r.json();
    FAIL() << "decoded";
  } catch (const JsonDecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
  }
}

TEST_F(HttpTest, ErrorStatusesAreResponsesWithOrWithoutTheirBody) {
  local_.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Why", "gone");
    res.set_content(std::string(50000, 'x'), "text/html");
  });
  local_.server.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  local_.start();

  Response full = get(local_.url("/missing"));
  EXPECT_EQ(full.status(), 404);
  EXPECT_TRUE(full.is_error());
  EXPECT_EQ(full.body().size(), 50000u);
  EXPECT_EQ(full.error_description(), "404 Client Error: Not Found for url: " + local_.url("/missing"));
  ASSERT_EQ(hook_->reads.size(), 1u);

  Response headers_only = get(local_.url("/missing"), {}, {}, GetOptions{.read_error_body = false});
  EXPECT_EQ(headers_only.status(), 404);
  EXPECT_EQ(headers_only.body(), "");
  EXPECT_EQ(headers_only.header("x-why"), "gone");
  EXPECT_EQ(hook_->reads.size(), 1u) << "a skipped body is not a body read";

  Response server_error = get(local_.url("/broken"), {}, {}, GetOptions{.read_error_body = false});
  EXPECT_EQ(server_error.error_description(),
            "500 Server Error: Internal Server Error for url: " + local_.url("/broken"));
}

TEST(HttpResponse, StatusTextAndRetryAfter) {
  EXPECT_EQ(Response(429, "u", {}, "").status_text(), "429 Too Many Requests");
  EXPECT_EQ(Response(503, "u", {}, "", "Slow Down").status_text(), "503 Slow Down");
  EXPECT_EQ(Response(299, "u", {}, "").status_text(), "299");

  // 7 s before the date of the examples below.
  const auto now = std::chrono::system_clock::from_time_t(784111777 - 7);
  struct Case {
    std::optional<std::string> header;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {"120", std::chrono::seconds(120)},
      {" 5 ", std::chrono::seconds(5)},
      {"0", std::chrono::seconds(0)},
      {"99999999999999999999999", kRetryAfterCap},
      {"Sun, 06 Nov 1994 08:49:37 GMT", std::chrono::seconds(7)},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::chrono::seconds(7)},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", std::chrono::seconds(7)},        // asctime
      {"Sun, 06 Nov 1994 08:49:00 GMT", std::chrono::seconds(0)},   // already past
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("retry-after", *c.header);
    EXPECT_EQ(retry_after(Response(429, "u", headers, ""), now), c.wait) << c.header.value_or("(none)");
  }
}

TEST_F(HttpTest, HookSeesEveryBodyReadIncludingAnEmptyOne) {
  const std::string big(100000, 'b');
  local_.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  local_.server.Get("/empty",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  local_.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      sink.done();
      return true;
    });
  });
  local_.start();

  get(local_.url("/big"));
  get(local_.url("/empty"));
  get(local_.url("/chunked"));
  ASSERT_EQ(hook_->reads.size(), 3u);

  const auto& big_read = *hook_->reads[0];
  EXPECT_EQ(big_read.length, big.size());
  uint64_t sum = 0;
  for (size_t n : big_read.chunks) sum += n;
  EXPECT_EQ(sum, big.size());
  EXPECT_GT(big_read.chunks.size(), 1u);
  EXPECT_TRUE(big_read.ended);

  EXPECT_EQ(hook_->reads[1]->length, 0u);
  EXPECT_TRUE(hook_->reads[1]->chunks.empty());
  EXPECT_TRUE(hook_->reads[1]->ended);

  EXPECT_EQ(hook_->reads[2]->length, std::nullopt);
  EXPECT_EQ(hook_->reads[2]->chunks, std::vector<size_t>{3});
  EXPECT_TRUE(hook_->reads[2]->ended);
}

TEST_F(HttpTest, ACutBodyIsAnErrorAndItsReadNeverEnds) {
  local_.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // drops the connection
      sink.write("0123456789", 10);
      return true;
    });
  });
  local_.start();

  EXPECT_THROW(get(local_.url("/cut")), HttpError);
  ASSERT_EQ(hook_->reads.size(), 1u);
  EXPECT_FALSE(hook_->reads[0]->ended);
}

TEST_F(HttpTest, AnExceptionFromTheHookReachesTheCaller) {
  struct Throwing : BodyReadHook {
    std::unique_ptr<BodyRead> begin(std::optional<uint64_t>) override { throw std::logic_error("hook failed"); }
  };
  set_body_read_hook(std::make_shared<Throwing>());
  local_.server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  local_.start();
  EXPECT_THROW(get(local_.url("/x")), std::logic_error);
}

TEST(HttpTransport, ConnectionRefusedIsAnHttpError) {
  // A port that was free a moment ago has nobody listening.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  try {
    get(url, {}, {{"Authorization", "Bearer secret-token"}});
    FAIL() << "connected";
  } catch (const HttpError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("GET " + url + ": ", 0), 0u) << what;
    EXPECT_EQ(what.find("secret-token"), std::string::npos) << what;
  }
}

TEST_F(HttpTest, AStalledTransferFailsAfterTheStallTime) {
  local_.server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink&) {
      // Headers are out; the body never comes.
      std::this_thread::sleep_for(20ms);
      return !local_.stopping.load();
    });
  });
  local_.start();

  set_timeouts(2s, 1s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(get(local_.url("/stall")), HttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpTest, ConcurrentRequestsFromEightThreads) {
  local_.server.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("body " + req.matches[1].str() + std::string(5000, '.'), "text/plain");
  });
  // Kept-alive connections, so that threads take each other's from the cache.
  local_.server.set_keep_alive_max_count(100).set_keep_alive_timeout(1);
  local_.start();

  constexpr int kThreads = 8, kPerThread = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        Response r = get(local_.url("/n/" + n));
        if (r.status() != 200 || r.body() != "body " + n + std::string(5000, '.')) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard lock(hook_->mutex);
  EXPECT_EQ(hook_->reads.size(), size_t{kThreads * kPerThread});
  for (const auto& read : hook_->reads) EXPECT_TRUE(read->ended);
}

}  // namespace
}  // namespace tunecrate::http
