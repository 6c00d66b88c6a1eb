#include "tunecrate/provider_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tunecrate/pipeline_slots.hpp"
#include "tunecrate/platform/services_testing.hpp"
#include "tunecrate/providers/itunes.hpp"

namespace tunecrate {
namespace {

// What a new row must keep true: a key, service name and place belongs to
// one row only, every default is a real HTTPS host, and every provider that
// is searched is also a reference (the ranking compares it with the others).
TEST(ProviderTable, RowsAreConsistent) {
  std::set<std::string> keys, service_names;
  std::set<int> reference_places, tag_places;
  for (const auto& row : provider_table()) {
    EXPECT_TRUE(keys.insert(row.key).second) << row.key;
    for (const auto& service : row.services) {
      EXPECT_TRUE(service_names.insert(std::string(service.name)).second) << service.name;
      EXPECT_EQ(service.default_url.rfind("https://", 0), 0u) << service.name;
      EXPECT_NE(service.default_url.back(), '/') << service.name;
    }
    if (row.reference_place) {
      EXPECT_TRUE(reference_places.insert(*row.reference_place).second) << row.key;
    }
    EXPECT_TRUE(tag_places.insert(row.tag_merge_place).second) << row.key;
    EXPECT_EQ(bool(row.search), bool(row.reference_place)) << row.key;
    EXPECT_FALSE(row.search && row.lyrics_search) << row.key;
  }
}

// The orders the pipeline walks and the names --service-url knows, as the
// user sees them today.
TEST(ProviderTable, OrdersAndServiceNames) {
  const std::vector<std::string> searched{"spotify", "itunes", "musixmatch", "deezer", "youtube"};
  EXPECT_EQ(search_order(), searched);
  EXPECT_EQ(reference_order(), searched);
  EXPECT_EQ(tag_merge_order(),
            (std::vector<std::string>{"spotify", "itunes", "musixmatch", "deezer", "youtube_dl", "youtube", "lrclib"}));
  EXPECT_EQ(lyrics_order(), std::vector<std::string>{"lrclib"});
  EXPECT_EQ(leavable_providers(), (std::vector<std::string>{"spotify", "itunes", "musixmatch", "deezer", "lrclib"}));
  EXPECT_EQ(service_names(), "spotify-token, spotify-api, spotify-accounts, itunes, musixmatch, deezer-api, youtube, lrclib");

  std::vector<std::string> slot_keys;
  for (const auto& [key, search] : default_slots().searches) {
    slot_keys.push_back(key);
    EXPECT_TRUE(search) << key;
  }
  EXPECT_EQ(slot_keys, searched);
  ASSERT_EQ(default_slots().lyrics.size(), 1u);
  EXPECT_EQ(default_slots().lyrics.front().first, "lrclib");
}

// --without: a left-out search answers nothing without asking (its service
// is unreachable here, so a request would fail), a left-out lyrics source
// is gone; the others are untouched.
TEST(ProviderTable, LeftOutProvidersAreNeverAsked) {
  services::set_base_url(kItunesService, "http://127.0.0.1:9");
  PipelineSlots slots = default_slots();
  leave_out(slots, {"itunes", "lrclib"});
  for (const auto& [key, search] : slots.searches) {
    if (key == "itunes") {
      EXPECT_TRUE(search("song", "artist", std::nullopt).empty());
    }
  }
  EXPECT_TRUE(slots.lyrics.empty());
  EXPECT_EQ(slots.searches.size(), default_slots().searches.size());
  EXPECT_ANY_THROW(default_slots().searches[1].second("song", "artist", std::nullopt));
  services::reset_defaults();
}

TEST(ProviderTable, DisplayNames) {
  std::pair<std::string, std::string> cases[] = {
      {"itunes", "iTunes"}, {"youtube", "YouTube"},       {"spotify", "Spotify"}, {"musixmatch", "Musixmatch"},
      {"deezer", "Deezer"}, {"youtube_dl", "Youtube_Dl"}, {"mIxED", "Mixed"},     {"", ""},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(get_provider_name(key), name) << key;
}

// The real ranking slot hands each provider's facts over: only Musixmatch's
// record without a length escapes the zero-second score.
TEST(ProviderTable, TheRankingSlotKnowsWhoseRecordsMayHaveNoLength) {
  auto song = [](double duration) {
    SongFields f;
    f.title = "Song";
    f.artists = {"Artist"};
    f.duration = duration;
    return std::make_shared<Song>(std::move(f));
  };
  Results results;
  results["musixmatch"] = {song(230), song(0)};
  results["deezer"] = results["musixmatch"];
  const SongList best{song(200)};
  EXPECT_EQ(default_slots().order_results("musixmatch", best, results).front(), results["musixmatch"][1]);
  EXPECT_EQ(default_slots().score_results("musixmatch", best, results).front().song, results["musixmatch"][1]);
  EXPECT_EQ(default_slots().order_results("deezer", best, results).front(), results["deezer"][0]);  // a tie
}

}  // namespace
}  // namespace tunecrate
