/*
 * Walks a path through a JSON tree and turns the value it reaches into a text, number, list, map
 * or date. follow finds the node, the convert overload picked by the kind argument produces the
 * result, and a nullopt tells the header's templates to try the next path. Dates pass through
 * parse_iso_date, which also checks the day against the length of the month.
 */
#include "tunecrate/utils/lookup.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::lookup {

const Json* follow(const Json& tree, const Path& path) {
  const Json* node = &tree;
  for (const Key& key : path.keys()) {
    if (const auto* name = std::get_if<std::string>(&key.value())) {
      if (!node->is_object()) return nullptr;
      auto it = node->find(*name);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else {
      long long index = std::get<long long>(key.value());
      if (!node->is_array()) return nullptr;
      long long size = static_cast<long long>(node->size());
      // In a list of three, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and is refused
      // below, before the cast to size_t could wrap it.
      if (index < 0) index += size;
      if (index < 0 || index >= size) return nullptr;
      node = &(*node)[static_cast<size_t>(index)];
    }
  }
  // Only the last node needs this test, since a null midway fails is_object or is_array. An empty
  // path gives the root.
  return node->is_null() ? nullptr : node;
}

namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::string> convert(const Json& v, TextKind) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return dump_json(v);
  return std::nullopt;  // lists, maps and booleans
}

std::optional<long long> convert(const Json& v, IntegerKind) {
  // Unsigned comes first because is_number_integer is also true for unsigned values, and reading
  // 18446744073709551615 as long long would wrap it.
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    double t = std::trunc(d);
    // Both bounds lie just inside the long long range, so the cast below stays defined.
    if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
    return static_cast<long long>(t);
  }
  if (v.is_string()) return text::parse_integer(text::trim(v.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<double> convert(const Json& v, RealKind) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    static const Regex kDecimal(R"(^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$)");
    std::string s(text::trim(v.get_ref<const std::string&>()));
    // strtod alone would read 1 from "1,234 views" and accept "inf" or hexadecimal.
    if (!kDecimal.search(s)) return std::nullopt;
    double d = std::strtod(s.c_str(), nullptr);
    // "1e999" matches the pattern but overflows to infinity.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<Json> convert(const Json& v, ListKind) {
  if (v.is_array()) return v;
  return std::nullopt;
}

std::optional<Json> convert(const Json& v, MapKind) {
  if (v.is_object()) return v;
  return std::nullopt;
}

std::optional<std::optional<Date>> convert(const Json& v, DateKind) {
  if (!v.is_string()) return std::nullopt;
  auto date = parse_iso_date(v.get_ref<const std::string&>());
  if (!date) return std::nullopt;
  return std::optional<std::optional<Date>>(date);
}

std::optional<Date> parse_iso_date(std::string_view text) {
  auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > text.size()) return std::nullopt;
    const auto value = text::parse_digits(text.substr(pos, n));
    if (!value) return std::nullopt;
    return static_cast<int>(*value);  // at most four digits
  };
  std::optional<int> y, m, d;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  } else if (text.size() == 8) {
    y = digits(0, 4), m = digits(4, 2), d = digits(6, 2);
  }
  // The month must be checked before it indexes kDays.
  if (!y || !m || !d || *y < 1 || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets 29 days in 2000 and 2020, but 28 in 1900 and 2019.
  int max_day = kDays[*m - 1] + ((*m == 2 && is_leap(*y)) ? 1 : 0);
  if (*d > max_day) return std::nullopt;
  return Date{*y, *m, *d};
}

}  // namespace tunecrate::lookup
