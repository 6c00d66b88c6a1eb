/*
 * Checks the ID3 values and the LRC text made from songs and lyrics. Songs built from fields go
 * through to_id3, and the resulting list is read by frame name with value_of or text_of, where an
 * absent frame or a wrong value type throws and so fails the test. NoPictures and Recording
 * replace a picture source and a lazy record. The last two tests need no song: they call lrc_line
 * and parse_lrc directly.
 */
#include "tunecrate/utils/id3.hpp"

#include <gtest/gtest.h>

#include <cmath>

// Songs are made with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tunecrate {
namespace {

// The reference points into `tags`, so a temporary list, as some callers pass, must be used up
// within the same full expression.
const TagValue& value_of(const TagsList& tags, const std::string& key) {
  for (const auto& [k, v] : tags) {
    if (k == key) return v;
  }
  throw std::out_of_range("no frame " + key);
}

// Works for text frames only: std::get throws for "SYLT" and "APIC", so tables of expected texts
// cannot name those two.
std::string text_of(const TagsList& tags, const std::string& key) { return std::get<std::string>(value_of(tags, key)); }

class NoPictures : public PictureProvider {
 public:
  NoPictures() { build(Json::object()); }

 protected:
  std::vector<PicturePtr> get_sure_pictures(const Json&) const override { return {}; }
};

// The title keeps a song from counting as empty; to_id3 gives an empty song just "TIT2" and
// "TPE1", and looking up any other frame would throw.
SongFields titled(SongFields f) {
  if (f.title.empty()) f.title = "alpha";
  return f;
}

TEST(Id3Values, FrameValuesOfSongs) {
  struct Case {
    const char* name;
    SongFields fields;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  auto date = [](const char* text) { return parse_release_date(text); };
  // Each row lists only the frames it is about; the others go unchecked. 17 May gives "1705", day
  // before month, and 00:00 formats as "0000", which unless_zero blanks. 1e300 s lies past the
  // limit in milliseconds() and gives 0. lyrics_id3 copies plain lyrics unchanged, so the blank
  // end of "one\ntwo\n\n  " is already gone when the song hands them over.
  const Case cases[] = {
      {"artists", {.artists = {"alpha", "beta"}}, {{"TPE1", "alpha, beta"}}},
      {"no artists", {}, {{"TPE1", ""}, {"TLEN", "0"}, {"TALB", ""}, {"TCOM", ""}}},
      {"duration", {.duration = 215.5}, {{"TLEN", "215500"}}},
      {"duration truncated", {.duration = 1.001}, {{"TLEN", "1000"}}},
      {"duration no length can hold", {.duration = 1e300}, {{"TLEN", "0"}}},
      {"composers", {.composers = std::vector<std::string>{"c1", "c2"}}, {{"TCOM", "c1, c2"}}},
      {"date and time",
       {.release_date = date("2019-05-17T07:00:00Z")},
       {{"TYER", "2019"}, {"TDAT", "1705"}, {"TIME", "0700"}}},
      {"date alone", {.release_date = date("2019-05-17")}, {{"TYER", "2019"}, {"TDAT", "1705"}, {"TIME", ""}}},
      {"basic date", {.release_date = date("20190517")}, {{"TDAT", "1705"}, {"TIME", ""}}},
      {"midnight, offset not applied",
       {.release_date = date("2019-05-17T00:00:00+02:00")},
       {{"TDAT", "1705"}, {"TIME", ""}}},
      {"year alone is no date", {.release_date = date("2019")}, {{"TYER", ""}, {"TDAT", ""}, {"TIME", ""}}},
      {"year and month is no date", {.release_date = date("2019-05")}, {{"TYER", ""}, {"TDAT", ""}, {"TIME", ""}}},
      {"track alone", {.track_number = TrackNumber{3, std::nullopt}}, {{"TRCK", "3"}}},
      {"track of count", {.track_number = TrackNumber{3, 12}}, {{"TRCK", "3/12"}}},
      {"count 0", {.track_number = TrackNumber{3, 0}}, {{"TRCK", "3/0"}}},
      {"zero pair", {.track_number = TrackNumber{0, 0}}, {{"TRCK", "0/0"}}},
      {"texts",
       {.album = "al", .language = "us", .genre = "Pop", .isrc = "US123", .copyright = "(c)", .comments = "hi"},
       {{"TALB", "al"}, {"TLAN", "us"}, {"TCON", "Pop"}, {"TSRC", "US123"}, {"TCOP", "(c)"}, {"COMM", "hi"}}},
      {"plain lyrics", {.lyrics = std::string("one\ntwo\n\n  ")}, {{"USLT", "one\ntwo"}}},
      {"timed lyrics",
       {.lyrics = TimedLyrics{{"Hello", 12.3}, {"", 15.0}, {"World", 75.456}}},
       {{"USLT", "[00:12.30]Hello\n\n[01:15.46]World"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TagsList tags = to_id3(Song(titled(c.fields)));
    for (const auto& [key, expected] : c.expected) EXPECT_EQ(text_of(tags, key), expected) << key;
  }
}

TEST(Id3Values, FramesInOrderAndEmptySong) {
  const TagsList empty = to_id3(*Song::make_empty());
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0], (std::pair<std::string, TagValue>{"TIT2", std::string()}));
  EXPECT_EQ(empty[1], (std::pair<std::string, TagValue>{"TPE1", std::string()}));

  const TagsList tags = to_id3(Song({.title = "alpha"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : tags) keys.push_back(k);
  // Comparing the whole list catches a frame added, dropped or moved. A song with only a title
  // still gets every frame, with empty values.
  EXPECT_EQ(keys, (std::vector<std::string>{"TIT2", "TPE1", "TALB", "TLEN", "TCOM", "TYER", "TDAT", "TIME", "TSRC",
                                            "TRCK", "TCOP", "TLAN", "TCON", "USLT", "SYLT", "APIC", "COMM"}));
  EXPECT_TRUE(std::get<SyltLines>(value_of(tags, "SYLT")).empty());
  EXPECT_EQ(std::get<PicturePtr>(value_of(tags, "APIC")), nullptr);
}

TEST(Id3Values, SyltAndPictures) {
  const TagsList timed =
      to_id3(Song({.title = "t", .lyrics = TimedLyrics{{"Hello", 12.3}, {"", 15.0}, {"World", 75.456}}}));
  // SYLT keeps whole milliseconds, 75456 where the LRC line rounds to 01:15.46, and keeps the time
  // of the empty line, which USLT shows as a bare blank line.
  EXPECT_EQ(std::get<SyltLines>(value_of(timed, "SYLT")), (SyltLines{{"Hello", 12300}, {"", 15000}, {"World", 75456}}));

  auto picture = std::make_shared<Picture>("http://h/p.jpg", 640);
  // Compares pointers: the frame must hold the song's own picture object.
  EXPECT_EQ(std::get<PicturePtr>(value_of(to_id3(Song({.title = "t", .picture = picture})), "APIC")), picture);
  PictureProviderPtr none = std::make_shared<NoPictures>();
  EXPECT_EQ(std::get<PicturePtr>(value_of(to_id3(Song({.title = "t", .picture = none})), "APIC")), nullptr);
}

// A lazy record fetches its page when its release date is first read; the
// fields it then supplies must be read after that.
TEST(Id3Values, ReadsTheReleaseDateBeforeOtherFields) {
  class Recording : public Song {
   public:
    explicit Recording(std::vector<std::string>& log) : Song(SongFields{.title = "t"}), log_(log) {}
    std::optional<DateTime> release_date() const override {
      log_.push_back("release_date");
      return std::nullopt;
    }
    std::string title() const override {
      log_.push_back("title");
      return "t";
    }

   private:
    // A reference, so the const accessors can still append; the vector must outlive the song.
    std::vector<std::string>& log_;
  };
  std::vector<std::string> log;
  Recording song(log);
  to_id3(song);
  // The first title read is the emptiness test's.
  ASSERT_GE(log.size(), 3u);
  // Index 0 is the emptiness test's read; a title read for "TIT2" before the date would land here
  // instead.
  EXPECT_EQ(log[1], "release_date");
}

TEST(Id3Lrc, LinesOfTimedLyrics) {
  // Minutes run on past 59, as there is no hours field: 6000.5 s leaves a rest of 0.5 and 100
  // minutes. Just under 120 s, the rest prints as 60.00 while the minutes stay at 1.
  const std::tuple<const char*, double, const char*> cases[] = {
      {"x", 12.3, "[00:12.30]x"},
      {"x", 59.996, "[00:60.00]x"},
      {"x", 3600, "[60:00.00]x"},
      {"x", 6000.5, "[100:00.50]x"},
      {"x", 5.5, "[00:05.50]x"},
      {"x", 0, "[00:00.00]x"},
      {"x", 119.99999999999999, "[01:60.00]x"},
      {"", 42, ""},
      // A service's time before the start, or none, is the start.
      {"x", -1.5, "[00:00.00]x"},
      {"x", std::nan(""), "[00:00.00]x"},
  };
  for (const auto& [text, seconds, expected] : cases) EXPECT_EQ(lrc_line(text, seconds), expected) << seconds;
}

// What LRC text a lyrics service sends: tags of one to three decimals or
// none, several tags on a line, metadata and untimed lines left out.
TEST(Id3Lrc, ParsesTheTimedLinesOfAnLrcText) {
  // The "Chorus" line carries the times 10 and 2, so it is stored twice, and sorting puts "Verse"
  // at 5 between the copies. The fraction is scaled by its digit count: "5" is 5/10, "250" is
  // 250/1000.
  const std::pair<const char*, TimedLyrics> cases[] = {
      {"[00:12.30]First\n[01:15.46]Second", {{"First", 12.3}, {"Second", 75.46}}},
      {"[ar:Someone]\n[00:01]One\r\n[00:02.5]Two\n[00:03.250]Three", {{"One", 1}, {"Two", 2.5}, {"Three", 3.25}}},
      {"[00:10.00][00:02.00]Chorus\n[00:05.00]Verse", {{"Chorus", 2}, {"Verse", 5}, {"Chorus", 10}}},
      {"[00:04.00]\n[00:06.00] spaced", {{"", 4}, {" spaced", 6}}},
      // Not a time tag: seconds past 59, a missing field, a letter, four decimals.
      {"[00:60.00]a\n[:12.00]b\n[0a:12.00]c\n[00:12.0000]d\n[00:12.]e\nplain words", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    const TimedLyrics lines = parse_lrc(text);
    // Stops the test on a wrong count, before the loop could index past the end of `expected`.
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, expected[i].text) << text;
      // Parsed times are sums such as 60 + 15 + 46/100, which may differ from the literal 75.46 in
      // the last bits.
      EXPECT_NEAR(lines[i].seconds, expected[i].seconds, 1e-9) << text;
    }
  }
}

}  // namespace
}  // namespace tunecrate
