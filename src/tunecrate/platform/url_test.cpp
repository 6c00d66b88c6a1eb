#include "tunecrate/platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunecrate::http {
namespace {

TEST(HttpQuote, PercentEncodesUrlParts) {
  struct Case {
    std::string text, path, query;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b/c", "a%20b%2Fc"},
      {"é", "%C3%A9", "%C3%A9"},
      {"?&=+#%", "%3F%26%3D%2B%23%25", "%3F%26%3D%2B%23%25"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_path(c.text), c.path) << c.text;
    EXPECT_EQ(quote_query(c.text), c.query) << c.text;
  }
}

TEST(HttpUrl, IsHttpUrl) {
  for (const char* yes :
       {"http://h", "https://example.com/a?b#c", "HTTPS://H:8080/", "http://user@h/", "http://[::1]:80/"})
    EXPECT_TRUE(is_http_url(yes)) << yes;
  for (const char* no : {"", "http://", "https:///path", "ftp://h/", "file:///etc/passwd", "//h/x", "h/x",
                         "javascript:alert(1)", "http://h/a b", "http://:80/"})
    EXPECT_FALSE(is_http_url(no)) << no;
}

}  // namespace
}  // namespace tunecrate::http
