#include "tunecrate/platform/user_agent.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tunecrate/platform/regex.hpp"

namespace tunecrate {
namespace {

// The three shapes real browsers send; Safari exists on macOS only.
const Regex kChrome(
    R"(^Mozilla/5\.0 \((Windows NT 10\.0; Win64; x64|Macintosh; Intel Mac OS X 10_15_7|X11; Linux x86_64)\) )"
    R"(AppleWebKit/537\.36 \(KHTML, like Gecko\) Chrome/(1[3-9]\d)\.0\.0\.0 Safari/537\.36$)");
const Regex kFirefox(
    R"(^Mozilla/5\.0 \((Windows NT 10\.0; Win64; x64|Macintosh; Intel Mac OS X 10\.15|X11; (?:Ubuntu; )?Linux x86_64); )"
    R"(rv:(1[3-9]\d)\.0\) Gecko/20100101 Firefox/(1[3-9]\d)\.0$)");
const Regex kSafari(R"(^Mozilla/5\.0 \(Macintosh; Intel Mac OS X 10_15_7\) AppleWebKit/605\.1\.15 )"
                    R"(\(KHTML, like Gecko\) Version/(1[89]|2\d)(?:\.\d+){1,2} Safari/605\.1\.15$)");

// "chrome windows", "firefox linux", "safari mac", ... of one string; "" when
// it has none of the shapes.
std::string kind_of(const std::string& ua) {
  auto os = [](std::string_view platform) {
    if (platform.find("Windows") != std::string_view::npos) return std::string("windows");
    if (platform.find("Mac") != std::string_view::npos) return std::string("mac");
    return std::string("linux");
  };
  if (auto m = kChrome.search(ua)) return "chrome " + os(*m->group(1));
  if (auto m = kFirefox.search(ua)) {
    if (*m->group(2) != *m->group(3)) return "";  // rv and Firefox versions always agree
    return "firefox " + os(*m->group(1));
  }
  if (kSafari.search(ua)) return "safari mac";
  return "";
}

TEST(UserAgent, EveryStringHasARealBrowserShapeAndAllKindsAppear) {
  std::set<std::string> kinds;
  std::set<std::string> distinct;
  for (int i = 0; i < 2000; ++i) {
    const std::string ua = random_user_agent();
    const std::string kind = kind_of(ua);
    ASSERT_FALSE(kind.empty()) << ua;
    kinds.insert(kind);
    distinct.insert(ua);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"chrome windows", "chrome mac", "chrome linux", "firefox windows",
                                          "firefox mac", "firefox linux", "safari mac"}));
  // Versions vary too, not only browser and platform.
  EXPECT_GT(distinct.size(), 30u);
}

TEST(UserAgent, ThreadsDrawIndependently) {
  std::vector<std::set<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (auto& set : seen) {
    threads.emplace_back([&set] {
      for (int i = 0; i < 200; ++i) set.insert(random_user_agent());
    });
  }
  for (auto& t : threads) t.join();
  // Engines seeded alike would give every thread the same sequence.
  EXPECT_NE(seen[0], seen[1]);
  for (const auto& set : seen) {
    EXPECT_GT(set.size(), 10u);
    for (const auto& ua : set) EXPECT_FALSE(kind_of(ua).empty()) << ua;
  }
}

}  // namespace
}  // namespace tunecrate
