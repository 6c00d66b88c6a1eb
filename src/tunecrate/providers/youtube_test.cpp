#include "tunecrate/providers/youtube.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fixtures.hpp"
#include "support/log_fixture.hpp"
#include "support/pages.hpp"
#include "support/service_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/utils/service_request.hpp"

namespace tunecrate {
namespace {

using testing::fixture;
using testing::real_fixture;
using testing::replace_all;

const YoutubeVideo& video_of(const SongPtr& song) {
  const YoutubeVideo* video = song->youtube_video();
  if (!video) throw std::logic_error("not a YouTube song");
  return *video;
}

Json runs_of(const std::string& text) {
  Json runs = Json::array();
  runs.push_back(Json::object({{"text", text}}));
  return Json::object({{"runs", runs}});
}

Json entry_with(const std::string& title, const std::string& channel) {
  Json video = Json::object();
  video["videoId"] = "x";
  video["title"] = runs_of(title);
  video["ownerText"] = runs_of(channel);
  return Json::object({{"videoRenderer", video}});
}

// Lines logged at every level, for the tests that check messages.
using YoutubeLog = testing::LogTest;

// A video title split into the song title and its artists, the channel
// (here "C") always last among them.
TEST(YoutubeTitleSplit, SplitsArtistsAndFeaturedArtistsOffTheTitle) {
  struct Row {
    std::string video_title;
    std::string title;
    std::vector<std::string> artists;
  } rows[] = {
      {"Artist - Song", "Song", {"Artist", "C"}},
      {"Artist - Song (feat. Other)", "Song", {"Artist", "Other", "C"}},
      {"Song ft. Other (Remix)", "Song Remix", {"Other", "C"}},
      {"Song (feat. Other)(Remix)", "Song Remix", {"Other", "C"}},
      {"Song (feat. Other) (Remix)", "Song Remix", {"Other)", "C"}},
      {"Song feat. A feat. B", "Song feat. A", {"B", "C"}},
      {"Song (Feat. Other)", "Song (Feat. Other)", {"C"}},
      {"Artist feat. B - Song", "Song", {"Artist feat. B", "C"}},
      {"Artist - - Song -", "Song", {"Artist", "C"}},
      // No marker at all, markers inside words, no dot, square brackets,
      // and a cut that leaves blanks around the parts.
      {"Just A Title", "Just A Title", {"C"}},
      {"Left Soft Theft", "Left Soft Theft", {"C"}},
      {"Song ft Other", "Song", {"Other", "C"}},
      {"Song [feat. Other][Live]", "Song Live", {"Other", "C"}},
      {"  Artist  -  Song  ", "Song", {"Artist", "C"}},
      {"Artist\u00a0 - \u00a0Song", "Song", {"Artist", "C"}},
  };
  // A title that makes the pattern backtrack past its limit is kept whole
  // instead of failing the whole results page.
  std::string backtracking;
  for (int i = 0; i < 150; ++i) backtracking += "ft(";
  backtracking += "\nz";
  YoutubeSong kept = map_video(entry_with("Artist - " + backtracking, "C"));
  EXPECT_EQ(kept.title(), backtracking);
  EXPECT_EQ(kept.artists(), (std::vector<std::string>{"Artist", "C"}));

  for (const auto& row : rows) {
    SCOPED_TRACE(row.video_title);
    YoutubeSong song = map_video(entry_with(row.video_title, "C"));
    EXPECT_EQ(song.title(), row.title);
    EXPECT_EQ(song.artists(), row.artists);
    EXPECT_EQ(song.youtube_video()->title, row.video_title);
  }
}

TEST(YoutubeMapVideo, LengthTexts) {
  struct Case {
    std::string text;
    long long seconds;
  } cases[] = {{"3:45", 225}, {"1:02:03", 3723}, {"45", 45}, {"", 0}, {":30", 30}, {"1::5", 3605}, {"0:00", 0}};
  for (const auto& c : cases) EXPECT_EQ(youtube::parse_length(c.text), c.seconds) << c.text;
  for (std::string bad : {"3:4x", "LIVE", "1.5", "3: ", "99999999999999999999", "1:0:0:0:0:0:0:0:0:0:0:0",
                          "\u0663:\u0664\u0665", "3:4\u0665"}) {
    EXPECT_THROW(youtube::parse_length(bad), YoutubeSearchError) << bad;
  }
  // Through map_video: a live stream has no lengthText; a bad one fails the mapping.
  Json live = entry_with("Live", "C");
  EXPECT_EQ(map_video(live).youtube_video()->length, 0);
  EXPECT_EQ(map_video(live).duration(), 0);
  Json bad = entry_with("Odd", "C");
  bad["videoRenderer"]["lengthText"] = {{"simpleText", "4:2a"}};
  EXPECT_THROW(map_video(bad), YoutubeSearchError);
}

TEST(YoutubeMapVideo, ViewCounts) {
  struct Case {
    std::string text;
    long long views;
  } cases[] = {
      {"1,234,567 views", 1234567},
      {"No views", 0},
      {"", 0},
      {"1 view", 1},
      {"1.2K views", 12},                 // only the numerals, as they stand
      {"\u0661\u0662\u0663 views", 0},    // only ASCII digits are read: other scripts' are not
      {"12\u0663 views", 0},              // digits, and leave no whole number
      {"\uFF11,234 views", 0},            // full-width one
      {"\u00bd view", 0},                 // a numeral, but no whole number
      {"99999999999999999999 views", 0},  // too large for a whole number here
  };
  for (const auto& c : cases) EXPECT_EQ(youtube::get_int(c.text), c.views) << c.text;
}

TEST(YoutubeMapVideo, WidestThumbnailWinsAndTheLastOfEqualOnes) {
  auto thumbnail_of = [](Json thumbnails) {
    Json entry = entry_with("T", "C");
    entry["videoRenderer"]["thumbnail"] = {{"thumbnails", std::move(thumbnails)}};
    return map_video(entry).youtube_video()->thumbnail;
  };
  EXPECT_EQ(thumbnail_of(Json::parse(R"([{"url":"a","width":120},{"url":"b","width":320},{"url":"c","width":320}])")),
            "c");
  EXPECT_EQ(thumbnail_of(Json::parse(R"([{"url":"a","width":640},{"url":"b","width":320}])")), "a");
  EXPECT_EQ(thumbnail_of(Json::parse(R"([{"url":"a"},{"url":"b"}])")), "b");  // no width counts 0
  EXPECT_EQ(thumbnail_of(Json::array()), "");
}

TEST(YoutubeMapVideo, MissingOrOddValuesGiveEmptyFields) {
  YoutubeSong song = map_video(Json::parse(R"({"videoRenderer": {"videoId": 42, "ownerBadges": [{"other": 1}]}})"));
  const YoutubeVideo& v = *song.youtube_video();
  EXPECT_EQ(v.id, "42");
  EXPECT_EQ(v.title, "");
  EXPECT_EQ(v.channel, "");
  EXPECT_EQ(v.badges, std::vector<std::string>{""});  // one per badge, even without a style
  EXPECT_FALSE(v.match_value.has_value());
  EXPECT_EQ(song.artists(), std::vector<std::string>{""});  // the (empty) channel is still the last artist
  // A videoRenderer that is not a map is read as an empty one.
  EXPECT_EQ(map_video(Json{{"videoRenderer", "oops"}}).youtube_video()->id, "");
  // Only the song's title, artists and duration are set.
  EXPECT_FALSE(song.album().has_value());
  EXPECT_FALSE(song.release_date().has_value());
}

TEST(YoutubeResultsPage, OurPageKeepsVideosInOrderAndSkipsEverythingElse) {
  SongList songs = parse_results_page(fixture("youtube/results-mixed.html"));
  ASSERT_EQ(songs.size(), 3u);
  const YoutubeVideo& first = video_of(songs[0]);
  EXPECT_EQ(first.id, "vid-one");
  EXPECT_EQ(first.thumbnail, "https://i.ytimg.com/vi/vid-one/320b.jpg");
  EXPECT_EQ(first.channel, "Channel One");
  EXPECT_EQ(first.length, 3723);
  EXPECT_EQ(first.views, 1234567);
  EXPECT_EQ(first.badges, (std::vector<std::string>{"BADGE_STYLE_TYPE_VERIFIED_ARTIST", "BADGE_STYLE_TYPE_VERIFIED"}));
  EXPECT_EQ(songs[0]->title(), "Song");
  EXPECT_EQ(songs[0]->artists(), (std::vector<std::string>{"Artist", "Other", "Channel One"}));
  EXPECT_EQ(songs[0]->duration(), 3723);

  EXPECT_EQ(video_of(songs[1]).id, "live-now");
  EXPECT_EQ(video_of(songs[1]).length, 0);
  EXPECT_EQ(video_of(songs[1]).views, 0);  // counted in runs, not simpleText
  EXPECT_EQ(songs[1]->title(), "Song Live");
  EXPECT_EQ(songs[1]->artists(), (std::vector<std::string>{"Guest", "Live Channel"}));

  EXPECT_EQ(video_of(songs[2]).id, "vid-three");
  EXPECT_EQ(songs[2]->artists(), std::vector<std::string>{""});
}

// Checked by hand against the captures: the first videoRenderer entries of
// each page, and the last one.
TEST(YoutubeResultsPage, RealCapturedPagesParseIntoTheirVideos) {
  struct Page {
    std::string file;
    std::vector<std::string> first_ids;
    std::string first_title;
    std::string first_channel;
    std::string last_id;
  } pages[] = {
      {"youtube/results-page-2020-11-query-test.html",
       {"7JKFE03ix6E", "V2F26gl_Rog", "ZhtsGtFRHbA"},
       "Coronavirus-Test: Wie wird Sars-CoV-2 nachgewiesen? | Visite | NDR",
       "NDR Ratgeber",
       "UBaXP-YmTJw"},
      {"youtube/results-page-2021-04-query-test.html",
       {"ugRc5jx80yg", "MPxpDtaPHvA", "ycSrXudo1Lw"},
       "Testing if Sharks Can Smell a Drop of Blood",
       "Mark Rober",
       "SMTKq-BImzo"},
      {"youtube/results-page-2021-07-query-test.html",
       {"yhS9LnDoo_w", "UZm8jB3wtQE", "0CAfqtjrkgE"},
       "The Chemical Brothers - The Test (Official Music Video)",
       "The Chemical Brothers",
       "ZQGJR04AUrk"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.file);
    SongList songs = parse_results_page(real_fixture(page.file));
    ASSERT_EQ(songs.size(), 20u);
    for (size_t i = 0; i < page.first_ids.size(); ++i) EXPECT_EQ(video_of(songs[i]).id, page.first_ids[i]);
    EXPECT_EQ(video_of(songs[0]).title, page.first_title);
    EXPECT_EQ(video_of(songs[0]).channel, page.first_channel);
    EXPECT_EQ(video_of(songs.back()).id, page.last_id);
    for (const auto& song : songs) {
      const YoutubeVideo& v = video_of(song);
      EXPECT_FALSE(v.id.empty());
      EXPECT_FALSE(v.title.empty()) << v.id;
      EXPECT_FALSE(v.channel.empty()) << v.id;
      EXPECT_FALSE(v.thumbnail.empty()) << v.id;
      EXPECT_EQ(song->artists().back(), v.channel);
    }
  }
  // One video in full, from the 2021-07 capture.
  SongList songs = parse_results_page(real_fixture("youtube/results-page-2021-07-query-test.html"));
  const YoutubeVideo& v = video_of(songs[0]);
  EXPECT_EQ(v.length, 364);  // 6:04
  EXPECT_EQ(v.views, 7752381);
  EXPECT_EQ(v.badges, std::vector<std::string>{"BADGE_STYLE_TYPE_VERIFIED_ARTIST"});
  EXPECT_EQ(songs[0]->title(), "The Test (Official Music Video)");
  EXPECT_EQ(songs[0]->artists(), (std::vector<std::string>{"The Chemical Brothers", "The Chemical Brothers"}));
}

// The innertube answers have the shape of ytInitialData; wrapped into a page
// of our own they exercise the walk on newer layouts (ads, reel shelves,
// several item sections, grid shelves) and on pages without any video.
TEST(YoutubeResultsPage, InnertubeAnswersWrappedIntoAPage) {
  struct Answer {
    std::string file;
    size_t videos;
    std::string first_id;
  } answers[] = {
      {"youtube/innertube-search-2022-11-query-test.json", 20, "yhS9LnDoo_w"},
      {"youtube/innertube-search-2023-12-query-test-ads-reelshelf.json", 20, "SvKSwOIyIpw"},
      {"youtube/innertube-search-2024-11-query-test-multiple-item-sections.json", 20, "dbjPnXaacAU"},
      {"youtube/innertube-search-2026-01-query-test-gridshelf.json", 20, "6GDBMbMU0ew"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.file);
    SongList songs = parse_results_page(testing::youtube_results_page_with_data(real_fixture(a.file)));
    ASSERT_EQ(songs.size(), a.videos);
    EXPECT_EQ(video_of(songs[0]).id, a.first_id);
  }
  // The 2024-11 answer spreads its videos over five item sections.
  SongList spread = parse_results_page(testing::youtube_results_page_with_data(real_fixture(answers[2].file)));
  EXPECT_EQ(video_of(spread[1]).id, "07CQ6hiLnbk");
  EXPECT_EQ(video_of(spread.back()).id, "0AB5FzLUx68");
  EXPECT_EQ(video_of(spread[0]).length, 41);  // 0:41

  // Channel and playlist searches hold no videoRenderer at all.
  for (std::string file : {"youtube/innertube-search-2026-01-query-bbc-channels-filter.json",
                           "youtube/innertube-search-2026-01-query-test-playlists-filter-lockupviewmodel.json"}) {
    EXPECT_THROW(parse_results_page(testing::youtube_results_page_with_data(real_fixture(file))), YoutubeSearchError)
        << file;
  }
}

// The page data assigned in either form, alone in its script or followed by
// more statements: the same videos every time.
TEST(YoutubeResultsPage, PageDataInEitherFormWithOrWithoutMoreStatements) {
  const std::string page = real_fixture("youtube/results-page-2021-07-query-test.html");
  const std::string var_form = "var ytInitialData = ";
  const std::string window_form = R"(window["ytInitialData"] = )";
  const std::string more =
      R"(;window["ytInitialPlayerResponse"] = null;if (window.ytcsi) {window.ytcsi.tick("pdr", null, '');})";
  // The data ends at the first ";</script>" after it.
  const size_t data_end = page.find(";</script>", page.find(var_form));
  auto with_tail = [&](const std::string& form, const std::string& tail) {
    std::string p = page.substr(0, data_end) + tail + page.substr(data_end);
    return replace_all(p, var_form, form);
  };
  const std::pair<std::string, std::string> forms[] = {
      {"var, alone", page},
      {"var, more statements", with_tail(var_form, more)},
      {"window, alone", replace_all(page, var_form, window_form)},
      {"window, more statements", with_tail(window_form, more)},
      {"window, no semicolon",
       replace_all(page.substr(0, data_end) + page.substr(data_end + 1), var_form, window_form)},
  };
  const SongList expected = parse_results_page(page);
  ASSERT_EQ(expected.size(), 20u);
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    SongList songs = parse_results_page(text);
    ASSERT_EQ(songs.size(), expected.size());
    for (size_t i = 0; i < songs.size(); ++i) EXPECT_EQ(video_of(songs[i]).id, video_of(expected[i]).id);
  }
}

// The 2021-02 page lays its results out as a grid, without sections: its
// videos, in page order, its playlists and mixes skipped.
TEST(YoutubeResultsPage, GridPageGivesItsVideos) {
  SongList songs =
      parse_results_page(real_fixture("youtube/results-page-2021-02-query-superman-theme-list-richgrid.html"));
  std::vector<std::string> ids;
  for (const auto& song : songs) ids.push_back(video_of(song).id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e9vrfEoc8_g", "78N2SP6JFaI", "-h5qX8kL7q8", "RC9SNyRpbso", "v_u-JTIFfJw",
                                           "JAWI0H5T6nI", "olg5vR4PlyM", "zrV5of2p-oc", "w4OdIOGBW2Q", "EBatxZ90wag",
                                           "C02Dn5OeeuE", "eGYYHNr70pg", "77DOTx6y1os"}));
  const YoutubeVideo& topic = video_of(songs[5]);
  EXPECT_EQ(topic.channel, "London Symphony Orchestra - Topic");
  EXPECT_EQ(topic.length, 306);  // 5:06
  EXPECT_EQ(topic.views, 86849);
  EXPECT_EQ(songs[5]->title(), "Love Theme from Superman");
  EXPECT_EQ(songs[5]->artists(), std::vector<std::string>{"London Symphony Orchestra - Topic"});
  EXPECT_EQ(video_of(songs.back()).badges, std::vector<std::string>{"BADGE_STYLE_TYPE_VERIFIED"});

  // A page whose sections hold a video is read from them alone.
  auto entry = [](const std::string& id) {
    return R"({"videoRenderer":{"videoId":")" + id + R"(","title":{"runs":[{"text":"T"}]}}})";
  };
  const std::string both =
      R"(<script>var ytInitialData = {"contents":{"twoColumnSearchResultsRenderer":{"primaryContents":{)"
      R"("sectionListRenderer":{"contents":[{"itemSectionRenderer":{"contents":[)" +
      entry("in-section") +
      R"(]}}]},)"
      R"("richGridRenderer":{"contents":[{"richItemRenderer":{"content":)" +
      entry("in-grid") + R"(}}]}}}}};</script>)";
  SongList sectioned = parse_results_page(both);
  ASSERT_EQ(sectioned.size(), 1u);
  EXPECT_EQ(video_of(sectioned[0]).id, "in-section");
}

// Page data beyond PCRE2's fixed budget of ten million steps is read like
// any other.
TEST(YoutubeResultsPage, PageDataOfSixteenMegabytesIsRead) {
  std::string json = real_fixture("youtube/innertube-search-2022-11-query-test.json");
  json.insert(json.find('{') + 1, "\"filler\":\"" + std::string(16 * 1000 * 1000, 'x') + "\",");
  const SongList songs = parse_results_page(testing::youtube_results_page_with_data(json));
  ASSERT_EQ(songs.size(), 20u);
  EXPECT_EQ(video_of(songs[0]).id, "yhS9LnDoo_w");
}

TEST_F(YoutubeLog, FailureCasesLogAndThrow) {
  // No page data at all (an error page, a consent page...).
  EXPECT_THROW(parse_results_page("<html><body>Sorry</body></html>"), YoutubeSearchError);
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] Search failed: can't get the results in the YouTube page!\n"));
  // The page data spread over two lines is not found either.
  EXPECT_THROW(parse_results_page("var ytInitialData = {\"a\":\n1};</script>"), YoutubeSearchError);

  // Page data that is not JSON: the decoder's message is logged, and the
  // search fails with a YouTube search error.
  EXPECT_THROW(parse_results_page("<script>var ytInitialData = {\"contents\": [;</script>"), YoutubeSearchError);
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] JSON decoding error: [json.exception.parse_error"));
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] Results have been found\n"));

  // No video entry: our shelves-only page and the 2026 page of an empty
  // query (neither has a results grid either).
  for (std::string page : {fixture("youtube/results-shelves-only.html"),
                           real_fixture("youtube/results-page-2026-01-empty-query-no-results.html")}) {
    try {
      parse_results_page(page);
      ADD_FAILURE() << "no error";
    } catch (const YoutubeNoResultsError& e) {  // found nothing, as opposed to failing
      EXPECT_STREQ(e.what(), "No results!");
    }
  }
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] No results!\n"));
}

TEST_F(YoutubeLog, SuccessfulParseLogsItsSteps) {
  std::string page = fixture("youtube/results-mixed.html");
  parse_results_page(page);
  size_t characters = 0;
  for (unsigned char c : page) characters += (c & 0xC0) != 0x80;
  EXPECT_NE(characters, page.size());  // the page holds non-ASCII text
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] Page size: " + std::to_string(characters) + "\n"));
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] JSON decoding OK\n"));
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] 3 videos\n"));
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] Results:\n<Song 'Song' by Artist, Other, Channel One"));
}

using YoutubeSearch = testing::ServiceTest;

TEST_F(YoutubeSearch, AsksTheResultsPageForSongAndArtistAndIgnoresTheMarket) {
  server_.route("youtube", "/results", testing::Reply::html(fixture("youtube/results-mixed.html")));
  SongList songs = download_youtube("Song Title", std::string("The Artist"), std::string("FR"));
  ASSERT_EQ(songs.size(), 3u);
  EXPECT_EQ(video_of(songs[0]).id, "vid-one");
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] Searching 'Song Title' - 'The Artist' on YouTube...\n"));

  download_youtube("Song Title", std::string("The Artist"), std::nullopt);
  download_youtube("Song Title", std::string(""), std::nullopt);
  auto requests = server_.requests("youtube");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/results");
  EXPECT_EQ(requests[0].params,
            (std::vector<std::pair<std::string, std::string>>{{"search_query", "Song Title The Artist"}}));
  EXPECT_EQ(requests[1].target, requests[0].target);  // the market changes nothing
  EXPECT_EQ(requests[2].param("search_query"), "Song Title");
}

TEST_F(YoutubeSearch, UsesThePageWhateverItsStatus) {
  server_.route("youtube", "/results", testing::Reply::html(fixture("youtube/results-mixed.html"), 500));
  EXPECT_EQ(download_youtube("a", std::nullopt, std::nullopt).size(), 3u);
  // An error page is a search that failed, and says with which status.
  server_.route("youtube", "/results", testing::Reply::html("<html>Forbidden</html>", 403));
  try {
    download_youtube("a", std::nullopt, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const YoutubeNoResultsError& e) {
    ADD_FAILURE() << "an error page read as a search that found nothing: " << e.what();
  } catch (const YoutubeSearchError& e) {
    EXPECT_STREQ(e.what(), "YouTube answered the search with 403 Forbidden");
  }
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] Search failed: can't get the results in the YouTube page!\n"));
  // A refusal without a wait to honour is no page at all.
  server_.route("youtube", "/results", testing::Reply::html("<html>Too many requests</html>", 429));
  EXPECT_THROW(download_youtube("a", std::nullopt, std::nullopt), RateLimitError);
}

TEST_F(YoutubeSearch, AFailedRequestPropagatesAndReleasesTheLock) {
  testing::Reply cut = testing::Reply::html("");
  cut.fault = testing::Reply::Fault::EmptyClose;
  server_.route("youtube", "/results", cut);
  EXPECT_THROW(download_youtube("a", std::nullopt, std::nullopt), http::HttpError);
  // Taken and given back at once, or this would wait for ever.
  Hold hold(youtube_lock);
  EXPECT_TRUE(hold.held());
}

TEST_F(YoutubeSearch, TheLockCoversTheRequestOnly) {
  // While the request waits in the server, a second search queues at the
  // lock; the server therefore never sees two at once.
  std::atomic<int> answered{0};
  server_.route("youtube", "/results", [&](const testing::Request&) {
    testing::Reply reply = testing::Reply::html(fixture("youtube/results-mixed.html"));
    reply.delay = std::chrono::milliseconds(100);
    ++answered;
    return reply;
  });
  std::vector<std::thread> searches;
  for (int i = 0; i < 3; ++i) {
    searches.emplace_back([] { EXPECT_EQ(download_youtube("a", std::nullopt, std::nullopt).size(), 3u); });
  }
  for (auto& t : searches) t.join();
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(server_.max_in_flight("youtube"), 1u);
}

TEST(YoutubeConsent, ConsentPagesAreToldFromResultsAndErrorPages) {
  const std::string consent = fixture("youtube/consent-page.html");
  EXPECT_TRUE(is_consent_page("https://www.youtube.com/results?search_query=a", consent));
  // Where YouTube redirects a search that needs an answer first.
  EXPECT_TRUE(is_consent_page("https://consent.youtube.com/m?continue=https%3A%2F%2Fwww.youtube.com%2Fresults", ""));
  EXPECT_TRUE(is_consent_page("HTTPS://CONSENT.YOUTUBE.COM:443/m", ""));
  EXPECT_FALSE(is_consent_page("https://consent.youtube.com.example.org/m", "<html>Sorry</html>"));
  EXPECT_FALSE(is_consent_page("https://www.youtube.com/results", "<html><body>Sorry</body></html>"));
  // Real results pages name consent.youtube.com among their settings.
  for (const char* file :
       {"youtube/results-page-2021-04-query-test.html", "youtube/results-page-2026-01-empty-query-no-results.html"}) {
    const std::string page = real_fixture(file);
    ASSERT_NE(page.find("consent.youtube.com"), std::string::npos) << file;
    EXPECT_FALSE(is_consent_page("https://www.youtube.com/results", page)) << file;
  }
}

TEST_F(YoutubeSearch, SendsTheUsersCookiesAndNamesThemWhenAConsentPageAnswers) {
  const std::string results = fixture("youtube/results-mixed.html");
  const std::string consent = fixture("youtube/consent-page.html");
  server_.route("youtube", "/results", [&](const testing::Request& request) {
    const bool answered = request.header("cookie").value_or("").find("SOCS=") != std::string::npos;
    return testing::Reply::html(answered ? results : consent);
  });

  try {
    download_youtube("a", std::nullopt, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const YoutubeConsentError& e) {
    EXPECT_NE(std::string(e.what()).find("consent page"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("--cookies FILE"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(capture_.contains("[tunecrate.youtube] Search failed: can't get the results in the YouTube page!\n"));
  EXPECT_EQ(server_.requests("youtube").at(0).header("cookie"), std::nullopt);

  const auto jar = cookies::parse_netscape(
      "# Netscape HTTP Cookie File\n"
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tSOCS\tCAI\n"
      "127.0.0.1\tFALSE\t/\tTRUE\t0\tSECURE\tnot-over-http\n"
      ".example.org\tTRUE\t/\tFALSE\t0\tOTHER\tnot-for-youtube\n",
      "test");
  EXPECT_EQ(download_youtube_with_cookies(jar, "a", std::nullopt).size(), 3u);
  EXPECT_EQ(server_.requests("youtube").at(1).header("cookie"), "SOCS=CAI");
}

}  // namespace
}  // namespace tunecrate
