/*
 * Checks the iTunes search against a test server with prepared replies, and the artwork rules
 * directly on JSON entries. A test sets the reply with serve or a route, calls download_itunes,
 * then compares the songs, the requests the server recorded or the captured log. pictures_of and
 * sizes_of reduce a song's artwork to lists that can be compared in one expectation.
 */
#include "tunecrate/providers/itunes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/service_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"

namespace tunecrate {
namespace {

using testing::Reply;
using testing::TestServer;
using Params = std::vector<std::pair<std::string, std::string>>;

// Gives an empty list both when the song holds another kind of picture and when its provider has
// no artwork; a test that must tell these apart has to check the variant itself. The local
// variable keeps the variant alive while the pointer from get_if is used.
std::vector<PicturePtr> pictures_of(const SongPtr& song) {
  const PictureRef picture = song->picture();
  const auto* provider = std::get_if<PictureProviderPtr>(&picture);
  if (!provider || !*provider) return {};
  return (*provider)->pictures();
}

// Keeps the order of the pictures, so comparing the result checks the sorting from large to small
// as well as the sizes.
std::vector<long long> sizes_of(const std::vector<PicturePtr>& pictures) {
  std::vector<long long> sizes;
  for (const auto& p : pictures) sizes.push_back(p->size());
  return sizes;
}

class ItunesTest : public testing::ServiceTest {
 protected:
  // Serving again replaces the reply for the same path, which lets one test go through several
  // bodies.
  void serve(const std::string& body) { server_.route("itunes", "/search", Reply::json(body)); }
};

TEST_F(ItunesTest, MapsTheCapturedAnswer) {
  serve(testing::real_fixture("itunes/search-song-here-comes-the-sun-2-results.json"));

  SongList songs = download_itunes("here comes the sun", std::nullopt, std::nullopt);

  // ASSERT and not EXPECT, since the lines below index the list and must not run when it is
  // shorter.
  ASSERT_EQ(songs.size(), 2u);
  const Song& beatles = *songs[0];
  EXPECT_EQ(beatles.title(), "Here Comes the Sun");
  EXPECT_EQ(beatles.artists(), std::vector<std::string>{"The Beatles"});
  EXPECT_EQ(beatles.album(), "Abbey Road (Remastered)");
  // From 185733 milliseconds in the answer, so this also checks the division by 1000.
  EXPECT_DOUBLE_EQ(beatles.duration(), 185.733);
  // The country arrives lower-cased by make_song.
  EXPECT_EQ(beatles.language(), "usa");
  EXPECT_EQ(beatles.genre(), "Rock");
  EXPECT_EQ(beatles.track_number(), (TrackNumber{7, 17}));
  EXPECT_EQ(beatles.release_date(), (DateTime{1969, 9, 26, 12, 0, 0}));
  // make_song never fills these four fields; joined by ||, the check fails as soon as one of them
  // is set.
  EXPECT_FALSE(beatles.composers() || beatles.isrc() || beatles.copyright() || beatles.comments());

  const Song& perri = *songs[1];
  EXPECT_EQ(perri.title(), "here comes the sun");
  EXPECT_EQ(perri.artists(), std::vector<std::string>{"Christina Perri"});
  EXPECT_EQ(perri.album(), "songs for rosie");
  EXPECT_EQ(perri.genre(), "Children's Music");
  EXPECT_EQ(perri.track_number(), (TrackNumber{3, 13}));
  EXPECT_EQ(perri.release_date(), (DateTime{2021, 11, 10, 8, 0, 0}));

  // 30, 60 and 100 as listed, the standard sizes guessed from the first URL.
  const std::string base =
      "https://is1-ssl.mzstatic.com/image/thumb/Music112/v4/df/db/61/dfdb615d-47f8-06e9-9533-b96daccc029f/"
      "18UMGIM31076.rgb.jpg/";
  auto pictures = pictures_of(songs[0]);
  // Five guesses from 1200 down to 300 come first, then the three listed sizes. The indexes below
  // depend on this: 4 is the smallest guess, 5 the largest listed picture and 7 the smallest.
  ASSERT_EQ(sizes_of(pictures), (std::vector<long long>{1200, 1000, 800, 500, 300, 100, 60, 30}));
  EXPECT_EQ(pictures[0]->url(), base + "1200x1200bb.jpg");
  EXPECT_FALSE(pictures[0]->sure());
  EXPECT_EQ(pictures[4]->url(), base + "300x300bb.jpg");
  EXPECT_EQ(pictures[5]->url(), base + "100x100bb.jpg");
  EXPECT_TRUE(pictures[5]->sure());
  EXPECT_EQ(pictures[7]->url(), base + "30x30bb.jpg");
  EXPECT_TRUE(pictures[7]->sure());

  EXPECT_TRUE(capture_.contains("[tunecrate.itunes] Searching 'here comes the sun' on iTunes...\n"));
  EXPECT_TRUE(capture_.contains("[tunecrate.itunes] JSON decoding OK\n"));
}

// The reply is fixed for the path, so the artist and market given here do not choose the songs;
// the test is about mapping and order.
TEST_F(ItunesTest, MapsEveryResultOfTheOtherCaptureInOrder) {
  serve(testing::real_fixture("itunes/search-song-the-boxer-5-results.json"));
  SongList songs = download_itunes("the boxer", "simon", "US");

  ASSERT_EQ(songs.size(), 5u);
  const char* albums[] = {"Bridge Over Troubled Water",
                          "The 25th Anniversary Rock & Roll Hall of Fame Concerts (Live) [Bonus Track Version]",
                          "The Concert In Central Park (Live)", "Simon and Garfunkel's Greatest Hits",
                          "The Best of Simon & Garfunkel"};
  // The album array has five names, matching the size asserted above, so the index stays within
  // it.
  for (size_t i = 0; i < songs.size(); ++i) EXPECT_EQ(songs[i]->album(), albums[i]);
  EXPECT_EQ(songs[1]->title(), "The Boxer (Live)");
  EXPECT_DOUBLE_EQ(songs[1]->duration(), 281.987);
  EXPECT_EQ(songs[1]->track_number(), (TrackNumber{14, 54}));
  EXPECT_EQ(songs[4]->genre(), "Folk");
  EXPECT_EQ(songs[4]->release_date(), (DateTime{1969, 3, 21, 12, 0, 0}));
}

TEST_F(ItunesTest, SendsTheQueryAsParameters) {
  struct Case {
    std::optional<std::string> artist;
    std::optional<std::string> market;
    Params params;
  };
  // Parameters are compared as an ordered list: term, entity, then country if there is one. The
  // last case shows that empty strings are treated like absent values, with neither a space after
  // the term nor an empty country.
  const Case cases[] = {
      {"beta", "GB", {{"term", "alpha beta"}, {"entity", "song"}, {"country", "GB"}}},
      {"beta", std::nullopt, {{"term", "alpha beta"}, {"entity", "song"}}},
      {std::nullopt, "GB", {{"term", "alpha"}, {"entity", "song"}, {"country", "GB"}}},
      {std::nullopt, std::nullopt, {{"term", "alpha"}, {"entity", "song"}}},
      {"", "", {{"term", "alpha"}, {"entity", "song"}}},
  };
  // The songs do not matter here, so an answer without results is enough to let each search
  // finish.
  serve(R"({"resultCount": 0, "results": []})");
  for (const auto& c : cases) download_itunes("alpha", c.artist, c.market);

  auto requests = server_.requests("itunes");
  // One request for each case, sent one after another, so request i belongs to case i.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].path, "/search");
    EXPECT_EQ(requests[i].params, cases[i].params);
    EXPECT_FALSE(requests[i].header("authorization"));
  }

  // Without clearing, at(0) below would still be the first request of the loop, whose term is
  // "alpha beta".
  server_.clear_log();
  // Characters such as &, ?, # and % have a meaning in a URL; the server must read back the same
  // text, which only works if they are escaped on the way out.
  download_itunes("AC/DC & co? 100%", "Motörhead #1", std::nullopt);
  EXPECT_EQ(server_.requests("itunes").at(0).param("term"), "AC/DC & co? 100% Motörhead #1");
  EXPECT_TRUE(capture_.contains("Searching 'AC/DC & co? 100%' - 'Motörhead #1' on iTunes..."));
}

// An answer that cannot be used gives an empty list and not an exception, even with status 400 or
// 500. The message tells at which step it stopped: text that is not JSON fails in decoding, while
// valid JSON without a filled list under "results" gets as far as the second check.
TEST_F(ItunesTest, AnswersWithoutResultsGiveNothing) {
  struct Case {
    const char* name;
    Reply reply;
    const char* message;
  };
  const Case cases[] = {
      {"html error page", Reply::html("<html><body>Internal error</body></html>", 500),
       "[tunecrate.itunes] JSON decoding error: "},
      {"empty body", Reply::json(""), "[tunecrate.itunes] JSON decoding error: "},
      {"empty results", Reply::json("\n\n\n{\"resultCount\":0, \"results\": []}\n"), "No 'results' index"},
      {"error answer", Reply::json(R"({"errorMessage": "Invalid value(s) for key(s): [country]"})", 400),
       "[tunecrate.itunes] No 'results' index\n"},
      {"null results", Reply::json(R"({"results": null})"), "No 'results' index"},
      {"results as a map", Reply::json(R"({"results": {"trackName": "alpha"}})"), "No 'results' index"},
      {"a list", Reply::json(R"([{"trackName": "alpha"}])"), "No 'results' index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same message, so only the log written after this mark counts;
    // otherwise an earlier case could satisfy a later one.
    const size_t mark = capture_.text().size();
    server_.route("itunes", "/search", c.reply);
    EXPECT_TRUE(download_itunes("alpha", std::nullopt, std::nullopt).empty());
    const std::string log = log_since(mark);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

// The three bodies end the search at its three exits: failed decoding, no results, and one song.
// The comparison is for the whole text, so any further line at info level or above, including one
// about the decoding error, makes the test fail.
TEST_F(ItunesTest, OnlyTheSearchIsShownAtInfoLevel) {
  log::set_level(spdlog::level::info);
  for (const char* body : {"not json", R"({"results": []})", R"({"results": [{"trackName": "alpha"}]})"}) {
    serve(body);
    const size_t mark = capture_.text().size();
    download_itunes("alpha", "beta", "GB");
    EXPECT_EQ(log_since(mark), "[tunecrate.itunes] Searching 'alpha' - 'beta' on 'GB' market on iTunes...\n");
  }
}

// Entries are not filtered: an empty object, a null and a bare number each still become a song, so
// the list has as many songs as the answer has results.
TEST_F(ItunesTest, AnEmptyEntryGivesARecordOfEmptyValues) {
  serve(R"({"results": [{}, null, 7]})");
  SongList songs = download_itunes("alpha", std::nullopt, std::nullopt);
  ASSERT_EQ(songs.size(), 3u);
  for (const auto& song : songs) {
    EXPECT_EQ(song->title(), "");
    EXPECT_EQ(song->artists(), std::vector<std::string>{""});
    EXPECT_EQ(song->album(), "");
    EXPECT_EQ(song->duration(), 0);
    EXPECT_EQ(song->language(), "");
    EXPECT_EQ(song->genre(), "");
    EXPECT_EQ(song->track_number(), (TrackNumber{0, 0}));
    EXPECT_FALSE(song->release_date());
    // pictures_of would also return nothing for a song without a provider, so the variant is
    // checked first: the provider must exist and be empty.
    ASSERT_TRUE(std::holds_alternative<PictureProviderPtr>(song->picture()));
    EXPECT_TRUE(pictures_of(song).empty());
  }
}

TEST_F(ItunesTest, ValuesOfTheWrongKindGiveEmptyValues) {
  serve(R"({"results": [{
      "trackName": null, "artistName": ["Beta"], "collectionName": {"name": "Gamma"},
      "trackTimeMillis": "soon", "country": null, "primaryGenreName": false,
      "trackNumber": "3", "trackCount": 12.7, "releaseDate": "sometime in 1969"}]})");
  SongList songs = download_itunes("alpha", std::nullopt, std::nullopt);
  ASSERT_EQ(songs.size(), 1u);
  EXPECT_EQ(songs[0]->title(), "");
  EXPECT_EQ(songs[0]->artists(), std::vector<std::string>{""});
  EXPECT_EQ(songs[0]->album(), "");
  EXPECT_EQ(songs[0]->duration(), 0);
  EXPECT_EQ(songs[0]->language(), "");
  EXPECT_EQ(songs[0]->genre(), "");
  // Numbers are read leniently: the text "3" counts as 3 and 12.7 loses its fraction, whereas the
  // text "soon" for the duration gives 0.
  EXPECT_EQ(songs[0]->track_number(), (TrackNumber{3, 12}));
  EXPECT_FALSE(songs[0]->release_date());
}

// One record with another script's digits in its date, its track number or
// an artwork key costs that value only, never the whole search.
TEST_F(ItunesTest, DigitsOfOtherScriptsGiveEmptyValuesAndKeepTheOtherRecords) {
  serve(R"({"results": [
      {"trackName": "odd", "trackNumber": "\u0667", "releaseDate": "2019-05-17T\u0660\u0667:30:00Z",
       "artworkUrl\u0661\u0660\u0660": "https://is1-ssl.mzstatic.com/a/100x100bb.jpg"},
      {"trackName": "plain", "trackNumber": 7, "releaseDate": "2019-05-17T07:30:00Z"}]})");
  SongList songs = download_itunes("alpha", std::nullopt, std::nullopt);
  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0]->title(), "odd");
  EXPECT_EQ(songs[0]->release_date(), std::nullopt);
  EXPECT_EQ(songs[0]->track_number(), (TrackNumber{0, 0}));
  // The three digits take six bytes in UTF-8, under the limit of nine in artwork_size, so it is
  // the digit parsing that rejects this key and not its length.
  EXPECT_TRUE(pictures_of(songs[0]).empty());
  EXPECT_EQ(songs[1]->release_date(), (DateTime{2019, 5, 17, 7, 30, 0}));
}

TEST_F(ItunesTest, AFailedRequestReachesTheCallerAndFreesTheLock) {
  Reply cut = Reply::json(R"({"results": [{"trackName": "alpha"}]})");
  cut.fault = Reply::Fault::EmptyClose;
  server_.route("itunes", "/search", cut);
  EXPECT_THROW(download_itunes("alpha", std::nullopt, std::nullopt), http::HttpError);

  // The second search can only finish if the exception released itunes_lock on its way out.
  serve(R"({"results": [{"trackName": "alpha"}]})");
  EXPECT_EQ(download_itunes("alpha", std::nullopt, std::nullopt).size(), 1u);
}

TEST_F(ItunesTest, ConcurrentSearchesSendOneRequestAtATime) {
  // The delay keeps each request open long enough for others to overlap it; with instant replies
  // the threads might happen to take turns even without a lock.
  server_.set_delay("itunes", std::chrono::milliseconds(30));
  serve(testing::real_fixture("itunes/search-song-the-boxer-5-results.json"));

  constexpr int kSongs = 5;
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSongs; ++i) {
    // The index is captured by value because the loop goes on changing it; found is shared by
    // reference and atomic, as the threads add to it at the same time.
    threads.emplace_back(
        [&, i] { found += static_cast<int>(download_itunes("song " + std::to_string(i), std::nullopt, "US").size()); });
  }
  // All threads must end before the counts are read and before the locals they refer to go away.
  for (auto& t : threads) t.join();

  // Five searches with five songs each make 25, so no search lost its answer while waiting for its
  // turn.
  EXPECT_EQ(found.load(), 5 * kSongs);
  EXPECT_EQ(server_.requests("itunes").size(), static_cast<size_t>(kSongs));
  // The real check of the lock: the server never saw two requests open at once.
  EXPECT_EQ(server_.max_in_flight("itunes"), 1u);
}

// Needs no server, because the provider works on the entry alone.
TEST(ItunesPictures, ArtworkKeysGiveSurePicturesCompletedByGuesses) {
  struct Case {
    const char* name;
    const char* entry;
    std::vector<long long> sizes;
    std::vector<bool> sure;
  };
  // The second case lists 1000, a standard size, so it appears once and as sure, and only the
  // other four are guessed; 600 is not standard and shows up just because it is listed. In the
  // third case nothing usable is left, so there is no URL to guess from and the list stays empty.
  const Case cases[] = {
      {"three sizes",
       R"({"artworkUrl30": "https://a.example/x/30x30bb.jpg", "artworkUrl60": "https://a.example/x/60x60bb.jpg",
           "artworkUrl100": "https://a.example/x/100x100bb.jpg"})",
       {1200, 1000, 800, 500, 300, 100, 60, 30},
       {false, false, false, false, false, true, true, true}},
      {"a listed standard size is not guessed",
       R"({"artworkUrl600": "https://a.example/600x600bb.jpg", "artworkUrl1000": "https://a.example/1000x1000bb.jpg"})",
       {1200, 1000, 800, 600, 500, 300},
       {false, true, false, true, false, false}},
      {"keys without a whole number, and unusable URLs, are skipped",
       R"json({"artworkUrl": "https://a.example/a.jpg", "artworkUrlLarge": "https://a.example/b.jpg",
           "artworkUrl-60": "https://a.example/c.jpg", "artworkUrl 60": "https://a.example/d.jpg",
           "artworkUrl60x60": "https://a.example/e.jpg", "artworkUrl99999999999999999999": "https://a.example/f.jpg",
           "artworkUrl512": null, "artworkUrl256": 256, "artworkUrl128": "javascript:alert(1)",
           "artworkUrl64": "ftp://a.example/64x64.jpg", "artwork100": "https://a.example/g.jpg",
           "trackName": "alpha"})json",
       {},
       {}},
      {"no artwork", R"({"trackName": "alpha"})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItunesPictureProvider provider(Json::parse(c.entry));
    EXPECT_EQ(sizes_of(provider.pictures()), c.sizes);
    std::vector<bool> sure;
    // Same order as the sizes, so position i in both lists describes the same picture.
    for (const auto& p : provider.pictures()) sure.push_back(p->sure());
    EXPECT_EQ(sure, c.sure);
  }
  // Guesses are made from the first key in the entry's own order.
  ItunesPictureProvider provider(Json::parse(cases[1].entry));
  // Positions 0 and 2 are the guesses for 1200 and 800: the size in the listed URL is replaced and
  // the rest is kept.
  EXPECT_EQ(provider.pictures()[0]->url(), "https://a.example/1200x1200bb.jpg");
  EXPECT_EQ(provider.pictures()[2]->url(), "https://a.example/800x800bb.jpg");
}

}  // namespace
}  // namespace tunecrate
