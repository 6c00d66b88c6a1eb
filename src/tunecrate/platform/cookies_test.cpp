#include "tunecrate/platform/cookies.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tunecrate::cookies {
namespace {

std::string file(const std::string& body, const std::string& header = "# Netscape HTTP Cookie File\n") {
  return header + body;
}

TEST(CookieFile, ReadsWhatBrowsersExportersAndYtdlpWrite) {
  const std::string text =
      "\xEF\xBB\xBF# Netscape HTTP Cookie File\r\n"
      "# a comment\r\n"
      "\r\n"
      ".youtube.com\tTRUE\t/\tTRUE\t1893456000\tSID\tabc\r\n"
      "#HttpOnly_.youtube.com\tTRUE\t/\tFALSE\t0\tLOGIN_INFO\tx=y;z\r\n"
      "www.youtube.com\tFALSE\t/results\tFALSE\t1700000000.5\tPREF\t\r\n"
      "example.org\tTRUE\t/\tFALSE\t\t\tnameless\n";
  const auto cookies = parse_netscape(text, "c.txt");
  ASSERT_EQ(cookies.size(), 4u);
  EXPECT_EQ(cookies[0].domain, ".youtube.com");
  EXPECT_TRUE(cookies[0].secure);
  EXPECT_EQ(cookies[0].expires, 1893456000);
  EXPECT_EQ(cookies[1].name, "LOGIN_INFO");
  EXPECT_EQ(cookies[1].value, "x=y;z");  // the line's CR is not part of it
  EXPECT_TRUE(cookies[1].http_only);
  EXPECT_EQ(cookies[2].expires, 1700000000);  // a fraction is dropped
  EXPECT_EQ(cookies[2].value, "");
  EXPECT_TRUE(cookies[3].include_subdomains);
  EXPECT_EQ(cookies[3].expires, 0);  // no expiry: a session cookie
  EXPECT_EQ(parse_netscape("# HTTP Cookie File\n", "c.txt").size(), 0u);
}

TEST(CookieFile, RefusesOtherFormatsNamingTheLineButNeverTheValue) {
  struct Case {
    std::string text;
    std::string message_part;
  } cases[] = {
      {"", "is empty"},
      {"[{\"domain\": \".youtube.com\", \"value\": \"s3cr3t-v4lue\"}]", "holds JSON"},
      {".youtube.com\tTRUE\t/\tFALSE\t0\tSID\ts3cr3t-v4lue\n", "first line must be"},
      {file(".youtube.com TRUE / FALSE 0 SID s3cr3t-v4lue\n"), "line 2: a cookie needs 7 fields"},
      {file("\n.youtube.com\tTRUE\t/\tFALSE\t0\tSID\n"),
       "line 3: a cookie needs 7 fields separated by tabs, this line has 6"},
      {file(".youtube.com\tTRUE\t/\tFALSE\tnever\tSID\ts3cr3t-v4lue\n"), "line 2: the expiry time"},
      {file(".youtube.com\tTRUE\t/\tFALSE\t-5\tSID\ts3cr3t-v4lue\n"), "line 2: the expiry time"},
      {file("\tTRUE\t/\tFALSE\t0\tSID\ts3cr3t-v4lue\n"), "line 2: the domain is empty"},
      {file(".youtube.com\tTRUE\t/\tFALSE\t0\tSID\ts3cr3t\x01v4lue\n"), "line 2: holds a control character"},
      {file(".youtube.com\tTRUE\t/\tFALSE\t0\tSID\ts3cr3t-v4lue\xff\n"), "is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    try {
      parse_netscape(c.text, "/home/me/cookies.txt");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const CookieFileError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("'/home/me/cookies.txt'"), std::string::npos) << message;
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
      EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    }
  }
  try {
    load_file("/nonexistent/cookies.txt");
    ADD_FAILURE() << "a missing file was read";
  } catch (const CookieFileError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read the cookie file '/nonexistent/cookies.txt'"), std::string::npos);
  }
  EXPECT_THROW(load_file("/"), CookieFileError);
}

TEST(CookieHeader, OnlyCookiesForTheRequestsHostPathAndSchemeThatHaveNotExpired) {
  const auto cookies = parse_netscape(file(".youtube.com\tTRUE\t/\tFALSE\t0\tA\t1\n"
                                           "www.youtube.com\tFALSE\t/\tFALSE\t0\tB\t2\n"
                                           "youtube.com\tFALSE\t/\tFALSE\t0\tC\t3\n"
                                           ".youtube.com\tTRUE\t/\tTRUE\t0\tD\t4\n"
                                           ".youtube.com\tTRUE\t/results\tFALSE\t0\tE\t5\n"
                                           ".youtube.com\tTRUE\t/\tFALSE\t1000\tF\t6\n"
                                           ".youtube.com\tTRUE\t/\tFALSE\t3000\tG\t7\n"
                                           ".notyoutube.com\tTRUE\t/\tFALSE\t0\tH\t8\n"
                                           "127.0.0.1\tFALSE\t/\tFALSE\t0\tI\t9\n"),
                                      "c.txt");
  const int64_t now = 2000;
  struct Case {
    std::string url;
    std::optional<std::string> header;
  } cases[] = {
      {"http://www.youtube.com/results?search_query=x", "A=1; B=2; E=5; G=7"},
      {"https://www.youtube.com/results", "A=1; B=2; D=4; E=5; G=7"},
      {"https://youtube.com/watch?v=x", "A=1; C=3; D=4; G=7"},
      {"https://www.youtube.com/resultsx", "A=1; B=2; D=4; G=7"},
      {"http://m.youtube.com:8080/", "A=1; G=7"},
      {"http://127.0.0.1:4567/results", "I=9"},
      {"http://example.org/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header_for(cookies, c.url, now), c.header) << c.url;
}

TEST(CookieFile, CopyForYtdlpHasItsHeaderAndFlagsThatAgreeWithTheDomain) {
  // Python's reader refuses (and quotes) a line whose subdomain flag and
  // leading "." disagree; the copy settles them the way yt-dlp writes them.
  const auto cookies = parse_netscape(file("youtube.com\tTRUE\t/\tFALSE\t0\tA\t1\n"
                                           "#HttpOnly_.youtube.com\tFALSE\t/\tTRUE\t1893456000.25\tB\t2\n"
                                           "127.0.0.1\tFALSE\t/\tFALSE\t\tC\t3\n"),
                                      "c.txt");
  EXPECT_EQ(to_netscape(cookies),
            "# Netscape HTTP Cookie File\n\n"
            ".youtube.com\tTRUE\t/\tFALSE\t0\tA\t1\n"
            "#HttpOnly_.youtube.com\tTRUE\t/\tTRUE\t1893456000\tB\t2\n"
            "127.0.0.1\tFALSE\t/\tFALSE\t0\tC\t3\n");
  const auto again = parse_netscape(to_netscape(cookies), "copy");
  EXPECT_EQ(header_for(again, "https://www.youtube.com/", 0), "A=1; B=2");
}

// The copy a program gets lives in a folder of its own, readable by the
// user alone, and goes with the object or an interruption.
TEST(CookieFile, PrivateCopiesAreTheUsersAloneAndGoWithTheirWork) {
  namespace fs = std::filesystem;
  const fs::path tmp = fs::temp_directory_path() / ("tunecrate-cookie-copies-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const mode_t old_umask = ::umask(0);  // a lax umask must not widen them
  {
    PrivateCopy a("# Netscape HTTP Cookie File\nsecret\n", tmp);
    PrivateCopy b("other", tmp);
    ::umask(old_umask);
    EXPECT_NE(a.path().parent_path(), b.path().parent_path());
    EXPECT_EQ(a.path().parent_path().parent_path(), tmp);
    EXPECT_EQ(mode(a.path().parent_path()), fs::perms::owner_all);
    EXPECT_EQ(mode(a.path()), fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(a.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Netscape HTTP Cookie File\nsecret\n");
    partial_files::remove_all();  // an interruption
    EXPECT_FALSE(fs::exists(b.path().parent_path()));
  }
  EXPECT_TRUE(fs::is_empty(tmp));
  {
    PrivateCopy c("x", tmp);
    EXPECT_TRUE(fs::exists(c.path()));
  }
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_THROW(PrivateCopy("x", tmp / "missing"), CookieFileError);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tunecrate::cookies
