/*
 * Turns a reference song into at most two requests and the chosen answer into lyric records.
 * download_lrclib builds the query, ask sends it under the shared lock, and decode_answer parses
 * the body. Both the exact answer and the search entry chosen by pick_result end in
 * lrclib_records, so the same rules apply to them. Only a 404 from the exact lookup leads to the
 * search; another error status ends in an empty list.
 */
#include "tunecrate/providers/lrclib.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/utils/id3.hpp"
#include "tunecrate/utils/lookup.hpp"
#include "tunecrate/utils/service_answer.hpp"
#include "tunecrate/utils/service_request.hpp"

#ifndef TUNECRATE_HOMEPAGE
#define TUNECRATE_HOMEPAGE ""
#endif

namespace tunecrate {

ProviderLock lrclib_lock;

namespace {

constexpr long kNotFound = 404;
// LRCLIB matches lengths within 2 s; a search result is taken on the same terms.
constexpr double kLengthTolerance = 2.0;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("tunecrate.lrclib");
  return instance;
}

http::Response ask(const std::string& path, const http::Params& params) {
  const http::Headers headers{{"User-Agent", lrclib_user_agent()}};
  return locked_get(lrclib_lock, "LRCLIB", services::base_url(kLrclibService) + path, params, headers);
}

// The first search result within the tolerance of `length` (any result
// when the length is unknown), or null.
const Json* pick_result(const Json& results, double length) {
  for (const Json& entry : results) {
    if (!entry.is_object()) continue;
    // Zero or less stands for an unknown length, so the first object wins without its duration
    // being read.
    if (length <= 0) return &entry;
    const double duration = lookup::get(entry, "duration", lookup::REAL);
    // The bound is inclusive, and the order of the answer decides, not closeness: for 200.5, an
    // entry of 202.5 is taken before a later one of 199.
    if (std::abs(duration - length) <= kLengthTolerance) return &entry;
  }
  return nullptr;
}

}  // namespace

const std::string& lrclib_user_agent() {
  // Built once on first use; C++ makes this initialisation thread-safe, so concurrent callers
  // share one string.
  static const std::string agent = [] {
    std::string text = "tunecrate/" TUNECRATE_VERSION;
    const std::string home = TUNECRATE_HOMEPAGE;
    if (!home.empty()) text += " (" + home + ")";
    return text;
  }();
  return agent;
}

SongList lrclib_records(const Json& entry) {
  if (!entry.is_object()) return {};
  // The type is tested before get<bool>, so a null or text value counts as not instrumental.
  if (const auto it = entry.find("instrumental"); it != entry.end() && it->is_boolean() && it->get<bool>()) return {};
  std::string plain = lookup::get(entry, "plainLyrics", lookup::TEXT);
  const std::string synced_text = lookup::get(entry, "syncedLyrics", lookup::TEXT);
  TimedLyrics synced = parse_lrc(synced_text);
  // A "synced" text without a valid time tag is plain lyrics.
  if (synced.empty() && plain.empty()) plain = synced_text;
  if (text::trim(plain).empty() && synced.empty()) return {};
  SongFields plain_fields;
  if (!text::trim(plain).empty()) plain_fields.lyrics = std::move(plain);
  SongFields synced_fields;
  if (!synced.empty()) synced_fields.lyrics = std::move(synced);
  // Both records are returned even when one has no lyrics, so index 0 stays plain and index 1
  // timed.
  return {std::make_shared<Song>(std::move(plain_fields)), std::make_shared<Song>(std::move(synced_fields))};
}

SongList download_lrclib(const Song& reference) {
  const std::string title = reference.title();
  const auto artists = reference.artists();
  if (text::trim(title).empty() || artists.empty() || text::trim(artists.front()).empty()) return {};
  const double length = reference.duration();
  logger()->info("Asking LRCLIB for the lyrics of '{}' by '{}'...", title, artists.front());

  http::Params params{{"track_name", title}, {"artist_name", artists.front()}};
  if (auto album = reference.album(); album && !album->empty()) params.emplace_back("album_name", *album);
  // Rounded to whole seconds: 214.6 is sent as 215.
  if (length > 0) params.emplace_back("duration", std::to_string(std::llround(length)));
  const http::Response exact = ask("/api/get", params);
  if (exact.status() != kNotFound) {
    if (exact.is_error()) return {};
    const std::optional<Json> data = decode_answer(exact.text(), *logger());
    return data ? lrclib_records(*data) : SongList{};
  }

  logger()->debug("LRCLIB has no exact match: searching");
  // Without album and length the query is wider; pick_result applies the length afterwards.
  const http::Response found = ask("/api/search", {{"track_name", title}, {"artist_name", artists.front()}});
  if (found.is_error()) return {};
  const std::optional<Json> data = decode_answer(found.text(), *logger());
  if (!data || !data->is_array()) return {};
  // entry points into data, which must stay alive until lrclib_records has read it.
  const Json* entry = pick_result(*data, length);
  if (!entry) {
    logger()->debug("No LRCLIB result within {} s of {} s", kLengthTolerance, length);
    return {};
  }
  return lrclib_records(*entry);
}

}  // namespace tunecrate
