#include "tunecrate/tagging.hpp"

#include <gtest/gtest.h>

// Songs are made with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tunecrate {
namespace {

const id3::FrameParams& frame(const id3::Frames& frames, const std::string& id) {
  for (const auto& [k, p] : frames) {
    if (k == id) return p;
  }
  throw std::out_of_range("no frame " + id);
}

std::string text(const id3::FrameParams& p) { return std::get<std::string>(*p.text); }

TEST(TaggingMerge, KeepsNonEmptyValuesInOrder) {
  auto picture = std::make_shared<Picture>("http://h/p.jpg", 640);
  const TagsList placeholder{{"TIT2", std::string()}, {"TPE1", std::string()}};
  const TagsList first{{"TIT2", std::string("b")},
                       {"TLEN", std::string("0")},
                       {"SYLT", SyltLines{}},
                       {"COMM", std::string("c1")},
                       {"APIC", PicturePtr()}};
  const TagsList second{{"TLEN", std::string("1000")},
                        {"TIT2", std::string("c")},
                        {"SYLT", SyltLines{{"x", 1}, {"y", 2}}},
                        {"COMM", std::string("c2")},
                        {"APIC", picture}};
  const MergedTags expected{{"TIT2", {std::string("b"), std::string("c")}},
                            {"COMM", {std::string("c1"), std::string("c2")}},
                            {"TLEN", {std::string("1000")}},
                            {"SYLT", {SyltLines{{"x", 1}, {"y", 2}}}},
                            {"APIC", {picture}}};
  EXPECT_EQ(merge_dicts({placeholder, first, second}), expected);
  EXPECT_TRUE(merge_dicts({placeholder}).empty());
}

TEST(TaggingMime, HeaderWhenAnImageTypeElseTheUrl) {
  const std::tuple<std::optional<std::string>, const char*, const char*> cases[] = {
      {"image/png", "http://h/a.jpg", "image/png"},   {"image/png; q=1", "http://h/a.jpg", "image/png; q=1"},
      {"image/", "http://h/a.png", "image/png"},      {"", "http://h/a.webp", "image/webp"},
      {"text/html", "http://h/a.gif", "image/gif"},   {std::nullopt, "http://h/a.jpg", "image/jpeg"},
      {std::nullopt, "http://h/a.bmp", "image/jpeg"}, {std::nullopt, "http://h/a.PNG", "image/jpeg"},
      {std::nullopt, "noextension", "image/jpeg"},
  };
  for (const auto& [header, url, expected] : cases) EXPECT_EQ(get_image_mimetype(header, url), expected) << url;
}

TEST(TaggingFrames, FirstValuesWinCommentsJoinLyricsTakeTheLanguage) {
  const TimedLyrics timed{{"Hello", 12.3}, {"World", 75.456}};
  const std::vector<TagsList> maps{
      to_id3(Song({.title = "Spotify title", .comments = "one"})),
      to_id3(Song({.title = "iTunes title", .artists = {"Artist"}, .album = "Album", .language = "us"})),
      to_id3(Song({.title = "Musixmatch title", .lyrics = std::string("plain words")})),
      to_id3(Song({.title = "Deezer title", .lyrics = timed, .comments = "two"})),
  };
  std::string title, artist;
  const id3::Frames frames = make_frames(merge_dicts(maps), title, artist);
  EXPECT_EQ(title, "Spotify title");
  EXPECT_EQ(artist, "Artist");
  EXPECT_EQ(text(frame(frames, "TIT2")), "Spotify title");
  EXPECT_EQ(text(frame(frames, "TALB")), "Album");
  EXPECT_EQ(text(frame(frames, "COMM")), "one\n\ntwo");
  EXPECT_EQ(frame(frames, "COMM").lang, "eng");
  EXPECT_EQ(text(frame(frames, "USLT")), "plain words");
  EXPECT_EQ(frame(frames, "USLT").lang, "us");
  EXPECT_EQ(std::get<SyltLines>(*frame(frames, "SYLT").text), (SyltLines{{"Hello", 12300}, {"World", 75456}}));
  for (const auto& [id, params] : frames) EXPECT_EQ(params.encoding, 3) << id;

  std::string t, a;
  const id3::Frames only_deezer = make_frames(merge_dicts({to_id3(Song({.title = "x", .lyrics = timed}))}), t, a);
  EXPECT_EQ(text(frame(only_deezer, "USLT")), "[00:12.30]Hello\n[01:15.46]World");
  EXPECT_EQ(frame(only_deezer, "USLT").lang, "eng");
  EXPECT_EQ(a, "");
}

// Without a downloaded cover the picture frame names nothing of a picture,
// and the writer still renders it as every frame: in UTF-16 (encoding byte
// 1), the one Unicode encoding ID3v2.3 knows.
TEST(TaggingFrames, NoCoverDownloadedWritesAnEmptyPictureFrame) {
  id3::FrameParams params = cover_params({PicturePtr()});
  EXPECT_FALSE(params.data || params.mime || params.desc || params.type || params.text);
  const std::string tag = id3::render_tag({{"APIC", params}});
  ASSERT_EQ(tag.substr(10, 4), "APIC");
  EXPECT_EQ(tag[20], '\x01');
}

TEST(TaggingLrcName, ReplacesTheLastExtension) {
  EXPECT_EQ(lrc_filename("A - B.mp3"), "A - B.lrc");
  EXPECT_EQ(lrc_filename("Mr. X - Y.mp3"), "Mr. X - Y.lrc");
  EXPECT_EQ(lrc_filename("noext"), "noext.lrc");
  EXPECT_EQ(lrc_filename("dir.d/noext"), "dir.d/noext.lrc");
}

// The lyrics file carries the timing whenever a record has it: a file
// whose purpose is timing must not hold Musixmatch's untimed text while the
// SYLT frame holds Deezer's timed lines.
TEST(TaggingLyricsFile, TimedLinesOfTheFirstTimedRecordElseThePlainText) {
  const Song plain({.title = "m", .lyrics = std::string("plain words")});
  const Song timed({.title = "d", .lyrics = TimedLyrics{{"Hello", 12.3}, {"", 14.0}, {"World", 75.456}}});
  const Song other_timed({.title = "o", .lyrics = TimedLyrics{{"Other", 1.0}}});
  const Song none({.title = "n"});
  const std::string timed_lrc = "[00:12.30]Hello\n\n[01:15.46]World";
  struct Case {
    const char* name;
    std::vector<const Song*> records;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain before timed: the timed lines", {&none, &plain, &timed}, timed_lrc},
      {"timed before plain", {&timed, &plain}, timed_lrc},
      {"two timed: the first", {&timed, &other_timed}, timed_lrc},
      {"plain only", {&none, &plain}, "plain words"},
      {"no lyrics: no file", {&none}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<TagsList> maps;
    for (const Song* s : c.records) maps.push_back(to_id3(*s));
    EXPECT_EQ(lyrics_file_text(maps), c.expected) << c.name;
  }
}

// LRCLIB's timed lines are matched on the song's length: they come before
// Deezer's; its plain lyrics come after Musixmatch's and Deezer's. The .lrc
// file follows the timed lines that win.
TEST(TaggingLyricsSources, LrclibTimedLinesFirstItsPlainLyricsLast) {
  auto song = [](Lyrics lyrics) {
    return std::make_shared<Song>(SongFields{.title = "t", .artists = {"a"}, .lyrics = std::move(lyrics)});
  };
  auto lyrics_only = [](Lyrics lyrics) { return std::make_shared<Song>(SongFields{.lyrics = std::move(lyrics)}); };
  const TimedLyrics deezer_lines{{"Deezer line", 1.0}};
  const TimedLyrics lrclib_lines{{"LRCLIB line", 2.5}};
  struct Case {
    const char* name;
    bool musixmatch_plain, deezer_timed, lrclib_plain, lrclib_timed;
    const char* uslt;
    const char* sylt_first_line;
    const char* lrc;
    const char* from;
  } cases[] = {
      {"everyone", true, true, true, true, "Musixmatch words", "LRCLIB line", "[00:02.50]LRCLIB line", "lrclib"},
      {"no Deezer lines", true, false, true, true, "Musixmatch words", "LRCLIB line", "[00:02.50]LRCLIB line",
       "lrclib"},
      {"LRCLIB plain only", true, true, true, false, "Musixmatch words", "Deezer line", "[00:01.00]Deezer line",
       "deezer"},
      {"no Musixmatch, Deezer's lines", false, true, true, false, "[00:01.00]Deezer line", "Deezer line",
       "[00:01.00]Deezer line", "deezer"},
      {"LRCLIB alone", false, false, true, true, "LRCLIB words", "LRCLIB line", "[00:02.50]LRCLIB line", "lrclib"},
      {"LRCLIB plain alone", false, false, true, false, "LRCLIB words", "", "LRCLIB words", "lrclib"},
  };
  for (const auto& c : cases) {
    Results results;
    results["musixmatch"] = {song(c.musixmatch_plain ? Lyrics(std::string("Musixmatch words")) : Lyrics())};
    results["deezer"] = {song(c.deezer_timed ? Lyrics(deezer_lines) : Lyrics())};
    results["lrclib"] = {lyrics_only(c.lrclib_plain ? Lyrics(std::string("LRCLIB words")) : Lyrics()),
                         lyrics_only(c.lrclib_timed ? Lyrics(lrclib_lines) : Lyrics())};
    const auto maps = tag_maps(results);
    const MergedTags merged = merge_dicts(maps);
    std::string title, artist;
    const id3::Frames frames = make_frames(merged, title, artist);
    EXPECT_EQ(text(frame(frames, "USLT")), c.uslt) << c.name;
    if (*c.sylt_first_line) {
      EXPECT_EQ(std::get<SyltLines>(*frame(frames, "SYLT").text).front().first, c.sylt_first_line) << c.name;
    } else {
      EXPECT_THROW(frame(frames, "SYLT"), std::out_of_range) << c.name;
    }
    EXPECT_EQ(lyrics_file_text(maps), std::optional<std::string>(c.lrc)) << c.name;
    EXPECT_EQ(lyrics_provider(results), c.from) << c.name;
    // Lyrics only: the title and artist are the others'.
    EXPECT_EQ(title, "t") << c.name;
  }
}

}  // namespace
}  // namespace tunecrate
