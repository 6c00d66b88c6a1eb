// The user's cookies (--cookies FILE): a cookie file in the Netscape format
// that browsers' exporters, curl and yt-dlp use, read and checked once before
// any song starts. tunecrate sends the matching cookies with its own YouTube
// results-page requests and hands yt-dlp a private copy in the same format.
//
// Cookie values are secrets: no message made here ever quotes one (errors
// name the file and the line number only), and nothing here logs.
//
// Pure functions and values: safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tunecrate/platform/partial_files.hpp"

namespace tunecrate::cookies {

struct Cookie {
  std::string domain;               // as written, a leading "." included
  bool include_subdomains = false;  // the second field, or a leading "."
  std::string path;
  bool secure = false;     // https only
  int64_t expires = 0;     // Unix time in seconds; 0: a session cookie
  bool http_only = false;  // the line began with "#HttpOnly_"
  std::string name;
  std::string value;
};

// Where private copies go: $TMPDIR, or /tmp.
std::filesystem::path temporary_folder();

// A private copy of the cookies for a program that reads them and writes
// its jar back (yt-dlp): a folder of its own in `under` (outside the output
// folder, which users sync to other devices), with mode 0700, holding one
// file of mode 0600. Listed as unfinished work while it exists (an
// interrupted run removes it), and removed with the object. One per
// program: each writes its own copy. Throws CookieFileError when it cannot
// be made.
class PrivateCopy {
 public:
  explicit PrivateCopy(std::string_view text, const std::filesystem::path& under = temporary_folder());
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::optional<partial_files::Guard> listed_;  // destroyed after the removal
};

// A file that cannot be read, or is not a Netscape cookie file. what() names
// the file (and the line), never a cookie's value.
class CookieFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a Netscape cookie file: UTF-8 text whose first line is
// "# Netscape HTTP Cookie File" or "# HTTP Cookie File" (as yt-dlp's reader
// insists), then one cookie per line as seven tab-separated fields (domain,
// TRUE/FALSE for subdomains, path, TRUE/FALSE for https only, expiry time,
// name, value). Blank lines and comments are skipped; "#HttpOnly_" before a
// domain marks an HttpOnly cookie. `source` names the file in messages.
// Throws CookieFileError for anything else, naming the line.
std::vector<Cookie> parse_netscape(std::string_view text, const std::string& source);
// The same for a file. Throws CookieFileError when it cannot be read.
std::vector<Cookie> load_file(const std::string& path);

// The cookies in the Netscape format, as yt-dlp writes and reads it: its
// header, and each domain's subdomain flag agreeing with its leading "."
// (Python's reader refuses a line where they differ, quoting the line).
std::string to_netscape(const std::vector<Cookie>& cookies);

// The Cookie header value for a request to `url` ("a=1; b=2"): the cookies
// whose domain, path and https flag match it and which have not expired at
// `now`, in file order. nullopt when none match.
std::optional<std::string> header_for(const std::vector<Cookie>& cookies, std::string_view url, int64_t now);
// header_for() at the current time.
std::optional<std::string> header_for(const std::vector<Cookie>& cookies, std::string_view url);

}  // namespace tunecrate::cookies
