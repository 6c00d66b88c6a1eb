/*
 * Runs --service-url options through set_from_option() and reads the outcome back with base_url().
 * One test covers accepted options and the return to the defaults, the other the exact error texts
 * and that a refusal changes nothing. The replacements are process-wide, so the fixture clears
 * them after each test.
 */
#include "tunecrate/platform/services.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tunecrate/platform/services_testing.hpp"

namespace tunecrate::services {
namespace {

constexpr Service kItunes{"itunes", "https://itunes.apple.com"};
constexpr Service kYoutube{"youtube", "https://www.youtube.com"};
// The order matters: the "unknown service" error lists the names as they stand here.
const std::vector<Service> kKnown{{"spotify-token", "https://open.spotify.com"}, kItunes, kYoutube};

class Services : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so a broken test cannot pass its replacements on to the
  // next.
  void TearDown() override { reset_defaults(); }
};

TEST_F(Services, AnOptionReplacesOneBaseUrlUntilTheDefaultsComeBack) {
  EXPECT_EQ(base_url(kItunes), "https://itunes.apple.com");
  const struct {
    std::string option;
    std::string url;  // the base URL afterwards
  } accepted[] = {
      {"itunes=http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"itunes=https://mirror.example.org/", "https://mirror.example.org"},  // the trailing "/" goes
      {"itunes=http://[::1]:9", "http://[::1]:9"},
      {"itunes=http://localhost", "http://localhost"},
  };
  // There is no reset between the cases, so each one also shows that a new option replaces the one
  // before it.
  for (const auto& c : accepted) {
    EXPECT_EQ(set_from_option(c.option, kKnown), std::nullopt) << c.option;
    EXPECT_EQ(base_url(kItunes), c.url) << c.option;
  }
  EXPECT_EQ(base_url(kYoutube), "https://www.youtube.com");  // the others keep theirs
  reset_defaults();
  EXPECT_EQ(base_url(kItunes), "https://itunes.apple.com");
}

// Anything but scheme, host and port is refused, and the URL stays as it was:
// a path, query or line break would end up inside every URL made from it.
TEST_F(Services, RefusedOptionsSayWhyAndChangeNothing) {
  const struct {
    std::string option;
    std::string error;
  } refused[] = {
      {"itunes", "expected NAME=URL, got 'itunes'"},
      {"nothing=http://127.0.0.1:1", "unknown service 'nothing' (known: spotify-token, itunes, youtube)"},
      {"itunes=ftp://127.0.0.1", "URL for itunes must be http(s)://host[:port], got 'ftp://127.0.0.1'"},
      {"itunes=http://127.0.0.1/search", "URL for itunes must be http(s)://host[:port], got 'http://127.0.0.1/search'"},
      {"itunes=http://127.0.0.1:80\n", "URL for itunes must be http(s)://host[:port], got 'http://127.0.0.1:80\n'"},
      {"itunes=http://a b", "URL for itunes must be http(s)://host[:port], got 'http://a b'"},
      {"itunes=http://h:123456", "URL for itunes must be http(s)://host[:port], got 'http://h:123456'"},
      {"itunes=", "URL for itunes must be http(s)://host[:port], got ''"},
  };
  const std::string before = base_url(kItunes);
  // The port 123456 fails because the pattern takes at most five digits, and "itunes=" splits well
  // but leaves an empty URL. The URL is read back after every case, so a refusal that still stored
  // something is pinned to its own option.
  for (const auto& c : refused) {
    EXPECT_EQ(set_from_option(c.option, kKnown), c.error) << c.option;
    EXPECT_EQ(base_url(kItunes), before) << c.option;
  }
}

}  // namespace
}  // namespace tunecrate::services
