// The local test server and the process runner that the integration tests
// stand on: if these lie, every test built on them lies too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/services_testing.hpp"
#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/youtube.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

// The scenario file shared by the test that loads it into a server in this process and the one
// that passes it to the stand-alone server program. TUNECRATE_FIXTURES_DIR must be defined by the
// build as a string literal.
const std::string kExampleScenario = std::string(TUNECRATE_FIXTURES_DIR) + "/scenarios/example/scenario.json";

httplib::Client client_for(const TestServer& server, const std::string& service) {
  httplib::Client client(server.url(service));
  client.set_read_timeout(10, 0);
  // Without this the client would encode the target itself, and tests that send %20, + or %26
  // could no longer tell what the server decoded.
  client.set_url_encode(false);  // send targets exactly as written
  return client;
}

// One request over a fresh socket; returns every byte the server sent
// until it closed the connection.
std::string raw_exchange(const std::string& base_url, const std::string& request) {
  int port = std::stoi(base_url.substr(base_url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each recv to ten seconds. If the server keeps the connection open, recv then returns -1
  // and the loop below ends with what came so far, so the test does not hang.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A marker rather than an empty string, because an empty string is a real result here: the
    // EmptyClose test expects exactly "", and a failed connect must not pass for it.
    return "<connect failed>";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// Makes a new directory of its own for each call, so tests running side by side do not share
// files. mkdtemp writes the final name over the X's in place, which is why it gets the buffer of a
// non-const string. The caller removes the directory.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tunecrate-server-test-XXXXXX").string();
  return fs::path(mkdtemp(pattern.data()));
}

TEST(TestServerRoutes, LaterRoutesWinAndOnlyWholePathsMatch) {
  TestServer server;
  // The same path is registered twice with different bodies, so the first case below shows which
  // one answers. These two routes name no method, and the POST case gets the same reply as the
  // GET.
  server.route("itunes", "/search", Reply::json(R"({"general":true})"));
  server.route("itunes", "/search", Reply::json(R"({"override":true})"));
  server.route("itunes", "/lookup/[0-9]+", Reply::bytes("digits", "text/plain", 203));
  // The handler echoes the path it was given, which shows that it is decoded: a request for
  // /cover/a%20b.jpg comes back as "cover /cover/a b.jpg".
  server.route("media", "/cover/(.*)", [](const Request& r) { return Reply::bytes("cover " + r.path, "image/jpeg"); });

  // One request and the answer it must get. An empty body means that the body is not compared, as
  // in the 404 cases, whose status and content type are still checked.
  struct Case {
    std::string service, method, path;
    int status;
    std::string body, content_type;
  } cases[] = {
      {"itunes", "GET", "/search", 200, R"({"override":true})", "application/json"},
      {"itunes", "POST", "/search", 200, R"({"override":true})", "application/json"},
      {"itunes", "GET", "/lookup/12", 203, "digits", "text/plain"},
      {"itunes", "GET", "/lookup/12x", 404, "", "text/html; charset=utf-8"},  // the regex must match all of it
      {"itunes", "GET", "/search/more", 404, "", "text/html; charset=utf-8"},
      {"deezer-api", "GET", "/search", 404, "", "text/html; charset=utf-8"},  // routes are per service
      {"media", "GET", "/cover/a%20b.jpg", 200, "cover /cover/a b.jpg", "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.method + " " + c.path);
    auto client = client_for(server, c.service);
    auto res = c.method == "GET" ? client.Get(c.path.c_str()) : client.Post(c.path.c_str(), "x=1", "text/plain");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
  }
}

TEST(TestServerRoutes, HandlerExceptionBecomes500AndPredicateFallsThrough) {
  TestServer server;
  // The catch-all goes in first because later routes are tried first; registered last, it would
  // hide both routes below it.
  server.route("musixmatch", "/.*", Reply::html("fallback"));
  // This route has a predicate as well as a path. For page=2 it answers itself; for page=1 the
  // path matches but the predicate says no, so the search goes on to the older catch-all instead
  // of ending in a 404.
  server.route(
      "musixmatch", "/search/.*", [](const Request& r) { return r.param("page") == "2"; },
      [](const Request&) { return Reply::html("page two"); });
  // The exception must stay inside the server: the client gets a 500 with the exception's text in
  // the body, so a broken fixture can be recognised from the reply.
  server.route("musixmatch", "/boom", [](const Request&) -> Reply { throw std::runtime_error("broken fixture"); });
  auto client = client_for(server, "musixmatch");
  EXPECT_EQ(client.Get("/search/x?page=2")->body, "page two");
  EXPECT_EQ(client.Get("/search/x?page=1")->body, "fallback");
  auto boom = client.Get("/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_NE(boom->body.find("broken fixture"), std::string::npos);
}

TEST(TestServerRoutes, RealCaptureIsServedByteForByteWithoutCompression) {
  TestServer server;
  const auto capture = real_fixture("itunes/search-song-the-boxer-5-results.json");
  server.route("itunes", "/search", Reply::bytes(capture, "text/javascript; charset=utf-8"));
  auto client = client_for(server, "itunes");
  // The client would otherwise unpack a compressed body by itself, and the comparison below could
  // pass although the bytes on the wire were different.
  client.set_decompress(false);
  auto res = client.Get("/search", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(capture.size()));
  // Compared inside EXPECT_TRUE, so a mismatch does not print the whole capture twice as EXPECT_EQ
  // would.
  EXPECT_TRUE(res->body == capture);
}

TEST(TestServerLog, RecordsDecodedPathOrderedParamsAndLowerCaseHeaders) {
  TestServer server;
  auto deezer = client_for(server, "deezer-api");
  ASSERT_TRUE(deezer.Get("/search/alpha%20beta/tracks?q=a%20b&q=c+d&amp=%26%3D&flag",
                         {{"X-Request-Token", "t0k"}, {"Accept-Language", "en"}}));
  // A second service is called so that the two forms of requests() differ: without a name it
  // returns both entries, in order of arrival, and with "deezer-api" only the first.
  ASSERT_TRUE(client_for(server, "itunes").Get("/search?term=x"));

  auto all = server.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].service, "itunes");
  auto log = server.requests("deezer-api");
  ASSERT_EQ(log.size(), 1u);
  const auto& r = log[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/search/alpha beta/tracks");
  EXPECT_EQ(r.raw_path, "/search/alpha%20beta/tracks");
  EXPECT_EQ(r.target, "/search/alpha%20beta/tracks?q=a%20b&q=c+d&amp=%26%3D&flag");
  using P = std::vector<std::pair<std::string, std::string>>;
  // The query is split before it is decoded, so %26%3D becomes the value "&=" and does not start a
  // new parameter. A plus sign turns into a space, repeated names stay in order, and a name
  // without "=" gets an empty value.
  EXPECT_EQ(r.params, (P{{"q", "a b"}, {"q", "c d"}, {"amp", "&="}, {"flag", ""}}));
  EXPECT_EQ(r.param("q"), "a b");  // the first of repeated names
  EXPECT_EQ(r.param("missing"), std::nullopt);
  // The header was sent as X-Request-Token but is looked up in lower case, the form under which
  // the log keeps names.
  EXPECT_EQ(r.header("x-request-token"), "t0k");
  EXPECT_EQ(r.header("accept-language"), "en");
  EXPECT_FALSE(r.header("remote_addr"));  // httplib's bookkeeping is not a header

  server.clear_log();
  EXPECT_TRUE(server.requests().empty());
}

TEST(TestServerConcurrency, CountsRequestsInFlightAtOnce) {
  TestServer server;
  constexpr int kClients = 6;
  std::mutex mutex;
  std::condition_variable all_arrived;
  // Counts the handlers that have got in, guarded by mutex. Together with all_arrived it forms a
  // barrier that opens at kClients.
  int arrived = 0;
  // Every answer waits until all clients are inside, so they are provably
  // in flight together (and the worker pool is proven large enough).
  server.route("youtube", "/results", [&](const Request&) {
    std::unique_lock lock(mutex);
    ++arrived;
    all_arrived.notify_all();
    // The wait is bounded so that too small a worker pool fails the test instead of hanging it.
    // The clients give up after 10 seconds, before these 20 are over, so answered would then fall
    // short of kClients.
    all_arrived.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= kClients; });
    return Reply::html("ok");
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto client = client_for(server, "youtube");
      auto res = client.Get("/results");
      // Checks run on the main thread; the client threads only count their successes in an atomic,
      // which is read after the joins.
      if (res && res->body == "ok") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients);
  // The figure is a peak that is kept after the requests have ended, so it can be read once all
  // clients are joined. It is counted per service, as the separate values for itunes and media
  // below show.
  EXPECT_EQ(server.max_in_flight("youtube"), static_cast<size_t>(kClients));

  // One after another never overlap.
  server.route("itunes", "/x", Reply::json("{}"));
  auto itunes = client_for(server, "itunes");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(itunes.Get("/x"));
  EXPECT_EQ(server.max_in_flight("itunes"), 1u);
  EXPECT_EQ(server.max_in_flight("media"), 0u);
}

TEST(TestServerTiming, RouteAndServiceDelaysAddUp) {
  TestServer server;
  Reply slow = Reply::json("{}");
  slow.delay = std::chrono::milliseconds(150);
  server.route("spotify-api", "/v1/search", slow);
  // The route and the service each wait 150 ms. Only their sum reaches the 300 ms checked below;
  // if one replaced the other, the answer would come after about 150 ms.
  server.set_delay("spotify-api", std::chrono::milliseconds(150));
  auto start = std::chrono::steady_clock::now();
  auto res = client_for(server, "spotify-api").Get("/v1/search");
  ASSERT_TRUE(res);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));  // a lower bound only
}

TEST(TestServerTiming, StoppingCutsHangsAndLongDelaysShort) {
  // Held by pointer so that the test can destroy the server at a chosen moment and time the
  // destructor.
  auto server = std::make_unique<TestServer>();
  Reply hang = Reply::json("{}");
  hang.fault = Reply::Fault::Hang;
  server->route("youtube", "/watch", hang);
  // No route is needed for itunes: the delay must hold the request back anyway. A quick 404 would
  // not count as a failure below, and the final count would be 1 instead of 2.
  server->set_delay("itunes", std::chrono::hours(1));
  // The URLs are copied out beforehand, so the client threads never touch the server object while
  // it is being destroyed.
  const auto youtube_url = server->url("youtube");
  const auto itunes_url = server->url("itunes");

  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (const auto& [url, path] : {std::pair{youtube_url, "/watch"}, std::pair{itunes_url, "/search"}}) {
    // The init-captures copy url and path into the thread, since the loop's own variables are gone
    // once the iteration ends.
    clients.emplace_back([&failed, url = url, path = path] {
      httplib::Client client(url);
      // Longer than the test should take, so that a failure comes from the server stopping and not
      // from the client losing patience.
      client.set_read_timeout(60, 0);
      auto res = client.Get(path);
      // Both outcomes count as cut short: a connection closed without an answer, and a 503 sent in
      // place of the real reply.
      if (!res || res->status == 503) ++failed;
    });
  }
  // A kept-alive idle connection, as a client's connection pool holds: the
  // server must not sit out its keep-alive time-out (5 s) when stopping.
  server->route("media", "/a", Reply::json("{}"));
  httplib::Client pooled(server->url("media"));
  pooled.set_keep_alive(true);
  ASSERT_TRUE(pooled.Get("/a"));
  ASSERT_TRUE(pooled.Get("/a"));
  auto media = server->requests("media");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].remote_port, media[1].remote_port);  // one connection, reused

  // Wait until both slow requests are being answered, then stop.
  for (int i = 0; i < 1000 && server->requests().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Two media requests and the two slow ones. The slow ones are unanswered at this point, so the
  // log must take a request in when it arrives and not when it is finished.
  ASSERT_EQ(server->requests().size(), 4u);
  auto start = std::chrono::steady_clock::now();
  // Runs the destructor while one request hangs, another is an hour from its answer and an idle
  // connection is still open.
  server.reset();
  // Generous (it takes milliseconds): the point is that it waits neither
  // for the hour, nor forever, nor for the keep-alive time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 2);
}

TEST(TestServerFaults, BrokenTransfersLookBrokenOnTheWire) {
  TestServer server;
  std::string body(100, 'x');
  Reply cut = Reply::bytes(body, "audio/webm");
  // The header promises the full 100 bytes but only half of them follow, so the client can tell
  // that the transfer was cut.
  cut.fault = Reply::Fault::CloseMidBody;
  server.route("media", "/cut", cut);
  Reply empty = Reply::json("{}");
  empty.fault = Reply::Fault::EmptyClose;
  server.route("media", "/empty", empty);

  auto cut_bytes = raw_exchange(server.url("media"), "GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head_end = cut_bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << cut_bytes;
  EXPECT_NE(cut_bytes.find("Content-Length: 100\r\n"), std::string::npos);
  // The 4 skips the blank line that ends the headers; what is left must be exactly the 50 bytes
  // sent before the close.
  EXPECT_EQ(cut_bytes.substr(head_end + 4), std::string(50, 'x'));

  // Not even a status line arrives. A connect failure would give the marker text from raw_exchange
  // instead of an empty string.
  EXPECT_EQ(raw_exchange(server.url("media"), "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"), "");

  // An ordinary client sees both as failures, and the server goes on serving.
  server.route("media", "/fine", Reply::bytes(body, "audio/webm"));
  auto client = client_for(server, "media");
  EXPECT_FALSE(client.Get("/cut"));
  EXPECT_FALSE(client.Get("/empty"));
  auto fine = client.Get("/fine");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, body);

  // Resuming with a Range request gets the rest of the body as 206.
  body[60] = 'y';
  // Replaces the earlier /fine, since the later route wins. The 'y' at index 60 must turn up at
  // index 10 of the resumed part; in a body of nothing but 'x' a wrong offset would go unnoticed.
  server.route("media", "/fine", Reply::bytes(body, "audio/webm"));
  auto rest = client.Get("/fine", {{"Range", "bytes=50-"}});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206);
  EXPECT_EQ(rest->body, body.substr(50));
  // Both ends are inclusive and counted from zero: bytes 50 to 99 are the last 50 of 100.
  EXPECT_EQ(rest->get_header_value("Content-Range"), "bytes 50-99/100");
}

TEST(TestServerFaults, BandwidthCapDeliversTheWholeBody) {
  TestServer server;
  std::string audio;
  // The pattern repeats only after 256 bytes, as 7 and 256 share no factor, and it runs through
  // all byte values, zero included. Lost or swapped pieces of 5000 bytes would show, because 5000
  // is not a multiple of 256.
  for (int i = 0; i < 30000; ++i) audio += static_cast<char>(i * 7);
  Reply slow = Reply::bytes(audio, "audio/webm");
  // At 100000 bytes a second, 30000 bytes make 6 pieces of 5000, one each 50 ms. The first goes
  // out at once, so about 250 ms pass until the last.
  slow.bytes_per_second = 100000;
  server.route("youtube", "/watch", slow);
  const auto before = std::chrono::system_clock::now();
  auto res = client_for(server, "youtube").Get("/watch?v=1");
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Length"), "30000");
  EXPECT_EQ(res->body, audio);
  // The log's times span the whole transfer: 6 pieces, 5 ticks apart.
  auto log = server.requests("youtube");
  ASSERT_EQ(log.size(), 1u);
  // finished is optional and must be set before it is dereferenced below.
  ASSERT_TRUE(log[0].finished);
  EXPECT_LE(before, log[0].arrived);
  EXPECT_LE(*log[0].finished, after);
  // Below the expected 250 ms, to leave room for timer slack.
  EXPECT_GE(*log[0].finished - log[0].arrived, std::chrono::milliseconds(200));
}

TEST(TestServerUrls, ExpandArgsAndServiceBaseUrls) {
  TestServer server;
  // A known name is replaced wherever it occurs, here {{media}} twice, while an unknown one stays
  // in the text as it is.
  EXPECT_EQ(server.expand("{{media}}/a {{media}}/b {{youtube}} {{unknown}}"),
            server.url("media") + "/a " + server.url("media") + "/b " + server.url("youtube") + " {{unknown}}");
  // A set, so two services sharing one URL would make it smaller than the list of names.
  std::set<std::string> ports;
  for (const auto& name : TestServer::service_names()) ports.insert(server.url(name));
  // One listener per service of the provider table, and "media".
  const size_t listeners = TestServer::service_names().size();
  EXPECT_EQ(ports.size(), listeners);
  EXPECT_GE(listeners, 8u);

  auto args = server.service_url_args();
  // Flag and value are separate arguments, hence two per service. "media" is left out, as it is
  // not a service whose address the program can be told.
  ASSERT_EQ(args.size(), 2 * (listeners - 1));  // every service but "media"
  EXPECT_EQ(args[0], "--service-url");
  EXPECT_EQ(args[1], "spotify-token=" + server.url("spotify-token"));
  EXPECT_NE(std::find(args.begin(), args.end(), "youtube=" + server.url("youtube")), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "lrclib=" + server.url("lrclib")), args.end());

  // This changes the base URLs held by the services module, outside the server object. They must
  // be reset before the test ends, or later tests in this process would go on using the address of
  // a stopped server.
  server.point_services_here();
  EXPECT_EQ(services::base_url(kDeezerApiService), server.url("deezer-api"));
  EXPECT_EQ(services::base_url(kYoutubeService), server.url("youtube"));
  services::reset_defaults();

  // Nothing listens at this address, so the client must get no response at all, as opposed to an
  // error status.
  httplib::Client nobody(unused_port_url());
  EXPECT_FALSE(nobody.Get("/"));
}

TEST(TestServerScenario, FirstListedRouteWinsAndParamsSelect) {
  TestServer server;
  server.load_scenario(kExampleScenario);
  auto itunes = client_for(server, "itunes");
  auto boxer = itunes.Get("/search?term=the%20boxer&entity=song");
  ASSERT_TRUE(boxer);
  EXPECT_TRUE(boxer->body == real_fixture("itunes/search-song-the-boxer-5-results.json"));
  EXPECT_EQ(boxer->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The path is the same as above, so the choice rests on the query parameters: another term, or
  // none, gets the empty result list.
  EXPECT_EQ(itunes.Get("/search?term=kickboxer")->body, R"({"resultCount":0,"results":[]})");
  EXPECT_EQ(itunes.Get("/search")->body, R"({"resultCount":0,"results":[]})");  // a missing param does not match

  auto media = client_for(server, "media");
  EXPECT_EQ(media.Get("/cover/1.jpg")->status, 200);
  EXPECT_EQ(media.Get("/cover/2.jpg")->status, 404);

  auto watch = client_for(server, "youtube").Get("/watch?v=x");
  ASSERT_TRUE(watch);
  // The port is known only at run time, so the page can hold this link only if the scenario's text
  // was filled in with the server's own URLs.
  EXPECT_NE(watch->body.find(server.url("media") + "/audio/example.webm"), std::string::npos);
  EXPECT_EQ(watch->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(client_for(server, "deezer-api").Get("/track/1"));  // close_mid_body
}

TEST(TestServerScenario, MalformedScenariosAreRejected) {
  auto dir = make_temp_dir();
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "{"},
      {"unknown service", R"({"routes":[{"service":"napster","body":""}]})"},
      {"unknown fault", R"({"routes":[{"service":"media","fault":"explode","body":""}]})"},
      {"missing body file", R"({"routes":[{"service":"media","body_file":"nope.bin"}]})"},
      {"missing real file", R"({"routes":[{"service":"media","body_file":"real:nope/x.json"}]})"},
      {"bad regex", R"({"routes":[{"service":"media","path":"(","body":""}]})"},
      {"delay of unknown service", R"({"delays_ms":{"napster":5}})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The stream is a temporary that ends with the statement, so the text is flushed and closed
    // before the server reads it. Opening it again for the next case empties the file.
    std::ofstream(dir / "s.json") << text;
    TestServer server;
    // Whichever step notices the problem, parsing, name lookup, file reading or regex, the caller
    // must see a std::runtime_error.
    EXPECT_THROW(server.load_scenario((dir / "s.json").string()), std::runtime_error);
  }
  fs::remove_all(dir);
}

TEST(TestServerProgram, ServesScenarioUntilSigtermThenWritesLog) {
  auto dir = make_temp_dir();
  const auto urls_file = dir / "urls";
  const auto log_file = dir / "log.jsonl";
  ChildProcess program({test_server_program(), "--scenario", kExampleScenario, "--urls-file", urls_file.string(),
                        "--log-file", log_file.string()},
                       ProcessOptions{{}, std::chrono::seconds(60), {}, {}});
  // The program's ports are not known beforehand, so the test waits for the URLs file as the sign
  // that it is up, for at most 2000 steps of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !fs::exists(urls_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(urls_file));

  std::map<std::string, std::string> urls;
  std::ifstream in(urls_file);
  for (std::string line; std::getline(in, line);)
    urls[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  ASSERT_EQ(urls.size(), TestServer::service_names().size());
  httplib::Client itunes(urls["itunes"]);
  // Keeps the "+" as written. The server decodes it to a space, so the log below shows "the
  // boxer".
  itunes.set_url_encode(false);
  auto res = itunes.Get("/search?term=the+boxer");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body == real_fixture("itunes/search-song-the-boxer-5-results.json"));

  program.send_signal(SIGTERM);
  // Waiting comes before the log is read, because the file is complete only once the program has
  // ended. Ending on SIGTERM must count as a normal exit, which ok() checks.
  auto result = program.wait();
  EXPECT_TRUE(result.ok()) << result.describe();
  EXPECT_NE(result.out.find("itunes=" + urls["itunes"] + "\n"), std::string::npos);

  std::vector<Json> lines;
  std::ifstream log(log_file);
  for (std::string line; std::getline(log, line);) lines.push_back(parse_json(line));
  // One JSON document per line: the single request made above, then the summary.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["service"], "itunes");
  EXPECT_EQ(lines[0]["path"], "/search");
  EXPECT_EQ(lines[0]["params"], Json::parse(R"([["term","the boxer"]])"));
  ASSERT_TRUE(lines[0]["arrived"].is_number() && lines[0]["finished"].is_number()) << lines[0];
  // Rules out times counted from the start of the program or the machine, which would be far
  // smaller.
  EXPECT_GT(lines[0]["arrived"].get<double>(), 1.5e9);  // Unix seconds
  EXPECT_GE(lines[0]["finished"].get<double>(), lines[0]["arrived"].get<double>());
  EXPECT_EQ(lines[1]["summary"]["requests"]["itunes"], 1);
  EXPECT_EQ(lines[1]["summary"]["max_in_flight"]["itunes"], 1);
  // A service that got no request is still listed, with 0; a missing key would read as null and
  // fail here.
  EXPECT_EQ(lines[1]["summary"]["max_in_flight"]["youtube"], 0);
  fs::remove_all(dir);
}

TEST(TestServerProgram, BadScenarioExitsWithStatus2) {
  // A scenario that cannot be read and an unknown option both end with status 2, and for the
  // scenario the error output names the file.
  auto result = run_process({test_server_program(), "--scenario", "/nonexistent/scenario.json"}, {}, 30s);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("/nonexistent/scenario.json"), std::string::npos);
  EXPECT_EQ(run_process({test_server_program(), "--bogus"}, {}, 30s).exit_code, 2);
}

// ---- run_process ----

TEST(Process, ReportsExitStatusSignalAndOutputs) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    // Only one of the two carries the result: a normal exit has term_signal 0, and a death by
    // signal has exit_code -1.
    int exit_code, term_signal;
    std::string out, err;
  } cases[] = {
      {"success", {"python3", "-c", "print('hello')"}, 0, 0, "hello\n", ""},
      {"failure with stderr", {"python3", "-c", "import sys; sys.stderr.write('oops'); sys.exit(3)"}, 3, 0, "", "oops"},
      {"killed by a signal",
       {"python3", "-c", "import os,signal; os.kill(os.getpid(), signal.SIGTERM)"},
       -1,
       SIGTERM,
       "",
       ""},
      // No shell in between: metacharacters reach the program as they are.
      {"argv passed verbatim",
       {"python3", "-c", "import sys; print(sys.argv[1:])", "$HOME; rm -rf /", "a b"},
       0,
       0,
       "['$HOME; rm -rf /', 'a b']\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_process(c.argv, {}, 60s);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // A program that cannot be started throws, so it is not mistaken for one that ran and failed.
  EXPECT_THROW(run_process({"/nonexistent/program"}), std::runtime_error);
}

TEST(Process, LargeStdinAndStdoutDoNotDeadlock) {
  std::string input;
  // About 2.3 MB in all. cat writes while it is still being fed, so a runner that sent all input
  // before reading would fill both pipes and block for good.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";  // several MB, beyond any pipe buffer
  auto r = run_process({"cat"}, input, 60s);
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, input);
  // A program that never reads its input still ends cleanly.
  auto ignoring = run_process({"python3", "-c", "print('x')"}, input, 60s);
  EXPECT_TRUE(ignoring.ok()) << ignoring.describe();
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  auto dir = make_temp_dir();
  auto r =
      run_process({"python3", "-c", "import os; print(os.getcwd()); print(os.environ['TC_A'], os.environ['HOME'])"}, {},
                  60s, dir.string(), {{"TC_A", "one"}, {"HOME", "/nowhere"}});
  EXPECT_TRUE(r.ok()) << r.describe();
  // getcwd returns the path with symbolic links resolved, so the expected path is made canonical
  // too; the temporary directory may lie behind a link.
  EXPECT_EQ(r.out, fs::canonical(dir).string() + "\none /nowhere\n");
  fs::remove_all(dir);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  // The child's own child holds the pipes too: only a group kill ends it.
  auto r = run_process({"python3", "-c", "import subprocess; subprocess.Popen(['sleep', '60']).wait()"}, {},
                       std::chrono::milliseconds(500));
  // The time-out is reported beside the signal, so a caller can tell it from a program that was
  // killed by something else.
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

}  // namespace
}  // namespace tunecrate::testing
