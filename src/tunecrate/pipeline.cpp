#include "tunecrate/pipeline.hpp"

#include <fmt/format.h>

#include <exception>

#include "tunecrate/error_report.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/thread_pool.hpp"

namespace tunecrate {
namespace {

// The limit of provider workers per song: more than the five searches, and
// the pool starts only the threads its searches need.
constexpr size_t kProviderWorkers = 10;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("tunecrate");
  return l;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string repr(const std::optional<std::string>& value) {
  return value ? fmt::format("'{}'", *value) : "None";
}

// The first entry of every other provider, in preference order.
SongList get_best_songs(const std::string& provider, Results& results) {
  SongList best;
  for (const auto& key : kBestProviders) {
    if (key == provider) continue;
    const SongList& list = results[key];
    if (!list.empty()) best.push_back(list.front());
  }
  return best;
}

}  // namespace

ParsedQuery parse_query(const std::string& query) {
  static const Regex kMarket(R"(\bmarket:([\w-]+))");
  ParsedQuery parsed;
  std::string rest = query;
  if (auto m = kMarket.search(query)) {
    parsed.market = std::string(*m->group(1));
    rest = query.substr(0, m->start()) + query.substr(m->end());
  }
  auto sep = rest.find("--");
  if (sep == std::string::npos) {
    parsed.song = rest;
  } else {
    parsed.song = trim(std::string_view(rest).substr(0, sep));
    parsed.artist = trim(std::string_view(rest).substr(sep + 2));
  }
  return parsed;
}

std::string watch_url(const std::string& video_id) {
  return services::base_url(services::Service::Youtube) + "/watch?v=" + http::quote_path(video_id);
}

std::optional<std::string> download_song(const std::string& query, const PipelineSlots& slots,
                                         const std::filesystem::path& destination) {
  logger()->info("Downloading '{}'", query);
  const ParsedQuery q = parse_query(query);
  logger()->debug("Parsed query: song = {}, artist = {}, market = {}", repr(q.song), repr(q.artist),
                  repr(q.market));

  Results results;
  for (const auto& [key, search] : slots.actions) results[key];

  {
    ThreadPool<SongList> pool(kProviderWorkers);
    std::vector<std::string> keys;
    for (const auto& [key, search] : slots.actions) {
      keys.push_back(key);
      pool.submit([search = search, q] { return search(q.song, q.artist, q.market); });
    }
    while (auto done = pool.next_completed()) {
      const std::string& key = keys[done->index];
      if (done->error) {
        report_error("Error when executing " + key + ":", done->error);
      } else {
        results[key] = std::move(*done->value);
      }
      if (key == "youtube" && results[key].empty()) {
        logger()->error("No videos available!");
        pool.cancel_pending();
        return std::nullopt;  // the pool's destructor waits for the running searches
      }
    }
  }

  for (const auto& [key, search] : slots.actions) {
    if (results[key].empty()) results[key].push_back(Song::make_empty());
  }

  for (const auto& [key, search] : slots.actions) {
    if (key != "spotify") {
      SongList best = get_best_songs(key, results);
      SongList ordered = slots.order_results(key, best, results);
      results[key] = std::move(ordered);
    }
    if (results[key].empty()) {
      if (key == "youtube") {
        logger()->error("No videos available!");
        return std::nullopt;
      }
      results[key].push_back(Song::make_empty());
    }
  }

  const YoutubeVideo* video = results["youtube"].front()->youtube_video();
  if (!video) throw std::logic_error("the chosen YouTube candidate carries no video record");
  // Made only now: a song that ends before its download leaves no trace.
  files::PrivateFolder work(destination);
  const SongFolders folders{work.path(), destination};
  auto [filename, downloader_song] = slots.download(watch_url(video->id), folders.work);
  return slots.finish(results, filename, downloader_song, folders);
}

}  // namespace tunecrate
