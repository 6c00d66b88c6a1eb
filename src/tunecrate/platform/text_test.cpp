#include "tunecrate/platform/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tunecrate::text {
namespace {

// Digits of other scripts look like numbers to Unicode-aware checks; none of
// them is a digit here.
constexpr const char* kOtherScriptsDigits[] = {
    "\u0667",  // ARABIC-INDIC DIGIT SEVEN
    "\u096D",  // DEVANAGARI DIGIT SEVEN
    "\uFF17",  // FULLWIDTH DIGIT SEVEN
    "\U0001D7D5",  // MATHEMATICAL BOLD DIGIT SEVEN
    "\u00B2",  // SUPERSCRIPT TWO
};

TEST(Text, ParseDigits) {
  struct Case {
    std::string text;
    std::optional<unsigned long long> expected;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"0042", 42},
      {"08", 8},  // decimal, never octal
      {"18446744073709551615", std::numeric_limits<unsigned long long>::max()},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+7", std::nullopt},
      {"-7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7\n", std::nullopt},
      {"1,234", std::nullopt},
      {"7.0", std::nullopt},
      {"0x10", std::nullopt},
      {std::string("7\0", 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_digits(c.text), c.expected) << c.text;
  for (const char* digit : kOtherScriptsDigits) {
    EXPECT_EQ(parse_digits(digit), std::nullopt) << digit;
    EXPECT_EQ(parse_digits(std::string("1") + digit), std::nullopt) << digit;
  }
}

TEST(Text, ParseInteger) {
  struct Case {
    std::string text;
    std::optional<long long> expected;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"010", 10},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--7", std::nullopt},
      {"+-7", std::nullopt},
      {" -7", std::nullopt},
      {"7-", std::nullopt},
      {"-\u0667", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_integer(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tunecrate::text
