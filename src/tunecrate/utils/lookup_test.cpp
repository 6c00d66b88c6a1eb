/*
 * Checks typed lookup against one shared JSON tree, mostly through get, so that path walking,
 * conversion and the fallback to an empty value are exercised together. The tests go from missing
 * members to paths, conversions, dates and alternatives. Where an empty result could hide the
 * difference between a refused value and a real zero, convert is called directly and compared with
 * nullopt.
 */
#include "tunecrate/utils/lookup.hpp"

#include <gtest/gtest.h>

namespace tunecrate::lookup {
namespace {

// The same kind of value appears both as text and as a JSON number, because the conversions treat
// the two differently. BIG is the largest unsigned 64-bit value, above what a long long holds.
const Json kTree = Json::parse(R"({
  "album": {"title": "Delta", "images": [{"url": "a"}, {"url": "b"}]},
  "listy": [1, 2, 3],
  "primaryGenres": [],
  "genres": [{"name": "Pop"}, {"name": "Rock"}],
  "nothing": null,
  "TRACK_NUMBER": "7", "TRACK_TEXT_FRACTION": "7.5", "TRACK_REAL": 7.9, "TRACK_NEG": -7.9,
  "SPACED": " -12 ", "GROUPED": "12 345", "EMPTY": "",
  "DURATION": "215", "EXP": "1e3", "FRACTION": "3.5", "NUMBER": 42, "BIG": 18446744073709551615,
  "uploader": "", "channel": "beta",
  "d1": "2019-05-17", "d2": "20190517", "d3": "2019-05-17T00:00:00", "d4": "2019", "d5": "2019-02-30",
  "views": "1,234 views"
})");

TEST(Lookup, MissingMembersGiveEachKindsEmptyValue) {
  EXPECT_EQ(get(kTree, "missing", TEXT), "");
  EXPECT_EQ(get(kTree, "missing", INTEGER), 0);
  EXPECT_EQ(get(kTree, "missing", REAL), 0.0);
  EXPECT_EQ(get(kTree, "missing", LIST), Json::array());
  EXPECT_EQ(get(kTree, "missing", MAP), Json::object());
  EXPECT_EQ(get(kTree, "missing", DATE), std::nullopt);
  EXPECT_EQ(get(kTree, "nothing", TEXT), "");  // null counts as missing
  // This converter accepts anything, so an empty result below shows that follow stopped at the
  // null before the converter was called.
  auto never = converter<int>([](const Json&) -> std::optional<int> { return 1; });
  EXPECT_EQ(get(kTree, "nothing", never), std::nullopt);
}

TEST(Lookup, PathsFollowMembersAndPositions) {
  EXPECT_EQ(get(kTree, Path{"album", "title"}, TEXT), "Delta");
  EXPECT_EQ(get(kTree, Path{"album", "images", 1, "url"}, TEXT), "b");
  EXPECT_EQ(get(kTree, Path{"album", "images", -1, "url"}, TEXT), "b");
  EXPECT_EQ(get(kTree, Path{"album", "images", -2, "url"}, TEXT), "a");
  // With two images, -3 + 2 is -1, still before the start.
  EXPECT_EQ(get(kTree, Path{"album", "images", -3, "url"}, TEXT), "");
  EXPECT_EQ(get(kTree, Path{"genres", 0, "name"}, TEXT), "Pop");
  EXPECT_EQ(get(kTree, Path{"primaryGenres", 0, "name"}, TEXT), "");
  EXPECT_EQ(get(kTree, Path{"listy", "x"}, TEXT), "");           // a name applied to a list
  EXPECT_EQ(get(kTree, Path{"album", 0}, TEXT), "");             // a position applied to a map
  EXPECT_EQ(get(kTree, Path{"album", "title", "x"}, TEXT), "");  // any key applied to a text
  EXPECT_EQ(get(kTree, Path{"album", "images"}, LIST).size(), 2u);
  // Here album is a list, so the name "images" cannot be followed and the kind's empty array comes
  // back.
  EXPECT_EQ(get(Json::parse(R"({"album": [1]})"), Path{"album", "images"}, LIST), Json::array());
}

TEST(Lookup, ConversionsByKind) {
  EXPECT_EQ(get(kTree, "TRACK_NUMBER", INTEGER), 7);
  // The text "7.5" is not a whole number and is refused, whereas the JSON number 7.9 below is cut
  // towards zero.
  EXPECT_EQ(get(kTree, "TRACK_TEXT_FRACTION", INTEGER), 0);
  EXPECT_EQ(get(kTree, "TRACK_REAL", INTEGER), 7);
  EXPECT_EQ(get(kTree, "TRACK_NEG", INTEGER), -7);
  EXPECT_EQ(get(kTree, "SPACED", INTEGER), -12);
  EXPECT_EQ(get(kTree, "GROUPED", INTEGER), 0);
  EXPECT_EQ(get(kTree, "EMPTY", INTEGER), 0);
  EXPECT_EQ(get(kTree, "BIG", INTEGER), 0);  // does not fit: no value rather than a wrapped one
  EXPECT_EQ(get(kTree, "DURATION", REAL), 215.0);
  EXPECT_EQ(get(kTree, "EXP", REAL), 1000.0);
  EXPECT_EQ(get(kTree, "FRACTION", REAL), 3.5);
  EXPECT_EQ(get(kTree, "EMPTY", REAL), 0.0);
  EXPECT_EQ(get(kTree, "views", REAL), 0.0);
  EXPECT_EQ(get(kTree, "NUMBER", TEXT), "42");
  EXPECT_EQ(get(kTree, "album", TEXT), "");  // maps are no text
  EXPECT_EQ(get(kTree, "listy", MAP), Json::object());
  EXPECT_EQ(get(kTree, "album", LIST), Json::array());
}

TEST(Lookup, Dates) {
  EXPECT_EQ(get(kTree, "d1", DATE), (Date{2019, 5, 17}));
  EXPECT_EQ(get(kTree, "d2", DATE), (Date{2019, 5, 17}));
  // d3 has 19 characters and d4 has four; only lengths of 10 and 8 are considered.
  EXPECT_EQ(get(kTree, "d3", DATE), std::nullopt);
  EXPECT_EQ(get(kTree, "d4", DATE), std::nullopt);
  EXPECT_EQ(get(kTree, "d5", DATE), std::nullopt);  // no 30 February
  EXPECT_EQ(get(kTree, "EMPTY", DATE), std::nullopt);
  EXPECT_EQ(get(kTree, "NUMBER", DATE), std::nullopt);
}

// Texts from services with another script's digits: no number and no date,
// whatever the kind, and never an error.
TEST(Lookup, OnlyAsciiDigitsAreDigits) {
  // Lengths are counted in bytes, and these digits take two or three each in UTF-8. The last text
  // is therefore 16 bytes long and the one starting with 2019 is 12, so neither passes for a date.
  for (const char* text : {"\u0667", "1\u0662", "\uFF17", "-\u096D", "3.\u0665", "2019-05-\u0661\u0667",
                           "\u0662\u0660\u0661\u0669\u0660\u0665\u0661\u0667"}) {
    SCOPED_TRACE(text);
    const Json value = text;
    EXPECT_EQ(convert(value, INTEGER), std::nullopt);
    EXPECT_EQ(convert(value, REAL), std::nullopt);
    EXPECT_EQ(convert(value, DATE), std::nullopt);
  }
  // Numbers may have blanks around them; a date has nothing more.
  EXPECT_EQ(convert(Json("20190517\n"), INTEGER), 20190517);
  // The newline makes the text nine bytes long, and unlike the integer conversion the date
  // conversion does not trim.
  EXPECT_EQ(convert(Json("20190517\n"), DATE), std::nullopt);
  EXPECT_EQ(convert(Json("2019-05-17\n"), DATE), std::nullopt);
}

TEST(Lookup, AlternativesStopAtTheFirstValueThatConverts) {
  // uploader holds the empty text: a present value ends the lookup.
  EXPECT_EQ(get(kTree, "uploader", "channel", TEXT), "");
  EXPECT_EQ(get(kTree, "missing", "channel", "uploader_id", "channel_id", TEXT), "beta");
  // A value that does not convert moves on to the next alternative.
  EXPECT_EQ(get(kTree, "album", "channel", TEXT), "beta");
  // "7.5" gives no integer, so the second path supplies 42.
  EXPECT_EQ(get(kTree, "TRACK_TEXT_FRACTION", "NUMBER", INTEGER), 42);

  // Captured by reference below, so it has to outlive the calls to digits_only.
  int calls = 0;
  auto digits_only = converter<long long>([&](const Json& v) -> std::optional<long long> {
    ++calls;
    // The empty text needs its own test: find_first_not_of finds nothing wrong in it, and stoll
    // would throw.
    if (!v.is_string() || v.get<std::string>().empty() ||
        v.get<std::string>().find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoll(v.get<std::string>());
  });
  EXPECT_EQ(get(kTree, "views", "DURATION", digits_only), 215);
  // One call refused "1,234 views" and one accepted "215"; each path is converted once.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(get(kTree, "views", "EMPTY", digits_only), std::nullopt);
}

}  // namespace
}  // namespace tunecrate::lookup
