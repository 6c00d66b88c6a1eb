#include "tunecrate/utils/ranking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/fixtures.hpp"
#include "support/log_fixture.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/providers/youtube.hpp"

namespace tunecrate {
namespace {

SongPtr make_song(std::string title, std::vector<std::string> artists, double duration = 200,
                  std::optional<std::string> copyright = std::nullopt) {
  SongFields f;
  f.title = std::move(title);
  f.artists = std::move(artists);
  f.duration = duration;
  f.copyright = std::move(copyright);
  return std::make_shared<Song>(std::move(f));
}

SongPtr make_video(std::string title, std::vector<std::string> artists, std::vector<std::string> badges = {},
                   double duration = 200) {
  SongFields f;
  f.title = std::move(title);
  f.artists = std::move(artists);
  f.duration = duration;
  YoutubeVideo v;
  v.length = static_cast<long long>(duration);
  v.badges = std::move(badges);
  return std::make_shared<YoutubeSong>(std::move(f), std::move(v));
}

// The reference used by most tests: "Song" by "Artist", 200 s, no copyright.
Reference plain_reference() { return Reference({make_song("Song", {"Artist"})}); }

std::vector<std::string> titles(const SongList& songs) {
  std::vector<std::string> out;
  for (const auto& s : songs) out.push_back(s->title());
  return out;
}

TEST(RankingText, SentenceWords) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"snake_case 42-B", {"snake_case", "42", "b"}},
      {"Beyoncé – Halo", {"beyonce", "halo"}},
      {"ΣΑΣ Сплин", {"sas", "splin"}},  // lower-cased before transliteration
      {"東京事変", {"dong", "jing", "shi", "bian"}},
      {"Straße", {"strasse"}},
      {"\xff\xfe Broken \xc3", {"broken"}},  // invalid UTF-8 is repaired, not fatal
      {"", {}},
      {"?!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_get_sentence_words(c.text), c.words) << c.text;
}

TEST(RankingText, NormalizeSentence) {
  std::pair<std::string, std::string> cases[] = {
      {"Artist - Topic", "artist"},
      {"A (feat. B) - C", "a"},
      {"A-B", "a b"},
      {"A- B", "a"},
      {"Feature", "ure"},          // feat inside a word goes too
      {"A (x) B (y) C", "a b c"},  // shortest parenthesised parts
      {"A (unclosed", "a unclosed"},
      {"Beyoncé FEAT. Jay-Z", "beyonce jay z"},
      {"A - B\nC", "a c"},  // the tail ends at the line
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(_normalize_sentence(text), expected) << text;
}

TEST(RankingText, NormalizeTitle) {
  std::pair<std::string, std::string> cases[] = {
      {"st. louis", "saint louis"},
      {"St. Louis", "St. Louis"},  // case-sensitive
      {"ste marie", "sainte marie"},
      {"sts. a", "saints a"},
      {"stes\tb", "saintes\tb"},  // the white space is kept
      {"go st", "go saint"},
      {"1st", "1st"},
      {"first st.john", "first st.john"},
      {"best st. x", "best saint x"},
      {"stress", "stress"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_title(text), expected) << text;
}

TEST(RankingText, TransliterateHandsOverToIcu) {
  EXPECT_EQ(transliterate("Motörhead"), "Motorhead");
  EXPECT_EQ(transliterate("plain ascii"), "plain ascii");
}

TEST(RankingFuzz, ScoresAndCutoffs) {
  EXPECT_NEAR(_ratio("this is a test", "this is a test!"), 96.5517, 1e-4);
  EXPECT_EQ(_ratio("abcd", "abxy", 60), 0);  // 50 is below the cut-off
  EXPECT_EQ(_ratio("abcd", "abxy"), 50);
  EXPECT_EQ(_partial_ratio("artist", "artist topic", 85), 100);
  EXPECT_EQ(_partial_ratio("artist", "someone else", 85), 0);
  // Non-ASCII texts compare by character, not by UTF-8 byte (bytes give 40).
  EXPECT_EQ(_ratio("aé", "ae"), 50);
}

TEST(RankingFuzz, WrapperRetriesOnReducedTextsOnce) {
  std::vector<std::pair<std::string, std::string>> calls;
  auto picky = fuzz_wrapper([&](std::string_view a, std::string_view b, double cutoff) {
    calls.emplace_back(a, b);
    if (a.find('!') != std::string_view::npos) throw std::invalid_argument("bad text");
    return cutoff + 1;
  });
  EXPECT_EQ(picky("a-b! c", "d\té.", 7), 8);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"ab c", "d\té"}));

  auto hopeless =
      fuzz_wrapper([](std::string_view, std::string_view, double) -> double { throw std::invalid_argument("always"); });
  EXPECT_THROW(hopeless("a", "b", 0), std::invalid_argument);
}

TEST(RankingNumbers, RoundHalfEvenOnTheBinaryValue) {
  EXPECT_EQ(round3(0.0625), 0.062);  // an exact binary half: to even
  EXPECT_EQ(round3(0.0635), 0.064);  // stored a little above the half
  EXPECT_EQ(round3(0.1875), 0.188);  // an exact binary half: to even
  EXPECT_EQ(round3(1.0005), 1.0);    // stored a little below the half
  EXPECT_EQ(round3(1.2345), 1.234);
  EXPECT_EQ(round3(700.0 / 11), 63.636);
  EXPECT_EQ(round3(-200.0 / 11), -18.182);
}

TEST(RankingNumbers, ShortestRepr) {
  std::pair<double, std::string> cases[] = {
      {100.0, "100.0"}, {63.636, "63.636"}, {-18.182, "-18.182"},         {0.0, "0.0"},    {-200.0, "-200.0"},
      {0.001, "0.001"}, {1e-5, "1e-05"},    {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e20, "1.5e+20"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortest_repr(value), text) << text;
}

TEST(RankingScore, TimeScore) {
  Reference ref = plain_reference();
  std::pair<double, double> cases[] = {{204, 100}, {196, 100}, {210, 82}, {220, 0}, {0, 0}};
  for (const auto& [duration, expected] : cases) {
    auto s = score_candidate(ref, *make_song("Song", {"Artist"}, duration));
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->sub_scores[kTimeMatch], expected, 1e-9) << duration;
  }
  // Without a reference duration every candidate gets the full time score.
  Reference timeless({make_song("Song", {"Artist"}, 0)});
  EXPECT_EQ(score_candidate(timeless, *make_song("Song", {"Artist"}, 999))->sub_scores[kTimeMatch], 100);
}

// A provider whose records may have no length (Musixmatch's lyrics page of
// today states none): its record without one is not measured, as against a
// reference without one. A video without a length (a live stream) and the
// other services' records keep the zero-second score.
TEST(RankingScore, ARecordWithoutLength) {
  Reference ref = plain_reference();
  EXPECT_EQ(score_candidate(ref, *make_song("Song", {"Artist"}, 0), true)->sub_scores[kTimeMatch], 100);
  EXPECT_EQ(score_candidate(ref, *make_song("Song", {"Artist"}, 230), true)->sub_scores[kTimeMatch], 0);

  Results results;
  results["musixmatch"] = {make_song("Song", {"Artist"}, 230), make_song("Song", {"Artist"}, 0)};
  results["itunes"] = results["musixmatch"];
  results["youtube"] = {make_video("Song", {"Artist"}, {}, 0), make_video("Song", {"Artist"}, {}, 200)};
  const SongList best{make_song("Song", {"Artist"}, 200)};
  const RankingFacts length_optional{.display_name = "Musixmatch", .length_optional = true};
  EXPECT_EQ(order_results("musixmatch", best, results, length_optional).front(), results["musixmatch"][1]);
  EXPECT_EQ(order_results("itunes", best, results).front(), results["itunes"][0]);  // both 0: a tie
  EXPECT_EQ(order_results("youtube", best, results).front(), results["youtube"][1]);
}

TEST(RankingScore, AveragesAndOfficialMatches) {
  Reference ref = plain_reference();
  struct Case {
    SongPtr candidate;
    double official;
    double average;
  } cases[] = {
      {make_song("Song", {"Artist"}), 0, 63.636},
      {make_song("Song", {"Artist Official"}), 100, 81.818},
      {make_song("Song", {"Artist", "Official Channel", "Topic"}), 200, 100.0},
      // Official, then Audio as a word: 200; the title no longer resembles
      // "song" (name 0): (100 + 0 + 400 + 200 + 300 + 0) / 11.
      {make_song("Song (Official Audio)", {"Artist"}), 200, 90.909},
      // audio followed by an official word is a match of its own.
      {make_song("Song audio officiel", {"Artist"}), 300, -1},
      {make_song("Song", {"Artist_off"}), 100, -1},
      {make_song("Song", {"Artist", "Officer"}), 0, -1},  // no official word
  };
  for (const auto& c : cases) {
    auto s = score_candidate(ref, *c.candidate);
    ASSERT_TRUE(s) << c.candidate->display();
    EXPECT_EQ(s->sub_scores[kOfficialMatch], c.official) << c.candidate->display();
    if (c.average >= 0) {
      EXPECT_EQ(s->average, c.average) << c.candidate->display();
    }
  }
}

TEST(RankingScore, VerifiedArtistBadge) {
  Reference ref = plain_reference();
  std::vector<std::string> verified{"BADGE_STYLE_TYPE_VERIFIED", kVerifiedArtistBadge};
  struct Case {
    SongPtr candidate;
    double official;
  } cases[] = {
      {make_video("Song", {"Artist"}, verified), 100},
      {make_video("Song Audio", {"Artist"}, verified), 200},
      {make_video("Song (Official Video)", {"Artist"}, verified), 100},  // badge adds nothing
      {make_video("Song Audio", {"Artist"}, {"BADGE_STYLE_TYPE_VERIFIED"}), 0},
      {make_video("Song Audio", {"Artist"}), 0},
      {make_song("Song Audio", {"Artist"}), 0},
  };
  for (const auto& c : cases) {
    auto s = score_candidate(ref, *c.candidate);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sub_scores[kOfficialMatch], c.official) << c.candidate->display();
  }
}

TEST(RankingScore, TopicChannelMatchesItsArtistButIsNotOfficial) {
  auto s = score_candidate(plain_reference(), *make_video("Song", {"Artist - Topic"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sub_scores[kArtistMatch], 100);
  EXPECT_EQ(s->sub_scores[kOfficialMatch], 0);
}

TEST(RankingScore, DiscardTerms) {
  Reference ref = plain_reference();
  std::pair<std::string, double> cases[] = {
      {"Song 10 hour Remix", -200},
      {"Song 10hours", 0},
      {"Song 10 hours", 0},
      {"Song 10hour", 0},
      {"Song (8D Audio)", -100},
      {"Song sped up", -100},
      {"Song speed  up", 0},  // one blank only
      {"Song Acoustic", -100},
      {"Song acustico", -100},
      {"Song (Live)", -100},
      {"Song Lively", 0},
      {"Song (Direct)", -100},
      {"Song directa", -100},
      {"Song en directo", 0},
      {"Song diretta", -100},
      {"Song Remixed", -100},
      {"Song (Extended Version)", -100},
      {"Song Recorded at home", -100},
      {"Song 12.05.2019", -100},
      {"Song 12/05", 0},
      {"Song", 0},
  };
  for (const auto& [title, expected] : cases) {
    auto s = score_candidate(ref, *make_song(title, {"Artist"}));
    ASSERT_TRUE(s) << title;
    EXPECT_EQ(s->sub_scores[kDiscardMatch], expected) << title;
  }
}

TEST(RankingScore, ArtistsAndCopyright) {
  Reference two({make_song("Song", {"Alpha", "Beta (feat. X)"}, 200, "Beta Records")});
  auto s = score_candidate(two, *make_song("Song", {"Alpha"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sub_scores[kArtistMatch], 50);
  EXPECT_EQ(s->sub_scores[kCopyrightMatch], 80);
  s = score_candidate(two, *make_song("Song", {"Alpha", "Beta Records"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sub_scores[kArtistMatch], 100);
  EXPECT_EQ(s->sub_scores[kCopyrightMatch], 100);
  // Shares no artist, or no title word: dropped.
  EXPECT_FALSE(score_candidate(two, *make_song("Song", {"Gamma"})));
  EXPECT_FALSE(score_candidate(two, *make_song("Songs", {"Alpha"})));
  // A reference artist named twice counts twice.
  Reference dup({make_song("Song", {"Alpha", "Alpha", "Beta"})});
  EXPECT_NEAR(score_candidate(dup, *make_song("Song", {"Alpha"}))->sub_scores[kArtistMatch], 200.0 / 3, 1e-9);
  // A reference without artists keeps nothing.
  EXPECT_FALSE(score_candidate(Reference({make_song("Song", {})}), *make_song("Song", {"Alpha"})));
}

TEST(RankingScore, SaintTitles) {
  auto candidate = make_song("saint louis", {"Artist"});
  auto lower = score_candidate(Reference({make_song("st. louis", {"Artist"})}), *candidate);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->sub_scores[kNameMatch], 100);
  // Only the word "saint" in common: kept only because st. became saint.
  EXPECT_TRUE(score_candidate(Reference({make_song("st. louis", {"Artist"})}), *make_song("Saint", {"Artist"})));
  EXPECT_FALSE(score_candidate(Reference({make_song("St. Louis", {"Artist"})}), *make_song("Saint", {"Artist"})));
  auto upper = score_candidate(Reference({make_song("St. Louis", {"Artist"})}), *candidate);
  ASSERT_TRUE(upper);
  EXPECT_LT(upper->sub_scores[kNameMatch], 100);
}

TEST(RankingOrder, SortsBestFirstAndKeepsTheServiceOrderOnTies) {
  Results results;
  results["youtube"] = {
      make_song("Song", {"Artist"}, 230, {}),       // time 0
      make_song("Song (Live)", {"Artist"}, 200),    // discarded version
      make_song("Song", {"Artist"}, 200),           // tie A
      make_song("Other", {"Artist"}, 200),          // no shared word: dropped
      make_song("Song", {"Artist Official"}, 200),  // best
      make_song("Song", {"Someone"}, 200),          // no matching artist: dropped
      make_song("Song", {"Artist"}, 202),           // tie B, within 4 s
      Song::make_empty(),                           // placeholder: dropped
  };
  SongList best{Song::make_empty(), make_song("Song", {"Artist"}, 200)};
  SongList ordered = order_results("youtube", best, results);
  ASSERT_EQ(ordered.size(), 5u);
  const auto& list = results.at("youtube");
  EXPECT_EQ(ordered[0], list[4]);
  EXPECT_EQ(ordered[1], list[2]);
  EXPECT_EQ(ordered[2], list[6]);
  EXPECT_EQ(ordered[3], list[0]);
  EXPECT_EQ(ordered[4], list[1]);
  EXPECT_EQ(results.at("youtube").size(), 8u);  // the input is left alone
}

TEST(RankingOrder, NothingToCompareGivesNothing) {
  Results results;
  results["itunes"] = {make_song("Song", {"Artist"}), Song::make_empty()};
  // Only placeholders as references: a title without words.
  EXPECT_TRUE(order_results("itunes", {Song::make_empty(), Song::make_empty()}, results).empty());
  EXPECT_TRUE(order_results("itunes", {make_song("?!", {"Artist"})}, results).empty());
  EXPECT_TRUE(order_results("deezer", {make_song("Song", {"Artist"})}, results).empty());
  results["deezer"];
  EXPECT_TRUE(order_results("deezer", {make_song("Song", {"Artist"})}, results).empty());
}

TEST(RankingOrder, BrokenUtf8IsRankedNotFatal) {
  Results results;
  results["deezer"] = {make_song("Song \xff\xc3(", {"Art\xe2\x82ist", "Artist"}), make_song("\xc0\xaf", {"\xff"})};
  auto ordered = order_results("deezer", {make_song("Song \xed\xa0\x80", {"Artist"})}, results);
  ASSERT_EQ(ordered.size(), 1u);
  EXPECT_EQ(ordered[0], results.at("deezer")[0]);
}

TEST(RankingOrder, DebugDump) {
  log::Capture capture;
  Results results;
  results["youtube"] = {make_song("Song", {"Artist"}, 210), make_video("Song", {"Artist", "Official", "Topic"})};
  {
    testing::ScopedLogLevel debug(spdlog::level::debug);
    order_results("youtube", {make_song("Song", {"Artist"})}, results, {.display_name = "YouTube"});
  }
  EXPECT_TRUE(
      capture.contains("[tunecrate.utils] YouTube sorted results:\n"
                       "100.0 (100.0 100.0 200.0 100.0 100.0 0.0): " +
                       results.at("youtube")[1]->display() + "\n" +
                       "58.727 (100.0 100.0 0.0 100.0 82.0 0.0): " + results.at("youtube")[0]->display() + "\n"))
      << capture.text();
}

// ICU transliterators are per thread: many threads ranking at once must
// agree with one thread (and stay quiet under ThreadSanitizer).
TEST(RankingOrder, ConcurrentRankingAgrees) {
  Results results;
  results["musixmatch"] = {make_song("Сплин — Выхода нет", {"Сплин"}), make_song("Выхода нет (Live)", {"Сплин"}),
                           make_song("東京事変 丸の内", {"椎名林檎"}), make_song("Beyoncé Halo", {"Beyoncé"})};
  SongList best{make_song("Выхода нет", {"Сплин"}, 0)};
  const auto expected = titles(order_results("musixmatch", best, results));
  ASSERT_EQ(expected, (std::vector<std::string>{"Сплин — Выхода нет", "Выхода нет (Live)"}));
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> seen(6);
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) seen[t] = titles(order_results("musixmatch", best, results));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, expected);
}

// Real results pages for the query "test": twenty videos each, nearly all
// sharing the word "test" with the reference, most from verified channels.
// The word filter alone keeps almost all of them; what must hold is that the
// artist filter drops every video that is not by the reference's artist, so
// that the song's one real upload comes first, and that its scores are as
// worked out below.
TEST(RankingRealPage, OnlyTheArtistsUploadSurvivesOnTheTestPage) {
  struct Case {
    std::string page;
    SongPtr reference;
    std::string kept_video_title;
    std::array<double, 6> sub_scores;
  } cases[] = {
      // "The Test (Official Music Video)": official once (the artist adds
      // none), and the title is too long beside "the test" for a name score
      // (ratio 42 < 60); same length as the reference.
      {"youtube/results-page-2021-07-query-test.html",
       make_song("The Test", {"The Chemical Brothers"}, 364),
       "The Chemical Brothers - The Test (Official Music Video)",
       {100, 0, 100, 100, 100, 0}},
      // "test drive (official audio)": official once plus the word audio;
      // "Test Your Smart..."-like titles share a word but not the artist.
      {"youtube/results-page-2021-04-query-test.html",
       make_song("test drive", {"Ariana Grande"}, 123),
       "Ariana Grande - test drive (official audio)",
       {100, 0, 200, 100, 100, 0}},
      // "Test | Official Video" (title "Test | Official Video" as the
      // YouTube unit splits it): official once, so the verified-artist badge
      // adds nothing; name ratio("test", "test | official video") is 32.
      // The reference is 180 s, the video 174 s: 2 s past the tolerance,
      // 100 - 4/180*100 = 97.778.
      {"youtube/results-page-2020-11-query-test.html",
       make_song("Test", {"Tankurt Manas"}, 180),
       "Tankurt Manas - Test | Official Video",
       {100, 0, 100, 100, 100 - 4.0 / 180 * 100, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    Results results;
    results["youtube"] = parse_results_page(testing::real_fixture(c.page));
    ASSERT_EQ(results.at("youtube").size(), 20u);
    // Placeholders first, as the pipeline hands them over when Spotify found
    // nothing: the merge skips them.
    SongList ordered = order_results("youtube", {Song::make_empty(), c.reference}, results);
    ASSERT_EQ(ordered.size(), 1u);
    ASSERT_NE(ordered[0]->youtube_video(), nullptr);
    EXPECT_EQ(ordered[0]->youtube_video()->title, c.kept_video_title);
    auto score = score_candidate(Reference({c.reference}), *ordered[0]);
    ASSERT_TRUE(score);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(score->sub_scores[i], c.sub_scores[i], 1e-9) << i;
  }
}

// The same 2021 page holds three uploads of one channel of read-aloud
// stories. With a reference of one of them by that channel, all three pass
// both filters and no title is close enough for a name score, so the length
// decides: the 706 s upload scores (100 + 200 + 300) / 11 = 54.545; the
// other two (675 s and 1229 s) are far off, score 300 / 11 = 27.273 each,
// and so keep their page order.
TEST(RankingRealPage, LengthDecidesAndTiesKeepThePageOrder) {
  Results results;
  results["youtube"] = parse_results_page(testing::real_fixture("youtube/results-page-2021-07-query-test.html"));
  SongList ordered = order_results("youtube", {make_song("Ein einfacher Test", {"SONNENSEITE"}, 706)}, results);
  std::vector<std::string> video_titles;
  for (const auto& s : ordered) video_titles.push_back(s->youtube_video()->title);
  EXPECT_EQ(video_titles, (std::vector<std::string>{
                              "Ein einfacher Test wird deine schlimmste Angst verraten. MÄNNLICHER SPRECHER",
                              "Der schwerste moralische Test aller Zeiten",
                              "Ein einfacher Test, um herauszufinden, wie gut deine Augen sind",
                          }));

  // The scored form: the same songs in the same order, with the averages
  // worked out above.
  auto scored = score_results("youtube", {make_song("Ein einfacher Test", {"SONNENSEITE"}, 706)}, results);
  ASSERT_EQ(scored.size(), ordered.size());
  std::vector<double> averages;
  for (size_t i = 0; i < scored.size(); ++i) {
    EXPECT_EQ(scored[i].song, ordered[i]) << i;
    averages.push_back(scored[i].score.average);
  }
  EXPECT_EQ(averages, (std::vector<double>{54.545, 27.273, 27.273}));
}

}  // namespace
}  // namespace tunecrate
