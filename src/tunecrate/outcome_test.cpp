#include "tunecrate/outcome.hpp"

#include <gtest/gtest.h>

#include "support/test_server.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/utils/service_refusal.hpp"

namespace tunecrate {
namespace {

TEST(Outcome, DryRunTextIsAlignedAndShowsEveryTagValue) {
  SongOutcome o;
  o.query = "Paper Lanterns -- Nora Vale";
  o.status = SongStatus::DryRun;
  o.chosen = VideoChoice{
      "pl-official", "https://www.youtube.com/watch?v=pl-official", "Paper Lanterns (Official Audio)", "Nora Vale", 215,
      92.929};
  o.next = {VideoChoice{"pl-loop-10h", "u", "Paper Lanterns (10 hour version)", "Loop Zone", 36000, -7.2},
            VideoChoice{"pl-live", "u", "Paper Lanterns (Live)", "", 241, 23.636}};
  TagSummary t;
  t.title = "Paper Lanterns";
  t.artists = "Nora Vale";
  t.year = "2019";
  t.track = "3/11";
  t.length_ms = 215500;
  t.cover_url = "https://img.example/1200x1200bb.jpg";
  t.cover_size = 1200;
  t.cover_guessed = true;
  t.lyrics = LyricsKind::Timed;
  o.tag = t;
  EXPECT_EQ(format_dry_run(o),
            "Paper Lanterns -- Nora Vale\n"
            "  video    pl-official  3:35      score 92.929  Paper Lanterns (Official Audio)  [Nora Vale]\n"
            "           https://www.youtube.com/watch?v=pl-official\n"
            "  next     pl-loop-10h  10:00:00  score -7.200  Paper Lanterns (10 hour version)  [Loop Zone]\n"
            "  next     pl-live      4:01      score 23.636  Paper Lanterns (Live)\n"
            "  title    Paper Lanterns\n"
            "  artists  Nora Vale\n"
            "  album    -\n"
            "  year     2019\n"
            "  track    3/11\n"
            "  ISRC     -\n"
            "  genre    -\n"
            "  length   3:35\n"
            "  cover    1200 px (a guessed size)  https://img.example/1200x1200bb.jpg\n"
            "  lyrics   timed\n"
            "\n");
}

TEST(Outcome, DryRunTextOfTheOtherEndings) {
  SongOutcome named;
  named.query = "Song youtube:dQw4w9WgXcQ";
  named.status = SongStatus::DryRun;
  named.named_video = true;
  named.chosen.emplace();
  named.chosen->id = "dQw4w9WgXcQ";
  named.chosen->url = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  named.tag = TagSummary{};
  const std::string text = format_dry_run(named);
  EXPECT_NE(text.find("  video    dQw4w9WgXcQ  named in the song text\n"
                      "           https://www.youtube.com/watch?v=dQw4w9WgXcQ\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  cover    -\n  lyrics   none\n"), std::string::npos) << text;

  SongOutcome none;
  none.query = "Nothing";
  none.status = SongStatus::NoVideo;
  none.no_catalogue = true;
  EXPECT_EQ(format_dry_run(none),
            "Nothing\n"
            "  note     no catalogue knows this song: the videos were ranked against the song text\n"
            "  video    none: No videos available!\n\n");
}

// A value from a service stays on its own line, and shows its control
// characters instead of acting on the terminal.
TEST(Outcome, DryRunTextHasOneLinePerValueWhateverAServiceSent) {
  SongOutcome o;
  o.query = "Flea\nmarket -- Band";
  o.status = SongStatus::DryRun;
  o.chosen = VideoChoice{"v1", "https://www.youtube.com/watch?v=v1", "Clip\n  title    Forged\x1b[2J", "Chan\r", 180, 50.0};
  o.tag = TagSummary{};
  o.tag->title = "Line\x07" "break";
  const std::string text = format_dry_run(o);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Flea\\x0amarket -- Band");
  EXPECT_NE(text.find("  score 50.000  Clip\\x0a  title    Forged\\x1b[2J  [Chan\\x0d]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  title    Line\\x07break\n"), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of("\x1b\r\x07"), std::string::npos) << text;
}

TEST(Outcome, TheCoverIsTheFirstTriedOrTheOneThatDownloaded) {
  testing::TestServer server;
  server.route("media", "/missing.jpg", testing::Reply::bytes("", "text/html", 404));
  server.route("media", "/small.jpg", testing::Reply::bytes("jpeg bytes", "image/jpeg"));
  auto guessed = std::make_shared<Picture>(server.url("media") + "/missing.jpg", 1200, 1200, false);
  auto small = std::make_shared<Picture>(server.url("media") + "/small.jpg", 640, 640, true);
  const MergedTags tags = {{"TIT2", {std::string("t")}},
                           {"APIC", {small, guessed}},
                           {"USLT", {std::string("la")}},
                           {"TLEN", {std::string("215000"), std::string("1")}}};

  TagSummary before = summarize_tags(tags, false);
  EXPECT_EQ(before.cover_url, guessed->url());  // largest first, whether it exists or not
  EXPECT_EQ(before.cover_size, 1200);
  EXPECT_TRUE(before.cover_guessed);
  EXPECT_EQ(before.lyrics, LyricsKind::Plain);
  EXPECT_EQ(before.length_ms, 215000);
  EXPECT_TRUE(server.requests().empty()) << "a summary downloaded a picture";

  guessed->download();  // as the tag writer does: the guess is missing,
  small->download();    // the listed one downloads
  TagSummary after = summarize_tags(tags, true);
  EXPECT_EQ(after.cover_url, small->url());
  EXPECT_EQ(after.cover_size, 640);
  EXPECT_FALSE(after.cover_guessed);
  EXPECT_EQ(summarize_tags({{"APIC", {guessed}}}, true).cover_url, "");  // none downloaded
  EXPECT_EQ(summarize_tags({{"USLT", {std::string("[00:01.00]x")}}, {"SYLT", {SyltLines{{"x", 1000}}}}}, false).lyrics,
            LyricsKind::Timed);
}

// A refusal of a provider's own error type, as a new provider would throw.
class LyricsPageRefusal : public std::runtime_error, public ServiceRefusal {
 public:
  LyricsPageRefusal() : std::runtime_error("the lyrics page is blocked"), ServiceRefusal("blocked") {}
};

TEST(Outcome, AFailureKeepsItsKindMessageAndPushback) {
  struct Case {
    std::exception_ptr error;
    std::string kind, message, pushback;
  } cases[] = {
      {std::make_exception_ptr(youtube_dl::DownloadError("The video is private.", youtube_dl::Pushback::Private)),
       "DownloadError", "The video is private.", "private"},
      {std::make_exception_ptr(youtube_dl::DownloadError("yt-dlp failed")), "DownloadError", "yt-dlp failed", ""},
      {std::make_exception_ptr(YoutubeConsentError("consent page")), "YoutubeConsentError", "consent page", "consent"},
      {std::make_exception_ptr(LyricsPageRefusal()), "LyricsPageRefusal", "the lyrics page is blocked", "blocked"},
      {std::make_exception_ptr(std::runtime_error("boom")), "runtime_error", "boom", ""},
      {std::make_exception_ptr(42), "unknown", "an unknown error", ""},
  };
  for (const auto& c : cases) {
    SongOutcome o;
    o.status = SongStatus::DryRun;
    record_failure(o, c.error);
    EXPECT_EQ(o.status, SongStatus::Failed);
    EXPECT_EQ(o.error_kind, c.kind);
    EXPECT_EQ(o.error_message, c.message);
    EXPECT_EQ(o.pushback, c.pushback);
  }
}

}  // namespace
}  // namespace tunecrate
