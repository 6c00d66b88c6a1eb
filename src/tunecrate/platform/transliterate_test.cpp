#include "tunecrate/platform/transliterate.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <thread>
#include <vector>

namespace tunecrate::translit {
namespace {

TEST(Transliterate, ToAscii) {
  std::pair<std::string, std::string> cases[] = {
      {"Beyoncé", "Beyonce"},
      {"Motörhead", "Motorhead"},
      {"Сплин", "Splin"},
      {"東京事変", "dong jing shi bian"},
      {"ß Æ œ ＡＢＣ", "ss AE oe ABC"},
      {"plain ASCII, kept!\t~", "plain ASCII, kept!\t~"},
      {"", ""},
      // Invalid UTF-8 comes back repaired (U+FFFD), never as broken bytes.
      {"a\xff"
       "b\xc3",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(to_ascii(text), expected) << text;
}

TEST(Transliterate, LowerCaseIgnoresTheProcessLocale) {
  EXPECT_EQ(to_lower("ÉCOLE Ωmega"), "école ωmega");
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");  // final sigma
  EXPECT_EQ(to_lower("MiXeD"), "mixed");
  EXPECT_EQ(to_lower("\xff"
                     "A"),
            "\xef\xbf\xbd"
            "a");

  // Under a Turkish default locale "I" would become dotless "ı".
  icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  std::string lowered = to_lower("ISTANBUL İ");
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(lowered, "istanbul i\xcc\x87");
}

TEST(Transliterate, CodePoints) {
  EXPECT_EQ(to_code_points("aé東"), U"aé東");
  EXPECT_EQ(to_code_points("a\xe2\x82"
                           "b"),
            U"a\uFFFDb");
  EXPECT_TRUE(is_ascii("abc~\x7f"));
  EXPECT_FALSE(is_ascii("abé"));
}

// Every thread gets its own transliterator; running many at once must give
// the single-thread answers (and stay quiet under ThreadSanitizer).
TEST(Transliterate, ManyThreadsAtOnce) {
  const std::vector<std::string> inputs{"Сплин", "東京事変", "Beyoncé", "Ελληνικά"};
  std::vector<std::string> expected;
  for (const auto& s : inputs) expected.push_back(to_ascii(s));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        for (size_t k = 0; k < inputs.size(); ++k) {
          if (to_ascii(inputs[k]) != expected[k]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tunecrate::translit
