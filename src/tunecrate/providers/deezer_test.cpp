#include "tunecrate/providers/deezer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/fixtures.hpp"
#include "support/service_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/pipeline.hpp"
#include "tunecrate/providers/deezer_testing.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/utils/service_request.hpp"
#include "tunecrate/utils/lookup.hpp"
#include "tunecrate/utils/ranking.hpp"

namespace tunecrate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using testing::replace_all;
using testing::Reply;
using testing::TestServer;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A real search answer whose song-page links point at the test server's
// media listener instead of www.deezer.com.
std::string capture_pointing_at(const TestServer& server, const std::string& name) {
  return server.expand(
      replace_all(testing::real_fixture("deezer/" + name), R"(https:\/\/www.deezer.com\/track\/)", "{{media}}/track/"));
}

// A minimal song page around a state text.
std::string page_with_state(const std::string& state) {
  return "<!DOCTYPE html><html><head><title>Deezer</title></head><body>\n"
         "<script>window.__DZR_APP_STATE__ = " +
         state + "</script>\n</body></html>\n";
}

std::vector<std::pair<long long, bool>> sizes_of(const PictureRef& ref) {
  std::vector<std::pair<long long, bool>> out;
  const auto* provider = std::get_if<PictureProviderPtr>(&ref);
  if (!provider || !*provider) return out;
  for (const auto& p : (*provider)->pictures()) out.emplace_back(p->size(), p->sure());
  return out;
}

std::vector<std::pair<std::string, double>> lines_of(const Lyrics& lyrics) {
  std::vector<std::pair<std::string, double>> out;
  if (const auto* timed = std::get_if<TimedLyrics>(&lyrics)) {
    for (const auto& line : *timed) out.emplace_back(line.text, line.seconds);
  }
  return out;
}

// Every page-only field read the page; a fetched record whose page could not
// be read answers these.
void expect_fetched_and_empty(const DeezerLazySong& song) {
  EXPECT_TRUE(song.fetched());
  EXPECT_EQ(song.title(), "");
  EXPECT_THAT(song.artists(), ElementsAre(""));
  EXPECT_EQ(song.album(), "");
  EXPECT_EQ(song.duration(), 0);
  EXPECT_EQ(song.composers(), std::vector<std::string>{});
  EXPECT_EQ(song.release_date(), std::nullopt);
  EXPECT_EQ(song.isrc(), "");
  EXPECT_EQ(song.track_number(), std::nullopt);
  EXPECT_EQ(song.copyright(), "");
  EXPECT_TRUE(lines_of(song.lyrics()).empty());
  EXPECT_TRUE(std::holds_alternative<TimedLyrics>(song.lyrics()));
  // The picture provider comes from the search result, not the page.
  EXPECT_EQ(sizes_of(song.picture()).size(), 7u);
}

class DeezerTest : public testing::ServiceTest {
 protected:
  // Searches with the 2021 "Soliloquy" answer and song pages served from
  // `page` (the realistic fixture by default).
  SongList search_soliloquy(Reply page = Reply::html(testing::fixture("deezer/song-page.html"))) {
    server_.route("deezer-api", "/search/track",
                  Reply::json(capture_pointing_at(server_, "api-search-soliloquy-2021.json")));
    server_.route("media", "/track/.*", page);
    return download_deezer("Soliloquy", std::nullopt, std::nullopt);
  }

  static const DeezerLazySong& lazy(const SongPtr& song) {
    const auto* lazy = dynamic_cast<const DeezerLazySong*>(song.get());
    EXPECT_NE(lazy, nullptr);
    return *lazy;
  }
};

// Each real answer becomes one record per entry, in the service's order,
// with the values written in the capture (checked by hand).
TEST_F(DeezerTest, RealAnswersBecomeRecordsWithoutFetchingPages) {
  struct Case {
    std::string file;
    size_t count;
    std::string title, artist, album;
    double duration;
    std::string last_title;
  };
  const Case cases[] = {
      {"api-search-soliloquy-2021.json", 25, "Soliloquy", "Dave Brubeck", "Nightclub", 199, "It's you"},
      {"api-search-soliloquy-2019.json", 25, "Too much", "Lou Doillon", "Soliloquy", 209,
       "2112: Overture / The Temples Of Syrinx / Discovery / Presentation / Oracle / Soliloquy / Grand Finale "
       "(Medley)"},
      {"api-search-billy-jean-limit2-2021.json", 2, "Billie Jean", "Michael Jackson", "Michael Jackson's This Is It",
       293, "Billie Jean"},
      {"api-search-track-lou-doillon-joke-2019.json", 1, "The joke", "Lou Doillon", "Soliloquy", 200, "The joke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    server_.route("deezer-api", "/search/track", Reply::json(capture_pointing_at(server_, c.file)));
    const SongList songs = download_deezer("x", std::nullopt, std::nullopt);
    ASSERT_EQ(songs.size(), c.count);
    const auto& first = lazy(songs.front());
    EXPECT_EQ(first.title(), c.title);
    EXPECT_THAT(first.artists(), ElementsAre(c.artist));
    EXPECT_EQ(first.album(), c.album);
    EXPECT_EQ(first.duration(), c.duration);
    EXPECT_EQ(songs.back()->title(), c.last_title);
    for (const auto& song : songs) EXPECT_FALSE(lazy(song).fetched());
    // Fields no Deezer record has.
    EXPECT_EQ(first.language(), std::nullopt);
    EXPECT_EQ(first.genre(), std::nullopt);
    EXPECT_EQ(first.comments(), std::nullopt);
  }
  EXPECT_TRUE(server_.requests("media").empty());
  EXPECT_THAT(capture_.text(),
              HasSubstr("[tunecrate.deezer] Results:\n<Song 'Soliloquy' by Dave Brubeck album Nightclub 199 s>\n"
                        "<Song 'Soliloquy (Remastered)' by Erroll Garner album Soliloquy (Remastered) 366 s>\n"));
  EXPECT_THAT(capture_.text(), HasSubstr("[tunecrate.deezer] JSON decoding OK\n"));
}

TEST_F(DeezerTest, CoversOfARealResultAreSizedFromTheirFileNames) {
  const SongList songs = search_soliloquy();
  const auto provider = std::get<PictureProviderPtr>(songs.front()->picture());
  // "cover" (an API URL without a size, and no size by name) is skipped.
  EXPECT_THAT(sizes_of(songs.front()->picture()),
              ElementsAre(Pair(1200, false), Pair(1000, true), Pair(800, false), Pair(500, true), Pair(300, false),
                          Pair(250, true), Pair(56, true)));
  const std::string base = "https://e-cdns-images.dzcdn.net/images/cover/ea002e883dc246dd5bcfb680b0436afe/";
  EXPECT_EQ(provider->pictures()[0]->url(), base + "1200x1200-000000-80-0-0.jpg");
  EXPECT_EQ(provider->pictures()[1]->url(), base + "1000x1000-000000-80-0-0.jpg");
  EXPECT_EQ(provider->pictures()[6]->url(), base + "56x56-000000-80-0-0.jpg");
}

TEST_F(DeezerTest, CoverSizesFromUrlOrName) {
  const std::string dir = "https://e-cdns-images.dzcdn.net/images/cover/ea002e88/";
  struct Case {
    std::string name;
    Json album;
    std::vector<std::pair<long long, bool>> expected;
  };
  const std::vector<Case> cases = {
      // The guesses would all be this same file again: none is added.
      {"xl without a size in its URL: 1000 by name", {{"cover_xl", dir + "cover.jpg"}}, {{1000, true}}},
      {"unknown name without a size in its URL: skipped", {{"cover_huge", dir + "cover.jpg"}}, {}},
      {"two different numbers in the file name: by name, or skipped",
       {{"cover_odd", dir + "250x300.jpg"}, {"cover_medium", dir + "250x300.jpg"}},
       {{1200, false}, {1000, false}, {800, false}, {500, false}, {300, false}, {250, true}}},
      {"the size in the file name wins over the name",
       {{"cover_small", dir + "120x120-000000-80-0-0.jpg"}},
       {{1200, false}, {1000, false}, {800, false}, {500, false}, {300, false}, {120, true}}},
      {"values that are no http URL: skipped",
       {{"cover_small", ""}, {"cover_big", "file:///etc/500x500.jpg"}, {"cover_xl", 1000}, {"cover_medium", nullptr}},
       {}},
      {"keys without the prefix: skipped",
       {{"cover", dir + "500x500-0.jpg"}, {"picture_big", dir + "500x500-0.jpg"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = {{"title", "t"}, {"album", c.album}};
    const auto provider = std::make_shared<DeezerPictureProvider>(result);
    EXPECT_EQ(sizes_of(PictureRef(provider)), c.expected);
  }
}

TEST_F(DeezerTest, SearchRequest) {
  struct Case {
    std::string song;
    std::optional<std::string> artist, market;
    std::string q, log_query;
  };
  const Case cases[] = {
      {"alpha", "beta", std::nullopt, R"(title:"alpha" artist:"beta")", "'alpha' - 'beta'"},
      {"alpha", std::nullopt, std::nullopt, "alpha", "'alpha'"},
      {"alpha", "", "FR", "alpha", "'alpha'"},  // the market is not used, not even in the log
      {"alpha", "beta", "FR", R"(title:"alpha" artist:"beta")", "'alpha' - 'beta'"},
      {R"(say "hi" & go)", "Motörhead", std::nullopt, R"(title:"say "hi" & go" artist:"Motörhead")",
       R"('say "hi" & go' - 'Motörhead')"},
  };
  server_.route("deezer-api", "/search/track", Reply::json(R"({"data":[],"total":0})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    server_.clear_log();
    EXPECT_TRUE(download_deezer(c.song, c.artist, c.market).empty());
    const auto requests = server_.requests("deezer-api");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/search/track");
    EXPECT_THAT(requests[0].params, ElementsAre(Pair("q", c.q)));
    // No headers of our own: the client's default User-Agent goes out.
    EXPECT_THAT(requests[0].header("user-agent").value_or(""), ::testing::StartsWith("tunecrate/"));
    EXPECT_THAT(capture_.text(), HasSubstr("[tunecrate.deezer] Searching " + c.log_query + " on Deezer...\n"));
  }
  EXPECT_THAT(capture_.text(), ::testing::Not(HasSubstr("market")));
}

TEST_F(DeezerTest, SearchAnswersThatFindNothingOrFail) {
  struct Case {
    std::string body;
    const char* message;  // nullptr: the search fails with an error
  };
  const Case cases[] = {
      {"<html><body>Service unavailable</body></html>", "JSON decoding error: [json.exception.parse_error"},
      {R"({"data":[],"total":0})", "No 'data' index\n"},
      {R"({"data":null})", "No 'data' index\n"},
      // Another error than the quota's: the search answers nothing.
      {R"({"error":{"type":"DataException","message":"no data","code":800}})",
       "Deezer answered error 800: no data\n"},
      {R"({"data":{"id":1}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.route("deezer-api", "/search/track", Reply::json(c.body, c.message ? 200 : 403));
    if (c.message) {
      EXPECT_TRUE(download_deezer("alpha", std::nullopt, std::nullopt).empty());
      EXPECT_THAT(capture_.text(), HasSubstr(std::string("[tunecrate.deezer] ") + c.message));
    } else {
      EXPECT_THROW(download_deezer("alpha", std::nullopt, std::nullopt), std::runtime_error);
    }
  }

  Reply cut = Reply::json(R"({"data":[]})");
  cut.fault = Reply::Fault::EmptyClose;
  server_.route("deezer-api", "/search/track", cut);
  EXPECT_THROW(download_deezer("alpha", std::nullopt, std::nullopt), http::HttpError);
  // The failed exchange gave the lock back.
  auto taken = std::async(std::launch::async, [] { Hold hold(deezer_lock); });
  EXPECT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Deezer's quota answer, shortened: the pace is 5 requests in 300 ms and
// the wait after a quota answer 50 ms.
class DeezerQuotaTest : public DeezerTest {
 protected:
  void SetUp() override {
    DeezerTest::SetUp();
    deezer::set_pacing_for_testing(5, std::chrono::milliseconds(300), std::chrono::milliseconds(50));
  }
  void TearDown() override {
    deezer::reset_pacing_for_testing();
    DeezerTest::TearDown();
  }
  static Reply quota(int status) {
    return Reply::json(R"({"error":{"type":"Exception","message":"Quota limit exceeded","code":4}})", status);
  }
  static Reply found() {
    Json answer = Json::object();
    answer["data"] = Json::array();
    answer["data"].push_back(testing::deezer_track("Alpha", "Beta"));
    return Reply::json(answer.dump());
  }
};

TEST_F(DeezerQuotaTest, AQuotaAnswerIsWaitedForAndAskedAgainTwiceAtMost) {
  for (int status : {200, 403}) {
    SCOPED_TRACE(status);
    server_.clear_log();
    server_.route("deezer-api", "/search/track", testing::refuse_then(2, quota(status), found()));
    EXPECT_EQ(download_deezer("alpha", std::nullopt, std::nullopt).size(), 1u);
    EXPECT_EQ(server_.requests("deezer-api").size(), 3u);

    server_.clear_log();
    server_.route("deezer-api", "/search/track", quota(status));
    EXPECT_THROW(download_deezer("alpha", std::nullopt, std::nullopt), RateLimitError);
    EXPECT_EQ(server_.requests("deezer-api").size(), 3u);
    EXPECT_THAT(capture_.text(), HasSubstr("Rate limited by Deezer (error 4, Quota limit exceeded) 3 times in a row: "
                                           "giving up"));
  }
}

// No more than the pace's count of requests start in any window of its
// length, whoever asks (searches from several threads at once).
TEST_F(DeezerQuotaTest, RequestsArePacedWithinTheWindow) {
  server_.route("deezer-api", "/search/track", found());
  // The first exchange opens the connection and wakes the server's threads,
  // which may hold its arrival far longer than a network's jitter: it is
  // not measured.
  download_deezer("a", std::nullopt, std::nullopt);
  server_.clear_log();
  std::vector<std::future<SongList>> searches;
  for (int i = 0; i < 12; ++i) {
    searches.push_back(std::async(std::launch::async, [] { return download_deezer("a", std::nullopt, std::nullopt); }));
  }
  for (auto& search : searches) EXPECT_EQ(search.get().size(), 1u);
  auto requests = server_.requests("deezer-api");
  ASSERT_EQ(requests.size(), 12u);
  std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
  for (size_t i = 0; i + 5 < requests.size(); ++i) {
    // The whole window, measured as the requests arrive: the pace's margin
    // absorbs the jitter between a request's start and its arrival.
    EXPECT_GE(requests[i + 5].arrived - requests[i].arrived, std::chrono::milliseconds(300)) << i;
  }
}

TEST_F(DeezerTest, FirstReadOfAPageFieldFetchesThePageOnceAndEverythingComesFromIt) {
  const SongList songs = search_soliloquy();
  for (const auto& song : songs) {
    song->title();
    song->artists();
    song->album();
    song->duration();
    song->display();
    song->picture();
  }
  EXPECT_TRUE(server_.requests("media").empty());

  const auto& first = lazy(songs.front());
  EXPECT_THAT(*first.composers(), ElementsAre("Dave Brubeck", "Paul Desmond"));
  auto pages = server_.requests("media");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].path, "/track/1495381112");
  EXPECT_TRUE(pages[0].params.empty());
  EXPECT_THAT(capture_.text(), HasSubstr("[tunecrate.deezer] Downloading song page (" + server_.url("media") +
                                         "/track/1495381112)...\n"));

  // All ten fields now come from the page, also those the search result had.
  EXPECT_EQ(first.title(), "Soliloquy (Live)");
  EXPECT_THAT(first.artists(), ElementsAre("Dave Brubeck", "The Dave Brubeck Quartet"));
  EXPECT_EQ(first.album(), "Nightclub (Live)");
  EXPECT_EQ(first.duration(), 201);
  EXPECT_EQ(first.release_date(), (DateTime{2021, 8, 20, 0, 0, 0}));
  EXPECT_EQ(first.isrc(), "USSM11905121");
  EXPECT_EQ(first.track_number(), (TrackNumber{7, std::nullopt}));
  // "© 2021 Sony Music Entertainment ©": the signs at both ends go.
  EXPECT_EQ(first.copyright(), "2021 Sony Music Entertainment");
  EXPECT_THAT(lines_of(first.lyrics()),
              ElementsAre(Pair("Hello", 12.34), Pair("Counting the bars in the dark", 16.46), Pair("", 0.0)));
  EXPECT_EQ(lookup::get(first.data(), "SNG_ID", lookup::TEXT), "1495381112");
  EXPECT_EQ(sizes_of(first.picture()).size(), 7u);
  EXPECT_EQ(server_.requests("media").size(), 1u);
  // The others were never read beyond the search result's fields.
  EXPECT_FALSE(lazy(songs[1]).fetched());
}

TEST_F(DeezerTest, EveryPageOnlyAccessorFetchesOnFirstRead) {
  const std::vector<std::pair<std::string, std::function<void(const SongPtr&)>>> readers = {
      {"composers", [](const SongPtr& s) { s->composers(); }},
      {"release_date", [](const SongPtr& s) { s->release_date(); }},
      {"isrc", [](const SongPtr& s) { s->isrc(); }},
      {"track_number", [](const SongPtr& s) { s->track_number(); }},
      {"copyright", [](const SongPtr& s) { s->copyright(); }},
      {"lyrics", [](const SongPtr& s) { s->lyrics(); }},
      {"data", [](const SongPtr& s) { lazy(s).data(); }},
      {"app_state", [](const SongPtr& s) { lazy(s).app_state(); }},
      // The ranking's reference song reads composers, which no other service has.
      {"merge",
       [](const SongPtr& s) {
         Song::merge({Song::make_empty(), s});
       }},
  };
  const SongList songs = search_soliloquy();
  ASSERT_GE(songs.size(), readers.size());
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(readers[i].first);
    server_.clear_log();
    readers[i].second(songs[i]);
    EXPECT_TRUE(lazy(songs[i]).fetched());
    EXPECT_EQ(server_.requests("media").size(), 1u);
  }
}

TEST_F(DeezerTest, PageIsFetchedInTheReadingThreadUnderTheLock) {
  const SongList songs = search_soliloquy();
  std::future<void> reader;
  {
    Hold hold(deezer_lock);
    reader = std::async(std::launch::async, [&] { songs.front()->composers(); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(server_.requests("media").empty());
  }
  reader.get();
  EXPECT_EQ(server_.requests("media").size(), 1u);
}

TEST_F(DeezerTest, PagesThatCannotBeReadLeaveAFetchedEmptyRecordAndAreNotRetried) {
  const std::string good = testing::fixture("deezer/song-page.html");
  Reply cut = Reply::html(good);
  cut.fault = Reply::Fault::EmptyClose;
  struct Case {
    std::string name;
    Reply page;
    const char* message;  // nullptr: the first read fails with an error
  };
  const std::vector<Case> cases = {
      {"no app state", Reply::html("<html><head><title>Deezer</title></head><body>Track not found</body></html>"),
       "JSON data not found in the song page\n"},
      {"state spread over lines", Reply::html(replace_all(good, R"({"DATA":{"SNG_ID")", "{\n\"DATA\":{\"SNG_ID\"")),
       "JSON data not found in the song page\n"},
      {"state not JSON", Reply::html(replace_all(good, R"("VIDEO":false)", R"("VIDEO":!1)")),
       "JSON decoding error: [json.exception.parse_error"},
      {"error status with an error page", Reply::html("<html><body>404 Not Found</body></html>", 404),
       "JSON data not found in the song page\n"},
      {"broken transfer", cut, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    const SongList songs = search_soliloquy(c.page);
    const auto& first = lazy(songs.front());
    const size_t pages_before = count_of(capture_.text(), "Downloading song page");
    if (c.message) {
      first.composers();
      EXPECT_THAT(capture_.text(), HasSubstr(std::string("[tunecrate.deezer] ") + c.message));
    } else {
      EXPECT_THROW(first.composers(), http::HttpError);
    }
    // (The HTTP client itself may try a cut connection again once.)
    const size_t sent = server_.requests("media").size();
    EXPECT_GE(sent, 1u);
    expect_fetched_and_empty(first);
    expect_fetched_and_empty(first);
    EXPECT_EQ(server_.requests("media").size(), sent);
    EXPECT_EQ(count_of(capture_.text(), "Downloading song page"), pages_before + 1);
  }
}

TEST_F(DeezerTest, ResultsWithoutUsableLinkOrTitle) {
  // A link that is missing, or that is not http(s), fails the first reader
  // without a request; the record stays fetched and empty.
  const Json album = {{"cover_xl", "https://e-cdns-images.dzcdn.net/images/cover/ab/1000x1000-000000-80-0-0.jpg"}};
  const Json no_link = {{"title", "alpha"}, {"album", album}};
  const Json ftp_link = {{"title", "alpha"}, {"album", album}, {"link", "file:///etc/passwd"}};
  for (const Json& result : {no_link, ftp_link}) {
    SCOPED_TRACE(result.dump());
    DeezerLazySong song(result);
    EXPECT_EQ(song.title(), "alpha");
    EXPECT_ANY_THROW(song.isrc());
    EXPECT_TRUE(song.fetched());
    EXPECT_EQ(song.isrc(), "");
    EXPECT_EQ(song.title(), "");
  }
  EXPECT_TRUE(server_.requests().empty());

  // The title is read directly: a result without one is an error for the reader.
  DeezerLazySong untitled(Json{{"artist", {{"name", "beta"}}}, {"duration", 10}});
  EXPECT_THROW(untitled.title(), std::runtime_error);
  EXPECT_THAT(untitled.artists(), ElementsAre("beta"));
  EXPECT_EQ(untitled.duration(), 10);
}

TEST_F(DeezerTest, PageFieldEdgeCases) {
  struct Case {
    std::string name;
    std::string state;
    std::function<void(const DeezerLazySong&)> check;
  };
  const std::vector<Case> cases = {
      {"no ARTISTS: the main artist of the contributors, as a list or a text",
       R"({"DATA":{"ARTISTS":[],"SNG_CONTRIBUTORS":{"main_artist":["Lou Doillon"]}}})",
       [](const DeezerLazySong& s) { EXPECT_THAT(s.artists(), ElementsAre("Lou Doillon")); }},
      {"main artist as a text", R"({"DATA":{"SNG_CONTRIBUTORS":{"main_artist":"Lou Doillon"}}})",
       [](const DeezerLazySong& s) { EXPECT_THAT(s.artists(), ElementsAre("Lou Doillon")); }},
      {"several copyright signs", R"({"DATA":{"COPYRIGHT":"\u00a9\u00a9 2020 Label"}})",
       [](const DeezerLazySong& s) { EXPECT_EQ(s.copyright(), "2020 Label"); }},
      {"phonogram sign", R"({"DATA":{"COPYRIGHT":"\u2117 2020 Label"}})",
       [](const DeezerLazySong& s) { EXPECT_EQ(s.copyright(), "\u2117 2020 Label"); }},
      {"track number as a number; zero is none", R"({"DATA":{"TRACK_NUMBER":7}})",
       [](const DeezerLazySong& s) {
         EXPECT_EQ(s.track_number(), (TrackNumber{7, std::nullopt}));
       }},
      {"track number 0", R"({"DATA":{"TRACK_NUMBER":"0"}})",
       [](const DeezerLazySong& s) { EXPECT_EQ(s.track_number(), std::nullopt); }},
      {"release date with a time is no calendar date", R"({"DATA":{"PHYSICAL_RELEASE_DATE":"2021-08-20 00:00:00"}})",
       [](const DeezerLazySong& s) { EXPECT_EQ(s.release_date(), std::nullopt); }},
      {"lyrics under DATA are not read; odd entries give empty values",
       R"({"DATA":{"LYRICS":{"LYRICS_SYNC_JSON":[{"line":"x","milliseconds":"1"}]}},)"
       R"("LYRICS":{"LYRICS_SYNC_JSON":[{"line":"a","milliseconds":1500},{"milliseconds":"2x"},"junk"]}})",
       [](const DeezerLazySong& s) {
         EXPECT_THAT(lines_of(s.lyrics()), ElementsAre(Pair("a", 1.5), Pair("", 0.0), Pair("", 0.0)));
       }},
      {"a state that is not a map", R"([1,2,3])", [](const DeezerLazySong& s) { expect_fetched_and_empty(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SongList songs = search_soliloquy(Reply::html(page_with_state(c.state)));
    const auto& first = lazy(songs.front());
    first.app_state();
    c.check(first);
  }
}

// Five songs at once, every answer slow: across searches and song pages
// together, never two Deezer exchanges at the same moment.
TEST_F(DeezerTest, OneExchangeAtATimeAcrossSongs) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  auto slow = [&](Reply reply) {
    return [&, reply](const testing::Request&) {
      const int now = ++in_flight;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      --in_flight;
      return reply;
    };
  };
  server_.route("deezer-api", "/search/track",
                slow(Reply::json(capture_pointing_at(server_, "api-search-billy-jean-limit2-2021.json"))));
  server_.route("media", "/track/.*", slow(Reply::html(testing::fixture("deezer/song-page.html"))));
  std::vector<std::thread> songs;
  for (int i = 0; i < 5; ++i) {
    songs.emplace_back([] {
      const SongList found = download_deezer("Billie Jean", std::nullopt, std::nullopt);
      found.front()->composers();
      found.back()->lyrics();
    });
  }
  for (auto& t : songs) t.join();
  EXPECT_EQ(server_.requests("deezer-api").size(), 5u);
  EXPECT_EQ(server_.requests("media").size(), 10u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(server_.max_in_flight("deezer-api"), 1u);
  EXPECT_EQ(server_.max_in_flight("media"), 1u);
}

// Page data beyond PCRE2's fixed budget of ten million steps is read like
// any other.
TEST_F(DeezerTest, ASongPageWithSixteenMegabytesOfDataIsRead) {
  const std::string filler(16 * 1000 * 1000, 'x');
  const SongList songs = search_soliloquy(Reply::html(
      page_with_state(R"({"DATA":{"SNG_TITLE":"Big","ISRC":"GBAAA0000001"},"FILLER":")" + filler + R"("})")));
  EXPECT_EQ(songs.front()->isrc(), "GBAAA0000001");
  EXPECT_EQ(songs.front()->title(), "Big");
}

// What a song comes to does not depend on how much is logged. A result
// without a title fails the song where the title is first needed (the
// ranking's reference), at every level: the debug line that shows the
// search's records must not fail the search instead.
TEST_F(DeezerTest, AResultWithoutTitleEndsTheSongTheSameWayAtEveryLevel) {
  server_.route("deezer-api", "/search/track",
                Reply::json(server_.expand(
                    R"({"data":[{"artist":{"name":"beta"},"duration":200,"link":"{{media}}/track/1"}]})")));
  SongFields video_fields;
  video_fields.title = "alpha";
  video_fields.artists = {"beta"};
  video_fields.duration = 200;
  YoutubeVideo video;
  video.id = "id1";
  const SongPtr youtube_song = std::make_shared<YoutubeSong>(video_fields, video);
  SongFields spotify_fields = video_fields;
  const SongPtr spotify_song = std::make_shared<Song>(spotify_fields);
  auto answer = [](SongPtr song) {
    return [song](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) {
      return SongList{song};
    };
  };
  const PipelineSlots slots{
      {{"spotify", answer(spotify_song)}, {"deezer", download_deezer}, {"youtube", answer(youtube_song)}},
      default_slots().order_results,
      [](const std::string&, const std::filesystem::path&) {
        return std::pair<std::string, SongPtr>{"file.mp3", Song::make_empty()};
      },
      [](Results&, const std::string& filename, const SongPtr&, const SongFolders&,
         const std::optional<loudness::Loudness>&) { return filename; },
  };
  for (const auto level : {spdlog::level::warn, spdlog::level::info, spdlog::level::debug}) {
    SCOPED_TRACE(spdlog::level::to_string_view(level).data());
    log::set_level(level);
    ::testing::internal::CaptureStderr();
    std::string outcome;
    try {
      const auto name = download_song("alpha -- beta", slots);
      outcome = "finished as " + name.value_or("(none)");
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    const std::string reports = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, "Deezer search result has no 'title'");
    EXPECT_THAT(reports, Not(HasSubstr("Error when executing deezer")));
  }
  EXPECT_THAT(
      capture_.text(),
      HasSubstr("[tunecrate.deezer] Results:\n<Song that cannot be shown: Deezer search result has no 'title'>\n"));
}

}  // namespace
}  // namespace tunecrate
