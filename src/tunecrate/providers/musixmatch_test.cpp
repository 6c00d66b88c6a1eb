/*
 * Runs download_musixmatch against a local test server that plays both the search page and the
 * lyrics page, then checks the song, the paths asked for, the log text and the number of requests.
 * That number is a check in itself: one means the lyrics page was never asked for, two is the most
 * a song may cost. Cases in a loop share one server, so its request log is cleared between them.
 * Pages come from saved fixtures, often altered as raw text to break or change one detail. Tests
 * of page_name and most of the cover picture tests need no server and call the code directly.
 */
#include "tunecrate/providers/musixmatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/fixtures.hpp"
#include "support/service_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"

namespace tunecrate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::real_fixture;
using testing::replace_all;
using testing::Reply;
using ::testing::StartsWith;
using testing::TestServer;

// A path for real_fixture, not the page itself. Several tests edit the text it yields with
// replace_all, so they rely on exact fragments such as "hasLyrics":true being in that page.
const std::string kTodaysLyricsPage = "musixmatch/lyrics-page-2024-04-nextdata-the-fall-wings.html";

// A search page as the site serves it today: a Next.js page whose data
// holds no tracks (the browser fetches them).
const std::string kTodaysSearchPage =
    R"(<!DOCTYPE html><html lang="en"><head><title>Wings The Fall - Search | Musixmatch</title></head><body>)"
    R"(<div id="__next"></div><script id="__NEXT_DATA__" type="application/json">)"
    R"({"props":{"pageProps":{"seo":{"title":"Search"}},"__N_SSP":true},"page":"/search/[query]","query":{"query":"Wings The Fall"}})"
    R"(</script></body></html>)";

// Keeps the provider's own order, so comparing the result checks the ranking as well as the sizes.
// In each pair, true marks a picture the page listed and false one guessed from another picture's
// URL.
std::vector<std::pair<long long, bool>> sizes_of(const PictureProvider& provider) {
  std::vector<std::pair<long long, bool>> out;
  for (const auto& p : provider.pictures()) out.emplace_back(p->size(), p->sure());
  return out;
}

// The routes match any search and any lyrics path, so the same pages come back whatever song is
// asked for. A test that cares which page was requested has to look at raw_path, since the song
// returned does not show it.
class MusixmatchTest : public testing::ServiceTest {
 protected:
  // May be called again within a test: the newer pages then take the place of the older ones,
  // which the loops over cases depend on.
  void serve(const std::string& search_page, const std::string& lyrics_page) {
    server_.route("musixmatch", "/search/.*", Reply::html(search_page));
    server_.route("musixmatch", "/lyrics/.*", Reply::html(lyrics_page));
  }
  // The search fixture's first track has the vanity id "Lou-Doillon/Soliloquy", so with these
  // pages the second request goes to /lyrics/Lou-Doillon/Soliloquy even when the test searches for
  // something else.
  void serve_fixtures() {
    serve(testing::fixture("musixmatch/search-page.html"), testing::fixture("musixmatch/lyrics-page.html"));
  }
};

TEST_F(MusixmatchTest, FirstTrackOfTheSearchPageReadFromItsLyricsPage) {
  serve_fixtures();
  const SongList songs = download_musixmatch("Soliloquy", "Lou Doillon", std::nullopt);
  ASSERT_EQ(songs.size(), 1u);
  const Song& song = *songs.front();
  EXPECT_EQ(song.title(), "Soliloquy");
  EXPECT_THAT(song.artists(), ElementsAre("Lou Doillon"));
  EXPECT_EQ(song.album(), "Soliloquy");
  EXPECT_EQ(song.duration(), 215);  // whole seconds, not milliseconds
  EXPECT_EQ(song.language(), "en");
  EXPECT_EQ(song.genre(), "Pop");
  EXPECT_EQ(song.release_date(), (DateTime{2019, 2, 15, 0, 0, 0}));
  EXPECT_EQ(song.lyrics(), Lyrics(std::string("I want to be alone tonight\nLet the city sing without me\n\n"
                                              "Soliloquy, soliloquy")));
  // Unset, not empty or zero: a value neither page supplies has to stay distinguishable from one
  // that was read and found empty.
  EXPECT_EQ(song.composers(), std::nullopt);
  EXPECT_EQ(song.isrc(), std::nullopt);
  EXPECT_EQ(song.track_number(), std::nullopt);
  EXPECT_EQ(song.copyright(), std::nullopt);

  // The lyrics page lists 100, 350, 500 and 800; the rest is guessed from
  // the 100 one, the first listed.
  const auto& provider = *std::get<PictureProviderPtr>(song.picture());
  // Largest first. The sizes offered by guessing are 1200, 1000, 800, 500 and 300; 800 and 500 are
  // already listed by the page, so they appear once, as sure, and only 1200, 1000 and 300 are
  // added. 350 and 100 are there only because the page lists them.
  EXPECT_THAT(sizes_of(provider), ElementsAre(Pair(1200, false), Pair(1000, false), Pair(800, true), Pair(500, true),
                                              Pair(350, true), Pair(300, false), Pair(100, true)));
  const std::string dir = "https://s.mxmcdn.net/images-storage/albums5/6/2/4/7/3/3/";
  // The guessed URL is the listed one with both numbers in the file name exchanged, so "_100_100"
  // becomes "_1200_1200".
  EXPECT_EQ(provider.pictures()[0]->url(), dir + "44337426_1200_1200.jpg");
  EXPECT_EQ(provider.pictures()[2]->url(), dir + "44337426_800_800.jpg");

  const auto requests = server_.requests("musixmatch");
  ASSERT_EQ(requests.size(), 2u);
  // Title and artist are joined with a space and sent as a part of the path, hence %20 and the
  // empty parameter list checked below.
  EXPECT_EQ(requests[0].raw_path, "/search/Soliloquy%20Lou%20Doillon/tracks");
  // The vanity id holds a "/", which stays a path separator.
  EXPECT_EQ(requests[1].raw_path, "/lyrics/Lou-Doillon/Soliloquy");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.params.empty());
    EXPECT_THAT(r.header("user-agent").value_or(""), StartsWith("Mozilla/5.0 ("));
  }
  // "JSON decoding OK" is expected twice because each page has its own decoding: first the track's
  // attributes, then the state of the lyrics page.
  EXPECT_THAT(capture_.text(),
              HasSubstr("[tunecrate.musixmatch] Searching 'Soliloquy' - 'Lou Doillon' on Musixmatch...\n"
                        "[tunecrate.musixmatch] JSON decoding OK\n"
                        "[tunecrate.musixmatch] JSON decoding OK\n"));
}

// A result list with a single track must be matched by the same patterns as a longer one. The
// lyrics page served is still the Soliloquy one, so only the count and the path, which comes from
// the search page's vanity id, say something about this track.
TEST_F(MusixmatchTest, OneTrackListStillYieldsItsTrack) {
  serve(testing::fixture("musixmatch/search-page-one-track.html"), testing::fixture("musixmatch/lyrics-page.html"));
  EXPECT_EQ(download_musixmatch("Joke", "Lou Doillon", std::nullopt).size(), 1u);
  const auto requests = server_.requests("musixmatch");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].raw_path, "/lyrics/Lou-Doillon/The-Joke");
}

TEST_F(MusixmatchTest, SearchPathAndLogLine) {
  struct Case {
    std::string song;
    std::optional<std::string> artist, market;
    std::string raw_path, log_query;
  };
  // A "/" in the query stays a path separator, while "?", "#", "&", "+" and "%" are escaped, as
  // they would otherwise end the path or change its meaning. An empty artist counts as none: it
  // leaves neither a trailing %20 in the path nor a dash in the log.
  const Case cases[] = {
      {"alpha beta", "gamma", std::nullopt, "/search/alpha%20beta%20gamma/tracks", "'alpha beta' - 'gamma'"},
      {"AC/DC", std::nullopt, "FR", "/search/AC/DC/tracks", "'AC/DC' on 'FR' market"},
      {"Beyoncé", "Motörhead", std::nullopt, "/search/Beyonc%C3%A9%20Mot%C3%B6rhead/tracks", "'Beyoncé' - 'Motörhead'"},
      {"a_b.c-d~e", "", std::nullopt, "/search/a_b.c-d~e/tracks", "'a_b.c-d~e'"},
      {"what?#&+%", std::nullopt, std::nullopt, "/search/what%3F%23%26%2B%25/tracks", "'what?#&+%'"},
  };
  serve_fixtures();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_path);
    // Without this the second case would count four requests instead of two, and requests[0] would
    // still be the first case's search.
    server_.clear_log();
    EXPECT_EQ(download_musixmatch(c.song, c.artist, c.market).size(), 1u);
    const auto requests = server_.requests("musixmatch");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw_path, c.raw_path);
    // The market shows in the log only; the lyrics page is the same.
    EXPECT_EQ(requests[1].raw_path, "/lyrics/Lou-Doillon/Soliloquy");
    EXPECT_TRUE(requests[0].params.empty());
    EXPECT_THAT(capture_.text(), HasSubstr("[tunecrate.musixmatch] Searching " + c.log_query + " on Musixmatch...\n"));
  }
}

TEST_F(MusixmatchTest, VanityIdGoesIntoTheLyricsPathAsWritten) {
  const std::string search = testing::fixture("musixmatch/search-page.html");
  const std::pair<std::string, std::string> cases[] = {
      {"Lou-Doillon/Soliloquy-(Live)", "/lyrics/Lou-Doillon/Soliloquy-(Live)"},
      // Only what cannot stand in a URL is escaped.
      {"Sigur-Rós/Hoppípolla live", "/lyrics/Sigur-R%C3%B3s/Hopp%C3%ADpolla%20live"},
  };
  for (const auto& [vanity, raw_path] : cases) {
    SCOPED_TRACE(vanity);
    server_.clear_log();
    // The id is pasted into the JSON text as it is, so a case must not hold a quote or a
    // backslash. The artist is left out of the search below; the path can then only come from this
    // id.
    serve(replace_all(search, R"("commontrack_vanity_id":"Lou-Doillon/Soliloquy")",
                      R"("commontrack_vanity_id":")" + vanity + "\""),
          testing::fixture("musixmatch/lyrics-page.html"));
    EXPECT_EQ(download_musixmatch("Soliloquy", std::nullopt, std::nullopt).size(), 1u);
    const auto requests = server_.requests("musixmatch");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].raw_path, raw_path);
  }
}

TEST_F(MusixmatchTest, EachExtractionStepThatFindsNothingAnswersAnEmptyList) {
  const std::string search = testing::fixture("musixmatch/search-page.html");
  const std::string lyrics = testing::fixture("musixmatch/lyrics-page.html");
  struct Case {
    std::string name;
    std::string search_page, lyrics_page;
    std::string message;
    size_t requests;  // 1: the lyrics page was not asked for
  };
  // The cases follow the order of the extraction: the props, the track list, the attributes, their
  // decoding, then the lyrics page's state and its decoding. Each one leaves the earlier steps
  // intact, so the failure is reached where it is meant to be. NaN and !0 are valid JavaScript but
  // not JSON, which lets the patterns match and makes only the parser fail.
  const std::vector<Case> cases = {
      {"error page instead of search results",
       "<html><head><title>403 Forbidden</title></head><body>Forbidden</body></html>", lyrics,
       "Can't find mxmProps in search page\n", 1},
      {"the props in a script that does not begin with them",
       replace_all(search, "<script>var __mxmProps", "<script>window.x=1;var __mxmProps"), lyrics,
       "Can't find mxmProps in search page\n", 1},
      {"no results",
       "<html><body><script>var __mxmProps = "
       R"({"pageProps":{"query":"zzqx","type":"tracks","data":{"tracks":{"length":0}},"meta":{"hits":0}}};)"
       "</script></body></html>",
       lyrics, "Can't find tracks list in mxmProps\n", 1},
      {"white space before the attributes object", replace_all(search, R"("attributes":{)", R"("attributes": {)"),
       lyrics, "Can't find attributes in tracks list\n", 1},
      {"attributes not JSON", replace_all(search, R"("track_rating":31)", R"("track_rating":NaN)"), lyrics,
       "JSON decoding error: [json.exception.parse_error.101]", 1},
      {"lyrics page without the state", search,
       "<html><head><title>Page not found</title></head><body><script>var __mxmConfig = {};</script></body></html>",
       "Can't find mxmState in song page\n", 2},
      {"state not JSON", search, replace_all(lyrics, R"("hasLyrics":true)", R"("hasLyrics":!0)"),
       "JSON decoding error: [json.exception.parse_error.101]", 2},
  };
  // Without an artist, so that a search page without props asks for nothing
  // more (with one, the lyrics page is asked for by name: see below).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    serve(c.search_page, c.lyrics_page);
    EXPECT_TRUE(download_musixmatch("Soliloquy", std::nullopt, std::nullopt).empty());
    EXPECT_THAT(capture_.text(), HasSubstr("[tunecrate.musixmatch] " + c.message));
    // Every failure on the search page must stop before the second request; only the two broken
    // lyrics pages cost two.
    EXPECT_EQ(server_.requests("musixmatch").size(), c.requests);
  }
}

// Page data beyond PCRE2's fixed budget of ten million steps is read like
// any other: 16 MB inside the first track's attributes (which all three
// search-page patterns scan) and inside the lyrics page's state.
TEST_F(MusixmatchTest, PagesWithSixteenMegabytesOfDataAreRead) {
  // Plain letters need no escaping inside a JSON string, and each page gets them as an extra
  // member beside a known one, so both stay valid JSON and only their size is unusual.
  const std::string filler(16 * 1000 * 1000, 'x');
  serve(replace_all(testing::fixture("musixmatch/search-page.html"),
                    R"("commontrack_vanity_id":"Lou-Doillon/Soliloquy",)",
                    R"("commontrack_vanity_id":"Lou-Doillon/Soliloquy","filler":")" + filler + R"(",)"),
        replace_all(testing::fixture("musixmatch/lyrics-page.html"), R"("hasLyrics":true)",
                    R"("hasLyrics":true,"filler":")" + filler + R"(")"));
  const SongList songs = download_musixmatch("Soliloquy", "Lou Doillon", std::nullopt);
  ASSERT_EQ(songs.size(), 1u);
  EXPECT_EQ(songs.front()->title(), "Soliloquy");
  // The path shows that the vanity id was still read out of the oversized attributes, and not
  // replaced by a name derived from artist and title.
  EXPECT_EQ(server_.requests("musixmatch").back().raw_path, "/lyrics/Lou-Doillon/Soliloquy");
}

TEST_F(MusixmatchTest, AttributesWithoutVanityIdAreAnError) {
  serve(replace_all(testing::fixture("musixmatch/search-page.html"),
                    R"("commontrack_vanity_id":"Lou-Doillon/Soliloquy",)", ""),
        testing::fixture("musixmatch/lyrics-page.html"));
  // The attributes decode well but lack the one member the next request needs, and this is
  // reported by an exception, not by an empty list. EXPECT_THROW accepts derived types, so the
  // base class is enough here.
  EXPECT_THROW(download_musixmatch("Soliloquy", std::nullopt, std::nullopt), std::runtime_error);
  EXPECT_EQ(server_.requests("musixmatch").size(), 1u);
}

TEST_F(MusixmatchTest, StateWithoutTrackOrLyricsGivesOneRecordOfEmptyValues) {
  // The state is valid and has its page object, but no track, and its lyrics object is empty. That
  // still counts as a song page, so a record comes back instead of an empty list.
  serve(testing::fixture("musixmatch/search-page.html"),
        "<html><body><script>var __mxmState={\"page\":{\"lyrics\":{}}}</script></body></html>");
  const SongList songs = download_musixmatch("Soliloquy", std::nullopt, std::nullopt);
  ASSERT_EQ(songs.size(), 1u);
  const Song& song = *songs.front();
  EXPECT_EQ(song.title(), "");
  // One artist with an empty name, not an empty list of artists. Text fields become "" and the
  // length 0, while the release date, which has no empty form, stays unset.
  EXPECT_THAT(song.artists(), ElementsAre(""));
  EXPECT_EQ(song.album(), "");
  EXPECT_EQ(song.duration(), 0);
  EXPECT_EQ(song.language(), "");
  EXPECT_EQ(song.genre(), "");
  EXPECT_EQ(song.release_date(), std::nullopt);
  EXPECT_EQ(song.lyrics(), Lyrics(std::string()));
  // The picture is still a provider, one that offers nothing; std::get would throw if the variant
  // held another alternative.
  EXPECT_TRUE(std::get<PictureProviderPtr>(song.picture())->pictures().empty());
}

TEST_F(MusixmatchTest, FailedRequestIsAnErrorAndGivesTheLockBack) {
  Reply cut = Reply::html(testing::fixture("musixmatch/search-page.html"));
  // The connection closes in the middle of the body, so the fetch fails while musixmatch_lock is
  // held. That is the path on which the lock must be released by unwinding.
  cut.fault = Reply::Fault::CloseMidBody;
  server_.route("musixmatch", "/search/.*", cut);
  EXPECT_THROW(download_musixmatch("Soliloquy", std::nullopt, std::nullopt), http::HttpError);
  // Taken on another thread with a bounded wait, so that a lock still held shows up as a failed
  // expectation after five seconds.
  auto taken = std::async(std::launch::async, [] { Hold hold(musixmatch_lock); });
  EXPECT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(MusixmatchTest, CoverSizesFromKeys) {
  const std::string url = "https://s.mxmcdn.net/images-storage/albums5/1/44337426_";
  struct Case {
    std::string name;
    // A brace list of pairs that each start with a string becomes a JSON object, so every case is
    // a track map written out in place.
    Json track;
    std::vector<std::pair<long long, bool>> expected;
  };
  // The size is the text between the "albumCoverart" prefix and the first "x": "350x350" gives
  // 350, and "1200" without an "x" is taken whole. "XLx800" gives "XL", "x100" gives nothing and
  // "-100x100" gives "-100"; none of these counts as a size. The prefix is case-sensitive, so
  // "albumCoverArt100x100" is another key.
  const std::vector<Case> cases = {
      {"the rest up to the first x, or all of it",
       {{"albumCoverart350x350", url + "350_350.jpg"}, {"albumCoverart1200", url + "1200_1200.jpg"}},
       {{1200, true}, {1000, false}, {800, false}, {500, false}, {350, true}, {300, false}}},
      {"no number: skipped",
       {{"albumCoverart", url + "1.jpg"},
        {"albumCoverartXLx800", url + "2.jpg"},
        {"albumCoverartx100", url + "3.jpg"},
        {"albumCoverart-100x100", url + "4.jpg"}},
       {}},
      {"empty or non-URL values: skipped",
       {{"albumCoverart800x800", ""}, {"albumCoverart500x500", nullptr}, {"albumCoverart350x350", "javascript:x"}},
       {}},
      {"other keys: skipped",
       {{"coverart100x100", url + "100_100.jpg"}, {"albumCoverArt100x100", url + "100.jpg"}},
       {}},
      // As the site lists them: no size in the file names, so every guess
      // would be the thumbnail's URL again and sort first as a large cover.
      {"file names without sizes: no guesses, the 800 picture is the best",
       {{"albumCoverart100x100", url + "11468007.jpg"},
        {"albumCoverart350x350", url + "11468007_a.jpg"},
        {"albumCoverart500x500", url + "11468007_b.jpg"},
        {"albumCoverart800x800", url + "11468007_c.jpg"}},
       {{800, true}, {500, true}, {350, true}, {100, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-argument constructor reads the LyricsState keys; TodaysCoverKeys covers the NextData
    // ones.
    EXPECT_EQ(sizes_of(MusixmatchPictureProvider(c.track)), c.expected);
  }
}

// Today's site: the search page names no track, so the lyrics page is asked
// for where the site puts it, and its Next.js page data gives the song.
TEST_F(MusixmatchTest, TodaysSiteSongFromTheLyricsPageAtTheDerivedName) {
  serve(kTodaysSearchPage, real_fixture(kTodaysLyricsPage));
  const SongList songs = download_musixmatch("Wings", "The Fall", std::nullopt);
  ASSERT_EQ(songs.size(), 1u);
  const Song& song = *songs.front();
  EXPECT_EQ(song.title(), "Wings");
  EXPECT_THAT(song.artists(), ElementsAre("The Fall"));
  EXPECT_EQ(song.album(), "Perverted By Language (Expanded Edition)");
  EXPECT_EQ(song.release_date(), (DateTime{1983, 12, 20, 0, 0, 0}));
  EXPECT_EQ(song.language(), "en");
  // Held in a named variable because get_if returns a pointer into it, and that pointer is used by
  // the checks below.
  const Lyrics all_lyrics = song.lyrics();
  const auto* lyrics = std::get_if<std::string>(&all_lyrics);
  ASSERT_NE(lyrics, nullptr);
  EXPECT_THAT(*lyrics, StartsWith("Placeholder line 1 of the lyrics\nPlaceholder line 2 of the lyrics\n"));
  EXPECT_THAT(*lyrics, ::testing::EndsWith("\n\nPlaceholder line 37 of the lyrics"));
  // The page states neither length nor genres; its track has no cover.
  EXPECT_EQ(song.duration(), 0);
  // Unset here, whereas a state of the older form without genres gives "". The length has no unset
  // form in either case and is 0.
  EXPECT_EQ(song.genre(), std::nullopt);
  EXPECT_TRUE(std::get<PictureProviderPtr>(song.picture())->pictures().empty());

  const auto requests = server_.requests("musixmatch");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw_path, "/search/Wings%20The%20Fall/tracks");
  // The search page gave no id, so this path is made by page_name from the arguments: "The Fall"
  // gives "The-Fall", "Wings" stays, and the artist comes first.
  EXPECT_EQ(requests[1].raw_path, "/lyrics/The-Fall/Wings");
  EXPECT_THAT(requests[1].header("user-agent").value_or(""), StartsWith("Mozilla/5.0 ("));
  EXPECT_THAT(capture_.text(), HasSubstr("[tunecrate.musixmatch] Can't find mxmProps in search page\n"
                                         "[tunecrate.musixmatch] Asking for the lyrics page 'The-Fall/Wings'\n"
                                         "[tunecrate.musixmatch] JSON decoding OK\n"));

  // A search page of the old form may name a lyrics page of the new one.
  server_.clear_log();
  serve(testing::fixture("musixmatch/search-page.html"), real_fixture(kTodaysLyricsPage));
  const SongList mixed = download_musixmatch("Soliloquy", "Lou Doillon", std::nullopt);
  ASSERT_EQ(mixed.size(), 1u);
  // The title is that of the page served, not of the song searched for. The form of the lyrics
  // page is thus recognised from its content, independently of the form of the search page that
  // led to it.
  EXPECT_EQ(mixed.front()->title(), "Wings");
  EXPECT_EQ(server_.requests("musixmatch").size(), 2u);
}

TEST_F(MusixmatchTest, TodaysSiteWithoutASongAnswersNoRecordAndNoError) {
  const std::string page = real_fixture(kTodaysLyricsPage);
  struct Case {
    std::string name;
    std::optional<std::string> artist;
    std::optional<std::string> lyrics_page;  // none: no route, the server's 404 page
    size_t requests;
    std::string message;
  };
  // A lyrics page can only be asked for by name when the artist leaves something after page_name;
  // "!!!" leaves "", so the search is the only request. The site's not-found page carries valid
  // page data without a song, which is why decoding succeeds before the missing state is logged.
  const std::vector<Case> cases = {
      {"no artist: no page name", std::nullopt, page, 1, "Can't find mxmProps in search page\n"},
      {"an artist name that keeps nothing", "!!!", page, 1, "Can't find mxmProps in search page\n"},
      {"no such lyrics page", "The Fall", std::nullopt, 2, "Can't find mxmState in song page\n"},
      {"the site's own not-found page", "The Fall",
       R"(<html><body><script id="__NEXT_DATA__" type="application/json">)"
       R"({"props":{"pageProps":{"statusCode":404}},"page":"/_error","query":{}}</script></body></html>)",
       2, "JSON decoding OK\n[tunecrate.musixmatch] Can't find mxmState in song page\n"},
      {"page data not JSON", "The Fall", replace_all(page, R"("hasLyrics":true)", R"("hasLyrics":!0)"), 2,
       "JSON decoding error: [json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    server_.route("musixmatch", "/search/.*", Reply::html(kTodaysSearchPage));
    // A complete 404 answer is read like any other page and found to hold no song. It does not
    // raise http::HttpError, unlike a connection cut in mid-body.
    server_.route(
        "musixmatch", "/lyrics/.*",
        c.lyrics_page ? Reply::html(*c.lyrics_page) : Reply::html("<html><body>Not Found</body></html>", 404));
    // The captured text grows from case to case and some cases share a message, so only what is
    // logged from this point on is examined.
    const size_t log_start = capture_.text().size();
    // Nothing is thrown, so nothing is reported as an error.
    EXPECT_TRUE(download_musixmatch("Wings", c.artist, std::nullopt).empty());
    EXPECT_EQ(server_.requests("musixmatch").size(), c.requests);
    const std::string log = capture_.text().substr(log_start);
    EXPECT_THAT(log, HasSubstr("[tunecrate.musixmatch] " + c.message));
  }
}

TEST_F(MusixmatchTest, TodaysSiteInstrumentalIsARecordWithoutLyrics) {
  // The page data of an instrumental holds no lyrics.
  serve(kTodaysSearchPage,
        replace_all(real_fixture(kTodaysLyricsPage), R"("lyrics":{"body":)", R"("lyrics":null,"unused":{"body":)"));
  // The edit above sets "lyrics" to null and moves the old object under "unused", which keeps the
  // braces balanced and the page data valid JSON.
  const SongList songs = download_musixmatch("Wings", "The Fall", std::nullopt);
  ASSERT_EQ(songs.size(), 1u);
  EXPECT_EQ(songs.front()->title(), "Wings");
  // No lyrics at all, which is different from the empty text that an empty lyrics object of the
  // older form gives. The language belongs to the lyrics, so it is missing with them.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(songs.front()->lyrics()));
  EXPECT_EQ(songs.front()->language(), std::nullopt);
}

TEST_F(MusixmatchTest, DerivedLyricsPathIsEncodedLikeAnyOther) {
  // Each query is title first, then artist, while the path has them the other way round. "ø"
  // becomes a plain "o" and needs no escape; Cyrillic letters are kept, and each is two bytes in
  // UTF-8, so "М" turns into %D0%9C.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"Northbound", "Kessa M\u00f8ller"}, "/lyrics/Kessa-Moller/Northbound"},
      {{"\u0424\u0440\u0430\u0435\u0440", "\u041c\u0438\u0445\u0430\u0438\u043b \u041a\u0440\u0443\u0433"},
       "/lyrics/%D0%9C%D0%B8%D1%85%D0%B0%D0%B8%D0%BB-%D0%9A%D1%80%D1%83%D0%B3/%D0%A4%D1%80%D0%B0%D0%B5%D1%80"},
  };
  server_.route("musixmatch", "/search/.*", Reply::html(kTodaysSearchPage));
  for (const auto& [query, raw_path] : cases) {
    server_.clear_log();
    // No lyrics route exists in this test, so no song can be found and the result is ignored; only
    // the path of the second request matters.
    download_musixmatch(query.first, query.second, std::nullopt);
    const auto requests = server_.requests("musixmatch");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].raw_path, raw_path);
  }
}

TEST(MusixmatchPageName, MadeAsTheSiteMakesItsPageNames) {
  // In "  --Hello,   World!--  " the runs at both ends vanish and ",   " becomes one "-". A "/"
  // inside a name must become "-" as well, since it would otherwise split the path. "ø", "Ł", "ß"
  // and "Æ" have no decomposition into a base letter and a mark, so removing marks alone would not
  // give the expected result. Marks go from Latin letters only: "Й" and "ぐ" would turn into other
  // letters without theirs. "½" is dropped, not spelled out as digits.
  const std::pair<std::string, std::string> cases[] = {
      {"The Fall", "The-Fall"},
      {"Eat Y'Self Fitter", "Eat-Y-Self-Fitter"},
      {"Guns N' Roses", "Guns-N-Roses"},
      {"Simon & Garfunkel", "Simon-Garfunkel"},
      {"Hexen Definitive / Strife Knot", "Hexen-Definitive-Strife-Knot"},
      {"AC/DC", "AC-DC"},
      {"Smile (Peel Session #6)", "Smile-Peel-Session-6"},
      {"[Intro] Song {Demo}", "Intro-Song-Demo"},
      {"Song (feat. Other Artist)", "Song-feat-Other-Artist"},
      {"Koufukuron TV Size Ver.", "Koufukuron-TV-Size-Ver"},
      {"P!nk", "P-nk"},
      {"99 Luftballons", "99-Luftballons"},
      {"  --Hello,   World!--  ", "Hello-World"},
      {"Beyonc\u00e9", "Beyonce"},
      {"Beyonce\u0301", "Beyonce"},  // the accent as a combining mark
      {"Kessa M\u00f8ller", "Kessa-Moller"},
      {"Sigur R\u00f3s - Hopp\u00edpolla", "Sigur-Ros-Hoppipolla"},
      {"M\u00f6tley Cr\u00fce", "Motley-Crue"},
      {"Stra\u00dfe \u00c6on \u0141\u00f3d\u017a", "Strasse-AEon-Lodz"},
      {"Vi\u1ec7t Nam", "Viet-Nam"},
      {"\u041c\u0438\u0445\u0430\u0438\u043b \u041a\u0440\u0443\u0433",
       "\u041c\u0438\u0445\u0430\u0438\u043b-\u041a\u0440\u0443\u0433"},
      {"\u0419\u043e\u0448\u043a\u0430", "\u0419\u043e\u0448\u043a\u0430"},  // Й keeps its mark
      {"\u6797\u539f\u3081\u3050\u307f", "\u6797\u539f\u3081\u3050\u307f"},  // ぐ too
      {"\u5bae\u4e0b \u904a", "\u5bae\u4e0b-\u904a"},
      {"\u0628\u0644\u0627\u062f\u064a\u060c \u0628\u0644\u0627\u062f\u064a",
       "\u0628\u0644\u0627\u062f\u064a-\u0628\u0644\u0627\u062f\u064a"},
      {"\ubc29\ud0c4\uc18c\ub144\ub2e8 (BTS)", "\ubc29\ud0c4\uc18c\ub144\ub2e8-BTS"},
      {"Love \u2764\ufe0f You", "Love-You"},
      {"\u00bd Life", "Life"},
      {"!!!", ""},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(musixmatch::page_name(name), expected) << name;
}

// The rule against the page names of the real page: its album lists every
// track with the page name the site gave it. The site made some of them from
// an older spelling of the name ("Garden-remix" for "Garden (Remix)"), so
// the case may differ; the site answers either.
TEST(MusixmatchPageName, AgreesWithThePageNamesOfTheRealPage) {
  const std::string page = real_fixture(kTodaysLyricsPage);
  const std::string open = R"(<script id="__NEXT_DATA__" type="application/json">)";
  const size_t begin = page.find(open) + open.size();
  // substr takes a length, so the start is subtracted from the position of the closing tag, which
  // is searched for from the start of the data onwards.
  const Json data = Json::parse(page.substr(begin, page.find("</script>", begin) - begin));
  // The data is const, so [] cannot add a missing member; each key on this path has to exist in
  // the page.
  const Json& tracks = data["props"]["pageProps"]["data"]["albumGet"]["data"]["trackList"];
  // Stops the test if the list is not the expected one; with an empty list the loop below would
  // pass without comparing anything.
  ASSERT_EQ(tracks.size(), 24u);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which the bytes of non-ASCII text can be where char is signed.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const Json& track : tracks) {
    // The site's id is artist and title joined by "/", so the two names are derived separately;
    // deriving the joined text would turn that "/" into "-".
    const std::string derived = musixmatch::page_name(track["artistName"].get<std::string>()) + "/" +
                                musixmatch::page_name(track["name"].get<std::string>());
    EXPECT_EQ(lower(derived), lower(track["vanityId"].get<std::string>())) << track["name"];
  }
}

TEST(MusixmatchPictures, TodaysCoverKeys) {
  const std::string dir = "https://s.mxmcdn.net/images-storage/albums5/1/";
  using Keys = MusixmatchPictureProvider::Keys;
  struct Case {
    std::string name;
    Json track;
    Keys keys;
    std::vector<std::pair<long long, bool>> expected;
  };
  // In the first case 500 is listed and 1200, 1000, 800 and 300 are guessed from its URL. The bare
  // "coverImage" has size 0, so it comes after even the smallest guess, yet it is sure because the
  // page names it.
  const std::vector<Case> cases = {
      {"sized ones first, guessed from; the bare one last",
       {{"coverImage", dir + "44337426.jpg"}, {"coverImage500x500", dir + "44337426_500_500.jpg"}},
       Keys::NextData,
       {{1200, false}, {1000, false}, {800, false}, {500, true}, {300, false}, {0, true}}},
      {"a bare one alone: no guesses", {{"coverImage", dir + "44337426.jpg"}}, Keys::NextData, {{0, true}}},
      {"the site's no-cover picture and empty texts: skipped",
       {{"coverImage", "http://s.mxmcdn.net/images-storage/albums/nocover.png"}, {"coverImage500x500", ""}},
       Keys::NextData,
       {}},
      {"each page form reads its own keys", {{"albumCoverart500x500", dir + "a_500_500.jpg"}}, Keys::NextData, {}},
      {"... and the old one only its own", {{"coverImage500x500", dir + "a_500_500.jpg"}}, Keys::LyricsState, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sizes_of(MusixmatchPictureProvider(c.track, c.keys)), c.expected);
  }
  const MusixmatchPictureProvider both(cases[0].track, Keys::NextData);
  // The bare picture's file name holds no size to exchange, so this URL shows that the guess
  // started from the 500 one although both were present.
  EXPECT_EQ(both.pictures()[0]->url(), dir + "44337426_1200_1200.jpg");
  EXPECT_EQ(both.pictures().back()->url(), dir + "44337426.jpg");
}

// Five songs at once, both pages slow: the site never sees two requests at
// the same moment.
TEST_F(MusixmatchTest, OneRequestAtATimeAcrossSongs) {
  // The delay keeps each request open long enough for others to overlap with it if the lock did
  // not hold them back. Ten requests one after another make the test last at least 400 ms.
  server_.set_delay("musixmatch", std::chrono::milliseconds(40));
  serve_fixtures();
  std::vector<std::thread> songs;
  std::atomic<int> found{0};
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the loop changes it while the threads run. found is shared by
    // reference and must be atomic, as the five threads add to it; it outlives them because they
    // are joined before the test ends.
    songs.emplace_back([&found, i] {
      found +=
          static_cast<int>(download_musixmatch("Soliloquy " + std::to_string(i), std::nullopt, std::nullopt).size());
    });
  }
  for (auto& t : songs) t.join();
  EXPECT_EQ(found.load(), 5);
  EXPECT_EQ(server_.requests("musixmatch").size(), 10u);
  // The count of ten only shows that no song skipped a page; this is the check that the fetches
  // were never side by side.
  EXPECT_EQ(server_.max_in_flight("musixmatch"), 1u);
}

}  // namespace
}  // namespace tunecrate
