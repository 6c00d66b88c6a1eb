// The local test server: stands in for every service on 127.0.0.1, one
// listener (own port) per service, so that each service has its own request
// log and in-flight count. Answers come from routes that tests program
// (fixtures, delays, HTTP statuses, faults). Used by integration tests, the
// standalone program (test_server_main.cpp), the offline demo and benchmarks.
//
// Services: every service of the provider table under its --service-url
// name ("spotify-token", "itunes", "youtube" for results page and watch URL,
// ...) and "media" (covers, Deezer song pages, audio files).
//
// Thread-safe: routes may be added and the log read while requests are served.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tunecrate/platform/json.hpp"

namespace tunecrate::testing {

struct Request {
  std::string service;
  std::string method;
  std::string path;                                         // decoded path, e.g. "/search/alpha beta/tracks"
  std::string raw_path;                                     // as sent, e.g. "/search/alpha%20beta/tracks"
  std::string target;                                       // as sent, with the query: "/search?q=a%20b"
  std::vector<std::pair<std::string, std::string>> params;  // decoded query parameters, in order
  std::map<std::string, std::string> headers;               // names in lower case
  std::string body;                                         // as sent (a POST's form)
  int remote_port = 0;  // the client's port: requests over one kept-alive connection share it
  // When the request arrived, and when its answer was done (the moment it
  // stops counting as in flight, see max_in_flight); unset while the answer
  // is under way. System clock, so that other processes' times compare.
  std::chrono::system_clock::time_point arrived{};
  std::optional<std::chrono::system_clock::time_point> finished;
  std::optional<std::string> param(const std::string& name) const;
  std::optional<std::string> header(const std::string& lower_name) const;
};

struct Reply {
  enum class Fault {
    None,
    CloseMidBody,  // send the headers and half the body, then close the connection
    Hang,          // never answer (until the server stops)
    EmptyClose,    // close the connection without any answer (the client reads end-of-stream)
  };
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before answering
  size_t bytes_per_second = 0;         // 0: no bandwidth cap (the Content-Length is still sent)
  Fault fault = Fault::None;

  static Reply json(std::string body, int status = 200);
  static Reply html(std::string body, int status = 200);
  static Reply bytes(std::string body, std::string content_type, int status = 200);
};

using Handler = std::function<Reply(const Request&)>;

// A handler that answers its first `refusals` requests with `refusal` (a 429
// or 503 with a Retry-After header, say) and every later one with `answer`.
// Thread-safe; each handler made counts its own requests.
Handler refuse_then(int refusals, Reply refusal, Reply answer);
// Extra condition on a route (besides its path); false passes the request on
// to the next route.
using Predicate = std::function<bool(const Request&)>;

class TestServer {
 public:
  TestServer();   // starts every listener on 127.0.0.1 with a free port
  ~TestServer();  // stops them; hanging and delayed answers are cut short
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  static const std::vector<std::string>& service_names();

  // "http://127.0.0.1:PORT" of a service's listener.
  std::string url(const std::string& service) const;

  // Adds a route: requests to `service` whose decoded path matches the
  // ECMAScript regex `path_pattern` (whole path) are answered by `handler`.
  // Later routes are tried first, so a test can override a default answer.
  // Unmatched requests get 404 with a small HTML body.
  void route(const std::string& service, const std::string& path_pattern, Handler handler);
  void route(const std::string& service, const std::string& path_pattern, Reply reply);
  void route(const std::string& service, const std::string& path_pattern, Predicate when, Handler handler);

  // Adds the routes and delays of a scenario file (JSON; see
  // tests/fixtures/scenarios/README.md). Within the file the route listed
  // first wins; the file's routes as a whole win over routes added before.
  // "real:" bodies are read from `real_fixtures_dir`, by default
  // $TUNECRATE_REAL_FIXTURES_DIR or else ../shared/fixtures/real.
  // Throws std::runtime_error on a malformed scenario.
  void load_scenario(const std::string& path, const std::string& real_fixtures_dir = {});

  // A delay added before every answer of a service (on top of the route's).
  void set_delay(const std::string& service, std::chrono::milliseconds delay);

  // The request log, in arrival order; all services when `service` is empty.
  std::vector<Request> requests(const std::string& service = {}) const;
  // The largest number of requests of one service that were being answered
  // at the same moment.
  // A request is in flight from its arrival until just before the last byte
  // of its answer is sent (or its connection is cut).
  size_t max_in_flight(const std::string& service) const;
  // Empties the log and restarts the max_in_flight counts.
  void clear_log();

  // Points this process's service base URLs (platform/services) here.
  void point_services_here() const;
  // The same as command-line arguments for the tunecrate binary:
  // {"--service-url", "spotify-token=http://127.0.0.1:P", ...}.
  std::vector<std::string> service_url_args() const;

  // Replaces "{{media}}", "{{youtube}}", ... (any service name) in a text by
  // that service's URL; fixtures use it to point at this server.
  std::string expand(const std::string& text) const;

  // Stops every listener (as the destructor does; the log stays readable).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "http://127.0.0.1:PORT" where nothing listens (the port was free a moment
// ago): for tests of refused connections.
std::string unused_port_url();

// The path of the standalone program (tunecrate_test_server), built next to
// the test binary.
std::string test_server_program();

// ---- Spotify and Deezer collections, page by page ----
// Entries in the shapes the services list them: a Spotify Web API track
// object and playlist entry ({"added_at", "added_by", "is_local", "track"}),
// a Deezer API track object. tunecrate reads only Spotify's name,
// artists[].name, type, episode, is_local and the entry's track, and
// Deezer's title, artist.name and type; the other fields make the answers
// look like the services' own.
Json spotify_track(const std::string& title, const std::string& artist);
Json spotify_playlist_entry(Json track);
Json deezer_track(const std::string& title, const std::string& artist);

// Serves `entries` at /v1/{playlists|albums}/ID/tracks of "spotify-api" as
// Spotify's paging objects: offset and limit from the request (the limit
// capped at page_size), "items", "total", and "next", the URL of the
// following page (keeping a market parameter) or null after the last.
// `kind` is "playlists" or "albums".
// `list` is the last part of the path: "tracks", or "items" where a
// developer app reads a playlist.
void serve_spotify_collection(TestServer& server, const std::string& kind, const std::string& id,
                              std::vector<Json> entries, size_t page_size, const std::string& list = "tracks");
// The same at /{playlist|album}/ID/tracks of "deezer-api" in Deezer's shape:
// index and limit, {"data", "total", "next"}, "next" left out on the last
// page. `kind` is "playlist" or "album".
void serve_deezer_collection(TestServer& server, const std::string& kind, const std::string& id,
                             std::vector<Json> entries, size_t page_size);

}  // namespace tunecrate::testing
