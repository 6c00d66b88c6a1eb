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

// Replacement texts name groups as $n (one digit), ${n} or ${name}; "$$" is a
// dollar; a group that took no part gives nothing; anything else is kept.
TEST(RegexReplace, ExpandsGroupReferences) {
  const Regex pair(R"((?<first>\w+)-(\w+)(!)?)");
  const struct {
    std::string replacement;
    std::string result;
  } cases[] = {
      {"$2-$1", "b-a c and d-x"},
      {"${2}${first}", "ba c and dx"},
      {"[$3]", "[] c and [!]"},
      {"$12", "a2 c and x2"},  // one digit only: group 1, then a "2"
      {"$$1", "$1 c and $1"},
      {"${9}${nope}|", "| c and |"},
      {"${first", "${first c and ${first"},  // unclosed: kept as written
      {"$x$", "$x$ c and $x$"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair.replace("a-b c and x-d!", c.replacement), c.result) << c.replacement;
  EXPECT_EQ(pair.replace("nothing here", "$1"), "nothing here");
}

// An empty match steps over a whole character, so a multibyte character is
// never split.
TEST(RegexReplace, EmptyMatchesStepOverWholeCharacters) {
  EXPECT_EQ(Regex("").replace("a\u00e9\u6b4c", "|"), "|a|\u00e9|\u6b4c|");
  EXPECT_EQ(Regex("x*").count("\u00e9x"), 3u);  // before, at, and after "x"
}

}  // namespace
}  // namespace tunecrate
