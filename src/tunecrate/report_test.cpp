#include "tunecrate/report.hpp"

#include <gtest/gtest.h>

#include "tunecrate/platform/json.hpp"

namespace tunecrate {
namespace {

SongOutcome song(std::string text, SongStatus status) {
  SongOutcome o;
  o.query = std::move(text);
  o.status = status;
  return o;
}

TEST(Summary, OneLineWhenAllWereDownloadedElseCountsAndTheUnfinished) {
  const auto done = song("A", SongStatus::Downloaded);
  auto failed = song("Broken -- Band", SongStatus::Failed);
  failed.error_kind = "DownloadError";
  failed.error_message = "YouTube asks to sign in.\nERROR: [youtube] x: Sign in";
  auto no_video = song("Soliloquy", SongStatus::NoVideo);
  auto link_failed = song("spotify:playlist:x", SongStatus::LinkFailed);
  link_failed.error_kind = "ReadError";
  link_failed.error_message = "Spotify answered 404\nmore";
  auto repeat = song("A again", SongStatus::Repeat);
  repeat.repeat_of = EarlierSong{"A", {"N - A.mp3", "N - A.lrc"}};
  struct Case {
    std::vector<SongOutcome> songs;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{done}, "1 song downloaded\n"},
      {{done, done, done}, "3 songs downloaded\n"},
      {{done, no_video, song("Old", SongStatus::Skipped), failed, song("Late", SongStatus::Interrupted)},
       "1 downloaded, 1 skipped, 1 no video, 1 failed, 1 interrupted\n"
       "no video: 'Soliloquy'\n"
       "failed: 'Broken -- Band': YouTube asks to sign in.\n"
       "interrupted: 'Late'\n"},
      {{song("Old", SongStatus::Skipped)}, "1 skipped\n"},
      // A link that could not be read is an entry of its own, with its reason.
      {{done, link_failed}, "1 downloaded, 1 link failed\nlink failed: 'spotify:playlist:x': Spotify answered 404\n"},
      {{link_failed}, "1 link failed\nlink failed: 'spotify:playlist:x': Spotify answered 404\n"},
      // A repeat has its own count, and says whose file it shares.
      {{done, repeat, repeat},
       "1 downloaded, 2 repeat\n"
       "repeat: 'A again': of 'A', sharing 'N - A.mp3'\n"
       "repeat: 'A again': of 'A', sharing 'N - A.mp3'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_summary(c.songs), c.summary);
}

TEST(Report, EverySongInOrderWithTheDocumentedFields) {
  auto done = song("Paper Lanterns -- Nora Vale", SongStatus::Downloaded);
  done.chosen =
      VideoChoice{"pl-official", "http://yt/watch?v=pl-official", "Paper Lanterns (Official Audio)", "", 215, 92.9};
  done.written = {"Nora Vale - Paper Lanterns.mp3", "Nora Vale - Paper Lanterns.lrc"};
  done.tag = TagSummary{};
  done.tag->title = "Paper Lanterns";
  done.tag->artists = "Nora Vale";
  done.tag->length_ms = 215500;
  auto skipped = song("Old \xff text", SongStatus::Skipped);
  skipped.skipped_by = "song";
  auto failed = song("Broken", SongStatus::Failed);
  failed.error_kind = "DownloadError";
  failed.error_message = "gone";
  auto link_failed = song("https://www.deezer.com/playlist/404", SongStatus::LinkFailed);
  link_failed.error_kind = "ReadError";
  link_failed.error_message = "Deezer answered DataException: no data (code 800)";

  auto repeat = song("Paper Lanterns -- Nora Vale youtube:pl-loop-10h", SongStatus::Repeat);
  repeat.chosen = VideoChoice{"pl-loop-10h", "http://yt/watch?v=pl-loop-10h", "Loop", "", 36000, std::nullopt};
  repeat.repeat_of = EarlierSong{done.query, done.written};

  const Json report = Json::parse(report_json({done, skipped, failed, link_failed, repeat}, "music/out", false));
  EXPECT_EQ(report["version"], kReportVersion);
  EXPECT_EQ(report["interrupted"], false);
  EXPECT_EQ(report["counts"],
            Json::parse(R"({"downloaded": 1, "repeat": 1, "skipped": 1, "failed": 1, "link failed": 1})"));
  const Json& songs = report["songs"];
  ASSERT_EQ(songs.size(), 5u);
  const Json first = Json::parse(R"J({"text": "Paper Lanterns -- Nora Vale", "status": "downloaded",
      "mp3": "music/out/Nora Vale - Paper Lanterns.mp3", "lrc": "music/out/Nora Vale - Paper Lanterns.lrc",
      "file": "music/out/Nora Vale - Paper Lanterns.mp3", "format": "mp3",
      "video": {"id": "pl-official", "url": "http://yt/watch?v=pl-official", "title": "Paper Lanterns (Official Audio)"},
      "tag": {"title": "Paper Lanterns", "artists": "Nora Vale", "album": "", "length_ms": 215500},
      "skipped_by": null, "skipped": [], "repeat_of": null, "error": null})J");
  EXPECT_EQ(songs[0], first);
  EXPECT_EQ(songs[1]["text"], "Old \xef\xbf\xbd text");  // not UTF-8: U+FFFD
  EXPECT_EQ(songs[1]["skipped_by"], "song");
  EXPECT_EQ(songs[2]["error"], Json::parse(R"({"kind": "DownloadError", "message": "gone"})"));
  EXPECT_TRUE(songs[2]["mp3"].is_null());
  EXPECT_EQ(songs[3], Json::parse(R"J({"text": "https://www.deezer.com/playlist/404", "status": "link failed",
      "mp3": null, "lrc": null, "file": null, "format": null, "video": null, "tag": null, "skipped_by": null, "skipped": [], "repeat_of": null,
      "error": {"kind": "ReadError", "message": "Deezer answered DataException: no data (code 800)"}})J"));
  // A repeat names the song whose files it shares, and those files.
  EXPECT_EQ(songs[4]["status"], "repeat");
  EXPECT_EQ(songs[4]["repeat_of"], "Paper Lanterns -- Nora Vale");
  EXPECT_EQ(songs[4]["mp3"], first["mp3"]);
  EXPECT_EQ(songs[4]["lrc"], first["lrc"]);
  EXPECT_EQ(songs[4]["video"]["id"], "pl-loop-10h");
  EXPECT_TRUE(songs[4]["tag"].is_null());
  EXPECT_TRUE(songs[4]["error"].is_null());
}

// A song saved as M4A or Opus: its file and format, and no "mp3"; a repeat
// of it shares both.
TEST(Report, AnM4aOrOpusSongNamesItsFileAndFormat) {
  for (const std::string format : {"m4a", "opus"}) {
    auto done = song("T -- A", SongStatus::Downloaded);
    done.written = {"A - T." + format, "A - T.lrc"};
    auto repeat = song("T -- A again", SongStatus::Repeat);
    repeat.repeat_of = EarlierSong{done.query, done.written};
    const Json songs = Json::parse(report_json({done, repeat}, "", false))["songs"];
    for (const Json& entry : songs) {
      EXPECT_EQ(entry["file"], "A - T." + format);
      EXPECT_EQ(entry["format"], format);
      EXPECT_TRUE(entry["mp3"].is_null());
      EXPECT_EQ(entry["lrc"], "A - T.lrc");
    }
  }
}

}  // namespace
}  // namespace tunecrate
