// A Spotify album link given to the real tunecrate binary (with yt-dlp and
// FFmpeg) against the standalone test server: the album's three tracks, on
// two pages, become three tagged files, while links that cannot be read are
// reported before any song starts and stand as entries of their own in the
// summary and the report.
// The three tracks are the demo scenario's songs (tests/fixtures/scenarios/demo).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/e2e.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/files.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

const std::string kAlbumId = "1DFixLWuPkv3KT3TnV35m3";

// The album's tracks as /v1/albums/ID/tracks lists them (simplified track
// objects), two per page. tunecrate reads name, artists[].name and type.
Json album_page(const std::vector<std::pair<std::string, std::string>>& tracks, size_t offset, bool last) {
  Json items = Json::array();
  for (const auto& [title, artist] : tracks) {
    Json track = spotify_track(title, artist);
    track.erase("album");  // an album's own tracks do not repeat it
    items.push_back(track);
  }
  const std::string href = "{{spotify-api}}/v1/albums/" + kAlbumId + "/tracks";
  return Json{{"href", href + "?offset=" + std::to_string(offset) + "&limit=2"},
              {"items", items},
              {"limit", 2},
              {"next", last ? Json() : Json(href + "?offset=2&limit=2")},
              {"offset", offset},
              {"previous", nullptr},
              {"total", 3}};
}

class CollectionsEndToEnd : public DemoScenarioTest {};

TEST_F(CollectionsEndToEnd, AThreeTrackAlbumBecomesThreeTaggedFiles) {
  const fs::path root = root_;
  fs::create_directories(root / "work");

  // The demo scenario, with the album's two pages in front of its routes.
  const fs::path scenario_file = this->scenario_file();
  Json scenario = parse_json(read_file(scenario_file.string()));
  const Json first = album_page({{"Paper Lanterns", "Nora Vale"}, {"Glass Orchard", "The Wrenfields"}}, 0, false);
  const Json second = album_page({{"Northbound", "Kessa M\u00f8ller"}}, 2, true);
  const std::string path = "/v1/albums/" + kAlbumId + "/tracks";
  Json routes = Json::array(
      {{{"service", "spotify-api"}, {"path", path}, {"params", {{"offset", "^2$"}}}, {"body", second.dump()}},
       {{"service", "spotify-api"}, {"path", path}, {"body", first.dump()}}});
  for (const auto& r : scenario["routes"]) routes.push_back(r);
  scenario["routes"] = routes;
  std::ofstream(scenario_file) << scenario.dump(1);

  StandaloneServer server(scenario_file, root);
  const std::string album = "https://open.spotify.com/album/" + kAlbumId + "?si=e2e";
  const std::string artist = "https://open.spotify.com/artist/0OdUWJ0sBjDrqHygGUXeCF";
  const std::string missing = "https://www.deezer.com/en/playlist/404404";
  auto args = server.service_url_args();
  args.insert(args.end(), {"-v", "--report", "report.json", artist, album, missing});
  const ProcessResult run = run_tunecrate(args, (root / "work").string());
  const std::vector<Json> log = server.stop();

  // Ended as a batch does (a link that failed counts as a song that failed).
  EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.describe();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Paper Lanterns", "Nora Vale"}, {"Glass Orchard", "The Wrenfields"}, {"Northbound", "Kessa M\u00f8ller"}};
  for (const auto& [title, artist_name] : expected) {
    const fs::path mp3 = root / "work" / (artist_name + " - " + title + ".mp3");
    ASSERT_TRUE(fs::exists(mp3)) << mp3 << "\n" << run.err;
    const Json tags = read_tags(mp3);
    EXPECT_EQ(frame_text(tags, "TIT2"), title);
    EXPECT_EQ(frame_text(tags, "TPE1"), artist_name);
    EXPECT_NE(run.err.find("Downloading '" + title + " -- " + artist_name + "'"), std::string::npos) << run.err;
  }
  EXPECT_NE(run.err.find("[tunecrate.collections] Reading album '" + album + "': 3 songs"), std::string::npos)
      << run.err;

  // Both bad links are reported, in the order given, before the first song starts.
  const size_t artist_report = run.err.find("Error when reading '" + artist + "':");
  const size_t missing_report = run.err.find("Error when reading '" + missing + "':");
  const size_t first_song = run.err.find("Downloading '");
  ASSERT_NE(artist_report, std::string::npos) << run.err;
  ASSERT_NE(missing_report, std::string::npos) << run.err;
  EXPECT_LT(artist_report, missing_report);
  EXPECT_LT(missing_report, first_song);
  EXPECT_EQ(run.err.find("Error when downloading"), std::string::npos) << run.err;

  // Each bad link is an entry of its own, in its place, in the summary and the report.
  const std::string summary = "3 downloaded, 2 link failed\nlink failed: '" + artist +
                              "': this is a Spotify artist page: only playlists, albums and tracks can be read\n"
                              "link failed: '" +
                              missing + "': Deezer answered 404";
  const size_t summary_at = run.err.rfind(summary);
  ASSERT_NE(summary_at, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n', summary_at + summary.size()), run.err.size() - 1) << run.err;  // the last line
  const Json report = parse_json(read_file((root / "work" / "report.json").string()));
  const Json& songs = report["songs"];
  ASSERT_EQ(songs.size(), 5u) << report.dump(1);
  EXPECT_EQ(report["counts"], parse_json(R"({"downloaded": 3, "link failed": 2})"));
  EXPECT_EQ(songs[0]["text"], artist);
  EXPECT_EQ(songs[0]["status"], "link failed");
  EXPECT_EQ(songs[0]["error"]["kind"], "ReadError");
  EXPECT_EQ(songs[1]["text"], "Paper Lanterns -- Nora Vale");
  EXPECT_EQ(songs[1]["status"], "downloaded");
  EXPECT_EQ(songs[4]["text"], missing);
  EXPECT_EQ(songs[4]["status"], "link failed");

  // The album's two pages were asked once each.
  size_t album_pages = 0;
  for (const auto& r : log) {
    if (r["service"] == "spotify-api" && r["path"] == path) ++album_pages;
  }
  EXPECT_EQ(album_pages, 2u);
}


// An album kept in a folder of its own with a playlist file: the first run
// downloads it and lists it; after a track leaves the album, the next run
// removes that song's file and lists the rest, which the archive skips.
TEST_F(CollectionsEndToEnd, AnAlbumFolderFollowsTheAlbumWithItsPlaylistFile) {
  const fs::path work = root_ / "work-sync";
  fs::create_directories(work);
  const std::string path = "/v1/albums/" + kAlbumId + "/tracks";
  // The demo scenario with the album as it is at each run.
  auto scenario_with = [&](const std::vector<std::pair<std::string, std::string>>& tracks, const std::string& name) {
    Json scenario = parse_json(read_file(scenario_file().string()));
    Json routes = Json::array(
        {{{"service", "spotify-api"}, {"path", path}, {"body", album_page(tracks, 0, true).dump()}},
         {{"service", "spotify-api"}, {"path", "/v1/albums/" + kAlbumId}, {"body", R"({"name": "Demo: Album"})"}}});
    for (const auto& r : scenario["routes"]) routes.push_back(r);
    scenario["routes"] = routes;
    const fs::path file = scenario_file().parent_path() / name;
    std::ofstream(file) << scenario.dump(1);
    return file;
  };
  const std::string album = "https://open.spotify.com/album/" + kAlbumId;
  auto run_with = [&](const fs::path& scenario) {
    StandaloneServer server(scenario, root_);
    auto args = server.service_url_args();
    args.insert(args.end(), {"--output", "music", "--archive", "music/archive.txt", "--sync", "--m3u",
                             "lists/{collection}.m3u8", album});
    const ProcessResult run = run_tunecrate(args, work.string());
    server.stop();
    return run;
  };
  const std::string playlist = (work / "lists" / (files::sanitize_filename("Demo: Album") + ".m3u8")).string();

  const ProcessResult first = run_with(scenario_with(
      {{"Paper Lanterns", "Nora Vale"}, {"Glass Orchard", "The Wrenfields"}, {"Northbound", "Kessa M\u00f8ller"}},
      "sync-first.json"));
  ASSERT_EQ(first.exit_code, 0) << first.describe();
  const std::string listed = read_file(playlist);
  EXPECT_TRUE(listed.starts_with("#EXTM3U\n#EXTINF:")) << listed;
  const size_t paper = listed.find(",Nora Vale - Paper Lanterns\n../music/Nora Vale - Paper Lanterns.mp3\n");
  const size_t glass = listed.find(",The Wrenfields - Glass Orchard\n../music/The Wrenfields - Glass Orchard.mp3\n");
  const size_t north = listed.find("Kessa M\u00f8ller - Northbound.mp3\n");
  ASSERT_NE(paper, std::string::npos) << listed;
  ASSERT_NE(glass, std::string::npos) << listed;
  ASSERT_NE(north, std::string::npos) << listed;
  EXPECT_LT(paper, glass);
  EXPECT_LT(glass, north);
  EXPECT_EQ(first.err.find("Removed"), std::string::npos) << first.err;

  const ProcessResult second = run_with(scenario_with(
      {{"Paper Lanterns", "Nora Vale"}, {"Northbound", "Kessa M\u00f8ller"}}, "sync-second.json"));
  ASSERT_EQ(second.exit_code, 0) << second.describe();
  EXPECT_NE(second.err.find("Removed 'Glass Orchard -- The Wrenfields' ('The Wrenfields - Glass Orchard.mp3'): no "
                            "longer in album 'spotify:album:" +
                            kAlbumId + "'"),
            std::string::npos)
      << second.err;
  EXPECT_FALSE(fs::exists(work / "music" / "The Wrenfields - Glass Orchard.mp3"));
  EXPECT_TRUE(fs::exists(work / "music" / "Nora Vale - Paper Lanterns.mp3"));
  EXPECT_TRUE(fs::exists(work / "music" / "Kessa M\u00f8ller - Northbound.mp3"));
  EXPECT_EQ(read_file(playlist),
            "#EXTM3U\n"
            "#EXTINF:-1,Nora Vale - Paper Lanterns\n../music/Nora Vale - Paper Lanterns.mp3\n"
            "#EXTINF:-1,Kessa M\u00f8ller - Northbound\n../music/Kessa M\u00f8ller - Northbound.mp3\n");
  // yt-dlp's lines of the songs that stay are still there.
  const std::string archive = read_file((work / "music" / "archive.txt").string());
  EXPECT_EQ(std::count(archive.begin(), archive.end(), '\n'), 6) << archive;  // two songs: video, song, file
}

}  // namespace
}  // namespace tunecrate::testing
