#include "tunecrate/collections.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/pages.hpp"
#include "support/service_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/collections_testing.hpp"
#include "tunecrate/error_report.hpp"
#include "tunecrate/pipeline.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/spotify.hpp"
#include "tunecrate/providers/spotify_testing.hpp"

namespace tunecrate::collections {
namespace {

using testing::deezer_track;
using testing::Reply;
using testing::Request;
using testing::spotify_playlist_entry;
using testing::spotify_track;
using testing::TestServer;
using Songs = std::vector<std::string>;

// Spotify ids are 22 letters and digits; Deezer's are numbers.
const std::string kPlaylist = "37i9dQZF1DXcBWIGoYBM5M";
const std::string kAlbum = "4aawyAB9vmqN3uQ7FjRGTy";
const std::string kTrack = "11dFghVXANMlKmJXsNCbNl";
const std::string kMissing = "0000000000000000000000";
const std::string kSpotifyPlaylistUrl = "https://open.spotify.com/playlist/" + kPlaylist;

Songs texts(const std::vector<std::pair<std::string, std::string>>& songs, const std::string& suffix = "") {
  Songs out;
  for (const auto& [title, artist] : songs) out.push_back(title + " -- " + artist + suffix);
  return out;
}

// Every test: the services on the local test server, a token that stays
// valid, an empty token cache and the info lines captured.
class CollectionsTest : public testing::ServiceTest {
 protected:
  CollectionsTest() : ServiceTest(spdlog::level::info) {}
  void SetUp() override {
    ServiceTest::SetUp();
    spotify::reset_token_cache_for_testing();
    server_.route("spotify-token", "/get_access_token", Reply::json(testing::spotify_token("BQ-link-token").dump()));
  }
  void TearDown() override {
    set_share_link_base_for_testing(std::nullopt);
    spotify::reset_token_cache_for_testing();
    ServiceTest::TearDown();
  }

  // The texts of expand_links, with the whole entries in requests_ and
  // standard error captured into err_.
  Songs expand(const Songs& arguments) {
    ::testing::internal::CaptureStderr();
    requests_ = expand_links(arguments);
    err_ = ::testing::internal::GetCapturedStderr();
    Songs songs;
    for (const auto& request : requests_) songs.push_back(request.text);
    return songs;
  }
  // The error of a link's entry that could not be read, its kind and
  // message; "" for a song.
  static std::string link_error(const SongRequest& request) {
    return request.link_error ? describe_error(request.link_error) : "";
  }

  // The three Spotify and three Deezer collections of the link-form table.
  void serve_the_six() {
    testing::serve_spotify_collection(
        server_, "playlists", kPlaylist,
        {spotify_playlist_entry(spotify_track("Sp One", "Ana")), spotify_playlist_entry(spotify_track("Sp Two", "Bo"))},
        100);
    testing::serve_spotify_collection(server_, "albums", kAlbum,
                                      {spotify_track("Alb One", "Cy"), spotify_track("Alb Two", "Cy")}, 50);
    server_.route("spotify-api", "/v1/tracks/" + kTrack, Reply::json(spotify_track("Single", "Di").dump()));
    testing::serve_deezer_collection(server_, "playlist", "908622995",
                                     {deezer_track("Dz One", "Eve"), deezer_track("Dz Two", "Fay")}, 25);
    testing::serve_deezer_collection(server_, "album", "302127", {deezer_track("Dz Album", "Gus")}, 25);
    server_.route("deezer-api", "/track/3135556", Reply::json(deezer_track("Dz Single", "Hal").dump()));
  }

  std::vector<Request> requests(const std::string& service) const { return server_.requests(service); }

  std::vector<SongRequest> requests_;
  std::string err_;
};

TEST_F(CollectionsTest, EveryLinkFormBecomesItsSongsAndOtherTextsStayAsTheyAre) {
  serve_the_six();
  const Songs spotify_playlist = texts({{"Sp One", "Ana"}, {"Sp Two", "Bo"}});
  const Songs spotify_album = texts({{"Alb One", "Cy"}, {"Alb Two", "Cy"}});
  const Songs deezer_playlist = texts({{"Dz One", "Eve"}, {"Dz Two", "Fay"}});
  const struct {
    std::string argument;
    Songs songs;
  } cases[] = {
      {kSpotifyPlaylistUrl, spotify_playlist},
      {"https://open.spotify.com/intl-de/playlist/" + kPlaylist + "?si=1c2b3a4d5e6f7081", spotify_playlist},
      {"http://open.spotify.com/playlist/" + kPlaylist + "/", spotify_playlist},
      {"spotify:playlist:" + kPlaylist, spotify_playlist},
      // Older share forms that still resolve.
      {"https://open.spotify.com/user/spotify/playlist/" + kPlaylist + "?si=9", spotify_playlist},
      {"spotify:user:someone.else:playlist:" + kPlaylist, spotify_playlist},
      {"https://open.spotify.com/album/" + kAlbum + "?si=abc&utm_source=copy-link", spotify_album},
      {"https://open.spotify.com/intl-pt/album/" + kAlbum, spotify_album},
      {"spotify:album:" + kAlbum, spotify_album},
      {"https://open.spotify.com/track/" + kTrack, {"Single -- Di"}},
      {"spotify:track:" + kTrack, {"Single -- Di"}},
      {"https://www.deezer.com/playlist/908622995", deezer_playlist},
      {"https://www.deezer.com/en/playlist/908622995?utm_source=deezer", deezer_playlist},
      {"https://deezer.com/fr/album/302127", {"Dz Album -- Gus"}},
      {"https://www.deezer.com/album/302127#tracks", {"Dz Album -- Gus"}},
      {"https://www.deezer.com/track/3135556", {"Dz Single -- Hal"}},
      {"https://www.deezer.com/fr/track/3135556", {"Dz Single -- Hal"}},
      {" market:FR https://open.spotify.com/track/" + kTrack, {"Single -- Di market:FR"}},
      // Not links: searched as they are.
      {"Song -- Artist market:GB", {"Song -- Artist market:GB"}},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", {"https://www.youtube.com/watch?v=dQw4w9WgXcQ"}},
      {"open.spotify.com playlist", {"open.spotify.com playlist"}},
      {"spotify: the musical", {"spotify: the musical"}},
      {"https://open.spotify.com.example.org/playlist/" + kPlaylist,
       {"https://open.spotify.com.example.org/playlist/" + kPlaylist}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand({c.argument}), c.songs) << c.argument << "\n" << err_;
    EXPECT_EQ(err_.find("Error"), std::string::npos) << c.argument << "\n" << err_;
    for (const auto& request : requests_) EXPECT_FALSE(request.link_error) << c.argument;
  }
  // Each song knows its collection by one key, whichever form its link had.
  const struct {
    std::string argument;
    std::string key;
  } keys[] = {
      {"https://open.spotify.com/intl-de/playlist/" + kPlaylist + "?si=1", "spotify:playlist:" + kPlaylist},
      {"spotify:user:someone.else:playlist:" + kPlaylist + " market:FR", "spotify:playlist:" + kPlaylist},
      {"https://deezer.com/fr/album/302127", "deezer:album:302127"},
      {"https://www.deezer.com/track/3135556", "deezer:track:3135556"},
  };
  for (const auto& k : keys) {
    expand({k.argument});
    for (const auto& request : requests_) {
      ASSERT_TRUE(request.collection) << k.argument;
      EXPECT_EQ(request.collection->key(), k.key);
    }
  }
  expand({"Song -- Artist"});
  EXPECT_FALSE(requests_.at(0).collection);
}

TEST_F(CollectionsTest, YourOwnAppReadsAPlaylistWhereSpotifyServesItToApps) {
  set_app_credentials(AppCredentials{"app-id", "app-secret"});
  server_.route("spotify-accounts", "/api/token",
                Reply::json(R"({"access_token": "BQ-app", "token_type": "Bearer", "expires_in": 3600})"));
  std::vector<Json> entries;
  Songs expected;
  for (int i = 0; i < 120; ++i) {
    // Spotify's newer entry shape names the track "item".
    entries.push_back(Json{{"is_local", false}, {"item", spotify_track("Song " + std::to_string(i), "Ana")}});
    expected.push_back("Song " + std::to_string(i) + " -- Ana");
  }
  testing::serve_spotify_collection(server_, "playlists", kPlaylist, entries, 50, "items");
  EXPECT_EQ(expand({kSpotifyPlaylistUrl}), expected) << err_;
  set_app_credentials(std::nullopt);

  const auto pages = requests("spotify-api");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].path, "/v1/playlists/" + kPlaylist + "/items");
  EXPECT_EQ(pages[0].param("limit"), "50");
  EXPECT_EQ(pages[0].header("authorization"), "Bearer BQ-app");
  EXPECT_EQ(requests("spotify-accounts").size(), 1u);
  EXPECT_TRUE(requests("spotify-token").empty());
}

TEST_F(CollectionsTest, PagesAreReadInOrderAndTheSongsTakeTheLinksPlace) {
  std::vector<Json> playlist;
  std::vector<std::pair<std::string, std::string>> playlist_songs;
  for (int i = 1; i <= 7; ++i) {
    playlist_songs.emplace_back("Song " + std::to_string(i), "Artist " + std::to_string(i));
    playlist.push_back(
        spotify_playlist_entry(spotify_track(playlist_songs.back().first, playlist_songs.back().second)));
  }
  testing::serve_spotify_collection(server_, "playlists", kPlaylist, playlist, 3);
  testing::serve_deezer_collection(server_, "album", "302127",
                                   {deezer_track("D1", "X"), deezer_track("D2", "X"), deezer_track("D3", "X"),
                                    deezer_track("D4", "X"), deezer_track("D5", "X")},
                                   2);

  Songs expected = {"first"};
  for (const auto& s : texts(playlist_songs)) expected.push_back(s);
  expected.push_back("middle -- Someone");
  for (const auto& s : texts({{"D1", "X"}, {"D2", "X"}, {"D3", "X"}, {"D4", "X"}, {"D5", "X"}})) expected.push_back(s);
  expected.push_back("last");
  EXPECT_EQ(expand({"first", kSpotifyPlaylistUrl, "middle -- Someone", "https://www.deezer.com/album/302127", "last"}),
            expected)
      << err_;

  // The largest page first; then wherever "next" says, with the token.
  auto spotify = requests("spotify-api");
  ASSERT_EQ(spotify.size(), 3u);
  EXPECT_EQ(spotify[0].params, (std::vector<std::pair<std::string, std::string>>{{"limit", "100"}}));
  for (size_t i = 0; i < spotify.size(); ++i) {
    EXPECT_EQ(spotify[i].path, "/v1/playlists/" + kPlaylist + "/tracks");
    EXPECT_EQ(spotify[i].param("offset").value_or("0"), std::to_string(3 * i));
    EXPECT_EQ(spotify[i].header("authorization"), "Bearer BQ-link-token");
  }
  auto deezer = requests("deezer-api");
  ASSERT_EQ(deezer.size(), 3u);
  EXPECT_EQ(deezer[0].param("limit"), "100");
  for (size_t i = 0; i < deezer.size(); ++i) {
    EXPECT_EQ(deezer[i].path, "/album/302127/tracks");
    EXPECT_EQ(deezer[i].param("index").value_or("0"), std::to_string(2 * i));
  }
  EXPECT_TRUE(capture_.contains("[tunecrate.collections] Reading playlist '" + kSpotifyPlaylistUrl + "': 7 songs\n"))
      << capture_.text();
  EXPECT_TRUE(
      capture_.contains("[tunecrate.collections] Reading album 'https://www.deezer.com/album/302127': 5 songs\n"));
}

// The service's own "next" names its real host; the request stays on the
// configured base URL, and the token goes nowhere else.
TEST_F(CollectionsTest, ANextLinkToAnotherHostIsAskedOfTheConfiguredService) {
  server_.route("spotify-api", "/v1/albums/" + kAlbum + "/tracks", [](const Request& req) {
    if (req.param("offset") == "1")
      return Reply::json(Json{{"items", Json::array({spotify_track("Two", "B")})}, {"next", nullptr}}.dump());
    return Reply::json(Json{{"items", Json::array({spotify_track("One", "A")})},
                            {"next", "https://api.spotify.com/v1/albums/" + kAlbum + "/tracks?offset=1&limit=1"}}
                           .dump());
  });
  EXPECT_EQ(expand({"spotify:album:" + kAlbum}), (Songs{"One -- A", "Two -- B"})) << err_;
  auto spotify = requests("spotify-api");
  ASSERT_EQ(spotify.size(), 2u);
  EXPECT_EQ(spotify[1].target, "/v1/albums/" + kAlbum + "/tracks?offset=1&limit=1");
}

TEST_F(CollectionsTest, TheMarketGoesWithEverySongAndToSpotify) {
  std::vector<Json> album;
  for (const char* title : {"A", "B", "C"}) album.push_back(spotify_track(title, "Band"));
  testing::serve_spotify_collection(server_, "albums", kAlbum, album, 2);
  testing::serve_deezer_collection(server_, "playlist", "908622995", {deezer_track("Dz", "Eve")}, 25);

  EXPECT_EQ(expand({"https://open.spotify.com/album/" + kAlbum + " market:FR",
                    "market:GB https://www.deezer.com/playlist/908622995"}),
            (Songs{"A -- Band market:FR", "B -- Band market:FR", "C -- Band market:FR", "Dz -- Eve market:GB"}))
      << err_;
  auto spotify = requests("spotify-api");
  ASSERT_EQ(spotify.size(), 2u);
  for (const auto& r : spotify) EXPECT_EQ(r.param("market"), "FR") << r.target;
  // Deezer has no stores to choose from: the market stays with the songs.
  ASSERT_EQ(requests("deezer-api").size(), 1u);
  EXPECT_FALSE(requests("deezer-api")[0].param("market"));
}

// A collection's song carries its title, artist and market as data: a
// title that holds "market:", "--", "youtube:" or a video link is still
// that title, and names neither a market nor a video.
TEST_F(CollectionsTest, ATitleStaysATitleWhateverItHolds) {
  testing::serve_spotify_collection(server_, "playlists", kPlaylist,
                                    {spotify_playlist_entry(spotify_track("Flea market:Live", "Nora Vale")),
                                     spotify_playlist_entry(spotify_track("Watch youtube:dQw4w9WgXcQ now", "A")),
                                     spotify_playlist_entry(spotify_track("Clip https://youtu.be/abcdefghijk x", "B")),
                                     spotify_playlist_entry(spotify_track("Intro -- Live\n", "Band -- Crew")),
                                     spotify_playlist_entry(spotify_track("Alone", ""))},
                                    100);
  expand({kSpotifyPlaylistUrl + " market:SE", "Typed -- By Hand market:GB"});
  const struct {
    std::string text;
    ParsedQuery query;
  } expected[] = {
      {"Flea market:Live -- Nora Vale market:SE", {"Flea market:Live", "Nora Vale", "SE", std::nullopt}},
      {"Watch youtube:dQw4w9WgXcQ now -- A market:SE", {"Watch youtube:dQw4w9WgXcQ now", "A", "SE", std::nullopt}},
      {"Clip https://youtu.be/abcdefghijk x -- B market:SE",
       {"Clip https://youtu.be/abcdefghijk x", "B", "SE", std::nullopt}},
      {"Intro - Live -- Band -- Crew market:SE", {"Intro -- Live", "Band -- Crew", "SE", std::nullopt}},
      {"Alone market:SE", {"Alone", std::nullopt, "SE", std::nullopt}},
  };
  ASSERT_EQ(requests_.size(), std::size(expected) + 1) << err_;
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(requests_[i].text, expected[i].text);
    EXPECT_EQ(requests_[i].query, expected[i].query) << requests_[i].text;
  }
  // What the user typed is read as the user wrote it, when the song runs.
  EXPECT_EQ(requests_.back().text, "Typed -- By Hand market:GB");
  EXPECT_EQ(requests_.back().query, std::nullopt);
  auto spotify = requests("spotify-api");
  ASSERT_EQ(spotify.size(), 1u);
  EXPECT_EQ(spotify[0].param("market"), "SE");
}

TEST_F(CollectionsTest, EntriesThatAreNoSongsAreSkippedWithOneWarningPerCollection) {
  Json local = spotify_track("My Bootleg", "Me");
  local["is_local"] = true;
  local["id"] = nullptr;
  Json local_entry = spotify_playlist_entry(local);
  local_entry["is_local"] = true;
  Json episode = spotify_track("Podcast Ep. 12", "Show");
  episode["type"] = "episode";
  // An episode as the Web API gives it to clients that did not ask for episodes.
  Json episode_as_track = spotify_track("Podcast Ep. 13", "Show");
  episode_as_track["episode"] = true;
  episode_as_track["track"] = false;
  Json untitled = spotify_track("", "Nobody");
  // The Web API's newer playlist shape names the wrapped track "item".
  Json newer = spotify_playlist_entry(spotify_track("Newer Shape", "Ivy"));
  newer.erase("track");
  newer["item"] = spotify_track("Newer Shape", "Ivy");
  testing::serve_spotify_collection(
      server_, "playlists", kPlaylist,
      {spotify_playlist_entry(spotify_track("Kept", "Ann")), spotify_playlist_entry(nullptr), local_entry,
       spotify_playlist_entry(episode), spotify_playlist_entry(episode_as_track), spotify_playlist_entry(untitled),
       spotify_playlist_entry(spotify_track("Kept Too", "Ben")), newer},
      3);
  Json not_a_track = deezer_track("Some Radio", "Deezer");
  not_a_track["type"] = "radio";
  Json no_title = deezer_track("x", "Nobody");
  no_title.erase("title");
  testing::serve_deezer_collection(server_, "album", "302127", {no_title, deezer_track("Dz", "Eve"), not_a_track}, 25);

  EXPECT_EQ(expand({kSpotifyPlaylistUrl, "https://www.deezer.com/album/302127"}),
            (Songs{"Kept -- Ann", "Kept Too -- Ben", "Newer Shape -- Ivy", "Dz -- Eve"}))
      << err_;
  EXPECT_TRUE(capture_.contains("[tunecrate.collections] Skipped 5 entries of playlist '" + kSpotifyPlaylistUrl +
                                "' that are no song"))
      << capture_.text();
  EXPECT_TRUE(
      capture_.contains("[tunecrate.collections] Skipped 2 entries of album 'https://www.deezer.com/album/302127'"));
  EXPECT_TRUE(capture_.contains("Reading playlist '" + kSpotifyPlaylistUrl + "': 3 songs\n"));
}

TEST_F(CollectionsTest, ALinkThatCannotBeReadIsReportedAndTheOtherArgumentsGoOn) {
  const std::string deezer_no_data = R"({"error":{"type":"DataException","message":"no data","code":800}})";
  const struct {
    std::string argument;
    std::function<void(TestServer&)> serve;
    std::string message;
  } cases[] = {
      {"https://open.spotify.com/artist/0OdUWJ0sBjDrqHygGUXeCF", nullptr,
       "a Spotify artist page: only playlists, albums and tracks can be read"},
      {"spotify:show:5CfCWKI5pZ28U0uOzXkDHe", nullptr, "a Spotify show page"},
      {"https://open.spotify.com/user/someone", nullptr, "a Spotify user page"},
      {"https://open.spotify.com/user/someone/album/" + kAlbum, nullptr, "a Spotify user page"},
      {"https://open.spotify.com/", nullptr, "Spotify's home page"},
      {"https://open.spotify.com/playlist/too-short", nullptr, "'too-short' is not a Spotify id"},
      {"spotify:track:", nullptr, "'' is not a Spotify id"},
      {"https://www.deezer.com/en/artist/27", nullptr, "a Deezer artist page"},
      {"https://www.deezer.com/profile/5", nullptr, "a Deezer profile page"},
      {"https://www.deezer.com/playlist/abc", nullptr, "'abc' is not a Deezer id"},
      {"https://open.spotify.com/playlist/" + kMissing,
       [](TestServer& s) {
         s.route("spotify-api", ".*", Reply::json(R"({"error":{"status":404,"message":"Resource not found"}})", 404));
       },
       "Spotify answered 404: Resource not found"},
      {"spotify:album:" + kMissing,
       [](TestServer& s) {
         s.route("spotify-api", ".*", Reply::json(R"({"error":{"status":400,"message":"invalid id"}})", 400));
       },
       "Spotify answered 400: invalid id"},
      {"spotify:playlist:" + kMissing,
       [](TestServer& s) { s.route("spotify-api", ".*", Reply::html("<html>Internal Server Error</html>", 500)); },
       "Spotify answered 500"},
      // A refusal without a usable wait is the rate-limit handling's, as for the searches.
      {"spotify:playlist:" + kMissing,
       [](TestServer& s) { s.route("spotify-api", ".*", Reply::html("<html>Service Unavailable</html>", 503)); },
       "Rate limited by Spotify (503 Service Unavailable, no usable Retry-After)"},
      {"spotify:playlist:" + kMissing,
       [](TestServer& s) { s.route("spotify-api", ".*", Reply::html("<html>Just a moment...</html>")); },
       "Spotify's answer is not JSON"},
      {"spotify:playlist:" + kMissing,
       [](TestServer& s) { s.route("spotify-api", ".*", Reply::json(R"({"href": "x", "total": 3})")); },
       "Spotify's answer has no 'items' list"},
      {"spotify:track:" + kMissing, [](TestServer& s) { s.route("spotify-api", ".*", Reply::json("[]")); },
       "Spotify's answer is not a JSON object"},
      {"spotify:playlist:" + kMissing,
       [](TestServer& s) { s.route("spotify-api", ".*", Reply::json(R"({"items": [], "next": 7})")); },
       "names a next page that is not an http(s) link"},
      {"spotify:playlist:" + kMissing,
       [](TestServer& s) {
         s.route("spotify-api", ".*", [&s](const Request& r) {
           return Reply::json(Json{{"items", Json::array()}, {"next", s.url("spotify-api") + r.target}}.dump());
         });
       },
       "names a page already read as its next page"},
      {"spotify:playlist:" + kMissing,
       [](TestServer& s) { s.route("spotify-token", ".*", Reply::json(R"({"accessToken": ""})")); },
       "no Spotify access token"},
      {"https://www.deezer.com/playlist/1",
       [&](TestServer& s) { s.route("deezer-api", ".*", Reply::json(deezer_no_data)); },
       "Deezer answered DataException: no data (code 800)"},
      {"https://www.deezer.com/track/1",
       [&](TestServer& s) { s.route("deezer-api", ".*", Reply::json(deezer_no_data)); },
       "Deezer answered DataException: no data (code 800)"},
      {"https://www.deezer.com/album/1",
       [](TestServer& s) { s.route("deezer-api", ".*", Reply::json(R"({"data": {"id": 1}})")); },
       "Deezer's answer has no 'data' list"},
      {"https://www.deezer.com/album/1", [](TestServer& s) { s.route("deezer-api", ".*", Reply::json("", 200)); },
       "Deezer's answer is not JSON"},
      {"https://www.deezer.com/album/1",
       [](TestServer&) { services::set_base_url(kDeezerApiService, testing::unused_port_url()); },
       "tunecrate::http::HttpError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument + " / " + c.message);
    TestServer server;  // each case its own answers
    server.point_services_here();
    spotify::reset_token_cache_for_testing();
    server.route("spotify-token", "/get_access_token", Reply::json(R"({"accessToken": "BQ-link-token"})"));
    if (c.serve) c.serve(server);

    // The link stays, in its place, as an entry that carries its error.
    EXPECT_EQ(expand({"before", c.argument, "after"}), (Songs{"before", c.argument, "after"}));
    ASSERT_EQ(requests_.size(), 3u);
    EXPECT_FALSE(requests_[0].link_error);
    EXPECT_NE(link_error(requests_[1]).find(c.message), std::string::npos) << link_error(requests_[1]);
    EXPECT_FALSE(requests_[1].query);
    EXPECT_FALSE(requests_[2].link_error);
    const size_t report = err_.find("Error when reading '" + c.argument + "':\n  tunecrate::");
    ASSERT_NE(report, std::string::npos) << err_;
    EXPECT_NE(err_.find(c.message, report), std::string::npos) << err_;
    EXPECT_EQ(err_.find("BQ-link-token"), std::string::npos) << err_;
  }
}

Reply redirect(int status, const std::string& location) {
  Reply reply = Reply::html("<a href=\"" + location + "\">Moved</a>", status);
  reply.headers = {{"Location", location}};
  return reply;
}

// A share link is followed, redirect by redirect (relative ones and other
// share hosts included), to the link it names; that link is read as if it
// had been given, and nothing else of the answers is used.
TEST_F(CollectionsTest, AShareLinkIsFollowedToTheLinkItNames) {
  serve_the_six();
  set_share_link_base_for_testing(server_.url("media"));
  server_.route("media", "/sp1", redirect(302, "https://spotify.link/hop?from=sp1"));
  server_.route("media", "/hop", redirect(307, "/final?x=1"));
  server_.route("media", "/final", redirect(301, "https://open.spotify.com/playlist/" + kPlaylist + "?si=abc"));
  server_.route("media", "/s/30dz", redirect(302, "https://www.deezer.com/fr/album/302127?host=0&deferredFl=1"));
  server_.route("media", "/dz2", redirect(302, "spotify:track:" + kTrack));

  EXPECT_EQ(expand({"https://spotify.link/sp1", "link.deezer.com/s/30dz", "https://deezer.page.link/dz2 market:FR"}),
            (Songs{"Sp One -- Ana", "Sp Two -- Bo", "Dz Album -- Gus", "Single -- Di market:FR"}))
      << err_;
  std::vector<std::string> asked;
  for (const auto& r : requests("media")) asked.push_back(r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/sp1", "/hop?from=sp1", "/final?x=1", "/s/30dz", "/dz2"}));
  EXPECT_EQ(requests("spotify-api").back().param("market"), "FR");
}

TEST_F(CollectionsTest, AShareLinkThatLeadsNowhereReadableIsALinkFailure) {
  set_share_link_base_for_testing(server_.url("media"));
  server_.route("media", "/loop", redirect(302, "/loop"));
  server_.route("media", "/ftp", redirect(302, "ftp://example.org/playlist"));
  server_.route("media", "/page", Reply::html("<html>Open in the app</html>"));
  server_.route("media", "/artist", redirect(302, "https://open.spotify.com/artist/0OdUWJ0sBjDrqHygGUXeCF"));
  const struct {
    std::string link, message;
    size_t requests;
  } cases[] = {
      {"https://spotify.link/loop", "the share link redirects more than 5 times", 6},
      {"https://spotify.link/ftp", "leads to 'ftp://example.org/playlist', which is neither", 1},
      {"https://spotify.link/gone", "the share link's host answered 404 Not Found", 1},
      {"https://spotify.link/page", "leads to 'https://spotify.link/page', which is no Spotify or Deezer playlist", 1},
      {"https://spotify.link/artist", "a Spotify artist page", 1},
  };
  for (const auto& c : cases) {
    server_.clear_log();
    EXPECT_EQ(expand({c.link}), (Songs{c.link}));
    EXPECT_NE(link_error(requests_[0]).find(c.message), std::string::npos) << link_error(requests_[0]);
    EXPECT_NE(err_.find("Error when reading '" + c.link + "':"), std::string::npos) << err_;
    EXPECT_EQ(requests("media").size(), c.requests) << c.link;
  }
}

// A page's "next" that leads back to a page read before (A -> B -> C -> B)
// ends the reading at once as an error of the link, not after thousands of
// requests.
TEST_F(CollectionsTest, ANextPageAlreadyReadEndsTheReading) {
  const std::string path = "/v1/playlists/" + kPlaylist + "/tracks";
  server_.route("spotify-api", path, [this, path](const Request& req) {
    const std::string offset = req.param("offset").value_or("0");
    const std::string next = offset == "0" ? "1" : offset == "1" ? "2" : "1";
    return Reply::json(Json{{"items", Json::array({spotify_playlist_entry(spotify_track("S" + offset, "A"))})},
                            {"next", server_.url("spotify-api") + path + "?offset=" + next + "&limit=1"}}
                           .dump());
  });
  server_.route("deezer-api", "/playlist/1/tracks", [this](const Request& req) {
    // Deezer's next link back to the first page, as the first request asked for it.
    const bool first = !req.param("index");
    return Reply::json(Json{{"data", Json::array({deezer_track("D", "B")})},
                            {"next", server_.url("deezer-api") + "/playlist/1/tracks" +
                                         (first ? "?index=1" : "?limit=100")}}
                           .dump());
  });
  EXPECT_EQ(expand({kSpotifyPlaylistUrl, "https://www.deezer.com/playlist/1"}),
            (Songs{kSpotifyPlaylistUrl, "https://www.deezer.com/playlist/1"}));
  EXPECT_NE(link_error(requests_[0]).find("Spotify's answer names a page already read as its next page"),
            std::string::npos)
      << link_error(requests_[0]);
  EXPECT_NE(link_error(requests_[1]).find("Deezer's answer names a page already read"), std::string::npos)
      << link_error(requests_[1]);
  EXPECT_EQ(requests("spotify-api").size(), 3u);
  EXPECT_EQ(requests("deezer-api").size(), 2u);
}

// A collection is read whole or not at all: a failing later page takes the
// songs of the earlier ones with it.
TEST_F(CollectionsTest, APageThatFailsDropsTheWholeCollection) {
  server_.route("spotify-api", "/v1/playlists/" + kPlaylist + "/tracks", [this](const Request& req) {
    if (req.param("offset") == "2") return Reply::json(R"({"error":{"status":502,"message":"Bad gateway"}})", 502);
    return Reply::json(Json{{"items", Json::array({spotify_playlist_entry(spotify_track("One", "A")),
                                                   spotify_playlist_entry(spotify_track("Two", "B"))})},
                            {"next", server_.url("spotify-api") + req.path + "?offset=2&limit=2"}}
                           .dump());
  });
  EXPECT_EQ(expand({"before", kSpotifyPlaylistUrl, "after"}), (Songs{"before", kSpotifyPlaylistUrl, "after"}));
  EXPECT_TRUE(requests_[1].link_error);
  EXPECT_NE(err_.find("Spotify answered 502: Bad gateway"), std::string::npos) << err_;
  EXPECT_FALSE(capture_.contains("Reading playlist"));
}

TEST_F(CollectionsTest, ACollectionNamedTwiceIsReadOnce) {
  serve_the_six();
  const Songs songs = expand({kSpotifyPlaylistUrl, "x", "spotify:playlist:" + kPlaylist,
                              "https://open.spotify.com/intl-fr/playlist/" + kPlaylist + "?si=2"});
  EXPECT_EQ(songs, (Songs{"Sp One -- Ana", "Sp Two -- Bo", "x"})) << err_;
  EXPECT_EQ(requests("spotify-api").size(), 1u);
  // Another market is another list of songs.
  server_.clear_log();
  EXPECT_EQ(expand({kSpotifyPlaylistUrl, kSpotifyPlaylistUrl + " market:FR"}).size(), 4u);
  EXPECT_EQ(requests("spotify-api").size(), 2u);
  // A market code is one market in any case.
  server_.clear_log();
  EXPECT_EQ(expand({kSpotifyPlaylistUrl + " market:SE", kSpotifyPlaylistUrl + " market:se"}),
            (Songs{"Sp One -- Ana market:SE", "Sp Two -- Bo market:SE"}));
  ASSERT_EQ(requests("spotify-api").size(), 1u);
  EXPECT_EQ(requests("spotify-api")[0].param("market"), "SE");
}

// Names are asked only when wanted: a playlist's or album's own request
// (Spotify's "name", Deezer's "title"), a track's title from its one
// request, and the key-based name with a warning when the name cannot be read.
TEST_F(CollectionsTest, ACollectionsNameIsReadOnlyWhenAskedFor) {
  serve_the_six();
  server_.route("spotify-api", "/v1/playlists/" + kPlaylist, Reply::json(R"({"name": "Road\ntrip: AC/DC"})"));
  server_.route("deezer-api", "/album/302127", Reply::json(R"({"id": 302127, "title": "Dz Album"})"));
  const Songs links = {kSpotifyPlaylistUrl, "spotify:track:" + kTrack, "https://www.deezer.com/album/302127",
                       "https://www.deezer.com/playlist/908622995", "spotify:album:" + kAlbum};

  expand(links);
  EXPECT_EQ(requests("spotify-api").size(), 3u);  // the pages alone
  EXPECT_EQ(requests("deezer-api").size(), 2u);
  for (const auto& request : requests_) EXPECT_EQ(request.collection->name, "");

  server_.clear_log();
  const size_t mark = capture_.text().size();
  ::testing::internal::CaptureStderr();
  requests_ = expand_links(links, true);
  ::testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (const auto& request : requests_) {
    if (names.empty() || names.back() != request.collection->name) names.push_back(request.collection->name);
  }
  // The Deezer playlist and the Spotify album have no name route: 404.
  EXPECT_EQ(names, (Songs{"Road trip: AC/DC", "Single", "Dz Album", "deezer-playlist-908622995",
                          "spotify-album-" + kAlbum}));
  const std::string log = log_since(mark);
  EXPECT_NE(log.find("Cannot read the name of playlist 'deezer:playlist:908622995'"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot read the name of album 'spotify:album:" + kAlbum + "'"), std::string::npos) << log;
  const auto spotify = requests("spotify-api");
  ASSERT_EQ(spotify.size(), 5u);
  EXPECT_EQ(spotify[0].path, "/v1/playlists/" + kPlaylist);
  EXPECT_EQ(spotify[0].param("fields"), "name");
  EXPECT_EQ(requests("deezer-api").size(), 4u);
}

// Links and searches share the token and spotify_lock: one token for the
// run, one Spotify request at a time.
TEST_F(CollectionsTest, LinksAndSearchesShareOneTokenAndOneRequestAtATime) {
  std::vector<Json> playlist;
  for (int i = 0; i < 12; ++i) playlist.push_back(spotify_playlist_entry(spotify_track("S" + std::to_string(i), "A")));
  testing::serve_spotify_collection(server_, "playlists", kPlaylist, playlist, 2);
  server_.route("spotify-api", "/v1/search", Reply::json(R"({"tracks": {"items": []}})"));
  server_.set_delay("spotify-api", std::chrono::milliseconds(5));

  std::vector<std::thread> searches;
  for (int i = 0; i < 4; ++i) {
    searches.emplace_back([] {
      for (int n = 0; n < 3; ++n) download_spotify("song", std::string("artist"), std::nullopt);
    });
  }
  const auto songs = expand_links({kSpotifyPlaylistUrl});
  for (auto& t : searches) t.join();

  EXPECT_EQ(songs.size(), 12u);
  EXPECT_EQ(requests("spotify-token").size(), 1u);
  EXPECT_EQ(requests("spotify-api").size(), 6u + 12u);
  EXPECT_EQ(server_.max_in_flight("spotify-api"), 1u);
}

// The largest playlists the services allow, in 100 pages: every song, in order.
TEST_F(CollectionsTest, TenThousandTracksExpandInOrder) {
  constexpr int kTracks = 10'000;
  std::vector<Json> playlist;
  playlist.reserve(kTracks);
  for (int i = 0; i < kTracks; ++i) {
    playlist.push_back(spotify_playlist_entry(spotify_track("Song " + std::to_string(i), "Artist")));
  }
  testing::serve_spotify_collection(server_, "playlists", kPlaylist, std::move(playlist), 100);

  const Songs songs = expand({"before", kSpotifyPlaylistUrl, "after"});
  ASSERT_EQ(songs.size(), kTracks + 2u) << err_;
  EXPECT_EQ(songs.front(), "before");
  EXPECT_EQ(songs.back(), "after");
  for (int i = 0; i < kTracks; ++i) ASSERT_EQ(songs[i + 1], "Song " + std::to_string(i) + " -- Artist");
  EXPECT_EQ(requests("spotify-api").size(), 100u);
}

// A song text splits back into the title, artist and market it was made of.
TEST(SongText, SplitsBackIntoItsParts) {
  const struct {
    std::string title, artist;
    std::optional<std::string> market;
    std::string text;
    ParsedQuery parsed;
  } cases[] = {
      {"Title", "Artist", std::nullopt, "Title -- Artist", {"Title", "Artist", std::nullopt, std::nullopt}},
      {"Title", "Artist", "FR", "Title -- Artist market:FR", {"Title", "Artist", "FR", std::nullopt}},
      {"Title", "", std::nullopt, "Title", {"Title", std::nullopt, std::nullopt, std::nullopt}},
      {"Title", "  ", "GB", "Title market:GB", {"Title ", std::nullopt, "GB", std::nullopt}},
      {"Intro -- Live",
       "Band -- Crew",
       std::nullopt,
       "Intro - Live -- Band -- Crew",
       {"Intro - Live", "Band -- Crew", std::nullopt, std::nullopt}},
      {"A---B", "X", std::nullopt, "A-B -- X", {"A-B", "X", std::nullopt, std::nullopt}},
      {"Two\nLines\t",
       "Tab\tArtist",
       std::nullopt,
       "Two Lines -- Tab Artist",
       {"Two Lines", "Tab Artist", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const std::string text = song_text(c.title, c.artist, c.market);
    EXPECT_EQ(text, c.text) << c.title;
    EXPECT_EQ(parse_query(text), c.parsed) << text;
  }
}

}  // namespace
}  // namespace tunecrate::collections
