#include "tunecrate/utils/song.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/utils/lookup.hpp"

namespace tunecrate {
namespace {

// Removes trailing white space, Unicode white space included.
std::string rstrip_unicode(std::string text) {
  static const Regex kTrailingSpace(R"(\s+$)");
  if (auto m = kTrailingSpace.search(text)) text.erase(m->start());
  return text;
}

bool is_empty_value(const std::string& s) { return s.empty(); }
template <class T>
bool is_empty_value(const std::optional<T>& v);
bool is_empty_value(const std::vector<std::string>& v) { return v.empty(); }
bool is_empty_value(double d) { return d == 0; }
bool is_empty_value(const DateTime&) { return false; }
bool is_empty_value(const TrackNumber&) { return false; }
bool is_empty_value(const Lyrics& l) {
  if (const auto* text = std::get_if<std::string>(&l)) return text->empty();
  if (const auto* lines = std::get_if<TimedLyrics>(&l)) return lines->empty();
  return true;
}
bool is_empty_value(const PictureRef& p) {
  if (const auto* pic = std::get_if<PicturePtr>(&p)) return !*pic;
  if (const auto* prov = std::get_if<PictureProviderPtr>(&p)) return !*prov;
  return true;
}
template <class T>
bool is_empty_value(const std::optional<T>& v) {
  return !v || is_empty_value(*v);
}

// The first non-empty value of one field among the songs, or its default.
template <class Getter>
auto first_non_empty(const SongList& songs, Getter getter) -> decltype(getter(*songs.front())) {
  for (const auto& song : songs) {
    auto value = getter(*song);
    if (!is_empty_value(value)) return value;
  }
  return {};
}

}  // namespace

Song::Song(SongFields fields) : fields_(std::move(fields)) {
  if (auto* text = std::get_if<std::string>(&fields_.lyrics)) *text = rstrip_unicode(std::move(*text));
}

bool Song::empty() const { return title().empty() && artists().empty(); }

std::string Song::display() const {
  // The display form goes into debug lines only, and what a song comes to
  // must not depend on the log level: a field that cannot be read (a Deezer
  // result without a title) is shown as such, and the reader that needs the
  // field meets the error itself.
  try {
    std::string artist_text;
    for (const auto& a : artists()) artist_text += (artist_text.empty() ? "" : ", ") + a;
    auto album_text = album();
    return fmt::format("<Song '{}' by {} album {} {} s>", title(), artist_text,
                       album_text ? *album_text : std::string("(none)"), duration());
  } catch (const std::exception& e) {
    return fmt::format("<Song that cannot be shown: {}>", e.what());
  }
}

SongPtr Song::make_empty() { return std::make_shared<Song>(); }

SongPtr Song::merge(const SongList& songs) {
  SongFields f;
  if (songs.empty()) return std::make_shared<Song>(std::move(f));
  f.title = first_non_empty(songs, [](const Song& s) { return s.title(); });
  f.artists = first_non_empty(songs, [](const Song& s) { return s.artists(); });
  f.album = first_non_empty(songs, [](const Song& s) { return s.album(); });
  f.duration = first_non_empty(songs, [](const Song& s) { return s.duration(); });
  f.language = first_non_empty(songs, [](const Song& s) { return s.language(); });
  f.genre = first_non_empty(songs, [](const Song& s) { return s.genre(); });
  f.composers = first_non_empty(songs, [](const Song& s) { return s.composers(); });
  f.release_date = first_non_empty(songs, [](const Song& s) { return s.release_date(); });
  f.isrc = first_non_empty(songs, [](const Song& s) { return s.isrc(); });
  f.track_number = first_non_empty(songs, [](const Song& s) { return s.track_number(); });
  f.copyright = first_non_empty(songs, [](const Song& s) { return s.copyright(); });
  f.lyrics = first_non_empty(songs, [](const Song& s) { return s.lyrics(); });
  f.picture = first_non_empty(songs, [](const Song& s) { return s.picture(); });
  f.comments = first_non_empty(songs, [](const Song& s) { return s.comments(); });
  return std::make_shared<Song>(std::move(f));
}

std::string display_list(const SongList& songs) {
  std::string out;
  for (const auto& s : songs) {
    if (!out.empty()) out += '\n';
    out += s->display();
  }
  return out;
}

SongList& Results::operator[](const std::string& key) {
  for (auto& [k, list] : entries_) {
    if (k == key) return list;
  }
  return entries_.emplace_back(key, SongList{}).second;
}

const SongList& Results::at(const std::string& key) const {
  for (const auto& [k, list] : entries_) {
    if (k == key) return list;
  }
  throw std::out_of_range("no results for provider '" + key + "'");
}

bool Results::contains(const std::string& key) const {
  for (const auto& [k, list] : entries_) {
    if (k == key) return true;
  }
  return false;
}

std::optional<DateTime> parse_release_date(std::string_view text) {
  // [0-9], not \d: under Unicode rules \d is any script's digit, which the
  // conversion below does not read. \z, not $: "$" also matches before a
  // final line break, and "2019-05-17\n" is not a date.
  static const Regex kDateTime(
      R"re(^(?:([0-9]{4})-([0-9]{2})-([0-9]{2})|([0-9]{4})([0-9]{2})([0-9]{2})))re"    // the date
      R"re((?:.([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,][0-9]+)?)?)?)re"         // a time of day
      R"re((?:Z|[+-][0-9]{2}(?::?[0-9]{2}(?::?[0-9]{2}(?:[.,][0-9]+)?)?)?)?)?\z)re");  // a zone
  auto m = kDateTime.search(text);
  if (!m) return std::nullopt;
  auto number = [&](size_t group) -> int {
    const auto digits = m->group(group);
    return digits ? static_cast<int>(text::parse_digits(*digits).value_or(0)) : 0;  // two digits
  };
  // Both date forms share one check through the calendar-date parser.
  auto date = lookup::parse_iso_date(m->group(1) ? text.substr(0, 10) : text.substr(0, 8));
  if (!date) return std::nullopt;
  DateTime dt{date->year, date->month, date->day, number(7), number(8), number(9)};
  if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return std::nullopt;
  return dt;
}

}  // namespace tunecrate
