#include "tunecrate/platform/regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tunecrate {
namespace {

constexpr size_t kMegabyte = 1000 * 1000;

// Embedded data of `size` bytes shaped to make the lazy scan below work:
// braces, semicolons and almost-closing tags all along.
std::string data_of_size(size_t size) {
  std::string data = "{\"filler\":\"";
  while (data.size() < size) data += "};x;</scrip ";
  return data + "\"}";
}

TEST(RegexLinearLimit, AScanReadsAPageOfFiftyMegabytes) {
  const std::string data = data_of_size(50 * kMegabyte);
  const std::string page = "<html><body><script>window.__DZR_APP_STATE__ = " + data + ";</script></body></html>";
  const Regex scan("<script>window.__DZR_APP_STATE__ ?= ?(.*?);?</script>", Regex::kLinearLimit);
  const auto match = scan.search(page);
  ASSERT_TRUE(match);
  EXPECT_TRUE(*match->group(1) == data);
  // The same pattern on PCRE2's fixed budget gives up long before the end.
  const Regex fixed("<script>window.__DZR_APP_STATE__ ?= ?(.*?);?</script>");
  EXPECT_THROW(fixed.search(page), RegexLimitError);
}

TEST(RegexLinearLimit, BacktrackingWithoutEndIsStillStopped) {
  // Exponential in the subject's length: the budget never falls below the
  // default, so a short subject is given up on as before.
  const Regex nested("^(a+)+$", Regex::kLinearLimit);
  EXPECT_THROW(nested.search(std::string(40, 'a') + "b"), RegexLimitError);
}

}  // namespace
}  // namespace tunecrate
