// Typed lookup in JSON trees whose shape cannot be trusted.
//
//   get(tree, Path{"album", "images"}, LIST)                 -> Json (array)
//   get(tree, Path{"primaryGenres", 0, "name"}, TEXT)        -> std::string
//   get(info, "uploader", "channel", "uploader_id", TEXT)    -> first that converts
//   get(data, "TRACK_NUMBER", INTEGER)                       -> long long
//   get(video, Path{"viewCountText", "simpleText"}, converter<long long>(fn))
//
// The kind is always the last argument; before it come one or more
// alternative paths, tried in order. A path that reaches nothing or null, or
// a value that does not convert, moves on to the next alternative; when none
// gives a value the kind's empty value is returned. Never throws on the
// shape of the tree. Pure: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "tunecrate/platform/json.hpp"

namespace tunecrate {

// A calendar date.
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

namespace lookup {

// One step of a path: a member name, or a list position (negative counts
// from the end, -1 being the last element).
class Key {
 public:
  Key(const char* name) : value_(std::string(name)) {}
  Key(std::string name) : value_(std::move(name)) {}
  Key(std::string_view name) : value_(std::string(name)) {}
  Key(int index) : value_(static_cast<long long>(index)) {}
  Key(long long index) : value_(index) {}
  const std::variant<std::string, long long>& value() const { return value_; }

 private:
  std::variant<std::string, long long> value_;
};

// A sequence of keys followed one after the other.
class Path {
 public:
  Path(const char* key) : keys_{Key(key)} {}
  Path(std::string key) : keys_{Key(std::move(key))} {}
  Path(std::string_view key) : keys_{Key(key)} {}
  Path(std::initializer_list<Key> keys) : keys_(keys) {}
  const std::vector<Key>& keys() const { return keys_; }

 private:
  std::vector<Key> keys_;
};

// Follows a path; nullptr when it reaches nothing (or null).
const Json* follow(const Json& tree, const Path& path);

// The kinds. Each has a result type, an empty value and a conversion.
struct TextKind {
  using result = std::string;
};
struct IntegerKind {
  using result = long long;
};
struct RealKind {
  using result = double;
};
struct ListKind {
  using result = Json;
};  // a JSON array
struct MapKind {
  using result = Json;
};  // a JSON object
struct DateKind {
  using result = std::optional<Date>;
};
template <class T>
struct ConverterKind {
  using result = std::optional<T>;
  std::function<std::optional<T>(const Json&)> convert;
};

inline constexpr TextKind TEXT{};
inline constexpr IntegerKind INTEGER{};
inline constexpr RealKind REAL{};
inline constexpr ListKind LIST{};
inline constexpr MapKind MAP{};
inline constexpr DateKind DATE{};
template <class T>
ConverterKind<T> converter(std::function<std::optional<T>(const Json&)> fn) {
  return ConverterKind<T>{std::move(fn)};
}

// Conversions: nullopt when the value does not convert to the kind.
std::optional<std::string> convert(const Json& v, TextKind);
std::optional<long long> convert(const Json& v, IntegerKind);
std::optional<double> convert(const Json& v, RealKind);
std::optional<Json> convert(const Json& v, ListKind);
std::optional<Json> convert(const Json& v, MapKind);
std::optional<std::optional<Date>> convert(const Json& v, DateKind);
template <class T>
std::optional<std::optional<T>> convert(const Json& v, const ConverterKind<T>& kind) {
  auto r = kind.convert(v);
  if (!r) return std::nullopt;
  return std::optional<std::optional<T>>(std::move(r));
}

// The empty value of a kind.
inline std::string instantiate(TextKind) { return {}; }
inline long long instantiate(IntegerKind) { return 0; }
inline double instantiate(RealKind) { return 0.0; }
inline Json instantiate(ListKind) { return Json::array(); }
inline Json instantiate(MapKind) { return Json::object(); }
inline std::optional<Date> instantiate(DateKind) { return std::nullopt; }
template <class T>
std::optional<T> instantiate(const ConverterKind<T>&) {
  return std::nullopt;
}

// An ISO 8601 calendar date and nothing else: YYYY-MM-DD or YYYYMMDD.
std::optional<Date> parse_iso_date(std::string_view text);

namespace detail {
template <class Kind, size_t N>
typename Kind::result get_from(const Json& tree, const std::array<Path, N>& paths, const Kind& kind) {
  for (const Path& p : paths) {
    const Json* v = follow(tree, p);
    if (!v) continue;
    if (auto converted = convert(*v, kind)) return std::move(*converted);
  }
  return instantiate(kind);
}

template <class Tuple, size_t... I>
auto get_impl(const Json& tree, const Tuple& args, std::index_sequence<I...>) {
  constexpr size_t last = std::tuple_size_v<Tuple> - 1;
  using KindT = std::decay_t<std::tuple_element_t<last, Tuple>>;
  // Each alternative may be a Path or anything a Path is made from.
  const std::array<Path, sizeof...(I)> paths{Path(std::get<I>(args))...};
  return get_from<KindT>(tree, paths, std::get<last>(args));
}
}  // namespace detail

// get(tree, path..., kind): see the top of this file.
template <class... Args>
auto get(const Json& tree, const Args&... args) {
  static_assert(sizeof...(Args) >= 2, "get needs at least one path and a kind");
  auto tuple = std::forward_as_tuple(args...);
  return detail::get_impl(tree, tuple, std::make_index_sequence<sizeof...(Args) - 1>{});
}

}  // namespace lookup
}  // namespace tunecrate
