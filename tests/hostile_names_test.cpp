// Hostile text from the services, end to end: the real tunecrate binary (with
// yt-dlp and FFmpeg) downloads several songs whose titles and artists hold
// "/", "..", control characters, NUL, 1,000-character names and, where a
// page can carry raw bytes (a watch page, a results page, a lyrics page),
// invalid UTF-8. Every file must land inside the working directory under a
// valid name, and nothing may be written anywhere else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "support/e2e.hpp"
#include "support/fixtures.hpp"
#include "support/pages.hpp"
#include "support/tags.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/subprocess.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct HostileCase {
  std::string label;
  std::string title;                  // Spotify's title; also the video's title
  std::optional<std::string> artist;  // Spotify's artist and the video's channel; nullopt: one empty artist
  // The watch page's JSON-LD, written as raw bytes (not JSON-escaped).
  std::string watch_name;
  std::optional<std::string> uploader;
  std::string video_id;
  bool raw_bytes_in_results = false;  // invalid UTF-8 inside the results page's data
  bool raw_bytes_in_lyrics = false;   // a Musixmatch lyrics page with invalid UTF-8
  bool expect_file = true;
};

std::vector<HostileCase> hostile_cases() {
  const std::string long_title = repeat("lanterns ", 111) + "x";  // 1,000 characters
  const std::string long_artist = repeat("\u00e9", 1000);         // 1,000 characters, 2,000 bytes
  const std::string cjk_title = repeat("\u6b4c", 1000);           // 3,000 bytes
  const std::string cjk_artist = repeat("\u03a9", 1000);
  return {
      {"slashes and dot-dot", "../../../../tmp/escape/../passwd", "AC/DC/..", "../../../../tmp/escape", "AC/DC",
       "../../up"},
      {"leading dots", "../..hidden", "..Dots", "..hidden", "..Dots", "dots"},
      {"control characters",
       "Bell\aTab\tNew\nLine\rEsc\x1b[31mRed\x7f"
       "Del",
       "Ctrl\x01"
       "Char\x1f",
       "Bell\aTab\tNew\nLine\x1b[31m", "Ctrl\x01", "ctrl"},
      {"NUL characters", "Nul\0Byte Song"s, "Zero\0Artist"s, "Nul Byte Song", "Zero", "nul"},
      {"1,000-character names", long_title, long_artist, long_title, long_artist, "long"},
      {"1,000 three-byte characters", cjk_title, cjk_artist, cjk_title, cjk_artist, "cjk"},
      {"invalid UTF-8 in the video title, no artist anywhere", "Broken Bytes", std::nullopt,
       "Broken \xff\xfe Bytes \xc3(/../\xed\xa0\x80", std::nullopt, "raw-title"},
      {"invalid UTF-8 in the uploader", "Latin Bytes", std::nullopt, "Latin Bytes", "Up\xe9\xffloader/../\xc0\xaf",
       "raw-uploader"},
      {"invalid UTF-8 in the results page", "Results Bytes", "Someone", "Results Bytes", "Someone", "raw-results", true,
       false, false},
      {"invalid UTF-8 in the lyrics page", "Lyric Bytes", "Singer", "Lyric Bytes", "Singer", "raw-lyrics", false, true},
      {"leading hyphens", "--help me", "-rf", "--help me", "-rf", "dash"},
  };
}

// The query of case i (0-based): what routes the services' answers.
std::string query_of(size_t i) { return "hostile" + std::to_string(i); }

// A name fit for one file: valid UTF-8, at most 255 bytes, no "/", no NUL
// or other control character, not "." or "..", not taken for an option.
std::string name_problem(const std::string& name) {
  if (name.empty()) return "empty";
  if (!is_valid_utf8(name)) return "invalid UTF-8";
  if (name.size() > 255) return std::to_string(name.size()) + " bytes";
  if (name.find('/') != std::string::npos) return "holds '/'";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  }
  if (name == "." || name == "..") return "is a dot name";
  if (name[0] == '-') return "begins with '-'";
  return {};
}

class HostileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missing_e2e_tools(); !missing.empty()) GTEST_SKIP() << "not installed: " << missing;
    root_ = fs::temp_directory_path() / ("tunecrate-hostile-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    work_ = root_ / "outer" / "inner" / "work";
    fs::create_directories(work_);
    audio_ = tone_webm(2, "32k");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  void serve(const std::vector<HostileCase>& cases) {
    // The case a query names, by its index (the answers carry it).
    auto index_of = [count = cases.size()](const std::string& text) -> std::optional<size_t> {
      for (size_t i = 0; i < count; ++i) {
        const std::string q = query_of(i);
        if (text.rfind(q, 0) == 0 &&
            (text.size() == q.size() || !std::isdigit(static_cast<unsigned char>(text[q.size()]))))
          return i;
      }
      return std::nullopt;
    };
    auto case_of = [cases, index_of](const std::string& text) -> std::optional<HostileCase> {
      if (auto i = index_of(text)) return cases[*i];
      return std::nullopt;
    };

    server_.route("spotify-token", "/get_access_token", Reply::json(dump_json(spotify_token("t"))));
    server_.route("spotify-api", "/v1/search", [=](const Request& r) {
      const std::string q = r.param("q").value_or("");
      const auto c = case_of(q);
      if (!c) return Reply::json(R"({"tracks":{"items":[]}})");
      Json artists = Json::array({{{"name", c->artist.value_or("")}}});
      Json track = {{"name", c->title},
                    {"artists", artists},
                    {"album", {{"name", "case-" + std::to_string(*index_of(q))}, {"images", Json::array()}}},
                    {"duration_ms", 200000}};
      return Reply::json(dump_json({{"tracks", {{"items", Json::array({track})}}}}));
    });
    server_.route("itunes", "/search", Reply::json(R"({"resultCount":0,"results":[]})"));
    server_.route("deezer-api", "/search/track", Reply::json(R"({"data":[],"total":0})"));
    server_.route("musixmatch", "/search/.*", [=](const Request& r) {
      const auto c = case_of(r.path.substr(std::string("/search/").size()));
      if (!c || !c->raw_bytes_in_lyrics) return Reply::html("<html>no results</html>");
      return Reply::html(musixmatch_search_script(
          R"({"pageProps":{"data":{"tracks":{"0":{"attributes":{"track_name":"x",)"
          R"("commontrack_vanity_id":"Raw/Bytes"},"id":"track:1","type":"track"},"1":{}}}}})"));
    });
    server_.route("musixmatch", "/lyrics/Raw/Bytes", [](const Request&) {
      return Reply::html(musixmatch_lyrics_script(
          "{\"page\":{\"track\":{\"name\":\"Lyric Bytes\",\"artistName\":\"Singer\"},"
          "\"lyrics\":{\"lyrics\":{\"body\":\"line \xff\xfe one\\nline \xc3 two\",\"language\":\"en\"}}}}"));
    });
    server_.route("youtube", "/results", [=](const Request& r) {
      const auto c = case_of(r.param("search_query").value_or(""));
      if (!c) return Reply::html("<html>nothing</html>");
      const Json video = youtube_video(c->video_id, c->title, c->artist.value_or(""), "3:20", "1,000 views");
      std::string text = dump_json(youtube_results_data({video}));
      if (c->raw_bytes_in_results) text.replace(text.find("3:20"), 4, "3:20\xff\xfe\xc3");
      return Reply::html(youtube_results_page_with_data(text));
    });
    server_.route("youtube", "/watch", [=, this](const Request& r) {
      const std::string id = r.param("v").value_or("");
      for (const auto& c : cases) {
        if (c.video_id != id) continue;
        // JSON-escaped only where the text would end the string or break
        // the JSON; raw bytes stay raw.
        auto raw_json_string = [](const std::string& text) {
          std::string out = "\"";
          for (char ch : text) {
            if (ch == '"' || ch == '\\') out += '\\';
            if (static_cast<unsigned char>(ch) < 0x20) {
              char escaped[8];
              std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(ch));
              out += escaped;
            } else {
              out += ch;
            }
          }
          return out + "\"";
        };
        std::string ld =
            "{\"@context\":\"https://schema.org\",\"@type\":\"AudioObject\",\"name\":" + raw_json_string(c.watch_name) +
            ",";
        if (c.uploader) ld += "\"author\":{\"@type\":\"Person\",\"name\":" + raw_json_string(*c.uploader) + "},";
        ld += "\"duration\":\"PT200S\",\"uploadDate\":\"2020-01-02\",\"contentUrl\":\"" + server_.url("youtube") +
              "/audio/a.webm\",\"encodingFormat\":\"audio/webm\"}";
        return Reply::html(watch_page("video", ld));
      }
      return Reply::html("<html>no such video</html>", 404);
    });
    server_.route("youtube", "/audio/.*", [this](const Request&) { return Reply::bytes(audio_, "audio/webm"); });
  }

  fs::path root_, work_;
  std::string audio_;
  TestServer server_;
};

TEST_F(HostileNames, FilesStayInTheWorkingDirectoryUnderValidNames) {
  const auto cases = hostile_cases();
  serve(cases);
  std::vector<std::string> args = server_.service_url_args();
  args.push_back("-v");
  for (size_t i = 0; i < cases.size(); ++i) args.push_back(query_of(i));
  const ProcessResult run = run_tunecrate(args, work_.string(), std::chrono::seconds(180));
  // A case that makes no file is a song that found no video.
  const bool all_made = std::all_of(cases.begin(), cases.end(), [](const auto& c) { return c.expect_file; });
  ASSERT_EQ(run.exit_code, all_made ? 0 : 1) << run.describe();
  // The raw bytes were served where the cases put them.
  size_t lyrics_pages = 0;
  for (const auto& r : server_.requests("musixmatch")) lyrics_pages += r.path == "/lyrics/Raw/Bytes";
  EXPECT_EQ(lyrics_pages, 1u);
  std::set<std::string> watched;
  for (const auto& r : server_.requests("youtube")) {
    if (r.path == "/watch") watched.insert(r.param("v").value_or(""));
  }
  for (const auto& c : cases) EXPECT_EQ(watched.contains(c.video_id), c.expect_file) << c.label;

  // Nothing outside the working directory: the folders above it hold only
  // the way down to it.
  std::set<std::string> outside;
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == work_) {
      it.disable_recursion_pending();
      continue;
    }
    outside.insert(fs::relative(it->path(), root_).string());
  }
  EXPECT_EQ(outside, (std::set<std::string>{"outer", "outer/inner"}));

  // Inside it: only finished files, each under a valid name, lyrics files
  // in valid UTF-8.
  std::map<std::string, std::string> mp3_by_album;
  for (const auto& entry : fs::directory_iterator(work_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(entry.is_regular_file()) << "not a file: " << name;
    EXPECT_EQ(name_problem(name), "") << "name: " << ::testing::PrintToString(name);
    const std::string extension = entry.path().extension().string();
    EXPECT_TRUE(extension == ".mp3" || extension == ".lrc") << "left over: " << ::testing::PrintToString(name);
    if (extension == ".lrc") {
      EXPECT_TRUE(is_valid_utf8(read_file(entry.path().string()))) << name;
    }
    if (extension == ".mp3" && entry.is_regular_file()) {
      mp3_by_album[frame_text(read_tags(entry.path()), "TALB")] = name;
    }
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const bool made = mp3_by_album.contains("case-" + std::to_string(i));
    EXPECT_EQ(made, c.expect_file) << c.label << "; files by album: " << ::testing::PrintToString(mp3_by_album);
  }
  EXPECT_EQ(mp3_by_album.size(),
            static_cast<size_t>(std::count_if(cases.begin(), cases.end(), [](const auto& c) { return c.expect_file; })))
      << ::testing::PrintToString(mp3_by_album);
}

}  // namespace
}  // namespace tunecrate::testing
