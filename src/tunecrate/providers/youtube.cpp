#include "tunecrate/providers/youtube.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/utils/lookup.hpp"

namespace tunecrate {

ProviderLock youtube_lock;

namespace youtube {
namespace {

// White space as Python's str.strip() sees it: the Unicode White_Space
// characters plus the ASCII information separators.
bool is_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1c && c <= 0x1f); }

std::string_view trim_space(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !is_space(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, begin, prev, c);
    if (c < 0 || !is_space(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view drop_last_if(std::string_view s, std::string_view chars) {
  if (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

long long parse_length(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  long long total = 0;
  long long weight = 1;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    long long value = 0;
    if (!it->empty()) {
      auto parsed = text::parse_integer(trim_space(*it));
      if (!parsed) throw YoutubeSearchError("invalid video length: '" + std::string(text) + "'");
      value = *parsed;
    }
    long long part = 0;
    if (__builtin_mul_overflow(value, weight, &part) || __builtin_add_overflow(total, part, &total)) {
      throw YoutubeSearchError("video length out of range: '" + std::string(text) + "'");
    }
    if (std::next(it) != pieces.rend() && __builtin_mul_overflow(weight, 60LL, &weight)) {
      throw YoutubeSearchError("video length out of range: '" + std::string(text) + "'");
    }
  }
  return total;
}

long long get_int(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  std::string digits;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= '0' && c <= '9') {
      digits += static_cast<char>(c);
      continue;
    }
    // Any other numeral (another script's digit, "½", "²") leaves no whole
    // number that we read.
    if (c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return 0;
  }
  const auto value = text::parse_digits(digits);
  if (!value || *value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return 0;
  return static_cast<long long>(*value);
}

TitleParts split_title(std::string_view video_title) {
  // The last lower-case "feat"/"ft" word, the featured artist after it, and
  // an optional bracketed rest of the title (a remix, a version...).
  static const Regex kFeatured(
      "^ (?P<title_first>.*)"
      "[(\\[]? \\b f(?:ea)?t \\b \\.? (?P<artist>.*?) [)\\]]?"
      "(?P<title_second> [(\\[] .*)? [)\\]]? $",
      Regex::kExtended);

  TitleParts parts;
  std::string_view working = video_title;
  if (size_t dash = video_title.find(" - "); dash != std::string_view::npos) {
    auto clean = [](std::string_view s) { return trim_space(trim_chars(trim_space(s), "-")); };
    parts.artists.emplace_back(clean(video_title.substr(0, dash)));
    working = clean(video_title.substr(dash + 3));
  }
  std::optional<Regex::Match> m;
  try {
    m = kFeatured.search(working);
  } catch (const RegexLimitError&) {
    // A title built to make the pattern backtrack (far longer than YouTube
    // allows): nothing is taken apart rather than losing the whole search.
  }
  if (m) {
    std::string_view first = trim_space(drop_last_if(m->group("title_first").value_or(""), "(["));
    std::string_view second = m->group("title_second").value_or("");
    if (!second.empty()) second.remove_prefix(1);  // its opening bracket
    second = trim_space(drop_last_if(second, ")]"));
    std::string rebuilt = std::string(first) + " " + std::string(second);
    parts.title = std::string(trim_space(rebuilt));
    parts.artists.emplace_back(trim_space(m->group("artist").value_or("")));
  } else {
    parts.title = std::string(working);
  }
  return parts;
}

}  // namespace youtube

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("tunecrate.youtube");
  return instance;
}

size_t count_characters(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

YoutubeSong map_video(const Json& entry) {
  using lookup::get;
  using lookup::Path;
  const Json video = get(entry, "videoRenderer", lookup::MAP);

  YoutubeVideo record;
  record.id = get(video, "videoId", lookup::TEXT);
  long long best_width = 0;
  for (const Json& thumbnail : get(video, Path{"thumbnail", "thumbnails"}, lookup::LIST)) {
    long long width = get(thumbnail, "width", lookup::INTEGER);
    if (width >= best_width) {
      best_width = width;
      record.thumbnail = get(thumbnail, "url", lookup::TEXT);
    }
  }
  record.title = get(video, Path{"title", "runs", 0, "text"}, lookup::TEXT);
  record.channel = get(video, Path{"ownerText", "runs", 0, "text"}, lookup::TEXT);
  record.length = youtube::parse_length(get(video, Path{"lengthText", "simpleText"}, lookup::TEXT));
  record.views = youtube::get_int(get(video, Path{"viewCountText", "simpleText"}, lookup::TEXT));
  for (const Json& badge : get(video, "ownerBadges", lookup::LIST)) {
    record.badges.push_back(get(badge, Path{"metadataBadgeRenderer", "style"}, lookup::TEXT));
  }

  youtube::TitleParts parts = youtube::split_title(record.title);
  SongFields fields;
  fields.title = std::move(parts.title);
  fields.artists = std::move(parts.artists);
  fields.artists.push_back(record.channel);
  fields.duration = static_cast<double>(record.length);
  return YoutubeSong(std::move(fields), std::move(record));
}

SongList parse_results_page(std::string_view page) {
  static const Regex kPageData("var ytInitialData = (.*?);</script>", Regex::kLinearLimit);
  logger()->debug("Page size: {}", count_characters(page));

  auto match = kPageData.search(page);
  if (!match) {
    logger()->error("Search failed: can't get the results in the YouTube page!");
    throw YoutubeSearchError("can't get the results in the YouTube page");
  }
  logger()->info("Results have been found");
  Json data;
  try {
    data = parse_json(*match->group(1));
  } catch (const JsonDecodeError& e) {
    logger()->critical("JSON decoding error: {}", e.what());
    throw;
  }
  logger()->debug("JSON decoding OK");

  // Walked in place (lookup::follow) rather than copied: the lists are most of the page.
  using lookup::Path;
  auto list_at = [](const Json& tree, const Path& path) -> const Json* {
    const Json* node = lookup::follow(tree, path);
    return node && node->is_array() ? node : nullptr;
  };
  std::vector<const Json*> entries;
  if (const Json* sections = list_at(
          data, Path{"contents", "twoColumnSearchResultsRenderer", "primaryContents", "sectionListRenderer", "contents"})) {
    for (const Json& section : *sections) {
      const Json* items = list_at(section, Path{"itemSectionRenderer", "contents"});
      if (!items) continue;
      for (const Json& item : *items) {
        if (item.is_object() && item.contains("videoRenderer")) entries.push_back(&item);
      }
    }
  }
  if (entries.empty()) {
    logger()->critical("No results!");
    throw YoutubeSearchError("No results!");
  }
  logger()->debug("{} videos", entries.size());

  SongList songs;
  songs.reserve(entries.size());
  for (const Json* entry : entries) songs.push_back(std::make_shared<YoutubeSong>(map_video(*entry)));
  logger()->debug("Results:\n{}", display_list(songs));
  return songs;
}

SongList download_youtube(const std::string& song, const std::optional<std::string>& artist,
                          const std::optional<std::string>& /*market*/) {
  logger()->info("Searching {} on YouTube...", format_query(song, artist, std::nullopt));
  std::string term = song;
  if (artist && !artist->empty()) term += " " + *artist;
  http::Response response = locked(youtube_lock, [&] {
    return http::get(services::base_url(services::Service::Youtube) + "/results", {{"search_query", term}});
  })();
  return parse_results_page(response.text());
}

}  // namespace tunecrate
