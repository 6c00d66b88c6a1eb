// Numbers in text that comes from a service or the command line. Such text
// is read as ASCII decimal digits only: under Unicode rules a "digit" is any
// script's digit (PCRE2's \d with UCP, ICU's decimal digits), and a number
// that one check takes for digits and the next conversion cannot read makes
// that conversion throw or read something else. Every place that turns
// remote or typed text into a number goes through here, so that what is not
// an ASCII digit is simply not a number.
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace tunecrate::text {

// "0" to "9", and nothing else (no other script's digits).
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a text made of one or more ASCII decimal digits and nothing
// else: no sign, no blank, no separator. nullopt for the empty text, for any
// other character, and for a value too large for an unsigned long long.
std::optional<unsigned long long> parse_digits(std::string_view text);

// An optional "+" or "-" followed by parse_digits' digits, when the value
// fits a long long; nullopt otherwise. Blanks are the caller's business.
std::optional<long long> parse_integer(std::string_view text);

}  // namespace tunecrate::text
