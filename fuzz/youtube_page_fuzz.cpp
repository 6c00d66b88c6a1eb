// parse_results_page on arbitrary pages: the page-data extraction
// ("var ytInitialData = ...;</script>" or 'window["ytInitialData"] = ...'),
// its decoding, the walk to the video entries and their mapping. It may only
// fail as documented (YoutubeSearchError, JsonDecodeError; anything else
// escaping is a fault), and what it does must agree with a plain reading of
// the page:
//   - the page data is the text after the first "var ytInitialData = " that
//     reaches ";</script>" within one line of valid UTF-8 (the pattern's lazy
//     ".*?" crosses neither a line feed nor an invalid byte), up to the first
//     such ";</script>"; when that text begins with a bracketed value (see
//     below) followed by ";", only that value;
//   - without it, the bracketed value after the first 'window["ytInitialData"]'
//     followed by "=" (blanks or tabs around it) that has one;
//   - a bracketed value: from a "{" or "[" to the bracket that brings the
//     count of open brackets back to zero, brackets inside JSON strings not
//     counted (a backslash in a string escapes the next byte), without a
//     line feed;
//   - no such text: "can't get the results"; text that is not JSON:
//     JsonDecodeError; JSON without video entries: "No results!";
//   - otherwise one song per "videoRenderer" entry of the item sections, in
//     order, or when they hold none, of the results grid
//     (richGridRenderer/richItemRenderer/content); whose id, title, artists
//     and channel agree with the entry and with split_title.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/utf8.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/providers/youtube.hpp"

using namespace tunecrate;

namespace {

using tunecrate::testing::utf8_char_length;

// The length of the bracketed value at the start of `text`, or npos.
size_t bracketed(std::string_view text) {
  if (text.empty() || (text[0] != '{' && text[0] != '[')) return std::string_view::npos;
  long open = 0;
  bool quoted = false;
  for (size_t p = 0; p < text.size(); ++p) {
    const char c = text[p];
    if (c == '\n') return std::string_view::npos;
    if (quoted) {
      if (c == '\\') {
        ++p;  // whatever it escapes
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{' || c == '[') {
      ++open;
    } else if ((c == '}' || c == ']') && --open == 0) {
      return p + 1;
    }
  }
  return std::string_view::npos;
}

// The reference reading of the page data.
std::optional<std::string_view> page_data(std::string_view page) {
  constexpr std::string_view kOpen = "var ytInitialData = ";
  constexpr std::string_view kClose = ";</script>";
  for (size_t s = page.find(kOpen); s != std::string_view::npos; s = page.find(kOpen, s + 1)) {
    const size_t begin = s + kOpen.size();
    for (size_t p = begin;;) {
      if (page.substr(p).starts_with(kClose)) {
        std::string_view text = page.substr(begin, p - begin);
        const size_t n = bracketed(text);
        if (n != std::string_view::npos && n < text.size() && text[n] == ';') text = text.substr(0, n);
        return text;
      }
      const size_t n = utf8_char_length(page, p);
      if (n == 0 || page[p] == '\n') break;
      p += n;
    }
  }
  constexpr std::string_view kWindow = "window[\"ytInitialData\"]";
  for (size_t s = page.find(kWindow); s != std::string_view::npos; s = page.find(kWindow, s + 1)) {
    size_t p = s + kWindow.size();
    while (p < page.size() && (page[p] == ' ' || page[p] == '\t')) ++p;
    if (p == page.size() || page[p] != '=') continue;
    ++p;
    while (p < page.size() && (page[p] == ' ' || page[p] == '\t')) ++p;
    const size_t n = bracketed(page.substr(p));
    if (n != std::string_view::npos) return page.substr(p, n);
  }
  return std::nullopt;
}

const Json* member(const Json* node, const char* key) {
  if (!node || !node->is_object()) return nullptr;
  const auto it = node->find(key);
  return it == node->end() ? nullptr : &*it;
}

const Json* list(const Json* node) { return node && node->is_array() ? node : nullptr; }

std::vector<const Json*> video_entries(const Json& data) {
  std::vector<const Json*> entries;
  const Json* sections =
      list(member(member(member(member(member(&data, "contents"), "twoColumnSearchResultsRenderer"), "primaryContents"),
                         "sectionListRenderer"),
                  "contents"));
  if (sections) {
    for (const Json& section : *sections) {
      const Json* items = list(member(member(&section, "itemSectionRenderer"), "contents"));
      if (!items) continue;
      for (const Json& item : *items) {
        if (item.is_object() && item.contains("videoRenderer")) entries.push_back(&item);
      }
    }
  }
  if (!entries.empty()) return entries;
  const Json* grid =
      list(member(member(member(member(member(&data, "contents"), "twoColumnSearchResultsRenderer"), "primaryContents"),
                         "richGridRenderer"),
                  "contents"));
  if (!grid) return entries;
  for (const Json& item : *grid) {
    const Json* content = member(member(&item, "richItemRenderer"), "content");
    if (content && content->is_object() && content->contains("videoRenderer")) entries.push_back(content);
  }
  return entries;
}

// A text member, or "" (the lookup's empty text) for anything else.
std::string text_at(const Json* node) { return node && node->is_string() ? node->get<std::string>() : std::string(); }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "parse_results_page property violated: %s\n", what);
  std::abort();
}

bool starts_with(const char* text, std::string_view prefix) { return std::string_view(text).starts_with(prefix); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string page(reinterpret_cast<const char*>(bytes), size);
  const std::optional<std::string_view> text = page_data(page);
  std::optional<Json> data;
  if (text) {
    try {
      data = parse_json(*text);
    } catch (const JsonDecodeError&) {}
  }
  const std::vector<const Json*> entries = data ? video_entries(*data) : std::vector<const Json*>{};

  SongList songs;
  try {
    songs = parse_results_page(page);
  } catch (const YoutubeSearchError& e) {
    if (starts_with(e.what(), "can't get the results")) {
      if (text) fail("no page data found, but the page has some");
    } else if (starts_with(e.what(), "No results!")) {
      if (!data) fail("\"No results!\" without decodable page data");
      if (!entries.empty()) fail("\"No results!\" for a page with video entries");
    } else if (starts_with(e.what(), "invalid video length") || starts_with(e.what(), "video length out of range")) {
      if (entries.empty()) fail("a video length error without video entries");
    } else {
      fail("an unknown YoutubeSearchError");
    }
    return 0;
  } catch (const JsonDecodeError&) {
    if (!text) fail("a JSON error, but the page has no page data");
    if (data) fail("a JSON error for page data that decodes");
    return 0;
  }

  if (!data) fail("results from a page without decodable page data");
  if (songs.size() != entries.size()) fail("not one song per video entry");
  for (size_t i = 0; i < songs.size(); ++i) {
    const Json* video = member(entries[i], "videoRenderer");
    const YoutubeVideo* record = songs[i]->youtube_video();
    if (!record) fail("a song without its video record");
    if (record->id != text_at(member(video, "videoId"))) fail("a song's id is not its entry's videoId");
    const auto parts = youtube::split_title(record->title);
    if (songs[i]->title() != parts.title) fail("a song's title is not split_title's");
    const auto artists = songs[i]->artists();
    if (artists.empty() || artists.back() != record->channel) fail("the channel is not the last artist");
    if (!std::equal(parts.artists.begin(), parts.artists.end(), artists.begin(), artists.end() - 1)) {
      fail("a song's artists are not split_title's");
    }
  }
  return 0;
}
