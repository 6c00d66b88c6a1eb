// The small text toolkit every unit shares: trimming, joining, replacing,
// ASCII letters, digits and lower-casing, control-character checks, hex and
// percent escapes, and numbers.
//
// Numbers in text that comes from a service or the command line are read as
// ASCII decimal digits only: under Unicode rules a "digit" is any
// script's digit (PCRE2's \d with UCP, ICU's decimal digits), and a number
// that one check takes for digits and the next conversion cannot read makes
// that conversion throw or read something else. Every place that turns
// remote or typed text into a number goes through here, so that what is not
// an ASCII digit is simply not a number.
// Pure functions: safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate::text {

// "0" to "9", and nothing else (no other script's digits).
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hex digit ("0" to "9", "a" to "f", "A" to "F"); -1 for any
// other character.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "A" to "Z" and "a" to "z", and nothing else.
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "A" to "Z" lower-cased; every other byte as it is.
constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with "A" to "Z" lower-cased and every other byte (UTF-8 letters
// included) as it is: for names the protocols define in ASCII (schemes,
// hosts, language codes). platform/transliterate lower-cases every script.
std::string to_ascii_lower(std::string_view text);
// True when the texts are the same but for the case of "A" to "Z".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The value of a text made of one or more ASCII decimal digits and nothing
// else: no sign, no blank, no separator. nullopt for the empty text, for any
// other character, and for a value too large for an unsigned long long.
std::optional<unsigned long long> parse_digits(std::string_view text);

// An optional "+" or "-" followed by parse_digits' digits, when the value
// fits a long long; nullopt otherwise. Blanks are the caller's business.
std::optional<long long> parse_integer(std::string_view text);

// The blanks of the C locale's isspace: blank, tab, line feed, carriage
// return, form feed, vertical tab.
inline constexpr std::string_view kAsciiBlanks = " \t\n\r\f\v";

// `text` without the characters of `chars` at either end.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiBlanks);

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left
// to right, never rescanning what was put in.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A C0 control character (line breaks and tab included) or DEL.
constexpr bool is_control_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// True when `text` holds a control character (is_control_char): such a text
// must not reach a header, a command line or a line-based file.
bool has_control_chars(std::string_view text);

// `text` as it may be shown on a terminal: every control character but those
// of `keep` is written as an escape, so that text from a service can neither
// move the cursor, set the clipboard, clear the screen nor fake a line of
// its own. C0 characters and DEL become "\x1b" ("\x7f"), C1 characters
// (U+0080 to U+009F) "\u009b", and a byte 0x80 to 0x9F that is no part of a
// valid UTF-8 character "\x9b". Everything else, invalid UTF-8 included, is
// kept as it is.
std::string escape_control_chars(std::string_view text, std::string_view keep = "\t");

// `bytes` in base64 (RFC 4648, with "=" padding), as HTTP basic
// authentication carries its user and password.
std::string base64(std::string_view bytes);

// Appends the two hex digits of `byte` ("2F", or "2f" when !upper_case).
void append_hex(std::string& out, unsigned char byte, bool upper_case = true);

// Letters, digits and "-._~": what a URL carries as it is everywhere.
constexpr bool is_url_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(static_cast<char>(c)) || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Every byte of `text` for which `keep` is false as "%HH" (upper-case hex),
// except a blank, which becomes `blank` when that is given.
std::string percent_encode(std::string_view text, const std::function<bool(unsigned char)>& keep,
                           std::optional<std::string_view> blank = std::nullopt);

}  // namespace tunecrate::text
