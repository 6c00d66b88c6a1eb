#include "tunecrate/utils/query.hpp"

#include <algorithm>

#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate {
namespace {

// A video named in the song text: "youtube:ID", a watch URL (its query
// string is read for "v"), a Shorts URL or a youtu.be link. The youtube.com
// forms may come without their scheme, as browsers show them; then they
// start the text or follow a blank, so that another host ending in
// "youtube.com" is no match.
const Regex& video_pattern() {
  static const Regex r(R"(\byoutube:(?P<id>\S*))"
                       R"(|(?:\bhttps?://|(?<!\S))(?:(?:www|m|music)\.)?youtube\.com/)"
                       R"((?:watch\?(?P<query>\S*)|shorts/(?P<shorts>[^\s?#/]*)(?:[?#/]\S*)?))"
                       R"(|\bhttps?://youtu\.be/(?P<short>[^\s?#/]*)(?:[?#]\S*)?)");
  return r;
}

// The first "v" of a watch URL's query string ("" when there is none).
std::string video_param(std::string_view query) {
  query = query.substr(0, query.find('#'));
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    if (part.substr(0, 2) == "v=") return std::string(part.substr(2));
    start = end + 1;
  }
  return {};
}

}  // namespace

bool is_video_id(std::string_view id) {
  constexpr size_t kVideoIdLength = 11;
  return id.size() == kVideoIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

std::string market_code(std::string_view written) {
  std::string code(written);
  for (char& c : code) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return code;
}

ParsedQuery parse_query(const std::string& query) {
  static const Regex kMarket(R"(\bmarket:([\w-]+))");
  ParsedQuery parsed;
  std::string rest = query;
  if (auto m = video_pattern().search(rest)) {
    if (auto id = m->group("id")) {
      parsed.video = std::string(*id);
    } else if (auto shortened = m->group("short")) {
      parsed.video = std::string(*shortened);
    } else if (auto shorts = m->group("shorts")) {
      parsed.video = std::string(*shorts);
    } else {
      parsed.video = video_param(m->group("query").value_or(""));
    }
    rest = rest.substr(0, m->start()) + rest.substr(m->end());
  }
  if (auto m = kMarket.search(rest)) {
    parsed.market = market_code(*m->group(1));
    rest = rest.substr(0, m->start()) + rest.substr(m->end());
  }
  auto sep = rest.find("--");
  if (sep == std::string::npos) {
    parsed.song = rest;
  } else {
    parsed.song = std::string(text::trim(std::string_view(rest).substr(0, sep)));
    parsed.artist = std::string(text::trim(std::string_view(rest).substr(sep + 2)));
  }
  return parsed;
}

std::string format_query(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market) {
  std::string out = "'" + song + "'";
  if (artist && !artist->empty()) out += " - '" + *artist + "'";
  if (market && !market->empty()) out += " on '" + *market + "' market";
  return out;
}

}  // namespace tunecrate
