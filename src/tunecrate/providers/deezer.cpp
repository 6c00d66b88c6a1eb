#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/deezer_testing.hpp"

#include <fmt/format.h>

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/utils/lookup.hpp"
#include "tunecrate/utils/service_answer.hpp"
#include "tunecrate/utils/service_request.hpp"

namespace tunecrate {

ProviderLock deezer_lock;

namespace {

constexpr long long kQuotaExceeded = 4;

// The pacing of Deezer's requests and when the last ones started.
struct Pacing {
  std::mutex mutex;
  size_t requests = kDeezerPaceRequests;
  std::chrono::milliseconds window = kDeezerPaceWindow;
  std::chrono::milliseconds quota_wait = kDeezerQuotaWait;
  std::deque<std::chrono::steady_clock::time_point> started;  // within the last window, oldest first
};

Pacing& pacing() {
  static Pacing instance;
  return instance;
}

// Waits until one more request keeps the window's count within the pace,
// and counts it. Called with deezer_lock held: requests wait in line.
void wait_for_pace() {
  Pacing& p = pacing();
  std::unique_lock lock(p.mutex);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto window = p.window + kDeezerPaceMargin;
    while (!p.started.empty() && now - p.started.front() >= window) p.started.pop_front();
    if (p.started.size() < p.requests) {
      p.started.push_back(now);
      return;
    }
    const auto until = p.started.front() + window;
    lock.unlock();
    std::this_thread::sleep_until(until);
    lock.lock();
  }
}

// The error object of a Deezer answer ({"error":{"code":4,"message":...}}),
// or none. Only JSON objects are looked at: a song page is HTML.
std::optional<Json> error_of(const http::Response& response) {
  const std::string_view body = text::trim(response.text());
  if (!body.starts_with('{') || body.find("\"error\"") == std::string_view::npos) return std::nullopt;
  std::optional<Json> decoded;
  try {
    decoded = parse_json(body);
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
  if (!decoded->is_object()) return std::nullopt;
  const auto it = decoded->find("error");
  if (it == decoded->end() || !it->is_object()) return std::nullopt;
  return *it;
}

using lookup::Path;

constexpr std::string_view kCoverPrefix = "cover_";
constexpr std::string_view kCopyrightSign = "\u00A9";

// Sizes of the covers whose URL does not say, by the rest of their key.
struct NamedCoverSize {
  std::string_view name;
  long long size;
};
constexpr NamedCoverSize kNamedCoverSizes[] = {{"small", 56}, {"medium", 250}, {"big", 500}, {"xl", 1000}};

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("tunecrate.deezer");
  return instance;
}

// A member that must be there: its absence means the answer is not what we
// know, which is an error for whoever needed it.
const Json& required(const Json& map, const char* key, const char* what) {
  if (map.is_object()) {
    const auto it = map.find(key);
    if (it != map.end() && !it->is_null()) return *it;
  }
  throw UnexpectedAnswerError(std::string(what) + " has no '" + key + "'");
}

// "250x250-000000-80-0-0.jpg" -> 250: the file name starts with the size
// twice. Anything else gives no size.
std::optional<long long> size_from_url(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view file = url.substr(slash + 1);
  const size_t x = file.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const std::string_view head = file.substr(0, x);
  const std::string_view rest = file.substr(x + 1);
  const auto n = text::parse_digits(head);
  if (!n || *n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
  if (!rest.starts_with(std::to_string(*n))) return std::nullopt;
  return static_cast<long long>(*n);
}

std::optional<long long> size_from_name(std::string_view name) {
  for (const auto& named : kNamedCoverSizes) {
    if (named.name == name) return named.size;
  }
  return std::nullopt;
}

// Labels write "© 2020 Label"; the sign is the frame's business, not the text's.
std::string trim_copyright(std::string text) {
  static const Regex kOuterSpace(R"(^\s+|\s+$)");
  size_t begin = 0;
  size_t end = text.size();
  while (std::string_view(text).substr(begin, end - begin).starts_with(kCopyrightSign)) begin += kCopyrightSign.size();
  while (end - begin >= kCopyrightSign.size() &&
         std::string_view(text).substr(begin, end - begin).ends_with(kCopyrightSign)) {
    end -= kCopyrightSign.size();
  }
  return kOuterSpace.replace(std::string_view(text).substr(begin, end - begin), "");
}

}  // namespace

http::Response deezer_get(const std::string& url, const http::Params& params) {
  return locked(deezer_lock, [&] {
    for (int retries = 0;; ++retries) {
      wait_for_pace();
      http::Response response = service_get("Deezer", url, params);
      const std::optional<Json> error = error_of(response);
      if (!error || lookup::get(*error, "code", lookup::INTEGER) != kQuotaExceeded) return response;
      const std::string refusal = fmt::format("Rate limited by Deezer (error 4, {})",
                                              lookup::get(*error, "message", lookup::TEXT));
      if (retries == kDeezerQuotaRetries) {
        const std::string text = fmt::format("{} {} times in a row: giving up", refusal, retries + 1);
        logger()->warn("{}", text);
        throw RateLimitError(text);
      }
      std::chrono::milliseconds wait;
      {
        std::lock_guard lock(pacing().mutex);
        wait = pacing().quota_wait;
      }
      logger()->info("{}: asking again in {} s", refusal, std::chrono::duration<double>(wait).count());
      std::this_thread::sleep_for(wait);
    }
  })();
}

namespace deezer {

void set_pacing_for_testing(size_t requests, std::chrono::milliseconds window, std::chrono::milliseconds quota_wait) {
  std::lock_guard lock(pacing().mutex);
  pacing().requests = requests;
  pacing().window = window;
  pacing().quota_wait = quota_wait;
  pacing().started.clear();
}

void reset_pacing_for_testing() {
  set_pacing_for_testing(kDeezerPaceRequests, kDeezerPaceWindow, kDeezerQuotaWait);
}

}  // namespace deezer

SongList download_deezer(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& /*market*/) {
  logger()->info("Searching {} on Deezer...", format_query(song, artist, std::nullopt));

  const std::string q = artist && !artist->empty() ? "title:\"" + song + "\" artist:\"" + *artist + "\"" : song;
  const std::string url = services::base_url(kDeezerApiService) + "/search/track";
  const std::string body = deezer_get(url, {{"q", q}}).text();

  const std::optional<Json> decoded = decode_answer(body, *logger());
  if (!decoded) return {};
  const Json& answer = *decoded;
  if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
    // Deezer's own refusal of the search (its quota is handled above): it
    // answers nothing.
    logger()->info("Deezer answered error {}: {}", dump_json(answer["error"].value("code", Json())),
                   lookup::get(answer["error"], "message", lookup::TEXT));
    return {};
  }

  // An error answer ({"error": {...}}) has no data: that is a failure of the
  // search, not "nothing found".
  if (!answer.is_object() || !answer.contains("data")) {
    throw UnexpectedAnswerError("Deezer search answer has no 'data'");
  }
  const Json& data = answer["data"];
  if (!data.is_null() && !data.is_array()) throw UnexpectedAnswerError("Deezer search answer's 'data' is not a list");
  if (data.is_null() || data.empty()) {
    logger()->debug("No 'data' index");
    return {};
  }

  SongList songs;
  songs.reserve(data.size());
  for (const Json& result : data) songs.push_back(std::make_shared<DeezerLazySong>(result));
  // Formatting reads the records, so only when the line is wanted.
  if (logger()->should_log(spdlog::level::debug)) logger()->debug("Results:\n{}", display_list(songs));
  return songs;
}

DeezerLazySong::DeezerLazySong(Json result) : result_(std::move(result)) {
  fields_.picture = std::make_shared<DeezerPictureProvider>(result_);
}

const Json& DeezerLazySong::app_state() const {
  static const Regex kAppState("<script>window.__DZR_APP_STATE__ ?= ?(.*?);?</script>", Regex::kLinearLimit);
  if (page_) return *page_;
  // Fetched from here on, whatever happens: a page that fails is not asked
  // for again by the next field read.
  page_ = Json::object();

  const Json& link = required(result_, "link", "Deezer search result");
  const std::string url = link.is_string() ? link.get<std::string>() : dump_json(link);
  logger()->info("Downloading song page ({})...", url);
  // http::get refuses anything but http and https, so a link to another
  // scheme fails like an unreachable page.
  const std::string body = deezer_get(url).text();

  const auto match = kAppState.search(body);
  if (!match) {
    logger()->debug("JSON data not found in the song page");
    return *page_;
  }
  if (auto decoded = decode_answer(*match->group(1), *logger())) page_ = std::move(*decoded);
  return *page_;
}

Json DeezerLazySong::data() const { return lookup::get(app_state(), "DATA", lookup::MAP); }

const Json& DeezerLazySong::page_data() const {
  static const Json kEmpty = Json::object();
  const Json* found = lookup::follow(app_state(), "DATA");
  return found && found->is_object() ? *found : kEmpty;
}

std::string DeezerLazySong::title() const {
  if (fetched()) return lookup::get(page_data(), "SNG_TITLE", lookup::TEXT);
  const Json& title = required(result_, "title", "Deezer search result");
  if (auto text = lookup::convert(title, lookup::TEXT)) return *text;
  throw UnexpectedAnswerError("Deezer search result's 'title' is not a text");
}

std::vector<std::string> DeezerLazySong::artists() const {
  if (!fetched()) return {lookup::get(result_, Path{"artist", "name"}, lookup::TEXT)};
  const Json& fields = page_data();
  std::vector<std::string> names;
  for (const Json& artist : lookup::get(fields, "ARTISTS", lookup::LIST)) {
    names.push_back(lookup::get(artist, "ART_NAME", lookup::TEXT));
  }
  if (names.empty()) {
    // Pages list the main artists as a list of names; a single text is
    // taken as it is.
    names.push_back(lookup::get(fields, Path{"SNG_CONTRIBUTORS", "main_artist"},
                                Path{"SNG_CONTRIBUTORS", "main_artist", 0}, lookup::TEXT));
  }
  return names;
}

std::optional<std::string> DeezerLazySong::album() const {
  if (!fetched()) return lookup::get(result_, Path{"album", "title"}, lookup::TEXT);
  return lookup::get(page_data(), "ALB_TITLE", lookup::TEXT);
}

double DeezerLazySong::duration() const {
  if (!fetched()) return lookup::get(result_, "duration", lookup::REAL);
  return lookup::get(page_data(), "DURATION", lookup::REAL);
}

std::optional<std::vector<std::string>> DeezerLazySong::composers() const {
  std::vector<std::string> names;
  for (const Json& name : lookup::get(page_data(), Path{"SNG_CONTRIBUTORS", "composer"}, lookup::LIST)) {
    if (auto text = lookup::convert(name, lookup::TEXT)) names.push_back(std::move(*text));
  }
  return names;
}

std::optional<DateTime> DeezerLazySong::release_date() const {
  const auto date = lookup::get(page_data(), "PHYSICAL_RELEASE_DATE", lookup::DATE);
  if (!date) return std::nullopt;
  return DateTime{date->year, date->month, date->day};
}

std::optional<std::string> DeezerLazySong::isrc() const { return lookup::get(page_data(), "ISRC", lookup::TEXT); }

std::optional<TrackNumber> DeezerLazySong::track_number() const {
  const long long number = lookup::get(page_data(), "TRACK_NUMBER", lookup::INTEGER);
  if (number == 0) return std::nullopt;
  return TrackNumber{number, std::nullopt};
}

std::optional<std::string> DeezerLazySong::copyright() const {
  return trim_copyright(lookup::get(page_data(), "COPYRIGHT", lookup::TEXT));
}

Lyrics DeezerLazySong::lyrics() const {
  TimedLyrics lines;
  for (const Json& entry : lookup::get(app_state(), Path{"LYRICS", "LYRICS_SYNC_JSON"}, lookup::LIST)) {
    lines.push_back({lookup::get(entry, "line", lookup::TEXT),
                     static_cast<double>(lookup::get(entry, "milliseconds", lookup::INTEGER)) / 1000.0});
  }
  return lines;
}

DeezerPictureProvider::DeezerPictureProvider(const Json& result) { build(result); }

std::vector<PicturePtr> DeezerPictureProvider::get_sure_pictures(const Json& result) const {
  std::vector<PicturePtr> pictures;
  const Json album = lookup::get(result, "album", lookup::MAP);
  for (const auto& [key, value] : album.items()) {
    const std::string_view name(key);
    if (!name.starts_with(kCoverPrefix)) continue;
    // A cover URL we would refuse to fetch would fail the song's cover later.
    if (!value.is_string() || !http::is_http_url(value.get<std::string>())) continue;
    const std::string url = value.get<std::string>();
    auto size = size_from_url(url);
    if (!size) size = size_from_name(name.substr(kCoverPrefix.size()));
    if (!size) continue;
    pictures.push_back(std::make_shared<Picture>(url, *size));
  }
  return pictures;
}

}  // namespace tunecrate
