#include "tunecrate/providers/youtube.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/utils/lookup.hpp"
#include "tunecrate/utils/service_answer.hpp"
#include "tunecrate/utils/service_request.hpp"

namespace tunecrate {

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
    auto clean = [](std::string_view s) { return trim_space(text::trim(trim_space(s), "-")); };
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

// The length of the JSON object or array at the start of `text`, found by
// its brackets (strings and their escapes skipped); npos when it does not
// close within the line.
size_t json_value_length(std::string_view text) {
  if (text.empty() || (text[0] != '{' && text[0] != '[')) return std::string_view::npos;
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\n') {
        return std::string_view::npos;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      case '\n': return std::string_view::npos;
      default: break;
    }
  }
  return std::string_view::npos;
}

// The text of the page data. The results page assigns it as
// "var ytInitialData = {...};</script>"; other pages of the site as
// 'window["ytInitialData"] = {...};', and either may be followed by more
// statements in the same script. The page data is on one line.
std::optional<std::string_view> find_page_data(std::string_view page) {
  static const Regex kPageData("var ytInitialData = (.*?);</script>", Regex::kLinearLimit);
  if (const auto match = kPageData.search(page)) {
    std::string_view text = *match->group(1);
    // Cut off statements that follow the data before the script ends; data
    // that does not close is left whole, for the decoder to report.
    const size_t length = json_value_length(text);
    if (length != std::string_view::npos && length < text.size() && text[length] == ';') text = text.substr(0, length);
    return text;
  }
  constexpr std::string_view kWindowData = R"(window["ytInitialData"])";
  constexpr std::string_view kBlanks = " \t";
  for (size_t at = page.find(kWindowData); at != std::string_view::npos; at = page.find(kWindowData, at + 1)) {
    std::string_view rest = page.substr(at + kWindowData.size());
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(kBlanks)));
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(kBlanks)));
    const size_t length = json_value_length(rest);
    if (length != std::string_view::npos) return rest.substr(0, length);
  }
  return std::nullopt;
}

// The entries (maps holding "videoRenderer") of a results grid, the
// layout of some pages instead of the list of sections.
std::vector<const Json*> grid_entries(const Json& data) {
  std::vector<const Json*> entries;
  const Json* items = lookup::follow(data, lookup::Path{"contents", "twoColumnSearchResultsRenderer", "primaryContents",
                                                        "richGridRenderer", "contents"});
  if (!items || !items->is_array()) return entries;
  for (const Json& item : *items) {
    const Json* content = lookup::follow(item, lookup::Path{"richItemRenderer", "content"});
    if (content && content->is_object() && content->contains("videoRenderer")) entries.push_back(content);
  }
  return entries;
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
  logger()->debug("Page size: {}", count_characters(page));

  const auto page_data = find_page_data(page);
  if (!page_data) {
    logger()->error("Search failed: can't get the results in the YouTube page!");
    throw YoutubeSearchError("can't get the results in the YouTube page");
  }
  logger()->info("Results have been found");
  const std::optional<Json> decoded = decode_answer(*page_data, *logger(), spdlog::level::critical);
  if (!decoded) throw YoutubeSearchError("the results page data is not valid JSON");
  const Json& data = *decoded;

  // Walked in place (lookup::follow) rather than copied: the lists are most of the page.
  using lookup::Path;
  auto list_at = [](const Json& tree, const Path& path) -> const Json* {
    const Json* node = lookup::follow(tree, path);
    return node && node->is_array() ? node : nullptr;
  };
  std::vector<const Json*> entries;
  if (const Json* sections = list_at(data, Path{"contents", "twoColumnSearchResultsRenderer", "primaryContents",
                                                "sectionListRenderer", "contents"})) {
    for (const Json& section : *sections) {
      const Json* items = list_at(section, Path{"itemSectionRenderer", "contents"});
      if (!items) continue;
      for (const Json& item : *items) {
        if (item.is_object() && item.contains("videoRenderer")) entries.push_back(&item);
      }
    }
  }
  // Pages laid out as a grid hold their videos there; a page whose sections
  // hold any video is read from them alone.
  if (entries.empty()) entries = grid_entries(data);
  if (entries.empty()) {
    logger()->critical("No results!");
    throw YoutubeNoResultsError("No results!");
  }
  logger()->debug("{} videos", entries.size());

  SongList songs;
  songs.reserve(entries.size());
  for (const Json* entry : entries) songs.push_back(std::make_shared<YoutubeSong>(map_video(*entry)));
  logger()->debug("Results:\n{}", display_list(songs));
  return songs;
}

bool is_consent_page(std::string_view final_url, std::string_view page) {
  static const Regex kConsentHost(R"(^https?://consent\.youtube\.com(?:[:/?#]|$))", Regex::kCaseless);
  if (kConsentHost.search(final_url)) return true;
  // A real results page mentions consent.youtube.com among its settings
  // too, so the page only counts when it holds no page data.
  return page.find("ytInitialData") == std::string_view::npos &&
         page.find("consent.youtube.com") != std::string_view::npos;
}

SongList download_youtube(const std::string& song, const std::optional<std::string>& artist,
                          const std::optional<std::string>& /*market*/) {
  return download_youtube_with_cookies({}, song, artist);
}

SongList download_youtube_with_cookies(const std::vector<cookies::Cookie>& jar, const std::string& song,
                                       const std::optional<std::string>& artist) {
  logger()->info("Searching {} on YouTube...", format_query(song, artist, std::nullopt));
  std::string term = song;
  if (artist && !artist->empty()) term += " " + *artist;
  const std::string url = services::base_url(kYoutubeService) + "/results";
  // The user's cookies for this page (curl does not carry a Cookie header
  // set here over a redirect to another host).
  http::Headers headers;
  if (auto cookie = cookies::header_for(jar, url)) headers.emplace_back("Cookie", std::move(*cookie));
  http::Response response = locked_get(youtube_lock, "YouTube", url, {{"search_query", term}}, headers);
  if (is_consent_page(response.url(), response.text())) {
    logger()->error("Search failed: can't get the results in the YouTube page!");
    throw YoutubeConsentError(
        "YouTube showed its cookie consent page instead of search results: pass the cookies of a browser session "
        "that has answered it with --cookies FILE, or name the video in the song text with youtube:ID.");
  }
  if (response.is_error() && response.text().find("ytInitialData") == std::string::npos) {
    // An error page: the search failed, whatever the page says.
    logger()->error("Search failed: can't get the results in the YouTube page!");
    throw YoutubeSearchError("YouTube answered the search with " + response.status_text());
  }
  return parse_results_page(response.text());
}

}  // namespace tunecrate
