// --retag end to end: the tunecrate binary against the demo scenario on the
// in-process test server, tagging again files that are already on disk. The
// song text comes from the tag or the file name, the metadata services and
// lyrics are asked as for a download, YouTube never; the audio packets stay
// the same, and a file is only ever replaced whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <fstream>
#include <thread>

#include "support/e2e.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fixtures.hpp"
#include "tunecrate/platform/audio_tags.hpp"
#include "tunecrate/platform/id3_file.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

const std::string kLanterns = "Nora Vale - Paper Lanterns";
const std::string kOrchard = "The Wrenfields - Glass Orchard";
const std::string kLanternsLrc =
    "[00:12.34]Paper lanterns over the water\n[00:16.46]Carry our names out to sea\n\n[00:24.10]And I will "
    "wait by the harbour\n";

class Retag : public DemoServerTest {
 protected:
  // An MP3 whose old tag names Paper Lanterns, with an album of its own.
  fs::path old_lanterns(const std::string& name = "old.mp3") const {
    const fs::path mp3 = work_ / name;
    make_mp3(mp3, "FFmpeg title");
    id3::Frames frames;
    for (const auto& [id, text] : {std::pair{"TIT2", "Paper Lanterns"}, std::pair{"TPE1", "Nora Vale"},
                                   std::pair{"TALB", "Old Album"}}) {
      id3::FrameParams p;
      p.text = std::string(text);
      frames.emplace_back(id, p);
    }
    id3::write_tag(mp3.string(), frames);
    return mp3;
  }
  // An M4A without a tag of a song, named after it.
  fs::path untagged_orchard() const {
    const fs::path m4a = work_ / (kOrchard + ".m4a");
    std::ofstream(m4a, std::ios::binary) << tone_m4a(1, "32k");
    return m4a;
  }
};

// A file with an old tag and one with none (named after its song): each
// gets the merged tag, its cover and its .lrc under its own name; the audio
// packets are those it had; YouTube is never asked; nothing else is left.
TEST_F(Retag, OldTagAndFileNameGiveTheSongAndOnlyTheTagChanges) {
  const fs::path mp3 = old_lanterns();
  const fs::path m4a = untagged_orchard();
  const std::string mp3_audio = audio_packets(mp3), m4a_audio = audio_packets(m4a);

  // With --replaygain, each file on disk is measured for its values.
  const ProcessResult r = tunecrate({"--retag", "--replaygain", "old.mp3", kOrchard + ".m4a"});
  ASSERT_TRUE(r.ok()) << r.describe();

  EXPECT_EQ(folder_entries(work_),
            (std::vector<std::string>{kOrchard + ".lrc", kOrchard + ".m4a", "old.lrc", "old.mp3"}));
  const Json tags = read_tags(mp3);
  EXPECT_EQ(frame_text(tags, "TIT2"), "Paper Lanterns");
  EXPECT_EQ(frame_text(tags, "TALB"), "Harbour Lights (Deluxe Edition)");
  EXPECT_EQ(frame_text(tags, "TRCK"), "3/11");
  EXPECT_NE(find_frame(tags, "APIC"), nullptr);
  const Json fields = read_fields(m4a);
  EXPECT_EQ(field_text(fields, "\u00a9nam"), "Glass Orchard");
  EXPECT_EQ(field_text(fields, "\u00a9ART"), "The Wrenfields");
  EXPECT_EQ(field_text(fields, "\u00a9alb"), "Orchard Songs");
  EXPECT_EQ(read_file((work_ / "old.lrc").string()), kLanternsLrc);
  const std::regex gain(R"(-?\d+\.\d\d dB)");
  std::string mp3_gain;
  for (const auto& frame : tags["frames"]) {
    if (frame["id"] == "TXXX" && frame["desc"] == "REPLAYGAIN_TRACK_GAIN") mp3_gain = frame["text"][0];
  }
  EXPECT_TRUE(std::regex_match(mp3_gain, gain)) << dump_json(tags);
  EXPECT_TRUE(std::regex_match(field_text(fields, "----:com.apple.iTunes:replaygain_track_gain"), gain))
      << dump_json(fields);

  EXPECT_EQ(audio_packets(mp3), mp3_audio);
  EXPECT_EQ(audio_packets(m4a), m4a_audio);
  EXPECT_EQ(requests_to("youtube", "/"), 0u);
  EXPECT_NE(r.err.find("2 retagged"), std::string::npos) << r.err;
}

// A song no catalogue knows keeps its file as it was and is a failure of
// the batch (exit status 1, the summary and the report name it); the other
// files go on.
TEST_F(Retag, ASongNoCatalogueKnowsKeepsItsTagAndFailsTheBatch) {
  old_lanterns();
  const fs::path unknown = work_ / "Nobody - Nothing Known.mp3";
  make_mp3(unknown, "Old title");
  const std::string before = read_file(unknown.string());

  const ProcessResult r = tunecrate({"--retag", "--report", "report.json", unknown.filename().string(), "old.mp3"});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(read_file(unknown.string()), before);
  EXPECT_NE(r.err.find("failed: 'Nobody - Nothing Known.mp3': no catalogue knows 'Nothing Known -- Nobody'"),
            std::string::npos)
      << r.err;
  const Json report = Json::parse(read_file((work_ / "report.json").string()));
  EXPECT_EQ(report["songs"][0]["status"], "failed");
  EXPECT_EQ(report["songs"][1]["status"], "retagged");
  EXPECT_EQ(report["songs"][1]["file"], "old.mp3");
  EXPECT_EQ(report["songs"][1]["tag"]["album"], "Harbour Lights (Deluxe Edition)");
}

// The dry run shows the tag the file holds beside the one it would get,
// and the name --rename would give it; the file stays as it is.
TEST_F(Retag, DryRunShowsTheTagNowBesideTheNewOne) {
  const fs::path mp3 = old_lanterns();
  const std::string before = read_file(mp3.string());

  const ProcessResult r = tunecrate({"--dry-run", "--retag", "--rename", "old.mp3"});
  ASSERT_TRUE(r.ok()) << r.describe();
  // Which picture would be tried first is the dry run's own business.
  const std::vector<std::string> expected = {
      "old.mp3",
      "  name     Nora Vale - Paper Lanterns.mp3",
      "           now             would be",
      "  title    Paper Lanterns  Paper Lanterns",
      "  artists  Nora Vale       Nora Vale",
      "  album    Old Album       Harbour Lights (Deluxe Edition)",
      "  year     -               2019",
      "  track    -               3/11",
      "  ISRC     -               GBLNT1900031",
      "  genre    -               Indie Pop",
      "  length   0:01            3:35",
      "  cover    -               ",
      "  lyrics   none            timed",
      "",
  };
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, end - at));
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), expected.size()) << r.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool prefix_only = expected[i].starts_with("  cover") || expected[i].starts_with("  lyrics");
    EXPECT_EQ(prefix_only ? lines[i].substr(0, expected[i].size()) : lines[i], expected[i]) << r.out;
  }
  EXPECT_EQ(read_file(mp3.string()), before);
  EXPECT_EQ(folder_entries(work_), std::vector<std::string>{"old.mp3"});
}

// --rename gives the usual name, with the .lrc beside it; a file that
// would take another file's name keeps its own (that file is left alone).
TEST_F(Retag, RenameNeverReplacesAnotherFile) {
  old_lanterns();
  const fs::path orchard = work_ / "orchard.m4a";
  fs::rename(untagged_orchard(), orchard);
  audio_tags::AudioTag tag;
  tag.title = "Glass Orchard";
  tag.artists = {"The Wrenfields"};
  audio_tags::write_mp4(orchard.string(), tag);
  // Named as the M4A would be: someone else's file.
  std::ofstream(work_ / (kOrchard + ".m4a")) << "not tunecrate's\n";

  const ProcessResult r = tunecrate({"--retag", "--rename", "old.mp3", "orchard.m4a"});
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(folder_entries(work_), (std::vector<std::string>{kLanterns + ".lrc", kLanterns + ".mp3", kOrchard + ".m4a",
                                                              "orchard.lrc", "orchard.m4a"}));
  EXPECT_EQ(read_file((work_ / (kOrchard + ".m4a")).string()), "not tunecrate's\n");
  EXPECT_EQ(field_text(read_fields(orchard), "\u00a9alb"), "Orchard Songs");
  EXPECT_NE(r.err.find("'orchard.m4a' keeps its name: another file is named '" + kOrchard + ".m4a'"),
            std::string::npos)
      << r.err;
}

// An interruption while a file is being tagged again leaves it whole: the
// old file as it was, no copy of it beside it.
TEST_F(Retag, InterruptionLeavesTheOldFileWhole) {
  const fs::path mp3 = old_lanterns();
  const std::string before = read_file(mp3.string());
  server_.set_delay("media", std::chrono::seconds(30));  // the song page and the covers

  ChildProcess run([&] {
    std::vector<std::string> args{TUNECRATE_BINARY};
    for (auto& a : argv({"--retag", "old.mp3"})) args.push_back(a);
    return args;
  }(), ProcessOptions{{}, std::chrono::seconds(60), work_.string(), {}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_.requests("media").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(server_.requests("media").empty()) << "the re-tag never asked for its song page or cover";
  run.send_signal(SIGINT);
  const ProcessResult r = run.wait();
  EXPECT_EQ(r.exit_code, 130) << r.describe();
  EXPECT_EQ(read_file(mp3.string()), before);
  EXPECT_EQ(folder_entries(work_), std::vector<std::string>{"old.mp3"});
}

}  // namespace
}  // namespace tunecrate::testing
