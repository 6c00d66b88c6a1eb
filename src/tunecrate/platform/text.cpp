#include "tunecrate/platform/text.hpp"

#include <limits>

namespace tunecrate::text {

std::optional<unsigned long long> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(value, 10ULL, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned long long>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<long long> parse_integer(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    // The most negative long long has no positive counterpart.
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<long long>(*magnitude);
}

}  // namespace tunecrate::text
