#include "support/song_answers.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/pages.hpp"
#include "tunecrate/platform/json.hpp"

namespace tunecrate::testing {

namespace {

std::string cut_in_half(const std::string& text) { return text.substr(0, text.size() / 2); }

std::string decoy(int i) { return "Decoy " + std::to_string(i); }

}  // namespace

std::string AnswerSong::vanity() const {
  auto dashed = [](std::string s) {
    std::replace(s.begin(), s.end(), ' ', '-');
    return s;
  };
  return dashed(artist) + "/" + dashed(title);
}

// Spotify token -------------------------------------------------------------
std::string spotify_token_answer(AnswerShape shape) {
  long long in_an_hour =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3600 * 1000;
  const Json good = spotify_token("faults-token", in_an_hour);
  switch (shape) {
    case AnswerShape::Good: return dump_json(good);
    case AnswerShape::BadJson: return cut_in_half(dump_json(good));
    case AnswerShape::Nulls: return R"({"clientId":null,"accessToken":null,"accessTokenExpirationTimestampMs":null})";
    case AnswerShape::Numbers: return R"({"accessToken":4711,"accessTokenExpirationTimestampMs":"in an hour"})";
    case AnswerShape::Long: {
      Json token = Json::array(), times = Json::array();
      for (int i = 0; i < kLongArray; ++i) {
        token.push_back("t" + std::to_string(i));
        times.push_back(in_an_hour);
      }
      return dump_json({{"accessToken", token}, {"accessTokenExpirationTimestampMs", times}});
    }
  }
  return {};
}

// Spotify search ------------------------------------------------------------
namespace {

Json spotify_search_item(const AnswerSong& t, const AnswerPlaces& p) {
  return {{"name", t.title},
          {"artists", {{{"name", t.artist}}}},
          {"album",
           {{"name", t.album},
            {"images", {{{"url", p.cover_base + "/cover/" + t.key + "-300.jpg"}, {"width", 300}, {"height", 300}}}}}},
          {"duration_ms", t.seconds * 1000},
          {"external_ids", {{"isrc", "QZFAULT" + t.key.substr(0, 5)}}}};
}
}  // namespace

std::string spotify_search_answer(const AnswerSong& t, const AnswerPlaces& p, AnswerShape shape) {
  Json items = Json::array();
  switch (shape) {
    case AnswerShape::Good:
    case AnswerShape::BadJson: items.push_back(spotify_search_item(t, p)); break;
    case AnswerShape::Nulls:
      items.push_back(nullptr);
      items.push_back(
          Json{{"name", nullptr},
               {"artists", {nullptr, {{"name", nullptr}}}},
               {"album", {{"name", nullptr}, {"images", {nullptr, {{"url", nullptr}, {"width", nullptr}}}}}},
               {"duration_ms", nullptr},
               {"external_ids", nullptr}});
      items.push_back(spotify_search_item(t, p));
      break;
    case AnswerShape::Numbers:
      items.push_back(
          Json{{"name", 42},
               {"artists", {{{"name", 7}}, 8}},
               {"album", {{"name", 3.5}, {"images", {{{"url", 99}, {"width", "wide"}, {"height", "tall"}}}}}},
               {"duration_ms", "long"},
               {"external_ids", {{"isrc", 12}}}});
      items.push_back(spotify_search_item(t, p));
      break;
    case AnswerShape::Long:
      items.push_back(spotify_search_item(t, p));
      for (int i = 1; i < kLongArray; ++i) {
        items.push_back(Json{{"name", decoy(i)},
                             {"artists", {{{"name", "Nobody"}}}},
                             {"album", {{"name", "Nothing"}, {"images", Json::array()}}},
                             {"duration_ms", 1000}});
      }
      break;
  }
  std::string body = dump_json({{"tracks", {{"href", "x"}, {"items", items}, {"total", items.size()}}}});
  return shape == AnswerShape::BadJson ? cut_in_half(body) : body;
}

// iTunes --------------------------------------------------------------------
namespace {

Json itunes_entry(const AnswerSong& t) {
  return {{"wrapperType", "track"},
          {"trackName", t.title},
          {"artistName", t.artist},
          {"collectionName", t.album},
          {"trackTimeMillis", t.seconds * 1000},
          {"country", "USA"},
          {"primaryGenreName", "Pop"},
          {"trackNumber", 3},
          {"trackCount", 12},
          {"releaseDate", "2020-05-04T07:00:00Z"}};
}
}  // namespace

std::string itunes_search_answer(const AnswerSong& t, AnswerShape shape) {
  Json results = Json::array();
  switch (shape) {
    case AnswerShape::Good:
    case AnswerShape::BadJson: results.push_back(itunes_entry(t)); break;
    case AnswerShape::Nulls:
      results.push_back(nullptr);
      results.push_back(Json{{"trackName", nullptr},
                             {"artistName", nullptr},
                             {"collectionName", nullptr},
                             {"trackTimeMillis", nullptr},
                             {"country", nullptr},
                             {"primaryGenreName", nullptr},
                             {"trackNumber", nullptr},
                             {"trackCount", nullptr},
                             {"releaseDate", nullptr},
                             {"artworkUrl100", nullptr}});
      results.push_back(itunes_entry(t));
      break;
    case AnswerShape::Numbers:
      results.push_back(Json{{"trackName", 42},
                             {"artistName", 7},
                             {"collectionName", 3.5},
                             {"trackTimeMillis", "long"},
                             {"country", 1},
                             {"primaryGenreName", 2},
                             {"trackNumber", "three"},
                             {"trackCount", "x"},
                             {"releaseDate", 2020},
                             {"artworkUrl100", 5}});
      results.push_back(itunes_entry(t));
      break;
    case AnswerShape::Long:
      results.push_back(itunes_entry(t));
      for (int i = 1; i < kLongArray; ++i) {
        results.push_back(Json{{"trackName", decoy(i)}, {"artistName", "Nobody"}, {"trackTimeMillis", 1000}});
      }
      break;
  }
  std::string body = dump_json({{"resultCount", results.size()}, {"results", results}});
  return shape == AnswerShape::BadJson ? cut_in_half(body) : body;
}

// Musixmatch search page ----------------------------------------------------
std::string musixmatch_search_answer(const AnswerSong& t, AnswerShape shape) {
  // The page data is cut out of the page text by patterns that expect the
  // compact form "tracks":{"0":{"attributes":{...},"id":...},"1":...
  auto track = [](const std::string& attributes, int n) {
    return "\"" + std::to_string(n) + "\":{\"attributes\":" + attributes + ",\"id\":\"track:" + std::to_string(n) +
           "\",\"type\":\"track\"}";
  };
  Json good = {{"track_name", t.title}, {"artist_name", t.artist}, {"commontrack_vanity_id", t.vanity()}};
  std::string tracks;
  switch (shape) {
    case AnswerShape::Good:
      tracks = track(dump_json(good), 0) + "," + track(R"({"commontrack_vanity_id":"x/y"})", 1);
      break;
    case AnswerShape::BadJson:
      tracks = track(R"({"track_name":"Amber Lights","commontrack_vanity_id":"Ada-Aston/Amber-Lights",})", 0) + "," +
               track("{}", 1);
      break;
    case AnswerShape::Nulls: tracks = track(R"({"track_name":null,"commontrack_vanity_id":null})", 0); break;
    case AnswerShape::Numbers: tracks = track(R"({"track_name":42,"commontrack_vanity_id":4711})", 0); break;
    case AnswerShape::Long: {
      Json first = good;
      first["genres"] = Json::array();
      for (int i = 0; i < kLongArray; ++i) first["genres"].push_back(i);
      tracks = track(dump_json(first), 0);
      for (int i = 1; i < kLongArray; ++i) {
        tracks += "," + track(dump_json(Json{{"track_name", decoy(i)}, {"commontrack_vanity_id", "x/" + decoy(i)}}), i);
      }
      break;
    }
  }
  std::string props = "{\"pageProps\":{\"query\":\"q\",\"type\":\"tracks\",\"data\":{\"tracks\":{" + tracks + "}}}}";
  return html_page("search", musixmatch_search_script(props));
}

// Musixmatch lyrics page ----------------------------------------------------
namespace {

Json musixmatch_state(const Json& track, const Json& lyrics) {
  return {{"page", {{"track", track}, {"lyrics", {{"lyrics", lyrics}}}}}};
}
}  // namespace

std::string musixmatch_lyrics_answer(const AnswerSong& t, AnswerShape shape) {
  Json track = {{"name", t.title},
                {"artistName", t.artist},
                {"albumName", t.album},
                {"length", t.seconds},
                {"primaryGenres", {{{"name", "Pop"}}}},
                {"firstReleaseDate", "2020-05-04T00:00:00Z"}};
  Json lyrics = {{"body", "First line of " + t.title + "\nSecond line\n\n"}, {"language", "en"}};
  std::string state;
  switch (shape) {
    case AnswerShape::Good: state = dump_json(musixmatch_state(track, lyrics)); break;
    case AnswerShape::BadJson: state = R"({"page":{"track":{"name":"Amber Lights",}}})"; break;
    case AnswerShape::Nulls:
      state = dump_json(musixmatch_state({{"name", nullptr},
                                          {"artistName", nullptr},
                                          {"albumName", nullptr},
                                          {"length", nullptr},
                                          {"primaryGenres", {nullptr, {{"name", nullptr}}}},
                                          {"firstReleaseDate", nullptr},
                                          {"albumCoverart100x100", nullptr}},
                                         {{"body", nullptr}, {"language", nullptr}}));
      break;
    case AnswerShape::Numbers:
      state = dump_json(musixmatch_state({{"name", 42},
                                          {"artistName", 7},
                                          {"albumName", 3.5},
                                          {"length", "long"},
                                          {"primaryGenres", {{{"name", 9}}}},
                                          {"firstReleaseDate", 2020},
                                          {"albumCoverart350x350", 77}},
                                         {{"body", 12345}, {"language", 3}}));
      break;
    case AnswerShape::Long: {
      Json genres = Json::array();
      std::string body;
      for (int i = 0; i < kLongArray; ++i) {
        genres.push_back({{"name", "Genre " + std::to_string(i)}});
        body += "Line " + std::to_string(i) + "\n";
      }
      track["primaryGenres"] = genres;
      lyrics["body"] = body;
      state = dump_json(musixmatch_state(track, lyrics));
      break;
    }
  }
  return html_page("lyrics", musixmatch_lyrics_script(state));
}

// Deezer search -------------------------------------------------------------
namespace {

Json deezer_result(const AnswerSong& t, const AnswerPlaces& p) {
  return {{"id", 1},
          {"title", t.title},
          {"link", p.deezer_page_base + "/deezer/" + t.key},
          {"duration", t.seconds},
          {"artist", {{"name", t.artist}}},
          {"album", {{"title", t.album}}}};
}
}  // namespace

std::string deezer_search_answer(const AnswerSong& t, const AnswerPlaces& p, AnswerShape shape) {
  Json data = Json::array();
  switch (shape) {
    case AnswerShape::Good:
    case AnswerShape::BadJson: data.push_back(deezer_result(t, p)); break;
    case AnswerShape::Nulls:
      data.push_back(Json{{"title", nullptr},
                          {"link", nullptr},
                          {"duration", nullptr},
                          {"artist", nullptr},
                          {"album", {{"title", nullptr}, {"cover_xl", nullptr}}}});
      data.push_back(deezer_result(t, p));
      break;
    case AnswerShape::Numbers:
      data.push_back(Json{{"title", 42},
                          {"link", 7},
                          {"duration", "long"},
                          {"artist", {{"name", 5}}},
                          {"album", {{"title", 3}, {"cover_xl", 9}}}});
      data.push_back(deezer_result(t, p));
      break;
    case AnswerShape::Long:
      data.push_back(deezer_result(t, p));
      for (int i = 1; i < kLongArray; ++i) {
        data.push_back(Json{{"title", decoy(i)},
                            {"link", p.deezer_page_base + "/deezer/decoy"},
                            {"duration", 1},
                            {"artist", {{"name", "Nobody"}}},
                            {"album", {{"title", "Nothing"}}}});
      }
      break;
  }
  std::string body = dump_json({{"data", data}, {"total", data.size()}});
  return shape == AnswerShape::BadJson ? cut_in_half(body) : body;
}

// Deezer song page ----------------------------------------------------------
std::string deezer_page_answer(const AnswerSong& t, AnswerShape shape) {
  Json data = {{"SNG_TITLE", t.title},
               {"ARTISTS", {{{"ART_NAME", t.artist}}}},
               {"ALB_TITLE", t.album},
               {"DURATION", std::to_string(t.seconds)},
               {"PHYSICAL_RELEASE_DATE", "2020-05-04"},
               {"ISRC", "QZFAULTDZ" + t.key.substr(0, 3)},
               {"TRACK_NUMBER", "3"},
               {"COPYRIGHT", "\u00a9 2020 Fault Records"},
               {"SNG_CONTRIBUTORS", {{"main_artist", {t.artist}}, {"composer", {"Carla Composer"}}}}};
  Json sync = {{{"line", "First line"}, {"milliseconds", "500"}}, {{"line", "Second line"}, {"milliseconds", "1500"}}};
  std::string state;
  switch (shape) {
    case AnswerShape::Good: state = dump_json({{"DATA", data}, {"LYRICS", {{"LYRICS_SYNC_JSON", sync}}}}); break;
    case AnswerShape::BadJson: state = R"({"DATA":{"SNG_TITLE":"Amber Lights",}})"; break;
    case AnswerShape::Nulls: {
      Json nulls = Json::object();
      for (const auto& [k, v] : data.items()) nulls[k] = nullptr;
      nulls["ARTISTS"] = {nullptr, {{"ART_NAME", nullptr}}};
      nulls["SNG_CONTRIBUTORS"] = {{"main_artist", nullptr}, {"composer", {nullptr}}};
      state =
          dump_json({{"DATA", nulls},
                     {"LYRICS", {{"LYRICS_SYNC_JSON", {nullptr, {{"line", nullptr}, {"milliseconds", nullptr}}}}}}});
      break;
    }
    case AnswerShape::Numbers:
      state = dump_json({{"DATA",
                          {{"SNG_TITLE", 42},
                           {"ARTISTS", {{{"ART_NAME", 7}}}},
                           {"ALB_TITLE", 3},
                           {"DURATION", "long"},
                           {"PHYSICAL_RELEASE_DATE", 20200504},
                           {"ISRC", 1},
                           {"TRACK_NUMBER", "seven"},
                           {"COPYRIGHT", 2020},
                           {"SNG_CONTRIBUTORS", {{"main_artist", 5}, {"composer", {1, 2}}}}}},
                         {"LYRICS", {{"LYRICS_SYNC_JSON", {{{"line", 5}, {"milliseconds", "soon"}}}}}}});
      break;
    case AnswerShape::Long: {
      Json lines = Json::array();
      for (int i = 0; i < kLongArray; ++i) {
        lines.push_back({{"line", "Line " + std::to_string(i)}, {"milliseconds", std::to_string(i * 10)}});
        data["SNG_CONTRIBUTORS"]["composer"].push_back("Composer " + std::to_string(i));
      }
      state = dump_json({{"DATA", data}, {"LYRICS", {{"LYRICS_SYNC_JSON", lines}}}});
      break;
    }
  }
  return html_page("deezer", deezer_song_script(state));
}

// YouTube results page ------------------------------------------------------
namespace {

// An entry with every field the ranking reads: a thumbnail and a verified
// artist's badge besides the length and views.
Json video_entry(const std::string& id, const std::string& title, const std::string& channel, int seconds) {
  Json entry = youtube_video(id, title, channel, "0:0" + std::to_string(seconds), "1,234 views");
  Json& video = entry["videoRenderer"];
  video["thumbnail"] = {{"thumbnails", {{{"url", "http://127.0.0.1:9/" + id + ".jpg"}, {"width", 320}}}}};
  video["ownerBadges"] = {{{"metadataBadgeRenderer", {{"style", "BADGE_STYLE_TYPE_VERIFIED_ARTIST"}}}}};
  return entry;
}
}  // namespace

std::string youtube_results_answer(const AnswerSong& t, AnswerShape shape) {
  Json good = video_entry(t.video_id(), t.artist + " - " + t.title, t.artist, t.seconds);
  std::vector<Json> contents;
  switch (shape) {
    case AnswerShape::Good:
    case AnswerShape::BadJson: contents.push_back(good); break;
    case AnswerShape::Nulls:
      contents.push_back(nullptr);
      contents.push_back({{"videoRenderer", nullptr}});
      contents.push_back({{"videoRenderer",
                           {{"videoId", nullptr},
                            {"thumbnail", {{"thumbnails", {nullptr, {{"url", nullptr}, {"width", nullptr}}}}}},
                            {"title", {{"runs", {nullptr}}}},
                            {"ownerText", nullptr},
                            {"lengthText", {{"simpleText", nullptr}}},
                            {"viewCountText", nullptr},
                            {"ownerBadges", {nullptr, {{"metadataBadgeRenderer", nullptr}}}}}}});
      contents.push_back(good);
      break;
    case AnswerShape::Numbers:
      contents.push_back({{"videoRenderer",
                           {{"videoId", 4711},
                            {"thumbnail", {{"thumbnails", {{{"url", 5}, {"width", "wide"}}}}}},
                            {"title", {{"runs", {{{"text", 42}}}}}},
                            {"ownerText", {{"runs", {{{"text", 7}}}}}},
                            {"lengthText", {{"simpleText", 225}}},
                            {"viewCountText", {{"simpleText", 1234}}},
                            {"ownerBadges", {{{"metadataBadgeRenderer", {{"style", 1}}}}}}}}});
      contents.push_back(good);
      break;
    case AnswerShape::Long:
      contents.push_back(good);
      for (int i = 1; i < kLongArray; ++i) {
        contents.push_back(video_entry("decoy-" + std::to_string(i), decoy(i), "Nobody", 3));
      }
      break;
  }
  std::string text = dump_json(youtube_results_data(contents));
  if (shape == AnswerShape::BadJson) text = cut_in_half(text);
  return youtube_results_page_with_data(text);
}

// The watch page ------------------------------------------------------------
std::string watch_page_answer(const AnswerSong& t, const AnswerPlaces& p, AnswerShape shape) {
  Json ld =
      audio_object(t.title + " (video)", t.artist, t.seconds, p.audio_base + "/audio/" + t.key + ".webm", "2019-05-12");
  std::string text;
  switch (shape) {
    case AnswerShape::Good: text = dump_json(ld); break;
    case AnswerShape::BadJson: text = cut_in_half(dump_json(ld)); break;
    case AnswerShape::Nulls:
      for (const char* k : {"name", "author", "duration", "uploadDate", "encodingFormat"}) ld[k] = nullptr;
      text = dump_json(ld);
      break;
    case AnswerShape::Numbers:
      ld["name"] = 12345;
      ld["author"] = {{"@type", "Person"}, {"name", 678}};
      ld["duration"] = t.seconds;
      ld["uploadDate"] = 20190512;
      text = dump_json(ld);
      break;
    case AnswerShape::Long: {
      Json authors = Json::array();
      for (int i = 0; i < kLongArray; ++i)
        authors.push_back({{"@type", "Person"}, {"name", "Author " + std::to_string(i)}});
      ld["author"] = authors;
      text = dump_json(ld);
      break;
    }
  }
  return watch_page(t.video_id(), text);
}

std::string lrclib_get_answer(const AnswerSong& t, AnswerShape shape) {
  Json entry = {{"id", 4242},
                {"trackName", t.title},
                {"artistName", t.artist},
                {"albumName", t.album},
                {"duration", t.seconds},
                {"instrumental", false},
                {"plainLyrics", "Timed line one of " + t.title + "\nTimed line two"},
                {"syncedLyrics", "[00:00.50] Timed line one of " + t.title + "\n[00:01.20] Timed line two"}};
  switch (shape) {
    case AnswerShape::Good: return dump_json(entry);
    case AnswerShape::BadJson: return R"({"id":4242,"trackName":"Amber Lights","syncedLyrics":"[00:00.50] a)";
    case AnswerShape::Nulls:
      for (auto& [key, value] : entry.items()) value = nullptr;
      return dump_json(entry);
    case AnswerShape::Numbers:
      entry["trackName"] = 42;
      entry["instrumental"] = "no";
      entry["plainLyrics"] = 12345;
      entry["syncedLyrics"] = 678;
      entry["duration"] = "two";
      return dump_json(entry);
    case AnswerShape::Long: {
      std::string synced;
      for (int i = 0; i < kLongArray; ++i) synced += "[00:01.00] Line " + std::to_string(i) + "\n";
      entry["syncedLyrics"] = synced;
      return dump_json(entry);
    }
  }
  return dump_json(entry);
}

}  // namespace tunecrate::testing
