/*
 * Checks the lookup against a local test server and the conversion of entries on its own. The
 * LrclibTest cases register replies for the two API paths, call download_lrclib, then compare both
 * the returned records and the requests the server logged. That log grows across calls, so tests
 * that count requests after earlier calls clear it first. The LrclibRecords case feeds JSON
 * straight to lrclib_records and needs no server.
 */
#include "tunecrate/providers/lrclib.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_fixture.hpp"
#include "support/test_server.hpp"

// Songs are made with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tunecrate {
namespace {

using testing::Reply;
using testing::Request;

constexpr const char* kPlain = "Placeholder line one\nPlaceholder line two";
// The tags stand for 1.5 and 4.0 seconds, the times the first test expects back.
constexpr const char* kSynced = "[00:01.50]Placeholder line one\n[00:04.00]Placeholder line two";

// A non-empty extra replaces the plain lyrics rather than adding to them, which lets a test tell
// by the text which of several entries was picked.
std::string entry(double duration, const std::string& extra = "") {
  Json e = Json::object();
  e["id"] = 7;
  e["trackName"] = "Track";
  e["artistName"] = "Artist";
  e["duration"] = duration;
  e["instrumental"] = false;
  e["plainLyrics"] = kPlain;
  e["syncedLyrics"] = kSynced;
  if (!extra.empty()) e["plainLyrics"] = extra;
  return e.dump();
}

const Reply kNotFound =
    Reply::json(R"({"code":404,"name":"TrackNotFound","message":"Failed to find specified track"})", 404);

// The second artist is there to show that only the first one is sent. A duration of 0 and an album
// of nullopt make a reference without them.
Song reference(double duration, std::optional<std::string> album = "Album") {
  return Song({.title = "Track", .artists = {"Artist", "Guest"}, .album = std::move(album), .duration = duration});
}

// Reads the first record. Lyrics that hold another alternative than text give an empty string,
// while an empty list makes at(0) throw, so callers check the size first where that can happen.
std::string plain_of(const SongList& records) {
  const Lyrics lyrics = records.at(0)->lyrics();
  const auto* text = std::get_if<std::string>(&lyrics);
  return text ? *text : "";
}

// Reads the second record in the same way, with no lines when it holds no timed lyrics.
TimedLyrics synced_of(const SongList& records) {
  const Lyrics lyrics = records.at(1)->lyrics();
  const auto* lines = std::get_if<TimedLyrics>(&lyrics);
  return lines ? *lines : TimedLyrics{};
}

class LrclibTest : public testing::ServiceTest {};

TEST_F(LrclibTest, AsksForTheExactTrackAndKeepsLyricsOnly) {
  server_.route("lrclib", "/api/get", Reply::json(entry(215.4)));

  const SongList records = download_lrclib(reference(214.6));

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(plain_of(records), kPlain);
  EXPECT_EQ(synced_of(records), (TimedLyrics{{"Placeholder line one", 1.5}, {"Placeholder line two", 4.0}}));
  // The entry has a duration of 215.4, yet the records must keep 0: nothing but the lyrics is
  // carried over.
  for (const auto& record : records) EXPECT_TRUE(record->empty() && record->duration() == 0 && !record->album());

  const auto requests = server_.requests("lrclib");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].params, (std::vector<std::pair<std::string, std::string>>{
                                    {"track_name", "Track"}, {"artist_name", "Artist"},
                                    {"album_name", "Album"}, {"duration", "215"}}));
  EXPECT_EQ(requests[0].header("user-agent"), lrclib_user_agent());
  EXPECT_EQ(lrclib_user_agent().rfind("tunecrate/" TUNECRATE_VERSION, 0), 0u);
}

TEST_F(LrclibTest, AReferenceWithoutAlbumOrLengthLeavesThemOut) {
  server_.route("lrclib", "/api/get", Reply::json(entry(100)));
  download_lrclib(reference(0, std::nullopt));
  EXPECT_EQ(server_.requests("lrclib").at(0).params,
            (std::vector<std::pair<std::string, std::string>>{{"track_name", "Track"}, {"artist_name", "Artist"}}));
}

// On TrackNotFound, one search by title and artist; the first result within
// 2 s of the reference's length wins (the first of all without a length).
TEST_F(LrclibTest, SearchesWhenTheExactTrackIsUnknown) {
  server_.route("lrclib", "/api/get", kNotFound);
  server_.route("lrclib", "/api/search",
                Reply::json("[" + entry(300, "far") + "," + entry(202.5, "near") + "," + entry(199, "later") + "]"));
  // With entries of 300, 202.5 and 199 in that order, 200.5 takes "near" at exactly 2.0 although
  // 199 is closer, 0 takes the first entry, 298.1 takes "far" at 1.9, and 250 is at least 47.5
  // from all three and gets nothing.
  const std::pair<double, const char*> cases[] = {{200.5, "near"}, {0, "far"}, {298.1, "far"}, {250, ""}};
  for (const auto& [length, expected] : cases) {
    // Cleared for each case, so that the count of two below covers one exact lookup and one
    // search.
    server_.clear_log();
    const SongList records = download_lrclib(reference(length));
    EXPECT_EQ(records.empty() ? "" : plain_of(records), std::string(expected)) << length;
    const auto requests = server_.requests("lrclib");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/api/search");
    EXPECT_EQ(requests[1].params, (std::vector<std::pair<std::string, std::string>>{{"track_name", "Track"},
                                                                                    {"artist_name", "Artist"}}));
  }
}

TEST_F(LrclibTest, UnknownEverywhereOrAFailedAnswerGivesNothing) {
  server_.route("lrclib", "/api/get", kNotFound);
  server_.route("lrclib", "/api/search", Reply::json("[]"));
  EXPECT_TRUE(download_lrclib(reference(200)).empty());
  // A 404 from the search is an error like any other there: it gives an empty list and no further
  // request.
  server_.route("lrclib", "/api/search", kNotFound);
  EXPECT_TRUE(download_lrclib(reference(200)).empty());
  server_.route("lrclib", "/api/get", Reply::json("{}", 500));
  server_.clear_log();
  EXPECT_TRUE(download_lrclib(reference(200)).empty());
  EXPECT_EQ(server_.requests("lrclib").size(), 1u);  // a fault is no "not found"
  // Nothing to ask without a title or an artist.
  server_.clear_log();
  // The title alone is not enough; the empty log proves that the check comes before any request.
  EXPECT_TRUE(download_lrclib(Song({.title = "Track"})).empty());
  EXPECT_TRUE(server_.requests("lrclib").empty());
}

TEST(LrclibRecords, LyricsOfAnEntry) {
  struct Case {
    const char* name;
    const char* json;
    std::string plain;
    size_t timed_lines;
  } cases[] = {
      {"both", R"({"plainLyrics":"a\nb","syncedLyrics":"[00:01.00]a\n[00:02.00]b"})", "a\nb", 2},
      {"plain only", R"({"plainLyrics":"a\nb","syncedLyrics":null})", "a\nb", 0},
      {"synced only", R"({"plainLyrics":null,"syncedLyrics":"[00:01.00]a"})", "", 1},
      {"synced without a time tag counts as plain", R"({"plainLyrics":"","syncedLyrics":"a\nb"})", "a\nb", 0},
      {"untimed lines of a synced text are dropped", R"({"syncedLyrics":"[ti:x]\n[00:01.00]a\nb"})", "", 1},
  };
  // Each case yields two records even when only one kind of lyrics exists; the size is asserted
  // first because both helpers index into the list.
  for (const auto& c : cases) {
    const SongList records = lrclib_records(parse_json(c.json));
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(plain_of(records), c.plain) << c.name;
    EXPECT_EQ(synced_of(records).size(), c.timed_lines) << c.name;
  }
  // The instrumental flag wins over lyrics that are present, null lyrics count as none, and an
  // array is refused because an entry must be an object.
  for (const char* none : {R"({"instrumental":true,"plainLyrics":"a","syncedLyrics":"[00:01.00]a"})",
                           R"({"instrumental":false,"plainLyrics":null,"syncedLyrics":null})", R"([])"}) {
    EXPECT_TRUE(lrclib_records(parse_json(none)).empty()) << none;
  }
}

}  // namespace
}  // namespace tunecrate
