// The tag writer end to end: songs of every provider in, a tagged and
// renamed MP3 and its .lrc out, read back by independent readers (mutagen
// and ffprobe); covers fetched from the local test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "support/e2e.hpp"
#include "support/fixtures.hpp"
#include "support/log_fixture.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/image.hpp"
#include "tunecrate/platform/image_testing.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/loudness.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/tagging.hpp"

// Songs are made with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tunecrate {
namespace {

namespace fs = std::filesystem;
using testing::base64_decode;
using testing::folder_entries;
using testing::frame_of;
using testing::make_mp3;
using testing::make_tone_file;
using testing::read_file;
using testing::read_tags;
using testing::Reply;
using testing::run_process;
using testing::ScopedLogLevel;
using testing::TestServer;

// Runs each test in a fresh working directory, the destination of the
// finished files; the MP3 is made in its "work" folder, as a song's private
// folder would hold it.
class TaggingIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tunecrate-tagging-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    fs::current_path(dir_);
    // FFmpeg writes a tag of its own (TIT2, TSSE) and an ID3v1 tag.
    make_mp3("work/watch.mp3", "FFmpeg title");
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
  }

  SongFolders folders() const { return {dir_ / "work", "."}; }

  static Json ffprobe(const std::string& path) {
    auto r = run_process({"ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,width,height:stream_tags:format_tags", "-of", "json", path});
    EXPECT_TRUE(r.ok()) << r.describe();
    return parse_json(r.out);
  }

  fs::path saved_cwd_, dir_;
  ScopedLogLevel level_{spdlog::level::info};
};

SongPtr song(SongFields fields) { return std::make_shared<Song>(std::move(fields)); }

// --portable-names comes with the song's folders: yt-dlp's name, kept for a
// song with neither title nor artist, is made one that Windows accepts.
TEST_F(TaggingIntegration, PortableNamesComeWithTheSongsFolders) {
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "not portable");
    make_mp3("work/nul.mp3");
    Results results;
    SongFolders portable_folders = folders();
    portable_folders.portable_names = portable;
    const FinishedFiles finished = finish_song(results, "nul.mp3", Song::make_empty(), portable_folders);
    EXPECT_EQ(finished.mp3, portable ? "nul_.mp3" : "nul.mp3");
    EXPECT_TRUE(fs::exists(finished.mp3));
  }
}

TEST_F(TaggingIntegration, WritesTheMergedTagRenamesAndWritesTheLyrics) {
  TestServer server;
  const std::string long_name(90, 'c');
  const std::string cover_url = server.url("media") + "/cover/" + long_name + "/3000x2000.jpg";
  server.route("media", "/cover/.*", Reply::bytes(image::make_test_image(3000, 2000, 3, ".jpg"), "image/jpeg"));

  Results results;
  results["spotify"] = {song({.title = "What? Now",
                              .artists = {"AC/DC", "Beyoncé"},
                              .album = "Album",
                              .duration = 215.5,
                              .release_date = parse_release_date("2019-05-17T07:00:00Z"),
                              .isrc = "USAT21900001",
                              .track_number = TrackNumber{3, 12},
                              .picture = std::make_shared<Picture>(cover_url, 3000, 2000)})};
  results["itunes"] = {
      song({.title = "iTunes title", .language = "us", .genre = "Électro", .copyright = "© 2019 Label"})};
  results["musixmatch"] = {Song::make_empty()};
  results["deezer"] = {song({.title = "Deezer title",
                             .lyrics = TimedLyrics{{"Hello", 12.3}, {"", 15.0}, {"Wörld", 75.456}},
                             .comments = "deezer comment"})};
  results["youtube"] = {song({.title = "video title", .comments = "youtube comment"})};
  const auto downloader = song({.title = "downloaded title", .comments = "downloader comment"});

  const std::string final_name = "AC⧸DC, Beyoncé - What？ Now.mp3";
  std::ofstream(final_name) << "an older download";

  log::Capture capture;
  const FinishedFiles finished = finish_song(results, "watch.mp3", downloader, folders());
  EXPECT_EQ(finished.mp3, final_name);
  EXPECT_EQ(finished.lrc, "AC⧸DC, Beyoncé - What？ Now.lrc");
  EXPECT_FALSE(finished.repeat_of);
  EXPECT_TRUE(capture.contains("[tunecrate] Final filename: " + final_name + "\n")) << capture.text();
  ASSERT_EQ(results.at("youtube_dl"), SongList{downloader});
  EXPECT_TRUE(fs::is_empty("work"));  // both files moved out, no temporary file left
  const std::string lyrics = "[00:12.30]Hello\n\n[01:15.46]Wörld";
  EXPECT_EQ(read_file("AC⧸DC, Beyoncé - What？ Now.lrc"), lyrics + "\n");

  const Json tags = read_tags(final_name);
  EXPECT_EQ(tags["version"], Json::parse("[2, 3, 0]"));
  EXPECT_FALSE(tags["raw"]["has_id3v1"].get<bool>());
  EXPECT_FALSE(tags["raw"]["has_ape"].get<bool>());

  // Exactly our frames: nothing left of FFmpeg's tag (its TSSE, its title).
  std::set<std::string> ids;
  for (const auto& f : tags["frames"]) ids.insert(f["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"TIT2", "TPE1", "TALB", "TLEN", "TYER", "TDAT", "TIME", "TSRC", "TRCK", "TCOP",
                                        "TLAN", "TCON", "USLT", "SYLT", "APIC", "COMM"}));
  const std::pair<const char*, const char*> texts[] = {
      {"TIT2", "What? Now"}, {"TPE1", "AC/DC, Beyoncé"}, {"TALB", "Album"}, {"TLEN", "215500"},
      {"TYER", "2019"},      {"TDAT", "1705"},           {"TIME", "0700"},  {"TSRC", "USAT21900001"},
      {"TRCK", "3/12"},      {"TCOP", "© 2019 Label"},   {"TLAN", "us"},    {"TCON", "Électro"},
  };
  for (const auto& [id, text] : texts) EXPECT_EQ(frame_of(tags, id)["text"], Json::array({text})) << id;
  for (const auto& f : tags["frames"]) EXPECT_EQ(f["encoding"], 1) << f["id"];
  for (const auto& raw : tags["raw"]["frames"]) {
    EXPECT_EQ(raw["encoding_byte"], 1) << raw.dump();
    EXPECT_TRUE(raw["first_string_bom"].get<bool>()) << raw.dump();
  }

  const Json comm = frame_of(tags, "COMM");
  EXPECT_EQ(comm["text"], Json::array({"deezer comment\n\ndownloader comment\n\nyoutube comment"}));
  EXPECT_EQ(comm["lang"], "eng");
  EXPECT_EQ(comm["desc"], "");
  const Json uslt = frame_of(tags, "USLT");
  EXPECT_EQ(uslt["text"], lyrics);
  EXPECT_EQ(uslt["lang"], std::string("us\0", 3));
  const Json sylt = frame_of(tags, "SYLT");
  EXPECT_EQ(sylt["format"], 2);  // milliseconds
  EXPECT_EQ(sylt["text"], Json::parse(R"([["Hello", 12300], ["", 15000], ["Wörld", 75456]])"));

  const Json apic = frame_of(tags, "APIC");
  EXPECT_EQ(apic["mime"], "image/jpg");
  EXPECT_EQ(apic["type"], 3);
  EXPECT_EQ(apic["desc"], cover_url);
  EXPECT_EQ(image::decode_size(base64_decode(apic["data_b64"].get<std::string>())), (image::Size{1200, 800}));

  const Json probe = ffprobe(final_name);
  const Json& format_tags = probe["format"]["tags"];
  EXPECT_EQ(format_tags["title"], "What? Now");
  EXPECT_EQ(format_tags["artist"], "AC/DC, Beyoncé");
  EXPECT_EQ(format_tags["album"], "Album");
  EXPECT_EQ(format_tags["genre"], "Électro");
  EXPECT_FALSE(format_tags.contains("encoder")) << format_tags.dump();
  bool cover_seen = false;
  for (const auto& stream : probe["streams"]) {
    if (stream["codec_type"] != "video") continue;
    cover_seen = true;
    EXPECT_EQ(stream["codec_name"], "mjpeg");
    EXPECT_EQ(stream["width"], 1200);
    EXPECT_EQ(stream["height"], 800);
    EXPECT_EQ(stream["tags"]["comment"], "Cover (front)");
    EXPECT_EQ(stream["tags"]["title"], cover_url);
  }
  EXPECT_TRUE(cover_seen) << probe.dump();
}

TEST_F(TaggingIntegration, WithoutAnArtistTheFileKeepsItsName) {
  Results results;
  results["spotify"] = {song({.title = "Only a title", .lyrics = std::string("la la\nla")})};
  EXPECT_EQ(finish_song(results, "watch.mp3", Song::make_empty(), folders()).mp3, "watch.mp3");
  EXPECT_EQ(read_file("watch.lrc"), "la la\nla\n");
  EXPECT_EQ(frame_of(read_tags("watch.mp3"), "TIT2")["text"], Json::array({"Only a title"}));

  // No lyrics: no lyrics file.
  fs::remove("watch.lrc");
  fs::rename("watch.mp3", "work/watch.mp3");
  Results plain;
  plain["spotify"] = {song({.title = "T", .artists = {"A"}})};
  const FinishedFiles finished = finish_song(plain, "watch.mp3", Song::make_empty(), folders());
  EXPECT_EQ(finished.mp3, "A - T.mp3");
  EXPECT_EQ(finished.lrc, std::nullopt);
  EXPECT_FALSE(fs::exists("A - T.lrc"));
  EXPECT_EQ(folder_entries("."), (std::vector<std::string>{"A - T.mp3", "work"}));
}

// A cover whose host cannot be reached ends the song; the MP3 it was for is
// not left behind untagged under its download name.
TEST_F(TaggingIntegration, ASongEndedWhileTaggingLeavesNoUntaggedFile) {
  Results results;
  const PicturePtr unreachable = std::make_shared<Picture>(testing::unused_port_url() + "/cover.jpg", 640, 640, true);
  results["spotify"] = {song({.title = "T", .artists = {"A"}, .picture = unreachable})};
  EXPECT_THROW(finish_song(results, "watch.mp3", Song::make_empty(), folders()), http::HttpError);
  EXPECT_TRUE(fs::is_empty("work"));
  EXPECT_EQ(folder_entries("."), std::vector<std::string>{"work"});
}

// The MP3 and its lyrics file go into place together or not at all: a
// folder under either name fails the song before anything moves, so that a
// failed song never leaves an MP3 behind (nor a lyrics file without one).
TEST_F(TaggingIntegration, BothFilesGoIntoPlaceOrNeither) {
  for (const char* folder : {"A - T.lrc", "A - T.mp3"}) {
    SCOPED_TRACE(std::string("a folder named ") + folder);
    fs::create_directories(folder);
    std::ofstream(std::string(folder) + "/inside") << "the user's";
    Results results;
    results["spotify"] = {song({.title = "T", .artists = {"A"}, .lyrics = std::string("la la")})};
    try {
      finish_song(results, "watch.mp3", Song::make_empty(), folders());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'" + std::string(folder) + "'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("a folder of that name is there"), std::string::npos) << e.what();
    }
    EXPECT_EQ(folder_entries("."), (std::vector<std::string>{folder, "work"}));
    EXPECT_EQ(read_file(std::string(folder) + "/inside"), "the user's");
    fs::remove_all(folder);
    fs::remove_all("work");
    fs::create_directories("work");
    make_mp3("work/watch.mp3", "FFmpeg title");
  }
}

// A final name that an earlier song of the run has taken: nothing moves,
// and the file there stays as that song left it.
TEST_F(TaggingIntegration, ANameAnEarlierSongTookIsLeftAlone) {
  std::ofstream("A - T.mp3") << "the earlier song's";
  Results results;
  results["spotify"] = {song({.title = "T", .artists = {"A"}, .lyrics = std::string("la la")})};
  SongFolders taken = folders();
  std::vector<std::string> asked;
  taken.take_name = [&](const std::string& name) -> std::optional<EarlierSong> {
    asked.push_back(name);
    return EarlierSong{"T -- A", {"A - T.mp3"}};
  };
  const FinishedFiles finished = finish_song(results, "watch.mp3", Song::make_empty(), taken);
  EXPECT_EQ(asked, std::vector<std::string>{"A - T.mp3"});
  ASSERT_TRUE(finished.repeat_of);
  EXPECT_EQ(finished.repeat_of->text, "T -- A");
  EXPECT_EQ(finished.mp3, "");
  EXPECT_EQ(read_file("A - T.mp3"), "the earlier song's");
  EXPECT_FALSE(fs::exists("A - T.lrc"));
}

TEST_F(TaggingIntegration, CoverChoice) {
  TestServer server;
  const std::string media = server.url("media");
  const std::string jpeg640 = image::make_test_image(640, 640, 3, ".jpg");
  const std::string alpha_png = image::make_test_image(300, 300, 4, ".png");
  const std::string palette_png = image::make_test_image(300, 300, 3, ".png[palette]");
  const std::string gif = image::make_test_image(300, 300, 3, ".gif");
  server.route("media", "/cover/1200x1200.jpg", Reply::bytes("<html>gone</html>", "text/html", 404));
  server.route("media", "/cover/640x640.jpg", Reply::bytes(jpeg640, "image/jpeg"));
  server.route("media", "/cover/other640.jpg", Reply::bytes(jpeg640, "image/jpeg"));
  server.route("media", "/cover/alpha.png", Reply::bytes(alpha_png, "image/png"));
  server.route("media", "/cover/palette.png", Reply::bytes(palette_png, "image/png"));
  server.route("media", "/cover/palette.gif", Reply::bytes(gif, "application/octet-stream"));
  server.route("media", "/cover/odd.gif", Reply::bytes("GIF? no, plain bytes", "application/octet-stream"));
  auto picture = [&](const std::string& path, long long size, bool sure = true) -> TagValue {
    return std::make_shared<Picture>(media + path, size, size, sure);
  };
  {
    SCOPED_TRACE("a guessed 1200 that answers 404, then the 640 one (first of two equal sizes)");
    id3::FrameParams p = cover_params({picture("/cover/640x640.jpg", 640), picture("/cover/1200x1200.jpg", 1200, false),
                                picture("/cover/other640.jpg", 640)});
    EXPECT_EQ(p.type, 3);
    EXPECT_EQ(p.desc, media + "/cover/640x640.jpg");
    EXPECT_EQ(p.mime, "image/jpg");
    ASSERT_TRUE(p.data);
    auto info = image::inspect(*p.data);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, (image::Size{640, 640}));
    EXPECT_NE(*p.data, jpeg640);  // re-encoded, not passed through
    std::vector<std::string> asked;
    for (const auto& r : server.requests("media")) asked.push_back(r.path);
    EXPECT_EQ(asked, (std::vector<std::string>{"/cover/1200x1200.jpg", "/cover/640x640.jpg"}));
  }
  {
    // JPEG holds neither transparency nor a palette: converting would
    // change the picture's colour mode.
    const std::tuple<const char*, const char*, const std::string*> as_served[] = {
        {"/cover/alpha.png", "image/png", &alpha_png},
        {"/cover/palette.png", "image/png", &palette_png},
        {"/cover/palette.gif", "image/gif", &gif},  // no image Content-Type: the URL names it
    };
    for (const auto& [path, mime, bytes] : as_served) {
      SCOPED_TRACE(std::string(path) + " is stored as served");
      id3::FrameParams p = cover_params({picture(path, 300)});
      EXPECT_EQ(p.mime, mime);
      EXPECT_EQ(p.data, *bytes);
      EXPECT_EQ(p.desc, media + path);
    }
  }
  {
    SCOPED_TRACE("bytes that are no image: as served, MIME type from the URL");
    id3::FrameParams p = cover_params({picture("/cover/odd.gif", 500)});
    EXPECT_EQ(p.mime, "image/gif");
    EXPECT_EQ(p.data, "GIF? no, plain bytes");
  }
}

// A one-second tone as FFmpeg makes an M4A or Opus file, with FFmpeg's own
// tag (a title, its encoder name) that the writer must replace.
void make_tone(const fs::path& file, AudioFormat format) {
  make_tone_file(file, format == AudioFormat::M4a ? "aac" : "libopus");
}

// The same merged values as the MP3's, in each format's own fields, read
// back by mutagen: every field, the cover, nothing left of FFmpeg's tag, and
// the lyrics field as --lyrics-in-tag asks (timed lyrics as plain lines, or
// as their LRC text).
TEST_F(TaggingIntegration, M4aAndOpusTagsCarryTheMergedValues) {
  TestServer server;
  const std::string cover_url = server.url("media") + "/cover/3000x2000.jpg";
  server.route("media", "/cover/.*", Reply::bytes(image::make_test_image(3000, 2000, 3, ".jpg"), "image/jpeg"));
  const std::string lrc = "[00:12.30]Hello\n\n[01:15.46]Wörld";
  struct Case {
    AudioFormat format;
    LyricsInTag lyrics;
    std::string expected_lyrics;
  } cases[] = {{AudioFormat::M4a, LyricsInTag::Plain, "Hello\n\nWörld"},
               {AudioFormat::M4a, LyricsInTag::Synced, lrc},
               {AudioFormat::Opus, LyricsInTag::Plain, "Hello\n\nWörld"},
               {AudioFormat::Opus, LyricsInTag::Synced, lrc}};
  fs::remove("work/watch.mp3");
  for (const auto& c : cases) {
    const std::string extension(facts_of(c.format).extension);
    SCOPED_TRACE(extension + (c.lyrics == LyricsInTag::Synced ? " synced" : " plain"));
    make_tone(dir_ / "work" / ("watch." + extension), c.format);
    Results results;
    results["spotify"] = {song({.title = "What? Now",
                                .artists = {"AC/DC", "Beyoncé"},
                                .album = "Album",
                                .duration = 215.5,
                                .composers = std::vector<std::string>{"Writer, Jr.", "Other"},
                                .release_date = parse_release_date("2019-05-17T07:00:00Z"),
                                .isrc = "USAT21900001",
                                .track_number = TrackNumber{3, 12},
                                .picture = std::make_shared<Picture>(cover_url, 3000, 2000)})};
    results["itunes"] = {
        song({.title = "iTunes title", .language = "us", .genre = "Électro", .copyright = "© 2019 Label"})};
    results["deezer"] = {song({.title = "Deezer title",
                               .lyrics = TimedLyrics{{"Hello", 12.3}, {"", 15.0}, {"Wörld", 75.456}},
                               .comments = "deezer comment"})};
    results["youtube"] = {song({.title = "video title", .lyrics = std::string("plain words")})};

    const FinishedFiles finished = finish_song(results, "watch." + extension, Song::make_empty(), folders(),
                                               c.format, c.lyrics);
    const std::string name = "AC⧸DC, Beyoncé - What？ Now." + extension;
    ASSERT_EQ(finished.mp3, name);
    EXPECT_EQ(finished.lrc, "AC⧸DC, Beyoncé - What？ Now.lrc");
    EXPECT_EQ(read_file("AC⧸DC, Beyoncé - What？ Now.lrc"), lrc + "\n");
    EXPECT_TRUE(fs::is_empty("work"));

    const Json tags = testing::read_fields(name);
    std::map<std::string, std::string> expected;
    if (c.format == AudioFormat::M4a) {
      expected = {{"©nam", "What? Now"},      {"©ART", "AC/DC, Beyoncé"},
                  {"©alb", "Album"},          {"©day", "2019-05-17"},
                  {"trkn", "3/12"},           {"cprt", "© 2019 Label"},
                  {"©gen", "Électro"},        {"©wrt", "Writer, Jr., Other"},
                  {"©lyr", c.expected_lyrics}, {"©cmt", "deezer comment"},
                  {"----:com.apple.iTunes:ISRC", "USAT21900001"},
                  {"----:com.apple.iTunes:LANGUAGE", "us"}};
    } else {
      expected = {{"TITLE", "What? Now"},       {"ARTIST", "AC/DC | Beyoncé"},
                  {"ALBUM", "Album"},           {"DATE", "2019-05-17"},
                  {"TRACKNUMBER", "3"},         {"TRACKTOTAL", "12"},
                  {"COPYRIGHT", "© 2019 Label"}, {"GENRE", "Électro"},
                  {"COMPOSER", "Writer, Jr. | Other"},
                  {"ISRC", "USAT21900001"},     {"LANGUAGE", "us"},
                  {"LYRICS", c.expected_lyrics}, {"COMMENT", "deezer comment"}};
    }
    std::map<std::string, std::string> read;
    for (const auto& [key, values] : tags["fields"].items()) read[key] = testing::field_text(tags, key);
    EXPECT_EQ(read, expected);  // exactly these: FFmpeg's title and encoder name are gone

    ASSERT_EQ(tags["covers"].size(), 1u) << tags.dump();
    const Json& cover = tags["covers"][0];
    EXPECT_EQ(cover["mime"], "image/jpeg");
    EXPECT_EQ(cover["type"], 3);
    if (c.format == AudioFormat::Opus) {
      EXPECT_EQ(cover["desc"], cover_url);
    }
    EXPECT_EQ(image::decode_size(base64_decode(cover["data_b64"].get<std::string>())), (image::Size{1200, 800}));
    EXPECT_NEAR(tags["length"].get<double>(), 1.0, 0.1);  // the file's own length, untouched
    fs::remove(name);
    fs::remove("AC⧸DC, Beyoncé - What？ Now.lrc");
  }
}

// A ReplayGain value as an independent reader (mutagen) sees it in `file`:
// an MP3's "TXXX" of that description, an M4A's iTunes free-form field of
// that name in lower case, an Opus file's Vorbis comment; " | " between
// several.
std::string replaygain_field(const fs::path& file, AudioFormat format, const std::string& name) {
  if (format != AudioFormat::Mp3) {
    const std::string key = format == AudioFormat::M4a ? "----:com.apple.iTunes:" + text::to_ascii_lower(name) : name;
    return testing::field_text(testing::read_fields(file), key);
  }
  std::string texts;
  const Json tags = read_tags(file);
  for (const auto& frame : tags["frames"]) {
    if (frame["id"] != "TXXX" || frame["desc"] != name) continue;
    texts += (texts.empty() ? "" : " | ") + frame["text"][0].get<std::string>();
  }
  return texts;
}

// "5.01 dB" as a number of decibels, after checking its form.
double gain_of(const std::string& text) {
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(-?\d+\.\d\d dB)"))) << text;
  return std::strtod(text.c_str(), nullptr);
}

// What FFmpeg's ebur128 filter reports of a file, read here on its own:
// integrated loudness (LUFS) and true peak (dBFS).
std::pair<double, double> ffmpeg_reports(const fs::path& file) {
  auto r = run_process({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", file.string(), "-map", "0:a:0", "-af",
                        "ebur128=peak=true", "-f", "null", "-"});
  EXPECT_TRUE(r.ok()) << r.describe();
  std::smatch i, peak;
  const std::string summary = r.err.substr(std::min(r.err.rfind("Summary:"), r.err.size()));
  EXPECT_TRUE(std::regex_search(summary, i, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << r.err;
  EXPECT_TRUE(std::regex_search(summary, peak, std::regex(R"(Peak:\s+(-?[0-9.]+) dBFS)"))) << r.err;
  if (i.empty() || peak.empty()) return {0, 0};
  return {std::stod(i[1]), std::stod(peak[1])};
}

// --replaygain in each format, read back by mutagen, within 0.1 dB of what
// FFmpeg reports of each file: tones of two levels (-23 and -33 dBFS) get
// their track values; the album's, measured over both (the mean of their
// energies, the louder one's peak), join them in each file (once, however
// often they are written), and the audio stays as it was. Opus has its R128
// gains (Q7.8, to -23 LUFS) and no peak.
TEST_F(TaggingIntegration, ReplayGainValuesOfTracksAndTheirAlbum) {
  fs::remove("work/watch.mp3");
  for (const AudioFormat format : {AudioFormat::Mp3, AudioFormat::M4a, AudioFormat::Opus}) {
    const std::string extension(facts_of(format).extension);
    SCOPED_TRACE(extension);
    std::vector<fs::path> files;
    std::vector<loudness::Loudness> tracks;
    for (const auto& [title, level] : {std::pair{"Loud", -23.0}, std::pair{"Quiet", -33.0}}) {
      const fs::path made = dir_ / "work" / (std::string(title) + "." + extension);
      testing::make_level_tone(made, level, 3);
      tracks.push_back(loudness::measure({made}));
      Results results;
      results["spotify"] = {song({.title = title, .artists = {"A"}})};
      const FinishedFiles finished = finish_song(results, made.filename().string(), Song::make_empty(), folders(),
                                                 format, LyricsInTag::Plain, tracks.back());
      files.push_back(dir_ / finished.mp3);
    }
    const std::string packets = testing::audio_packets(files[0]);
    for (int round = 0; round < 2; ++round) write_album_loudness(files, tracks, format, {});
    EXPECT_EQ(testing::audio_packets(files[0]), packets);
    const auto [loud, loud_peak] = ffmpeg_reports(files[0]);
    const auto [quiet, quiet_peak] = ffmpeg_reports(files[1]);
    const double album = 10 * std::log10((std::pow(10, loud / 10) + std::pow(10, quiet / 10)) / 2);
    for (size_t i = 0; i < files.size(); ++i) {
      const double lufs = i == 0 ? loud : quiet;
      if (format == AudioFormat::Opus) {
        EXPECT_NEAR(std::stoi(replaygain_field(files[i], format, "R128_TRACK_GAIN")), (-23 - lufs) * 256, 26);
        EXPECT_NEAR(std::stoi(replaygain_field(files[i], format, "R128_ALBUM_GAIN")), (-23 - album) * 256, 26);
        EXPECT_EQ(replaygain_field(files[i], format, "REPLAYGAIN_TRACK_PEAK"), "");
        continue;
      }
      EXPECT_NEAR(gain_of(replaygain_field(files[i], format, "REPLAYGAIN_TRACK_GAIN")), -18 - lufs, 0.1);
      EXPECT_NEAR(gain_of(replaygain_field(files[i], format, "REPLAYGAIN_ALBUM_GAIN")), -18 - album, 0.1);
      const std::string track_peak = replaygain_field(files[i], format, "REPLAYGAIN_TRACK_PEAK");
      const std::string album_peak = replaygain_field(files[i], format, "REPLAYGAIN_ALBUM_PEAK");
      for (const auto& [text, dbfs] : {std::pair{track_peak, i == 0 ? loud_peak : quiet_peak},
                                       std::pair{album_peak, std::max(loud_peak, quiet_peak)}}) {
        EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\.\d{6})"))) << text;
        EXPECT_NEAR(20 * std::log10(std::strtod(text.c_str(), nullptr)), dbfs, 0.1) << text;
      }
    }
    // A measurement that fails changes no file.
    const std::string before = read_file(files[1]);
    EXPECT_THROW(write_album_loudness({files[1], dir_ / "missing"}, tracks, format, {}), loudness::MeasureError);
    EXPECT_EQ(read_file(files[1]), before);
    for (const auto& file : files) fs::remove(file);
  }
}

// A file the format's writer cannot read fails the song and stays as it was.
TEST_F(TaggingIntegration, AFileOfAnotherFormatIsRefusedAndLeftUnchanged) {
  for (const AudioFormat format : {AudioFormat::M4a, AudioFormat::Opus}) {
    SCOPED_TRACE(std::string(facts_of(format).extension));
    const std::string path = (dir_ / "work" / "watch.mp3").string();
    const std::string before = read_file(path);
    Results results;
    results["spotify"] = {song({.title = "T", .artists = {"A"}})};
    TagContent content{merge_dicts(tag_maps(results)), {"A"}, {}, std::nullopt};
    EXPECT_THROW(tag_writer(format)(path, content), std::runtime_error);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(folder_entries("work"), std::vector<std::string>{"watch.mp3"});
  }
}

}  // namespace
}  // namespace tunecrate
