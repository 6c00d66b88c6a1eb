#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/fixtures.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/provider_table.hpp"

namespace tunecrate::testing {
namespace {

// Each connection occupies one worker for as long as it is open (also idle
// keep-alive connections), so the pool must exceed the number of clients a
// test runs at once, or delayed and hanging answers would hold up others.
constexpr size_t kWorkerThreads = 32;
// Connections are kept for many requests, as real services do, so that a
// client's connection reuse can be observed.
constexpr size_t kKeepAliveMaxCount = 1000;
// How long the constructor waits for a listener to run.
constexpr std::chrono::seconds kStartTimeout{10};
// A bandwidth-capped body is sent in pieces this far apart.
constexpr std::chrono::milliseconds kThrottleTick{50};
// How often stop() cuts the server's open connections while the listeners
// wind down (wakes workers that wait for a next keep-alive request).
constexpr std::chrono::milliseconds kSweepInterval{20};

// Every service of the provider table, and "media", where covers, Deezer's
// song pages and audio files are served.
const std::vector<std::string>& service_names_list() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& s : all_services()) out.emplace_back(s.name);
    out.emplace_back("media");
    return out;
  }();
  return names;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: %XX and "+" for a blank, as form encoding has it.
std::string decode_query_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto part = query.substr(start, end - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        params.emplace_back(decode_query_part(part), "");
      } else {
        params.emplace_back(decode_query_part(part.substr(0, eq)), decode_query_part(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return params;
}

// The port of an IPv4 socket address, or -1.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// Shuts down (without closing: the descriptor stays httplib's) every
// connected socket of this process whose local port is in `local_ports` and,
// when `peer_port` is not -1, whose peer has that port. httplib gives a
// handler no access to its socket, so this finds it by its addresses.
// The calls go through syscall(): a scan of every descriptor necessarily
// looks at descriptors other threads are closing, which ThreadSanitizer
// would report; the address check just before the shutdown keeps the
// scan from touching anything but our own connections (a closed descriptor
// fails the check).
void shutdown_connections(const std::set<int>& local_ports, int peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || fd == own) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (syscall(SYS_getsockname, fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (syscall(SYS_getpeername, fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    int lp = port_of(local), pp = port_of(peer);
    if (lp < 0 || !local_ports.count(lp) || local_ports.count(pp)) continue;
    if (peer_port != -1 && pp != peer_port) continue;
    syscall(SYS_shutdown, fd, SHUT_RDWR);
  }
  closedir(dir);
}

struct Route {
  std::regex path;
  Predicate when;
  Handler handler;
};

}  // namespace

std::optional<std::string> Request::param(const std::string& name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Reply Reply::html(std::string body, int status) {
  Reply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Reply Reply::bytes(std::string body, std::string content_type, int status) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Handler refuse_then(int refusals, Reply refusal, Reply answer) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [=](const Request&) { return seen->fetch_add(1) < refusals ? refusal : answer; };
}

struct TestServer::Impl {
  struct Service {
    std::string name;
    httplib::Server server;
    std::thread thread;
    int port = -1;
    std::string url;
    // Guarded by Impl::mutex:
    std::vector<std::shared_ptr<const Route>> routes;  // oldest first
    std::chrono::milliseconds delay{0};
    size_t in_flight = 0;
    size_t max_in_flight = 0;
  };

  mutable std::mutex mutex;
  std::condition_variable wake;  // notified when stopping
  bool stopping = false;
  bool stopped = false;
  std::mutex stop_mutex;  // serialises stop()
  std::vector<std::unique_ptr<Service>> services;
  std::vector<Request> log;
  uint64_t log_generation = 0;  // counts clear_log() calls: a log index is only good within one

  Service& service(const std::string& name) const {
    for (const auto& s : services)
      if (s->name == name) return *s;
    throw std::invalid_argument("unknown test server service '" + name + "'");
  }

  std::set<int> ports() const {
    std::set<int> out;
    for (const auto& s : services) out.insert(s->port);
    return out;
  }

  // Waits for `d` or until the server stops; false when it stops.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, d, [&] { return stopping; });
  }

  void wait_until_stopping() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stopping; });
  }

  // A request counts as in flight from its arrival until release(), which
  // comes just before the last byte of the answer leaves (or the connection
  // is cut): once a client has the whole answer, it is no longer counted, so
  // a client asking again at once is never seen overlapping itself.
  class InFlight {
   public:
    InFlight(Impl& impl, Service& svc) : impl_(impl), svc_(svc) {
      std::lock_guard lock(impl_.mutex);
      ++svc_.in_flight;
      svc_.max_in_flight = std::max(svc_.max_in_flight, svc_.in_flight);
    }
    ~InFlight() { release(); }
    // Names the request's log entry, which gets its finishing time at
    // release(). Called with impl.mutex held.
    void attach_log_entry(size_t index) {
      log_index_ = index;
      log_generation_ = impl_.log_generation;
    }
    void release() {
      if (released_.exchange(true)) return;
      auto now = std::chrono::system_clock::now();
      std::lock_guard lock(impl_.mutex);
      --svc_.in_flight;
      if (log_index_ && log_generation_ == impl_.log_generation && *log_index_ < impl_.log.size()) {
        impl_.log[*log_index_].finished = now;
      }
    }

   private:
    Impl& impl_;
    Service& svc_;
    std::atomic<bool> released_{false};
    std::optional<size_t> log_index_;  // guarded by impl.mutex
    uint64_t log_generation_ = 0;
  };

  void serve(Service& svc, const httplib::Request& hreq, httplib::Response& hres);
  void stop();
};

void TestServer::Impl::serve(Service& svc, const httplib::Request& hreq, httplib::Response& hres) {
  Request req;
  req.arrived = std::chrono::system_clock::now();
  req.service = svc.name;
  req.method = hreq.method;
  req.path = hreq.path;
  req.target = hreq.target;
  req.remote_port = hreq.remote_port;
  req.body = hreq.body;
  auto q = hreq.target.find('?');
  req.raw_path = hreq.target.substr(0, q);
  if (q != std::string::npos) req.params = parse_query(std::string_view(hreq.target).substr(q + 1));
  for (const auto& [k, v] : hreq.headers) {
    // httplib files the connection's addresses among the headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    req.headers[lower(k)] = v;
  }

  auto in_flight = std::make_shared<InFlight>(*this, svc);

  // Routes whose path matches, newest first; their predicates (test code)
  // run outside the lock.
  std::vector<std::shared_ptr<const Route>> candidates;
  std::chrono::milliseconds service_delay;
  {
    std::lock_guard lock(mutex);
    log.push_back(req);
    in_flight->attach_log_entry(log.size() - 1);
    service_delay = svc.delay;
    for (auto it = svc.routes.rbegin(); it != svc.routes.rend(); ++it)
      if (std::regex_match(req.path, (*it)->path)) candidates.push_back(*it);
  }
  std::shared_ptr<const Route> chosen;
  for (const auto& r : candidates) {
    if (!r->when || r->when(req)) {
      chosen = r;
      break;
    }
  }

  Reply reply;
  if (!chosen) {
    reply = Reply::html("<html><body><h1>404 Not Found</h1></body></html>", 404);
  } else {
    try {
      reply = chosen->handler(req);
    } catch (const std::exception& e) {
      reply = Reply::bytes(std::string("test server handler failed: ") + e.what(), "text/plain", 500);
    }
  }

  if (!wait_for(reply.delay + service_delay)) {
    in_flight->release();
    hres.status = 503;
    return;
  }
  switch (reply.fault) {
    case Reply::Fault::Hang:
      wait_until_stopping();
      in_flight->release();
      hres.status = 503;
      return;
    case Reply::Fault::EmptyClose:
      // Cut the connection under httplib: its attempt to answer then fails
      // and it closes the socket, so the client gets end-of-stream and no
      // byte of an answer.
      in_flight->release();
      shutdown_connections({hreq.local_port}, hreq.remote_port);
      hres.status = 503;
      return;
    default: break;
  }

  // A Range request (a client resuming a cut transfer) gets its part;
  // httplib cuts the body, the status must say so.
  hres.status = reply.status == 200 && !hreq.ranges.empty() ? 206 : reply.status;
  for (const auto& [k, v] : reply.headers) hres.set_header(k, v);
  if (reply.body.empty() && reply.fault == Reply::Fault::None) {
    in_flight->release();  // nothing is sent before this handler returns
    hres.set_content("", reply.content_type);
    return;
  }

  // Bodies go through a content provider with a known length: the client gets
  // a Content-Length and the exact bytes (httplib does not compress these).
  auto body = std::make_shared<const std::string>(std::move(reply.body));
  auto fault = reply.fault;
  auto bytes_per_second = reply.bytes_per_second;
  hres.set_content_provider(
      body->size(), reply.content_type,
      [this, body, fault, bytes_per_second, in_flight](size_t offset, size_t length, httplib::DataSink& sink) {
        if (fault == Reply::Fault::CloseMidBody) {
          // Half the body (of the part asked for, under a Range request),
          // then "failure": httplib closes the connection short of the
          // announced Content-Length.
          in_flight->release();
          sink.write(body->data() + offset, length / 2);
          return false;
        }
        size_t piece = length;
        if (bytes_per_second != 0) {
          piece = std::min(length, std::max<size_t>(1, bytes_per_second * kThrottleTick.count() / 1000));
          if (offset > 0 && !wait_for(kThrottleTick)) {
            in_flight->release();
            return false;
          }
        }
        if (offset + piece == body->size()) in_flight->release();
        return sink.write(body->data() + offset, piece);
      },
      [in_flight](bool) { in_flight->release(); });
}

void TestServer::Impl::stop() {
  std::lock_guard stop_lock(stop_mutex);
  if (stopped) return;
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (auto& s : services) s->server.stop();
  // A worker waiting for the next request on a kept-alive connection would
  // sit out the keep-alive time-out; cutting the connections wakes it.
  auto ports_in_use = ports();
  std::atomic<bool> joined{false};
  std::thread sweeper([&] {
    while (!joined.load()) {
      shutdown_connections(ports_in_use, -1);
      std::this_thread::sleep_for(kSweepInterval);
    }
  });
  for (auto& s : services)
    if (s->thread.joinable()) s->thread.join();
  joined = true;
  sweeper.join();
  stopped = true;
}

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  try {
    for (const auto& name : service_names_list()) {
      auto svc = std::make_unique<Impl::Service>();
      svc->name = name;
      auto& server = svc->server;
      server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
      server.set_keep_alive_max_count(kKeepAliveMaxCount);
      // An answer goes out in several writes (headers, body pieces). With
      // Nagle's algorithm the last small one waits for the client's delayed
      // ACK, adding 40 ms to every request on a kept-alive connection: a stall
      // real services do not have, and one that would swamp the delays the
      // benchmarks inject.
      server.set_tcp_nodelay(true);
      Impl* impl = impl_.get();
      Impl::Service* raw = svc.get();
      auto handler = [impl, raw](const httplib::Request& req, httplib::Response& res) { impl->serve(*raw, req, res); };
      // Any path, also one with a decoded newline.
      const std::string any = "[\\s\\S]*";
      server.Get(any, handler);  // also HEAD
      server.Post(any, handler);
      server.Put(any, handler);
      server.Patch(any, handler);
      server.Delete(any, handler);
      server.Options(any, handler);
      svc->port = server.bind_to_any_port("127.0.0.1");
      if (svc->port <= 0) throw std::runtime_error("test server: cannot bind a port for " + name);
      svc->url = "http://127.0.0.1:" + std::to_string(svc->port);
      svc->thread = std::thread([raw] { raw->server.listen_after_bind(); });
      impl_->services.push_back(std::move(svc));
    }
    // stop() is a no-op on a listener that is not yet running, so wait.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (auto& s : impl_->services) {
      while (!s->server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
          throw std::runtime_error("test server: listener for " + s->name + " did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } catch (...) {
    // Listeners not yet running would never see stop(): wait for them first.
    for (auto& s : impl_->services)
      for (int i = 0; i < 5000 && !s->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->stop();
    throw;
  }
}

TestServer::~TestServer() { impl_->stop(); }

void TestServer::stop() { impl_->stop(); }

const std::vector<std::string>& TestServer::service_names() { return service_names_list(); }

std::string TestServer::url(const std::string& service) const { return impl_->service(service).url; }

void TestServer::route(const std::string& service, const std::string& path_pattern, Predicate when, Handler handler) {
  auto& svc = impl_->service(service);
  auto r = std::make_shared<Route>(
      Route{std::regex(path_pattern, std::regex::ECMAScript), std::move(when), std::move(handler)});
  std::lock_guard lock(impl_->mutex);
  svc.routes.push_back(std::move(r));
}

void TestServer::route(const std::string& service, const std::string& path_pattern, Handler handler) {
  route(service, path_pattern, Predicate{}, std::move(handler));
}

void TestServer::route(const std::string& service, const std::string& path_pattern, Reply reply) {
  route(service, path_pattern, Predicate{}, [reply = std::move(reply)](const Request&) { return reply; });
}

void TestServer::set_delay(const std::string& service, std::chrono::milliseconds delay) {
  auto& svc = impl_->service(service);
  std::lock_guard lock(impl_->mutex);
  svc.delay = delay;
}

std::vector<Request> TestServer::requests(const std::string& service) const {
  std::lock_guard lock(impl_->mutex);
  if (service.empty()) return impl_->log;
  std::vector<Request> out;
  for (const auto& r : impl_->log)
    if (r.service == service) out.push_back(r);
  return out;
}

size_t TestServer::max_in_flight(const std::string& service) const {
  auto& svc = impl_->service(service);
  std::lock_guard lock(impl_->mutex);
  return svc.max_in_flight;
}

void TestServer::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  ++impl_->log_generation;
  for (auto& s : impl_->services) s->max_in_flight = s->in_flight;
}

void TestServer::point_services_here() const {
  for (const auto& s : all_services()) services::set_base_url(s, url(std::string(s.name)));
}

std::vector<std::string> TestServer::service_url_args() const {
  std::vector<std::string> args;
  for (const auto& s : all_services()) {
    std::string name(s.name);
    args.push_back("--service-url");
    args.push_back(name + "=" + url(name));
  }
  return args;
}

std::string TestServer::expand(const std::string& text) const {
  std::string out = text;
  for (const auto& s : impl_->services) {
    const std::string key = "{{" + s->name + "}}";
    for (size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + s->url.size()))
      out.replace(pos, key.size(), s->url);
  }
  return out;
}

// ---- scenarios ----

namespace {

Reply::Fault fault_from_name(const std::string& name) {
  if (name == "none") return Reply::Fault::None;
  if (name == "close_mid_body") return Reply::Fault::CloseMidBody;
  if (name == "hang") return Reply::Fault::Hang;
  if (name == "empty_close") return Reply::Fault::EmptyClose;
  throw std::runtime_error("scenario: unknown fault '" + name + "'");
}

std::string default_real_fixtures_dir() {
  if (const char* env = std::getenv("TUNECRATE_REAL_FIXTURES_DIR"); env && *env) return env;
  return TUNECRATE_REAL_FIXTURES_DIR;
}

}  // namespace

void TestServer::load_scenario(const std::string& path, const std::string& real_fixtures_dir) {
  namespace fs = std::filesystem;
  const std::string real_dir = real_fixtures_dir.empty() ? default_real_fixtures_dir() : real_fixtures_dir;
  const fs::path base = fs::path(path).parent_path();
  Json doc;
  try {
    doc = parse_json(read_file(path));
  } catch (const std::exception& e) {
    throw std::runtime_error("scenario " + path + ": " + e.what());
  }
  try {
    if (doc.contains("delays_ms")) {
      for (const auto& [name, ms] : doc.at("delays_ms").items())
        set_delay(name, std::chrono::milliseconds(ms.get<long>()));
    }
    struct Loaded {
      std::string service, path;
      Predicate when;
      Reply reply;
    };
    std::vector<Loaded> loaded;
    const Json routes = doc.value("routes", Json::array());
    for (const auto& r : routes) {
      Loaded l;
      l.service = r.at("service").get<std::string>();
      impl_->service(l.service);  // unknown names fail here, before any route is added
      l.path = r.value("path", std::string(".*"));
      Reply& reply = l.reply;
      reply.status = r.value("status", 200);
      reply.content_type = r.value("content_type", std::string("application/json"));
      bool is_text = r.contains("body");
      bool is_real = false;
      if (is_text) {
        reply.body = r.at("body").get<std::string>();
      } else if (r.contains("body_file")) {
        auto file = r.at("body_file").get<std::string>();
        if (file.rfind("real:", 0) == 0) {
          is_real = true;
          reply.body = read_file(real_dir + "/" + file.substr(5));
        } else {
          reply.body = read_file((base / file).string());
        }
      }
      // Placeholders are filled in text we wrote; real captures stay
      // byte-for-byte and binary files are left alone unless asked.
      bool textual = reply.content_type.find("json") != std::string::npos ||
                     reply.content_type.rfind("text/", 0) == 0 || reply.content_type.find("xml") != std::string::npos ||
                     reply.content_type.find("javascript") != std::string::npos;
      if (r.value("expand", is_text || (!is_real && textual))) reply.body = expand(reply.body);
      reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0L));
      reply.bytes_per_second = r.value("bytes_per_second", size_t{0});
      reply.fault = fault_from_name(r.value("fault", std::string("none")));
      if (r.contains("headers")) {
        for (const auto& [k, v] : r.at("headers").items()) reply.headers.emplace_back(k, v.get<std::string>());
      }
      if (r.contains("params")) {
        std::vector<std::pair<std::string, std::regex>> wanted;
        for (const auto& [k, v] : r.at("params").items())
          wanted.emplace_back(k, std::regex(v.get<std::string>(), std::regex::ECMAScript));
        l.when = [wanted](const Request& req) {
          for (const auto& [name, pattern] : wanted) {
            auto value = req.param(name);
            if (!value || !std::regex_search(*value, pattern)) return false;
          }
          return true;
        };
      }
      loaded.push_back(std::move(l));
    }
    // Later routes are tried first; adding the file's routes last to first
    // lets the first one listed win, as a reader of the file expects.
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
      route(it->service, it->path, it->when, [reply = it->reply](const Request&) { return reply; });
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("scenario " + path + ": " + e.what());
  }
}

std::string unused_port_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("unused_port_url: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("unused_port_url: bind failed");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string test_server_program() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("test_server_program: cannot read /proc/self/exe");
  return (self.parent_path() / "tunecrate_test_server").string();
}

// ---- Spotify and Deezer collections ----

namespace {

// A made-up id of the service's shape, the same for the same text.
std::string spotify_id(const std::string& text) {
  static const char kBase62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  size_t h = std::hash<std::string>{}(text);
  std::string id;
  for (int i = 0; i < 22; ++i) {
    id += kBase62[h % 62];
    h = h / 62 + (h % 62 + 1) * 2654435761u;
  }
  return id;
}

size_t number_param(const Request& req, const std::string& name, size_t fallback) {
  auto value = req.param(name);
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) return fallback;
  return std::stoul(*value);
}

Json page_items(const std::vector<Json>& entries, size_t offset, size_t limit) {
  Json items = Json::array();
  for (size_t i = offset; i < entries.size() && i < offset + limit; ++i) items.push_back(entries[i]);
  return items;
}

}  // namespace

Json spotify_track(const std::string& title, const std::string& artist) {
  const std::string id = spotify_id(title + "\n" + artist);
  const std::string artist_id = spotify_id(artist);
  return Json{
      {"album", {{"album_type", "album"}, {"name", title + " (Album)"}, {"images", Json::array()}, {"type", "album"}}},
      {"artists",
       Json::array(
           {{{"id", artist_id}, {"name", artist}, {"type", "artist"}, {"uri", "spotify:artist:" + artist_id}}})},
      {"disc_number", 1},
      {"duration_ms", 200000},
      {"explicit", false},
      {"external_ids", {{"isrc", "XX0000000000"}}},
      {"href", "https://api.spotify.com/v1/tracks/" + id},
      {"id", id},
      {"is_local", false},
      {"name", title},
      {"popularity", 50},
      {"track_number", 1},
      {"type", "track"},
      {"uri", "spotify:track:" + id},
  };
}

Json spotify_playlist_entry(Json track) {
  return Json{{"added_at", "2024-03-01T12:00:00Z"},
              {"added_by", {{"id", "someone"}, {"type", "user"}}},
              {"is_local", false},
              {"track", std::move(track)}};
}

Json deezer_track(const std::string& title, const std::string& artist) {
  const size_t id = std::hash<std::string>{}(title + "\n" + artist) % 3000000000u + 1;
  return Json{
      {"id", id},
      {"readable", true},
      {"title", title},
      {"title_short", title},
      {"link", "https://www.deezer.com/track/" + std::to_string(id)},
      {"duration", 200},
      {"rank", 500000},
      {"artist", {{"id", std::hash<std::string>{}(artist) % 1000000u}, {"name", artist}, {"type", "artist"}}},
      {"album", {{"id", id / 7}, {"title", title + " (Album)"}, {"type", "album"}}},
      {"type", "track"},
  };
}

void serve_spotify_collection(TestServer& server, const std::string& kind, const std::string& id,
                              std::vector<Json> entries, size_t page_size, const std::string& list) {
  const std::string path = "/v1/" + kind + "/" + id + "/" + list;
  const std::string base = server.url("spotify-api");
  auto shared = std::make_shared<const std::vector<Json>>(std::move(entries));
  server.route("spotify-api", path, [shared, path, base, page_size](const Request& req) {
    const size_t offset = number_param(req, "offset", 0);
    const size_t limit = std::min(number_param(req, "limit", 20), page_size);
    const auto market = req.param("market");
    const auto link = [&](size_t at) {
      return base + path + "?offset=" + std::to_string(at) + "&limit=" + std::to_string(limit) +
             (market ? "&market=" + *market : "");
    };
    Json page = {
        {"href", link(offset)},   {"items", page_items(*shared, offset, limit)},
        {"limit", limit},         {"next", offset + limit < shared->size() ? Json(link(offset + limit)) : Json()},
        {"offset", offset},       {"previous", offset > 0 ? Json(link(offset > limit ? offset - limit : 0)) : Json()},
        {"total", shared->size()}};
    return Reply::json(page.dump());
  });
}

void serve_deezer_collection(TestServer& server, const std::string& kind, const std::string& id,
                             std::vector<Json> entries, size_t page_size) {
  const std::string path = "/" + kind + "/" + id + "/tracks";
  const std::string base = server.url("deezer-api");
  auto shared = std::make_shared<const std::vector<Json>>(std::move(entries));
  server.route("deezer-api", path, [shared, path, base, page_size, kind](const Request& req) {
    const size_t index = number_param(req, "index", 0);
    const size_t limit = std::min(number_param(req, "limit", 25), page_size);
    Json page = {{"data", page_items(*shared, index, limit)}, {"total", shared->size()}};
    if (kind == "playlist") page["checksum"] = "5f1a6c0b2e3d4f5a6b7c8d9e0f1a2b3c";
    if (index + limit < shared->size()) {
      page["next"] = base + path + "?limit=" + std::to_string(limit) + "&index=" + std::to_string(index + limit);
    }
    return Reply::json(page.dump());
  });
}

}  // namespace tunecrate::testing
