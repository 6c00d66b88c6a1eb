// Reading the data embedded in a very large page: a Deezer song page, a
// Musixmatch lyrics page and a YouTube results page whose data is 50 MB
// (real pages are under 1 MB). Each is read the way the provider reads it:
// the Deezer and Musixmatch pages fetched from a local test server (so the
// loopback transfer and the JSON decoding are part of the time), the YouTube
// page handed to its parser. BM_PagePattern times the extraction alone: the
// Deezer song-page pattern (as written in providers/deezer.cpp) finding the
// 50 MB of data. The target is well under a second per page.
//
//   build-bench/page_data_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <string>

#include "support/fixtures.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/services_testing.hpp"
#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/musixmatch.hpp"
#include "tunecrate/providers/youtube.hpp"

namespace tunecrate {
namespace {

using testing::Reply;
using testing::TestServer;

constexpr size_t kDataBytes = 50 * 1000 * 1000;

// A JSON member that makes the data kDataBytes long: braces, semicolons and
// almost-closing tags, which the page patterns have to look at, in a text.
std::string filler_member() {
  std::string text;
  while (text.size() < kDataBytes) text += "};x;</scrip ";
  return "\"filler\":\"" + text + "\"";
}

void BM_PagePattern(benchmark::State& state) {
  const std::string page =
      "<html><body><script>window.__DZR_APP_STATE__ = {" + filler_member() + "};</script></body></html>";
  const Regex pattern("<script>window.__DZR_APP_STATE__ ?= ?(.*?);?</script>", Regex::kLinearLimit);
  for (auto _ : state) {
    const auto match = pattern.search(page);
    if (!match || match->group(1)->size() < kDataBytes) state.SkipWithError("the page data was not found");
  }
}
BENCHMARK(BM_PagePattern)->Unit(benchmark::kMillisecond);

void BM_DeezerSongPage(benchmark::State& state) {
  TestServer server;
  server.point_services_here();
  server.route("media", "/track/1",
               Reply::html("<html><body><script>window.__DZR_APP_STATE__ = {\"DATA\":{\"ISRC\":\"GBAAA0000001\"}," +
                           filler_member() + "};</script></body></html>"));
  const Json result = {{"title", "Big"}, {"link", server.url("media") + "/track/1"}};
  for (auto _ : state) {
    DeezerLazySong song(result);
    if (song.isrc() != "GBAAA0000001") state.SkipWithError("the page data was not read");
  }
  services::reset_defaults();
}
BENCHMARK(BM_DeezerSongPage)->Unit(benchmark::kMillisecond);

void BM_MusixmatchLyricsPage(benchmark::State& state) {
  TestServer server;
  server.point_services_here();
  server.route("musixmatch", "/search/.*", Reply::html(testing::fixture("musixmatch/search-page.html")));
  server.route("musixmatch", "/lyrics/.*",
               Reply::html(testing::replace_all(testing::fixture("musixmatch/lyrics-page.html"), R"("hasLyrics":true)",
                                                R"("hasLyrics":true,)" + filler_member())));
  for (auto _ : state) {
    const SongList songs = download_musixmatch("Soliloquy", "Lou Doillon", std::nullopt);
    if (songs.size() != 1 || songs.front()->title() != "Soliloquy") state.SkipWithError("the page data was not read");
  }
  services::reset_defaults();
}
BENCHMARK(BM_MusixmatchLyricsPage)->Unit(benchmark::kMillisecond);

void BM_YoutubeResultsPage(benchmark::State& state) {
  std::string json = testing::real_fixture("youtube/innertube-search-2022-11-query-test.json");
  json.insert(json.find('{') + 1, filler_member() + ",");
  const std::string page = "<html><script>var ytInitialData = " + json + ";</script></html>";
  for (auto _ : state) {
    if (parse_results_page(page).size() != 20) state.SkipWithError("the page data was not read");
  }
}
BENCHMARK(BM_YoutubeResultsPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tunecrate

BENCHMARK_MAIN();
