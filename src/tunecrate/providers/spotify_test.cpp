#include "tunecrate/providers/spotify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/pages.hpp"
#include "support/service_fixture.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/providers/spotify_testing.hpp"

namespace tunecrate {
namespace {

using testing::Reply;
using testing::TestServer;
using Params = std::vector<std::pair<std::string, std::string>>;

constexpr char kToken[] = "BQ-secret-token-value";

std::vector<PicturePtr> pictures_of(const SongPtr& song) {
  const PictureRef picture = song->picture();
  const auto* provider = std::get_if<PictureProviderPtr>(&picture);
  if (!provider || !*provider) return {};
  return (*provider)->pictures();
}

// Every test starts with an empty token cache and a clock it controls.
class SpotifyTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    spotify::reset_token_cache_for_testing();
    spotify::set_clock_for_testing([this] { return now_.load(); });
  }
  void TearDown() override {
    spotify::set_clock_for_testing(nullptr);
    spotify::reset_token_cache_for_testing();
    ServiceTest::TearDown();
  }

  void serve_token(std::optional<long long> expiry_ms, const std::string& token = kToken) {
    server_.route("spotify-token", "/get_access_token", Reply::json(testing::spotify_token(token, expiry_ms).dump()));
  }
  void serve_search(const std::string& body) { server_.route("spotify-api", "/v1/search", Reply::json(body)); }
  size_t token_requests() const { return server_.requests("spotify-token").size(); }
  size_t search_requests() const { return server_.requests("spotify-api").size(); }

  std::atomic<double> now_{1'700'000'000.25};
};

TEST_F(SpotifyTest, MapsTheCapturedAnswer) {
  serve_token(std::nullopt);
  serve_search(testing::real_fixture("spotify/webapi-search-track-uptown-2015.json"));

  SongList songs = download_spotify("uptown", std::nullopt, std::nullopt);

  ASSERT_EQ(songs.size(), 2u);
  EXPECT_EQ(songs[0]->title(), "Uptown Funk");
  EXPECT_EQ(songs[0]->artists(), (std::vector<std::string>{"Mark Ronson", "Bruno Mars"}));
  EXPECT_EQ(songs[0]->album(), "Uptown Funk");
  EXPECT_DOUBLE_EQ(songs[0]->duration(), 270.626);
  EXPECT_EQ(songs[0]->isrc(), "GBARL1401524");
  EXPECT_EQ(songs[1]->title(), "Uptown Girl");
  EXPECT_EQ(songs[1]->artists(), (std::vector<std::string>{"Billy Joel"}));
  EXPECT_EQ(songs[1]->album(), "The Essential Billy Joel");
  EXPECT_DOUBLE_EQ(songs[1]->duration(), 194.866);
  EXPECT_EQ(songs[1]->isrc(), "USSM18300270");
  for (const auto& song : songs) {
    EXPECT_FALSE(song->language() || song->genre() || song->composers() || song->release_date() ||
                 song->track_number() || song->copyright() || song->comments());
  }

  // The three listed images, exactly: no guesses, largest first.
  auto first = pictures_of(songs[0]);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]->url(), "https://i.scdn.co/image/95f7f3bff78df3fbf5402ee304c9344aaec52890");
  EXPECT_EQ(first[0]->size(), 640);
  EXPECT_EQ(first[1]->url(), "https://i.scdn.co/image/580c5622fd8f547cf9c1bcb9fa673017ae740933");
  EXPECT_EQ(first[1]->size(), 300);
  EXPECT_EQ(first[2]->url(), "https://i.scdn.co/image/d58efe51ceda23cbdf0b75587f41bb0564106c3a");
  EXPECT_EQ(first[2]->size(), 64);
  for (const auto& p : first) EXPECT_TRUE(p->sure());
  // 640 wide by 638 high counts as 638.
  auto second = pictures_of(songs[1]);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]->width(), 640);
  EXPECT_EQ(second[0]->size(), 638);
  EXPECT_EQ(second[1]->size(), 299);

  EXPECT_TRUE(capture_.contains("[tunecrate.spotify] Searching 'uptown' on Spotify...\n"));
  EXPECT_TRUE(capture_.contains("[tunecrate.spotify] Results:\n<Song 'Uptown Funk' by Mark Ronson, Bruno Mars"));
}

TEST_F(SpotifyTest, MapsTheOtherCapturesInTheirOrder) {
  struct Case {
    const char* file;
    const char* title;
    std::vector<std::string> artists;
    const char* album;
    double duration;
    const char* isrc;
  };
  const Case cases[] = {
      {"spotify/webapi-search-track-2014.json",
       "Satan i gatan",
       {"Veronica Maggio"},
       "Satan i gatan (Bonus Version)",
       195.146,
       "SEUM71100167"},
      {"spotify/webapi-search-track-wanna-know-2017.json",
       "Do I Wanna Know?",
       {"Arctic Monkeys"},
       "AM",
       272.394,
       "GBCEL1300362"},
  };
  serve_token(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    serve_search(testing::real_fixture(c.file));
    SongList songs = download_spotify("x", std::nullopt, std::nullopt);
    ASSERT_EQ(songs.size(), 20u);
    EXPECT_EQ(songs[0]->title(), c.title);
    EXPECT_EQ(songs[0]->artists(), c.artists);
    EXPECT_EQ(songs[0]->album(), c.album);
    EXPECT_DOUBLE_EQ(songs[0]->duration(), c.duration);
    EXPECT_EQ(songs[0]->isrc(), c.isrc);
    EXPECT_EQ(pictures_of(songs[0]).size(), 3u);
  }
  // The 2017 answer's second track has two artists.
  EXPECT_EQ(download_spotify("x", std::nullopt, std::nullopt)[1]->artists(),
            (std::vector<std::string>{"Dave", "Drake"}));
}

TEST_F(SpotifyTest, SendsTheQueryAsParametersWithTheBearerToken) {
  struct Case {
    std::optional<std::string> artist;
    std::optional<std::string> market;
    Params params;
  };
  const Case cases[] = {
      {"beta", "FR", {{"q", "track:alpha artist:beta"}, {"type", "track"}, {"market", "FR"}}},
      {"beta", std::nullopt, {{"q", "track:alpha artist:beta"}, {"type", "track"}}},
      {std::nullopt, "FR", {{"q", "alpha"}, {"type", "track"}, {"market", "FR"}}},
      {std::nullopt, std::nullopt, {{"q", "alpha"}, {"type", "track"}}},
      {"", "", {{"q", "alpha"}, {"type", "track"}}},
  };
  serve_token(std::nullopt);
  serve_search(R"({"tracks": {"items": []}})");
  for (const auto& c : cases) {
    download_spotify("alpha", c.artist, c.market);
  }
  auto searches = server_.requests("spotify-api");
  ASSERT_EQ(searches.size(), std::size(cases));
  for (size_t i = 0; i < searches.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(searches[i].method, "GET");
    EXPECT_EQ(searches[i].path, "/v1/search");
    EXPECT_EQ(searches[i].params, cases[i].params);
    EXPECT_EQ(searches[i].header("authorization"), std::string("Bearer ") + kToken);
  }

  // The token request carries no parameters and no credentials.
  auto tokens = server_.requests("spotify-token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].path, "/get_access_token");
  EXPECT_TRUE(tokens[0].params.empty());
  EXPECT_FALSE(tokens[0].header("authorization"));
  EXPECT_FALSE(tokens[0].header("cookie"));

  // The token is a secret: not in any log line, even at debug level.
  EXPECT_TRUE(capture_.contains("Getting Spotify access token..."));
  EXPECT_FALSE(capture_.contains(kToken));
}

TEST_F(SpotifyTest, TextsWithReservedCharactersArriveUnchanged) {
  serve_token(std::nullopt);
  serve_search(R"({"tracks": {"items": []}})");
  download_spotify("AC/DC & co? 100%", "Beyoncé #1", std::nullopt);
  auto searches = server_.requests("spotify-api");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].param("q"), "track:AC/DC & co? 100% artist:Beyoncé #1");
  EXPECT_EQ(searches[0].params.size(), 2u);
}

TEST_F(SpotifyTest, OneTokenServesABatchUntilItExpires) {
  const double received = now_.load();
  const long long expiry_s = static_cast<long long>(received) + 3600;
  serve_token(expiry_s * 1000);
  serve_search(R"({"tracks": {"items": []}})");

  for (int i = 0; i < 4; ++i) download_spotify("alpha", std::nullopt, std::nullopt);
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(search_requests(), 4u);

  now_ = static_cast<double>(expiry_s);  // expiring this very second: still used
  download_spotify("alpha", std::nullopt, std::nullopt);
  EXPECT_EQ(token_requests(), 1u);

  now_ = static_cast<double>(expiry_s) + 0.001;
  download_spotify("alpha", std::nullopt, std::nullopt);
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(search_requests(), 6u);
}

TEST_F(SpotifyTest, ATokenWithoutExpiryLastsHalfAnHourInWholeSeconds) {
  now_ = 1000.5;
  serve_token(std::nullopt);
  EXPECT_EQ(get_access_token(), kToken);
  EXPECT_EQ(token_requests(), 1u);

  for (double t : {1500.0, 2800.0}) {  // expiry: 1000.5 + 1800 cut to 2800
    now_ = t;
    EXPECT_EQ(get_access_token(), kToken);
  }
  EXPECT_EQ(token_requests(), 1u);

  now_ = 2800.5;
  serve_token(std::nullopt, "second-token");
  EXPECT_EQ(get_access_token(), "second-token");
  EXPECT_EQ(token_requests(), 2u);

  // A zero expiry counts as none.
  now_ = 10'000;
  serve_token(0, "third-token");
  EXPECT_EQ(get_access_token(), "third-token");
  now_ = 11'800;
  EXPECT_EQ(get_access_token(), "third-token");
  EXPECT_EQ(token_requests(), 3u);
}

TEST_F(SpotifyTest, WithoutATokenNothingIsSearchedAndTheNextSearchAsksAgain) {
  struct Case {
    const char* name;
    Reply reply;
    const char* message;
  };
  const Case cases[] = {
      {"html page", Reply::html("<html>broken</html>", 500), "[tunecrate.spotify] JSON decoding error: "},
      {"empty body", Reply::json(""), "[tunecrate.spotify] JSON decoding error: "},
      {"no token", Reply::json(R"({"clientId": "x", "isAnonymous": true})"), "Can't get the Spotify access token!"},
      {"empty token", Reply::json(R"({"accessToken": "", "accessTokenExpirationTimestampMs": 99999999999999})"),
       "Can't get the Spotify access token!"},
      {"null token", Reply::json(R"({"accessToken": null})"), "Can't get the Spotify access token!"},
      {"token as a map", Reply::json(R"({"accessToken": {"value": "x"}})"), "Can't get the Spotify access token!"},
      {"a list", Reply::json(R"([{"accessToken": "x"}])"), "Can't get the Spotify access token!"},
      {"line break in the token", Reply::json(R"({"accessToken": "abc\r\nX-Injected: 1"})"),
       "Can't get the Spotify access token!"},
  };
  serve_search(R"({"tracks": {"items": [{"name": "alpha"}]}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    const size_t mark = capture_.text().size();
    server_.route("spotify-token", "/get_access_token", c.reply);

    EXPECT_TRUE(download_spotify("alpha", std::nullopt, std::nullopt).empty());
    const std::string log = log_since(mark);
    EXPECT_EQ(get_access_token(), "");
    EXPECT_EQ(token_requests(), 2u);  // nothing was cached
    EXPECT_EQ(search_requests(), 0u);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("[tunecrate.spotify] No access token: stop Spotify search\n"), std::string::npos);
    EXPECT_EQ(log.find("Searching"), std::string::npos);
  }

  // Once the service answers again, the next search gets its token.
  server_.clear_log();
  serve_token(std::nullopt);
  EXPECT_EQ(download_spotify("alpha", std::nullopt, std::nullopt).size(), 1u);
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(search_requests(), 1u);
}

TEST_F(SpotifyTest, MessagesAppearAtTheirLevels) {
  serve_search(R"({"tracks": {"items": [{"name": "alpha"}]}})");
  serve_token(std::nullopt);
  log::set_level(spdlog::level::info);
  size_t mark = capture_.text().size();
  download_spotify("alpha", std::nullopt, std::nullopt);
  EXPECT_EQ(log_since(mark),
            "[tunecrate.spotify] Getting Spotify access token...\n"
            "[tunecrate.spotify] Searching 'alpha' on Spotify...\n");

  spotify::reset_token_cache_for_testing();
  server_.route("spotify-token", "/get_access_token", Reply::json(R"({"accessToken": ""})"));
  log::set_level(spdlog::level::warn);
  mark = capture_.text().size();
  download_spotify("alpha", std::nullopt, std::nullopt);
  EXPECT_EQ(log_since(mark),
            "[tunecrate.spotify] Can't get the Spotify access token!\n"
            "[tunecrate.spotify] No access token: stop Spotify search\n");
}

TEST_F(SpotifyTest, SearchAnswersOfTheWrongShapeGiveNothing) {
  struct Case {
    const char* name;
    Reply reply;
    bool decodes;
  };
  const Case cases[] = {
      {"html error page", Reply::html("<html><body>Bad gateway</body></html>", 502), false},
      {"refused token", Reply::json(R"({"error": {"status": 401, "message": "The access token expired"}})", 401), true},
      {"no items", Reply::json(R"({"tracks": {"href": "x"}})"), true},
      {"null tracks", Reply::json(R"({"tracks": null})"), true},
      {"items as a map", Reply::json(R"({"tracks": {"items": {"0": {"name": "alpha"}}}})"), true},
      {"empty list", Reply::json(R"({"tracks": {"items": []}})"), true},
      {"a number", Reply::json("42"), true},
  };
  serve_token(std::nullopt);
  ASSERT_EQ(get_access_token(), kToken);  // so that only search answers are decoded below
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = capture_.text().size();
    server_.route("spotify-api", "/v1/search", c.reply);
    EXPECT_TRUE(download_spotify("alpha", std::nullopt, std::nullopt).empty());
    const std::string log = log_since(mark);
    EXPECT_EQ(log.find("[tunecrate.spotify] JSON decoding error: ") != std::string::npos, !c.decodes) << log;
    EXPECT_EQ(log.find("[tunecrate.spotify] JSON decoding OK") != std::string::npos, c.decodes) << log;
  }
  // A refused token is neither dropped nor retried.
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(search_requests(), std::size(cases));
}

TEST_F(SpotifyTest, TracksOfTheWrongShapeGiveEmptyValues) {
  serve_token(std::nullopt);
  serve_search(R"({"tracks": {"items": [
      {},
      {"name": null, "artists": "Beta", "album": "Gamma", "duration_ms": "long", "external_ids": ["x"]},
      {"name": ["alpha"], "artists": [null, {"name": 7}, {"name": "beta"}], "album": {"name": null, "images": {}},
       "duration_ms": 1500.9, "external_ids": {"isrc": null}}
  ]}})");

  SongList songs = download_spotify("alpha", std::nullopt, std::nullopt);

  ASSERT_EQ(songs.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(songs[i]->title(), "");
    EXPECT_TRUE(songs[i]->artists().empty());
    EXPECT_EQ(songs[i]->album().value_or("?"), "");
    EXPECT_EQ(songs[i]->duration(), 0);
    EXPECT_EQ(songs[i]->isrc().value_or("?"), "");
    EXPECT_TRUE(pictures_of(songs[i]).empty());
  }
  EXPECT_EQ(songs[2]->title(), "");
  EXPECT_EQ(songs[2]->artists(), (std::vector<std::string>{"", "7", "beta"}));
  EXPECT_EQ(songs[2]->album().value_or("?"), "");
  EXPECT_DOUBLE_EQ(songs[2]->duration(), 1.5);
  EXPECT_EQ(songs[2]->isrc().value_or("?"), "");
}

TEST_F(SpotifyTest, AFailedRequestReachesTheCallerAndFreesTheLock) {
  serve_token(std::nullopt);
  Reply cut = Reply::json(R"({"tracks": {"items": []}})");
  cut.fault = Reply::Fault::EmptyClose;
  server_.route("spotify-api", "/v1/search", cut);
  EXPECT_THROW(download_spotify("alpha", std::nullopt, std::nullopt), http::HttpError);

  // The lock was handed back: the next search goes through.
  serve_search(R"({"tracks": {"items": [{"name": "alpha"}]}})");
  EXPECT_EQ(download_spotify("alpha", std::nullopt, std::nullopt).size(), 1u);
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(SpotifyTest, ConcurrentSearchesSendOneRequestAtATime) {
  server_.set_delay("spotify-token", std::chrono::milliseconds(30));
  server_.set_delay("spotify-api", std::chrono::milliseconds(30));
  serve_token(std::nullopt);
  serve_search(testing::real_fixture("spotify/webapi-search-track-uptown-2015.json"));

  constexpr int kSongs = 5;
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < kSongs; ++i) {
    threads.emplace_back([&, i] {
      now_ = now_.load() + 0.001 * i;  // the clock is read while others fetch
      found += static_cast<int>(download_spotify("song " + std::to_string(i), std::nullopt, std::nullopt).size());
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(found.load(), 2 * kSongs);
  EXPECT_EQ(search_requests(), static_cast<size_t>(kSongs));
  EXPECT_EQ(server_.max_in_flight("spotify-api"), 1u);
  EXPECT_EQ(server_.max_in_flight("spotify-token"), 1u);
  // All found the cache empty at once; the ones queued behind the first
  // token request take its token.
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(get_access_token(), kToken);
}

// Readers meet writers of the cache here: every call moves the clock 100 s
// on, so a token serves a dozen calls or so, and every thread both reads
// cached tokens and stores new ones.
TEST_F(SpotifyTest, TheTokenCacheIsSharedBetweenThreads) {
  serve_token(std::nullopt);
  std::atomic<double> clock{0};
  spotify::set_clock_for_testing([&clock] { return clock.fetch_add(100) + 100; });

  constexpr int kThreads = 4;
  constexpr int kCalls = 15;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) answered += get_access_token() == kToken ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_GT(token_requests(), 1u);
  EXPECT_LT(token_requests(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(server_.max_in_flight("spotify-token"), 1u);
}

// The user's own app: its token from the accounts service.
class SpotifyAppTest : public SpotifyTest {
 protected:
  static constexpr char kId[] = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  static constexpr char kSecret[] = "f9e8d7c6b5a4938271605f4e3d2c1b0a";
  void SetUp() override {
    SpotifyTest::SetUp();
    set_app_credentials(AppCredentials{kId, kSecret});
  }
  void TearDown() override {
    set_app_credentials(std::nullopt);
    SpotifyTest::TearDown();
  }
  void serve_app_token(const std::string& answer, int status = 200) {
    server_.route("spotify-accounts", "/api/token", Reply::json(answer, status));
  }
  size_t app_token_requests() const { return server_.requests("spotify-accounts").size(); }
};

TEST_F(SpotifyAppTest, TheAppsTokenIsAskedWithBasicAuthenticationAndKeptUntilShortlyBeforeItExpires) {
  serve_app_token(R"({"access_token": "BQ-app-token", "token_type": "Bearer", "expires_in": 3600})");
  serve_search(R"({"tracks": {"items": []}})");
  const double received = now_.load();
  for (int i = 0; i < 3; ++i) download_spotify("alpha", "beta", std::nullopt);

  const auto tokens = server_.requests("spotify-accounts");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].path, "/api/token");
  EXPECT_EQ(tokens[0].body, "grant_type=client_credentials");
  EXPECT_EQ(tokens[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokens[0].header("authorization"), "Basic " + text::base64(std::string(kId) + ":" + kSecret));
  EXPECT_EQ(token_requests(), 0u);  // the anonymous token is not asked
  const auto searches = server_.requests("spotify-api");
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0].header("authorization"), "Bearer BQ-app-token");
  EXPECT_EQ(searches[0].param("limit"), "10");  // an app's most

  now_ = received + 3600 - kAppTokenMarginSeconds - 1;
  download_spotify("alpha", std::nullopt, std::nullopt);
  EXPECT_EQ(app_token_requests(), 1u);
  now_ = received + 3600 - kAppTokenMarginSeconds + 1;
  download_spotify("alpha", std::nullopt, std::nullopt);
  EXPECT_EQ(app_token_requests(), 2u);
  EXPECT_FALSE(capture_.contains(kSecret));
  EXPECT_FALSE(capture_.contains("BQ-app-token"));
}

TEST_F(SpotifyAppTest, RefusedCredentialsAreAnErrorWithSpotifysWordsAndNeverTheSecret) {
  const struct {
    int status;
    std::string answer;
    std::string message;
  } cases[] = {
      {400, R"({"error": "invalid_client", "error_description": "Invalid client secret"})",
       "Spotify refused your app's credentials (400 Bad Request: Invalid client secret): check "
       "TUNECRATE_SPOTIFY_CLIENT_ID and TUNECRATE_SPOTIFY_CLIENT_SECRET"},
      {401, R"({"error": "invalid_client"})", "(401 Unauthorized: invalid_client)"},
      {403, "<html>blocked</html>", "(403 Forbidden): check"},
      // An answer that repeats the secret does not get it shown.
      {400, std::string(R"({"error_description": "bad secret )") + kSecret + R"("})", "(400 Bad Request: bad secret ***)"},
  };
  serve_search(R"({"tracks": {"items": []}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    serve_app_token(c.answer, c.status);
    try {
      get_access_token();
      ADD_FAILURE() << "no error";
    } catch (const AppCredentialsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
    }
  }
  EXPECT_EQ(search_requests(), 0u);
  EXPECT_FALSE(capture_.contains(kSecret));
}

TEST(SpotifyAppCredentials, AreTakenOutOfTheEnvironment) {
  const struct {
    const char* id;
    const char* secret;
    bool uses_app;
    std::string error;
  } cases[] = {
      {"0a1b2c", "s3cr3t", true, ""},
      {"  0a1b2c\n", "s3cr3t\n", true, ""},  // a pasted line's end
      {nullptr, nullptr, false, ""},
      {"0a1b2c", nullptr, false, "TUNECRATE_SPOTIFY_CLIENT_SECRET is not set: set both"},
      {nullptr, "s3cr3t", false, "TUNECRATE_SPOTIFY_CLIENT_ID is not set: set both"},
      {"0a:1b", "s3cr3t", false, "TUNECRATE_SPOTIFY_CLIENT_ID is not a client ID"},
      {"0a1b2c", "s3\x1b" "cr", false, "TUNECRATE_SPOTIFY_CLIENT_SECRET is not a client secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id ? c.id : "-") + " " + (c.secret ? c.secret : "-"));
    if (c.id) ::setenv(kClientIdVariable, c.id, 1);
    if (c.secret) ::setenv(kClientSecretVariable, c.secret, 1);
    const std::optional<std::string> error = take_app_credentials_from_environment();
    EXPECT_EQ(uses_app(), c.uses_app);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << *error;
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
      EXPECT_EQ(error->find("s3"), std::string::npos);  // never the values
    }
    EXPECT_EQ(std::getenv(kClientIdVariable), nullptr);
    EXPECT_EQ(std::getenv(kClientSecretVariable), nullptr);
  }
  set_app_credentials(std::nullopt);
}

TEST(SpotifyPictures, ListedImagesOnlyLargestFirst) {
  struct Case {
    const char* name;
    const char* images;
    std::vector<long long> sizes;
  };
  const Case cases[] = {
      {"service order kept for ties, sorted by size",
       R"([{"url": "https://i.example/64", "width": 64, "height": 64},
           {"url": "https://i.example/640", "width": 640, "height": 640},
           {"url": "https://i.example/300a", "width": 300, "height": 300},
           {"url": "https://i.example/300b", "width": 300, "height": 300}])",
       {640, 300, 300, 64}},
      {"missing height is the width", R"([{"url": "https://i.example/a", "width": 500}])", {500}},
      {"URLs we cannot fetch are no pictures",
       R"([{"url": "file:///etc/passwd", "width": 640, "height": 640}, {"width": 300, "height": 300},
           {"url": null, "width": 200}, {"url": "https://i.example/64", "width": 64, "height": 64}])",
       {64}},
      {"no images", "[]", {}},
      {"images not a list", R"({"url": "https://i.example/a"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json track = {{"album", {{"images", Json::parse(c.images)}}}};
    SpotifyPictureProvider provider(track);
    std::vector<long long> sizes;
    for (const auto& p : provider.pictures()) {
      EXPECT_TRUE(p->sure());
      sizes.push_back(p->size());
    }
    EXPECT_EQ(sizes, c.sizes);
  }
  Json tie = {{"album", {{"images", Json::parse(cases[0].images)}}}};
  SpotifyPictureProvider provider(tie);
  EXPECT_EQ(provider.pictures()[1]->url(), "https://i.example/300a");
  EXPECT_EQ(provider.get_best_picture()->url(), "https://i.example/640");
}

}  // namespace
}  // namespace tunecrate
