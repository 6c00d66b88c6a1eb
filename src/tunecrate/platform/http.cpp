#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>

namespace tunecrate::http {
namespace {

constexpr const char* kUserAgent = "tunecrate/" TUNECRATE_VERSION;

// Process-wide libcurl state. curl_global_init is not thread-safe on every
// build, so it runs inside a function-local static (thread-safe since C++11).
// The share handle lets every thread reuse connections, DNS answers and TLS
// sessions; curl asks us to lock each kind of shared data separately.
struct Client {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::atomic<long> connect_timeout_ms{std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()};
  std::atomic<long> stall_time_s{static_cast<long>(kLowSpeedTime.count())};

  std::mutex hook_mutex;
  std::shared_ptr<BodyReadHook> hook;  // guarded by hook_mutex

  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->locks[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->locks[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }
};

// Never destroyed: worker threads may still be inside a transfer while
// static destructors run at exit.
Client& client() {
  static Client* c = new Client;
  return *c;
}

// The blanks around a header line's parts (and the line end after them).
std::string_view trim(std::string_view s) { return text::trim(s, " \t\r\n"); }

// A Content-Length of digits only that fits 64 bits.
std::optional<uint64_t> parse_content_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return text::parse_digits(*value);
}

// The state of one exchange, shared with curl's callbacks.
struct Transfer {
  const GetOptions* options = nullptr;
  BodyReadHook* hook = nullptr;

  long status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  bool stopped_at_error_status = false;

  std::string body;
  bool body_started = false;
  std::unique_ptr<BodyRead> read;
  std::exception_ptr error;  // thrown by a hook inside a callback

  void begin_body() {
    body_started = true;
    if (hook) read = hook->begin(parse_content_length(find_header(headers, "Content-Length")));
  }

  // A status line starts a new response (a redirect, 100 Continue, a proxy's
  // CONNECT answer): only the final response's headers are kept.
  void on_status_line(std::string_view line) {
    status = 0;
    reason.clear();
    headers.clear();
    headers_done = false;
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    if (const auto value = text::parse_digits(code);
        value && *value <= static_cast<unsigned long long>(std::numeric_limits<long>::max()))
      status = static_cast<long>(*value);
    if (sp2 != std::string_view::npos) reason = std::string(trim(rest.substr(sp2 + 1)));
  }

  static size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      t->on_status_line(trim(line));
      return n;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
      if (!t->headers_done) {
        t->headers_done = true;
        // An error status is final (never followed), so the body can be
        // skipped here when the caller does not want it.
        if (!t->options->read_error_body && t->status >= 400 && t->status < 600) {
          t->stopped_at_error_status = true;
          return 0;
        }
      }
      return n;
    }
    if (t->headers_done) return n;  // trailers
    size_t colon = content.find(':');
    if (colon == std::string_view::npos) return n;
    t->headers.emplace_back(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
    return n;
  }

  static size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
      if (!t->body_started) t->begin_body();
      t->body.append(data, n);
      if (t->read) t->read->on_chunk(n);
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
    return n;
  }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

namespace {

// One exchange: GET, or POST with `form_body` when it is given.
Response perform(const std::string& full_url, const std::optional<std::string>& form_body, const Headers& headers,
                 const GetOptions& options) {
  Client& c = client();
  const std::string method = form_body ? "POST " : "GET ";
  if (!is_http_url(full_url)) throw HttpError(method + full_url + ": not an http or https URL");

  std::shared_ptr<BodyReadHook> hook = body_read_hook();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError(method + full_url + ": cannot create a transfer");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : headers) {
    // A line break in a header would let remote text inject headers.
    if (name.empty() || text::has_control_chars(name) || text::has_control_chars(value) ||
        name.find(':') != std::string::npos)
      throw HttpError(method + full_url + ": invalid request header");
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) throw HttpError(method + full_url + ": out of memory");
    header_list.release();
    header_list.reset(next);
  }

  Transfer t;
  t.options = &options;
  t.hook = hook.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, c.share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, c.connect_timeout_ms.load());
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, c.stall_time_s.load());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (form_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, form_body->c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(h);
  if (t.error) std::rethrow_exception(t.error);
  if (code != CURLE_OK && !(t.stopped_at_error_status && code == CURLE_WRITE_ERROR)) {
    std::string reason = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    throw HttpError(method + full_url + ": " + reason);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) status = t.status;
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::string final_url = effective ? effective : full_url;

  if (!t.stopped_at_error_status) {
    if (!t.body_started) t.begin_body();  // an empty body is a body read too
    if (t.read) t.read->on_end();
  }

  return Response(status, std::move(final_url), std::move(t.headers),
                  t.stopped_at_error_status ? std::string() : std::move(t.body), std::move(t.reason));
}

}  // namespace

Response get(const std::string& url, const Params& params, const Headers& headers, const GetOptions& options) {
  return perform(with_params(requote(url), params), std::nullopt, headers, options);
}

Response post_form(const std::string& url, const Params& form, const Headers& headers) {
  Headers with_type = headers;
  with_type.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return perform(requote(url), encode_form(form), with_type, GetOptions{.read_error_body = true, .follow_redirects = false});
}

std::optional<std::chrono::seconds> retry_after(const Response& response, std::chrono::system_clock::time_point now) {
  const std::optional<std::string> header = response.header("Retry-After");
  if (!header) return std::nullopt;
  const std::string value(trim(*header));
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), text::is_ascii_digit)) {
    // Digits too many for any number are a wait longer than the cap too.
    const auto seconds = text::parse_digits(value);
    if (!seconds || *seconds > static_cast<uint64_t>(kRetryAfterCap.count())) return kRetryAfterCap;
    return std::chrono::seconds(*seconds);
  }
  // curl reads the three date forms HTTP allows (IMF-fixdate, RFC 850 and
  // asctime). It reads looser texts too, but none that a digit check above
  // took, and a server that sends those means a date.
  const time_t date = curl_getdate(value.c_str(), nullptr);
  if (date == -1) return std::nullopt;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::from_time_t(date) - now);
  return std::clamp(wait, std::chrono::seconds(0), kRetryAfterCap);
}

void set_body_read_hook(std::shared_ptr<BodyReadHook> hook) {
  Client& c = client();
  std::lock_guard lock(c.hook_mutex);
  c.hook = std::move(hook);
}

std::shared_ptr<BodyReadHook> body_read_hook() {
  Client& c = client();
  std::lock_guard lock(c.hook_mutex);
  return c.hook;
}

void set_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds stall) {
  Client& c = client();
  c.connect_timeout_ms = std::max<long>(1, static_cast<long>(connect.count()));
  // curl counts the stall time in whole seconds.
  c.stall_time_s = std::max<long>(1, static_cast<long>((stall.count() + 999) / 1000));
}

std::chrono::seconds stall_timeout() { return std::chrono::seconds(client().stall_time_s.load()); }

}  // namespace tunecrate::http
