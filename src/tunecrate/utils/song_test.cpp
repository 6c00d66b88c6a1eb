#include "tunecrate/utils/song.hpp"

#include <gtest/gtest.h>

// Songs are made with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tunecrate {
namespace {

TEST(Song, Emptiness) {
  EXPECT_TRUE(Song::make_empty()->empty());
  EXPECT_FALSE(Song(SongFields{.title = "alpha"}).empty());
  EXPECT_FALSE(Song(SongFields{.artists = {""}}).empty());
  EXPECT_TRUE(Song(SongFields{.album = "gamma", .duration = 3}).empty());
}

TEST(Song, ConstructionNormalisesOnlyPlainLyrics) {
  Song plain(SongFields{.lyrics = std::string("la la\nla \u00a0\n\n  \t")});
  EXPECT_EQ(std::get<std::string>(plain.lyrics()), "la la\nla");
  TimedLyrics timed{{"Hello  ", 12.3}, {"", 15.0}};
  Song synced(SongFields{.lyrics = timed});
  EXPECT_EQ(std::get<TimedLyrics>(synced.lyrics()), timed);
  Song pair(SongFields{.track_number = TrackNumber{0, 0}});
  EXPECT_EQ(pair.track_number(), (TrackNumber{0, 0}));
}

TEST(Song, ReleaseDateParsing) {
  struct Case {
    const char* text;
    std::optional<DateTime> expected;
  } cases[] = {
      {"2019-05-17T07:00:00Z", DateTime{2019, 5, 17, 7, 0, 0}},
      {"2019-05-17", DateTime{2019, 5, 17}},
      {"20190517", DateTime{2019, 5, 17}},
      {"2019-05-17T00:00:00+02:00", DateTime{2019, 5, 17}},
      {"2019-05-17 07:30:15.250-0500", DateTime{2019, 5, 17, 7, 30, 15}},
      {"20190517T073015", DateTime{2019, 5, 17, 7, 30, 15}},
      {"2019-05-17T07", DateTime{2019, 5, 17, 7}},
      {"2019", std::nullopt},
      {"2019-05", std::nullopt},
      {"", std::nullopt},
      {"2019-13-01", std::nullopt},
      {"2019-05-17T25:00", std::nullopt},
      {"May 17, 2019", std::nullopt},
      // Only ASCII digits are digits: another script's digit anywhere makes
      // the text no date, and never an error.
      {"2019-05-17T\u0660\u0667:30", std::nullopt},  // Arabic-Indic hour
      {"\u0662\u0660\u0661\u0669-05-17", std::nullopt},
      {"2019-\uFF10\uFF15-17", std::nullopt},  // full-width month
      {"2019-05-17T07:\u0663\u0660", std::nullopt},
      {"2019-05-17T07:30:15.\u0662\u0665\u0660", std::nullopt},
      {"2019-05-17T07:30+\u0660\u0662:00", std::nullopt},
      {"2019-05-17T07:30:15\u00B2", std::nullopt},  // superscript two
      // A date and then anything more is no date: a final line break too.
      {"2019-05-17\n", std::nullopt},
      {"20190517\n", std::nullopt},
      {"2019-05-17T07:30\n", std::nullopt},
      {"2019-05-17T07:30Z\n", std::nullopt},
      {"2019-05-17\n07:30", std::nullopt},
      {"2019-05-17 ", std::nullopt},
      {"2019-05-17T07:30:15.250Zjunk", std::nullopt},
      {"2019-05-17\u00A007:30", DateTime{2019, 5, 17, 7, 30}},  // any one separator character
      {"2019-02-29", std::nullopt},
      {"2020-02-29T23:59:59", DateTime{2020, 2, 29, 23, 59, 59}},
      {"2019-05-17T07:60", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_release_date(c.text), c.expected) << c.text;
}

// Counts reads of composers, to show that merge stops at the first value.
class CountingSong : public Song {
 public:
  using Song::Song;
  std::optional<std::vector<std::string>> composers() const override {
    ++composer_reads;
    return Song::composers();
  }
  mutable int composer_reads = 0;
};

TEST(Song, MergeTakesEachFieldsFirstNonEmptyValue) {
  auto first = Song::make_empty();
  auto alpha = std::make_shared<Song>(SongFields{.title = "alpha", .composers = std::vector<std::string>{"c"}});
  auto beta = std::make_shared<Song>(
      SongFields{.title = "beta", .album = "gamma", .duration = 215.5, .track_number = TrackNumber{3, std::nullopt}});
  auto lazy = std::make_shared<CountingSong>(SongFields{.title = "delta"});
  SongPtr merged = Song::merge({first, alpha, beta, lazy});
  EXPECT_EQ(merged->title(), "alpha");
  EXPECT_EQ(merged->album(), "gamma");
  EXPECT_EQ(merged->duration(), 215.5);
  EXPECT_EQ(merged->track_number(), (TrackNumber{3, std::nullopt}));
  EXPECT_EQ(merged->composers(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(lazy->composer_reads, 0);  // found before the lazy song was asked
  EXPECT_EQ(merged->youtube_video(), nullptr);

  EXPECT_TRUE(Song::merge({})->empty());
  EXPECT_EQ(Song::merge({first, Song::make_empty()})->duration(), 0);
}

TEST(Song, DisplayForm) {
  Song s(SongFields{.title = "alpha", .artists = {"beta"}, .album = "gamma", .duration = 215.5});
  EXPECT_EQ(s.display(), "<Song 'alpha' by beta album gamma 215.5 s>");
  Song two(SongFields{.title = "Alpha", .artists = {"Beta", "Gamma"}, .album = "Delta", .duration = 215.5});
  EXPECT_EQ(two.display(), "<Song 'Alpha' by Beta, Gamma album Delta 215.5 s>");
}

}  // namespace
}  // namespace tunecrate
