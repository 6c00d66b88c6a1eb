#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/text.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tunecrate::cookies {
namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";
// The first line Python's cookie reader (and so yt-dlp) insists on, either
// form; it matches at the start of the line.
constexpr std::string_view kHeaders[] = {"# Netscape HTTP Cookie File", "# HTTP Cookie File"};
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr size_t kFields = 7;

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = line.find(separator, start);
    parts.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// An expiry time: empty (a session cookie), or whole seconds with an
// optional fraction, which is dropped. A time past what 64 bits hold is kept
// as the farthest one.
std::optional<int64_t> parse_expiry(std::string_view text) {
  if (text.empty()) return 0;
  const size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto digits = [](std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), text::is_ascii_digit); };
  if (!digits(whole) || (dot != std::string_view::npos && !digits(fraction))) return std::nullopt;
  int64_t value = 0;
  for (char c : whole) {
    if (__builtin_mul_overflow(value, int64_t{10}, &value) || __builtin_add_overflow(value, int64_t{c - '0'}, &value)) {
      return INT64_MAX;
    }
  }
  return value;
}

struct UrlParts {
  bool https = false;
  std::string host;  // lower case, without port or brackets
  std::string path;  // "/" at least
};

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest;
  const std::string scheme = text::to_ascii_lower(url.substr(0, url.find("://")));
  if (scheme == "https") {
    parts.https = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  rest = url.substr(scheme.size() + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    authority = authority.substr(1, authority.find(']') - 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  parts.host = text::to_ascii_lower(authority);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  parts.path = path.empty() ? "/" : std::string(path);
  return parts;
}

bool domain_matches(const Cookie& cookie, const std::string& host) {
  std::string domain = text::to_ascii_lower(cookie.domain);
  const bool dotted = !domain.empty() && domain.front() == '.';
  if (dotted) domain.erase(0, 1);
  if (domain.empty()) return false;
  if (host == domain) return true;
  return (dotted || cookie.include_subdomains) && host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(const std::string& cookie_path, const std::string& request_path) {
  if (cookie_path.empty() || cookie_path == "/") return true;
  if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
         request_path[cookie_path.size()] == '/';
}

}  // namespace

std::vector<Cookie> parse_netscape(std::string_view text, const std::string& source) {
  auto fail = [&](const std::string& why) -> CookieFileError {
    return CookieFileError("the cookie file '" + source + "' " + why);
  };
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  if (!valid_utf8(text)) throw fail("is not UTF-8 text");
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) throw fail("is empty");
  if (text[first] == '{' || text[first] == '[') {
    throw fail("holds JSON: export the cookies in the Netscape format (cookies.txt) instead");
  }
  if (std::none_of(std::begin(kHeaders), std::end(kHeaders),
                   [&](std::string_view header) { return text.substr(0, header.size()) == header; })) {
    throw fail("is not in the Netscape format: its first line must be \"# Netscape HTTP Cookie File\"");
  }

  std::vector<Cookie> cookies;
  std::vector<std::string_view> lines = split(text, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    auto at_line = [&](const std::string& why) { return fail("line " + std::to_string(i + 1) + ": " + why); };
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Cookie cookie;
    if (line.substr(0, kHttpOnlyPrefix.size()) == kHttpOnlyPrefix) {
      cookie.http_only = true;
      line.remove_prefix(kHttpOnlyPrefix.size());
    }
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == '#' || line[start] == '$') continue;

    const std::vector<std::string_view> fields = split(line, '\t');
    if (fields.size() != kFields) {
      throw at_line("a cookie needs " + std::to_string(kFields) + " fields separated by tabs, this line has " +
                    std::to_string(fields.size()));
    }
    if (std::any_of(fields.begin(), fields.end(), text::has_control_chars)) {
      throw at_line("holds a control character");
    }
    cookie.domain = std::string(fields[0]);
    if (cookie.domain.empty()) throw at_line("the domain is empty");
    cookie.include_subdomains = text::to_ascii_lower(fields[1]) == "true" || cookie.domain.front() == '.';
    cookie.path = std::string(fields[2]);
    cookie.secure = text::to_ascii_lower(fields[3]) == "true";
    const auto expires = parse_expiry(fields[4]);
    if (!expires) throw at_line("the expiry time is not a number of seconds");
    cookie.expires = *expires;
    cookie.name = std::string(fields[5]);
    cookie.value = std::string(fields[6]);
    cookies.push_back(std::move(cookie));
  }
  return cookies;
}

std::vector<Cookie> load_file(const std::string& path) {
  // A folder opens as a file would and then reads as nothing at all.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw CookieFileError("cannot read the cookie file '" + path + "': " + std::strerror(EISDIR));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CookieFileError("cannot read the cookie file '" + path + "': " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw CookieFileError("cannot read the cookie file '" + path + "'");
  return parse_netscape(text.str(), path);
}

std::string to_netscape(const std::vector<Cookie>& cookies) {
  std::string out = std::string(kHeaders[0]) + "\n\n";
  for (const auto& c : cookies) {
    std::string domain = c.domain;
    if (c.include_subdomains && domain.front() != '.') domain.insert(0, ".");
    const bool dotted = domain.front() == '.';
    out += (c.http_only ? std::string(kHttpOnlyPrefix) : "") + domain + '\t' + (dotted ? "TRUE" : "FALSE") + '\t' +
           c.path + '\t' + (c.secure ? "TRUE" : "FALSE") + '\t' + std::to_string(c.expires) + '\t' + c.name + '\t' +
           c.value + '\n';
  }
  return out;
}

std::optional<std::string> header_for(const std::vector<Cookie>& cookies, std::string_view url, int64_t now) {
  const auto parts = split_url(url);
  if (!parts) return std::nullopt;
  std::string header;
  for (const auto& c : cookies) {
    if (c.expires != 0 && c.expires <= now) continue;
    if (c.secure && !parts->https) continue;
    if (!domain_matches(c, parts->host) || !path_matches(c.path, parts->path)) continue;
    if (!header.empty()) header += "; ";
    header += c.name.empty() ? c.value : c.name + "=" + c.value;
  }
  if (header.empty()) return std::nullopt;
  return header;
}

std::optional<std::string> header_for(const std::vector<Cookie>& cookies, std::string_view url) {
  if (cookies.empty()) return std::nullopt;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return header_for(cookies, url, now);
}

std::filesystem::path temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

PrivateCopy::PrivateCopy(std::string_view text, const std::filesystem::path& under) {
  std::string pattern = (under / "tunecrate-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {  // made with mode 0700
    throw CookieFileError("cannot make a private folder for the cookies in '" + under.string() +
                          "': " + std::strerror(errno) + " (set TMPDIR to a folder you may write in)");
  }
  folder_ = pattern;
  listed_.emplace(folder_);
  file_ = folder_ / "cookies.txt";
  int error = 0;
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) error = errno;
  while (fd >= 0 && error == 0 && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    partial_files::remove_tree(folder_);
    throw CookieFileError("cannot write the cookies in '" + folder_.string() + "': " + std::strerror(error));
  }
}

PrivateCopy::~PrivateCopy() { partial_files::remove_tree(folder_); }

}  // namespace tunecrate::cookies
