#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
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

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The blanks around a header line's parts (and the line end after them).
std::string_view trim(std::string_view s) { return text::trim(s, " \t\r\n"); }

// Percent-encodes every byte but the unreserved ones and `safe`; a blank
// becomes `blank` when given.
std::string percent_encode(std::string_view text, std::string_view safe, std::optional<std::string_view> blank) {
  return text::percent_encode(
      text,
      [safe](unsigned char c) {
        return text::is_url_unreserved(c) || (c < 0x80 && safe.find(static_cast<char>(c)) != std::string_view::npos);
      },
      blank);
}

// Form encoding, as browsers and Python's urlencode do it.
std::string encode_form(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += percent_encode(name, {}, "+");
    out += '=';
    out += percent_encode(value, {}, "+");
  }
  return out;
}

// URLs taken from service answers may hold blanks or raw UTF-8, which curl
// refuses; they are percent-encoded after the host, as browsers do. Escapes
// already present and the URL's delimiters stay as they are.
std::string requote(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : url.find_first_of("/?#", start + 3);
  if (start == std::string::npos) return url;
  return url.substr(0, start) + text::percent_encode(std::string_view(url).substr(start), [](unsigned char c) {
           return c > 0x20 && c < 0x7F &&
                  std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
         });
}

std::string with_params(const std::string& url, const Params& params) {
  if (params.empty()) return url;
  const size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  const size_t question = base.find('?');
  if (question == std::string::npos) {
    base += '?';
  } else if (question + 1 < base.size() && base.back() != '&') {
    base += '&';
  }
  return base + encode_form(params) + fragment;
}

std::string_view standard_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// A Content-Length of digits only that fits 64 bits.
std::optional<uint64_t> parse_content_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return text::parse_digits(*value);
}

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals(it->first, name)) return it->second;
  return std::nullopt;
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

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers_, name); }

std::string Response::error_description() const {
  std::string reason = reason_.empty() ? std::string(standard_reason(status_)) : reason_;
  std::string text = std::to_string(status_);
  if (status_ >= 400 && status_ < 500) {
    text += " Client Error: " + reason + " for url: " + url_;
  } else if (status_ >= 500 && status_ < 600) {
    text += " Server Error: " + reason + " for url: " + url_;
  } else if (!reason.empty()) {
    text += ' ' + reason;
  }
  return text;
}

std::string Response::status_text() const {
  const std::string reason = reason_.empty() ? std::string(standard_reason(status_)) : reason_;
  return reason.empty() ? std::to_string(status_) : std::to_string(status_) + " " + reason;
}

Response get(const std::string& url, const Params& params, const Headers& headers, const GetOptions& options) {
  Client& c = client();
  const std::string full_url = with_params(requote(url), params);
  if (!is_http_url(full_url)) throw HttpError("GET " + full_url + ": not an http or https URL");

  std::shared_ptr<BodyReadHook> hook = body_read_hook();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError("GET " + full_url + ": cannot create a transfer");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : headers) {
    // A line break in a header would let remote text inject headers.
    if (name.empty() || text::has_control_chars(name) || text::has_control_chars(value) ||
        name.find(':') != std::string::npos)
      throw HttpError("GET " + full_url + ": invalid request header");
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) throw HttpError("GET " + full_url + ": out of memory");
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
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(h);
  if (t.error) std::rethrow_exception(t.error);
  if (code != CURLE_OK && !(t.stopped_at_error_status && code == CURLE_WRITE_ERROR)) {
    std::string reason = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    throw HttpError("GET " + full_url + ": " + reason);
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

std::string quote(std::string_view text, std::string_view safe) { return percent_encode(text, safe, std::nullopt); }

std::string quote_path(std::string_view text) { return quote(text, "/"); }

std::string quote_query(std::string_view text) { return quote(text, {}); }

bool is_http_url(std::string_view url) {
  std::string_view rest;
  if (url.size() > 7 && iequals(url.substr(0, 7), "http://")) {
    rest = url.substr(7);
  } else if (url.size() > 8 && iequals(url.substr(0, 8), "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close != std::string_view::npos && close > 1;
  }
  host = host.substr(0, host.find(':'));
  return !host.empty();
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
