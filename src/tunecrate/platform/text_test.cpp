#include "tunecrate/platform/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tunecrate::text {
namespace {

// Digits of other scripts look like numbers to Unicode-aware checks; none of
// them is a digit here.
constexpr const char* kOtherScriptsDigits[] = {
    "\u0667",      // ARABIC-INDIC DIGIT SEVEN
    "\u096D",      // DEVANAGARI DIGIT SEVEN
    "\uFF17",      // FULLWIDTH DIGIT SEVEN
    "\U0001D7D5",  // MATHEMATICAL BOLD DIGIT SEVEN
    "\u00B2",      // SUPERSCRIPT TWO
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

TEST(Text, TrimJoinReplace) {
  struct TrimCase {
    std::string_view text, chars, expected;
  } trims[] = {
      {"  a b \t\n", kAsciiBlanks, "a b"},
      {"\r\f\va\v", kAsciiBlanks, "a"},
      {" \t\n ", kAsciiBlanks, ""},
      {"", kAsciiBlanks, ""},
      {"\u00A0a\u00A0", kAsciiBlanks, "\u00A0a\u00A0"},  // ASCII blanks only
      {"--a-b--", "-", "a-b"},
  };
  for (const auto& c : trims) EXPECT_EQ(trim(c.text, c.chars), c.expected) << c.text;

  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");

  struct ReplaceCase {
    std::string_view text, from, to, expected;
  } replaces[] = {
      {"a-b-c", "-", "--", "a--b--c"},  // what was put in is not replaced again
      {"aaa", "aa", "b", "ba"},
      {"abc", "", "x", "abc"},
      {"you\u2019re", "\u2019", "'", "you're"},
      {"", "a", "b", ""},
  };
  for (const auto& c : replaces) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text;
}

// ASCII only: letters of other scripts, and bytes of their UTF-8, are left
// as they are, whatever the locale.
TEST(Text, AsciiLettersCaseAndHexDigits) {
  EXPECT_EQ(to_ascii_lower("Mixed-CASE \u00C9T\u00C9 09"), "mixed-case \u00C9t\u00C9 09");
  EXPECT_TRUE(equals_ignoring_ascii_case("HTTPS://", "https://"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\u00C9", "\u00E9"));
  EXPECT_FALSE(equals_ignoring_ascii_case("http", "https"));
  EXPECT_TRUE(is_ascii_letter('q') && is_ascii_letter('Q'));
  EXPECT_FALSE(is_ascii_letter('@') || is_ascii_letter('[') || is_ascii_letter('1') || is_ascii_letter('\xC3'));
  const std::pair<char, int> hex[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}};
  for (const auto& [c, value] : hex) EXPECT_EQ(hex_digit_value(c), value) << c;
  EXPECT_TRUE(is_control_char('\x7f') && is_control_char('\0') && is_control_char('\n'));
  EXPECT_FALSE(is_control_char(' ') || is_control_char('\x80') || is_control_char('\xC2'));
}

TEST(Text, ControlCharsAndEscapes) {
  for (const std::string_view text :
       {std::string_view("a\nb"), std::string_view("\r"), std::string_view("\t"), std::string_view("a\0b", 3),
        std::string_view("\x7f"), std::string_view("\x1f")}) {
    EXPECT_TRUE(has_control_chars(text)) << text;
  }
  for (const std::string_view text : {std::string_view(""), std::string_view("plain text"),
                                      std::string_view("\u00E9\u2028"), std::string_view("~")}) {
    EXPECT_FALSE(has_control_chars(text)) << text;
  }

  std::string hex;
  append_hex(hex, 0x2F);
  append_hex(hex, 0xAB, false);
  EXPECT_EQ(hex, "2Fab");

  const auto unreserved = [](unsigned char c) { return is_url_unreserved(c); };
  EXPECT_EQ(percent_encode("a b/\u00E9~", unreserved), "a%20b%2F%C3%A9~");
  EXPECT_EQ(percent_encode("a b+c", unreserved, "+"), "a+b%2Bc");
  EXPECT_EQ(percent_encode("", unreserved), "");
}

// What a terminal would act on is shown as an escape; letters of every
// script, tabs and (when kept) line breaks are left alone.
TEST(Text, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string_view text;
    std::string_view keep;
    std::string_view shown;
  };
  const Case cases[] = {
      {"Song \x1b]52;c;SGVsbG8=\x07 title", "\t", "Song \\x1b]52;c;SGVsbG8=\\x07 title"},
      {"\x1b[2Jcleared", "\t", "\\x1b[2Jcleared"},
      {"a\tb\r\nc\x7f", "\t", "a\tb\\x0d\\x0ac\\x7f"},
      {"line one\nline two\r", "\t\n", "line one\nline two\\x0d"},
      {std::string_view("nul\0byte", 8), "\t", "nul\\x00byte"},
      // C1 characters as UTF-8 (CSI, NEL), and the lone bytes of them.
      {"a\u009b2Jb\u0085c", "\t", "a\\u009b2Jb\\u0085c"},
      {"a\x9b" "2Jb", "\t", "a\\x9b2Jb"},
      // Characters whose UTF-8 holds bytes 0x80-0x9F stay as they are.
      {"\u20ac \u00e9 \u0100 \u2028 \U0001F3B5 \u00a0", "\t", "\u20ac \u00e9 \u0100 \u2028 \U0001F3B5 \u00a0"},
      // Invalid UTF-8: an overlong form of CSI is no character, its last byte is stray.
      {"\xe0\x82\x9b|\xc0\x9b|\xff", "\t", "\xe0\\x82\\x9b|\xc0\\x9b|\xff"},
      {"plain", "", "plain"},
      {"", "\t", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.text, c.keep), c.shown) << c.text;
}

TEST(Text, Base64OfTheStandardsVectors) {
  // RFC 4648's test vectors, then bytes that are no text.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64(bytes), encoded) << bytes;
}

}  // namespace
}  // namespace tunecrate::text
