// The fault matrix: the real tunecrate binary, with the real yt-dlp and
// FFmpeg, against a local test server that answers two songs normally
// except for one endpoint, where song A's requests meet one fault. Each cell
// of the matrix (endpoint x fault) is one run in its own working directory
// with its own server. In every cell:
//   - the process ends by itself, with status 0 and no signal, within the
//     time-out (no crash, no hang);
//   - song A either completes (from the other services) or its end is
//     reported: "Error when downloading 'A':", or "No videos available!";
//   - song B completes: its MP3 is there under its final name, tagged;
//   - a provider failure is reported under the key of the faulted provider
//     only, and song B is never reported;
//   - nothing but finished .mp3 and .lrc files remains in the directory
//     (no .part, no private download folder, no temporary file).
// The outcome of every cell is printed as a table at the end.
//
// How each fault is made, per endpoint (A = song A's requests only, where
// the endpoint can be told apart per song):
//   refused      the service's base URL at a port where nothing listens:
//                hits both songs (Spotify token and search, iTunes,
//                Musixmatch search, Deezer search, YouTube results). The
//                Deezer song page and the cover of song A point at such a
//                port themselves, and so does the audio stream that song A's
//                watch page names. The Musixmatch lyrics page and the watch
//                URL share their host with the search pages, so there the
//                connection is closed without an answer (A only).
//   timeout      no answer at all (A only); the binary runs with
//                `--timeout 2`. The Spotify token is one request shared by
//                every song, so its faults hit both songs. yt-dlp gets the
//                same time-out for the watch URL and the audio stream.
//   mid-body     the headers and half the body, then the connection closes.
//   http 500     status 500 with an HTML error page.
//   bad json     JSON answers cut in the middle; for HTML pages the page
//                data they embed is not valid JSON (for the watch page its
//                JSON-LD); for a cover or the audio stream, bytes that are no
//                image or sound.
//   nulls        null in every field the provider reads (a null-laden entry
//                before the good one where the answer is a list; the
//                watch page keeps its stream URL).
//   numbers      numbers where text is expected (and text where numbers
//                are), in an entry before the good one.
//   long arrays  10,000 entries: the good entry followed by 9,999 decoys
//                for result lists; 10,000 lines of lyrics, genres,
//                composers or authors where the page has no result list; a
//                token that is a 10,000-element array.
// The cover and audio stream rows have no JSON, so their shape cells are
// n/a. The audio stream is the file the watch page points yt-dlp at (the
// watch URL row faults the page itself).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <locale>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/pages.hpp"
#include "support/process.hpp"
#include "support/song_answers.hpp"
#include "support/tags.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/json.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The matrix

enum class Endpoint {
  SpotifyToken,
  SpotifySearch,
  Itunes,
  MusixmatchSearch,
  MusixmatchLyrics,
  DeezerSearch,
  DeezerPage,
  Lrclib,
  YoutubeResults,
  Watch,
  AudioStream,
  Cover,
};
enum class Fault { None, Refused, Timeout, MidBody, Http500, BadJson, Nulls, Numbers, LongArrays };

// What the matrix knows of each endpoint: its name in cell names and hit
// counts, its label in the summary table, where the test server answers it,
// and the provider key under which a failure there is reported ("" when a
// failure there ends the song instead: the song page is read by the
// ranking, the watch URL and the cover by the song worker).
struct EndpointRow {
  Endpoint endpoint;
  std::string id;
  std::string label;
  std::string service;
  std::string path;
  std::string provider_key;
};
const std::vector<EndpointRow> kEndpointRows = {
    {Endpoint::SpotifyToken, "SpotifyToken", "Spotify token", "spotify-token", "/get_access_token", "spotify"},
    {Endpoint::SpotifySearch, "SpotifySearch", "Spotify search", "spotify-api", "/v1/search", "spotify"},
    {Endpoint::Itunes, "Itunes", "iTunes", "itunes", "/search", "itunes"},
    {Endpoint::MusixmatchSearch, "MusixmatchSearch", "Musixmatch search", "musixmatch", "/search/.*", "musixmatch"},
    {Endpoint::MusixmatchLyrics, "MusixmatchLyrics", "Musixmatch lyrics", "musixmatch", "/lyrics/.*", "musixmatch"},
    {Endpoint::DeezerSearch, "DeezerSearch", "Deezer search", "deezer-api", "/search/track", "deezer"},
    {Endpoint::DeezerPage, "DeezerPage", "Deezer song page", "media", "/deezer/.*", ""},
    {Endpoint::Lrclib, "Lrclib", "LRCLIB lyrics", "lrclib", "/api/get", "lrclib"},
    {Endpoint::YoutubeResults, "YoutubeResults", "YouTube results", "youtube", "/results", "youtube"},
    {Endpoint::Watch, "Watch", "watch URL", "youtube", "/watch", ""},
    {Endpoint::AudioStream, "AudioStream", "audio stream", "media", "/audio/.*", ""},
    {Endpoint::Cover, "Cover", "cover URL", "media", "/cover/.*", ""},
};

const EndpointRow& row_of(Endpoint e) {
  for (const auto& row : kEndpointRows)
    if (row.endpoint == e) return row;
  throw std::logic_error("an endpoint without a row");
}

const std::vector<Endpoint> kEndpoints = [] {
  std::vector<Endpoint> all;
  for (const auto& row : kEndpointRows) all.push_back(row.endpoint);
  return all;
}();
const std::vector<Fault> kFaults = {Fault::Refused, Fault::Timeout, Fault::MidBody, Fault::Http500,
                                    Fault::BadJson, Fault::Nulls,   Fault::Numbers, Fault::LongArrays};

std::string fault_id(Fault f) {
  switch (f) {
    case Fault::None: return "None";
    case Fault::Refused: return "Refused";
    case Fault::Timeout: return "Timeout";
    case Fault::MidBody: return "ClosedMidBody";
    case Fault::Http500: return "Http500";
    case Fault::BadJson: return "InvalidJson";
    case Fault::Nulls: return "Nulls";
    case Fault::Numbers: return "Numbers";
    case Fault::LongArrays: return "LongArrays";
  }
  return "?";
}
std::string fault_label(Fault f) {
  switch (f) {
    case Fault::None: return "none";
    case Fault::Refused: return "refused";
    case Fault::Timeout: return "timeout";
    case Fault::MidBody: return "mid-body";
    case Fault::Http500: return "http 500";
    case Fault::BadJson: return "bad json";
    case Fault::Nulls: return "nulls";
    case Fault::Numbers: return "numbers";
    case Fault::LongArrays: return "long arrays";
  }
  return "?";
}

struct Cell {
  Endpoint endpoint;
  Fault fault;
  std::string name() const { return fault == Fault::None ? "Baseline" : row_of(endpoint).id + "_" + fault_id(fault); }
};

bool applies(const Cell& cell) {
  // A picture or a sound has no JSON shape to get wrong.
  return !((cell.endpoint == Endpoint::Cover || cell.endpoint == Endpoint::AudioStream) &&
           (cell.fault == Fault::Nulls || cell.fault == Fault::Numbers || cell.fault == Fault::LongArrays));
}

// The baseline run, without a fault, comes first: it shows that every
// endpoint's answer reaches the result, so that each fault has something to
// break.
std::vector<Cell> all_cells() {
  std::vector<Cell> cells = {{Endpoint::SpotifyToken, Fault::None}};
  for (auto e : kEndpoints)
    for (auto f : kFaults)
      if (applies({e, f})) cells.push_back({e, f});
  return cells;
}

// Song B needs a YouTube results page: with none, both songs end early.
bool b_must_complete(const Cell& cell) {
  return !(cell.endpoint == Endpoint::YoutubeResults && cell.fault == Fault::Refused);
}

// ---------------------------------------------------------------------------
// The two songs (their answers: support/song_answers.hpp)

using Track = AnswerSong;
using Places = AnswerPlaces;
using Shape = AnswerShape;

constexpr int kSeconds = 2;  // every service gives this length; the audio has it too
const Track kA{"amber", "Amber Lights", "Ada Aston", "Amber Album", kSeconds};
const Track kB{"blue", "Blue Harbour", "Ben Brook", "Blue Album", kSeconds};

Shape shape_of(Fault f) {
  switch (f) {
    case Fault::BadJson: return Shape::BadJson;
    case Fault::Nulls: return Shape::Nulls;
    case Fault::Numbers: return Shape::Numbers;
    case Fault::LongArrays: return Shape::Long;
    default: return Shape::Good;
  }
}

// ---------------------------------------------------------------------------
// One run

// Made once per suite with ffmpeg: a 2-second WebM/Opus stream and a small
// JPEG cover.
struct Media {
  std::string audio;
  std::string cover;
};

struct CellResult {
  Cell cell;
  std::string setup_error;  // the cell could not be run at all
  ProcessResult process;
  double seconds = 0;
  std::vector<std::string> entries;  // the working directory's contents afterwards ("name/" for folders)
  std::string tags_b_error;
  std::optional<Json> tags_b;
  std::string a_file;  // song A's MP3, when one is there
  std::optional<Json> tags_a;
  std::string tags_a_error;
  // Requests answered per endpoint and song: "Cover/amber", "SpotifyToken/-".
  std::map<std::string, int> hits;
  int hits_of(Endpoint e, const std::string& key) const {
    auto it = hits.find(row_of(e).id + "/" + key);
    return it == hits.end() ? 0 : it->second;
  }
};

bool mentions(const Request& r, const std::string& key) {
  auto has = [&](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find(key) != std::string::npos;
  };
  if (has(r.path)) return true;
  for (const auto& [k, v] : r.params)
    if (has(v)) return true;
  return false;
}

const Track* track_of(const Request& r) {
  if (mentions(r, kA.key)) return &kA;
  if (mentions(r, kB.key)) return &kB;
  return nullptr;
}

// The answer of an endpoint for one song in one shape.
Reply answer(Endpoint e, const Track& t, const Places& p, const Media& media, Shape shape) {
  switch (e) {
    case Endpoint::SpotifyToken: return Reply::json(spotify_token_answer(shape));
    case Endpoint::SpotifySearch: return Reply::json(spotify_search_answer(t, p, shape));
    case Endpoint::Itunes: {
      auto r = Reply::json(itunes_search_answer(t, shape));
      r.content_type = "text/javascript; charset=utf-8";
      return r;
    }
    case Endpoint::MusixmatchSearch: return Reply::html(musixmatch_search_answer(t, shape));
    case Endpoint::MusixmatchLyrics: return Reply::html(musixmatch_lyrics_answer(t, shape));
    case Endpoint::DeezerSearch: return Reply::json(deezer_search_answer(t, p, shape));
    case Endpoint::DeezerPage: return Reply::html(deezer_page_answer(t, shape));
    case Endpoint::Lrclib: return Reply::json(lrclib_get_answer(t, shape));
    case Endpoint::YoutubeResults: return Reply::html(youtube_results_answer(t, shape));
    case Endpoint::Watch: return Reply::html(watch_page_answer(t, p, shape));
    case Endpoint::AudioStream:
      if (shape == Shape::BadJson) return Reply::bytes("this is no sound at all", "audio/webm");
      return Reply::bytes(media.audio, "audio/webm");
    case Endpoint::Cover:
      if (shape == Shape::BadJson) return Reply::bytes("this is no picture at all", "image/jpeg");
      return Reply::bytes(media.cover, "image/jpeg");
  }
  return Reply::html("", 404);
}

const std::string& binary() {
  static const std::string path = TUNECRATE_BINARY;
  return path;
}

// The tags of a file the run left, or nullopt with the reason in `error`.
std::optional<Json> tags_of(const fs::path& file, std::string& error) {
  try {
    return read_tags(file);
  } catch (const std::exception& ex) {
    error = ex.what();
    return std::nullopt;
  }
}

// A run that outlives this hangs: the slowest sound cell takes about 35 s
// (yt-dlp trying an audio stream that never answers five more times, with
// pauses, before it gives up).
constexpr auto kCellTimeout = 60s;
// How long a hung run gets to end its children after SIGTERM.
constexpr auto kStopGrace = 10s;
constexpr int kShortTimeoutSeconds = 2;

// Runs the binary; one that outlives kCellTimeout counts as hung and gets
// SIGTERM, so that it ends its yt-dlp and FFmpeg children itself (a plain
// SIGKILL of its group would miss them: they have groups of their own).
ProcessResult run_with_watchdog(const std::vector<std::string>& args, const std::string& cwd) {
  ProcessOptions options;
  options.timeout = kCellTimeout + kStopGrace;
  options.cwd = cwd;
  ChildProcess child(args, options);
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false, hung = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, kCellTimeout, [&] { return done; })) {
      hung = true;
      child.send_signal(SIGTERM);
    }
  });
  ProcessResult result = child.wait();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  watchdog.join();
  if (hung) result.timed_out = true;
  return result;
}

CellResult run_cell(const Cell& cell, const Media& media) {
  CellResult result;
  result.cell = cell;
  const fs::path dir =
      fs::temp_directory_path() / ("tunecrate-faults-" + std::to_string(::getpid()) + "-" + cell.name());
  try {
    TestServer server;
    const std::string refused = unused_port_url();
    const Shape shape = shape_of(cell.fault);
    const Places normal{server.url("media"), server.url("media"), server.url("media")};
    Places places_a = normal;
    if (cell.fault == Fault::Refused && cell.endpoint == Endpoint::DeezerPage) places_a.deezer_page_base = refused;
    if (cell.fault == Fault::Refused && cell.endpoint == Endpoint::Cover) places_a.cover_base = refused;
    if (cell.fault == Fault::Refused && cell.endpoint == Endpoint::AudioStream) places_a.audio_base = refused;
    auto places = [&](const Track& t) { return &t == &kA ? places_a : normal; };

    // Both songs answered normally everywhere; unknown songs find nothing.
    for (Endpoint e : kEndpoints) {
      const EndpointRow& r = row_of(e);
      server.route(r.service, r.path, [e, &media, places](const Request& req) {
        const Track* t = track_of(req);
        if (e == Endpoint::SpotifyToken) t = &kA;  // the token knows no song
        if (!t) return Reply::html("<html><body>nothing here</body></html>", 404);
        return answer(e, *t, places(*t), media, Shape::Good);
      });
    }

    // The fault, on song A's requests (on every request of the token).
    const EndpointRow& r = row_of(cell.endpoint);
    const bool any_song = cell.endpoint == Endpoint::SpotifyToken;
    auto for_a = [any_song](const Request& req) { return any_song || mentions(req, kA.key); };
    std::vector<std::string> extra_args;
    switch (cell.fault) {
      case Fault::None: break;
      case Fault::Refused:
        if (cell.endpoint == Endpoint::MusixmatchLyrics || cell.endpoint == Endpoint::Watch) {
          Reply closed;
          closed.fault = Reply::Fault::EmptyClose;
          server.route(r.service, r.path, for_a, [closed](const Request&) { return closed; });
        } else if (cell.endpoint != Endpoint::DeezerPage && cell.endpoint != Endpoint::Cover &&
                   cell.endpoint != Endpoint::AudioStream) {
          extra_args = {"--service-url", r.service + "=" + refused};
        }
        break;
      case Fault::Timeout: {
        Reply hang;
        hang.fault = Reply::Fault::Hang;
        server.route(r.service, r.path, for_a, [hang](const Request&) { return hang; });
        extra_args = {"--timeout", std::to_string(kShortTimeoutSeconds)};
        break;
      }
      case Fault::MidBody:
        server.route(r.service, r.path, for_a, [&, e = cell.endpoint](const Request&) {
          Reply reply = answer(e, kA, places_a, media, Shape::Good);
          reply.fault = Reply::Fault::CloseMidBody;
          return reply;
        });
        break;
      case Fault::Http500:
        server.route(r.service, r.path, for_a, [](const Request&) { return Reply::html(kServerErrorPage, 500); });
        break;
      default:
        server.route(r.service, r.path, for_a,
                     [&, e = cell.endpoint, shape](const Request&) { return answer(e, kA, places_a, media, shape); });
        break;
    }

    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> args = {binary(), "-v"};
    for (const auto& a : server.service_url_args()) args.push_back(a);
    for (const auto& a : extra_args) args.push_back(a);  // a later --service-url wins
    // "--" ends the options: without it the last --service-url takes the
    // first of several songs as a second value.
    args.push_back("--");
    args.push_back(kA.query());
    args.push_back(kB.query());

    auto started = std::chrono::steady_clock::now();
    result.process = run_with_watchdog(args, dir.string());
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    server.stop();  // before the places its handlers refer to go away

    for (const auto& request : server.requests()) {
      for (Endpoint e : kEndpoints) {
        const EndpointRow& route = row_of(e);
        if (route.service == request.service && std::regex_match(request.path, std::regex(route.path))) {
          const Track* t = track_of(request);
          ++result.hits[row_of(e).id + "/" + (t ? t->key : "-")];
        }
      }
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      result.entries.push_back(entry.is_directory() ? name + "/" : name);
    }
    std::sort(result.entries.begin(), result.entries.end());
    if (fs::exists(dir / kB.final_name())) result.tags_b = tags_of(dir / kB.final_name(), result.tags_b_error);
    for (const auto& name : result.entries) {
      if (name != kB.final_name() && name.size() > 4 && name.substr(name.size() - 4) == ".mp3") {
        result.a_file = name;
        break;
      }
    }
    if (fs::exists(dir / kA.final_name())) result.a_file = kA.final_name();
    if (!result.a_file.empty()) result.tags_a = tags_of(dir / result.a_file, result.tags_a_error);
  } catch (const std::exception& ex) {
    result.setup_error = ex.what();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}

// ---------------------------------------------------------------------------
// Reading a run

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// The provider keys of the "Error when executing KEY:" lines.
std::vector<std::string> reported_keys(const std::string& err) {
  std::vector<std::string> keys;
  const std::string marker = "Error when executing ";
  for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    size_t start = at + marker.size();
    size_t colon = err.find(':', start);
    if (colon == std::string::npos) break;
    std::string key = err.substr(start, colon - start);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

std::string failure_line(const Track& t) { return "Error when downloading '" + t.query() + "':"; }

// Names that only a download or a write in progress leaves behind.
bool is_partial(const std::string& name) {
  auto ends = [&](const std::string& tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (name.empty() || name[0] == '.' || name.back() == '/') return true;  // private folders, hidden temporaries
  return !(ends(".mp3") || ends(".lrc"));                                 // .part, .ytdl, .webm, .tmp and the like
}

std::string outcome_of(const CellResult& r) {
  if (!r.setup_error.empty()) return "SETUP ERROR";
  const auto& p = r.process;
  if (p.timed_out) return "HANG";
  if (p.term_signal != 0) return "CRASH (signal " + std::to_string(p.term_signal) + ")";
  if (p.exit_code != 0 && p.exit_code != 1) return "EXIT " + std::to_string(p.exit_code);  // 1: a song failed
  for (const auto& e : r.entries)
    if (is_partial(e)) return "LEFT " + e;
  const bool b_done = r.tags_b.has_value();
  if (!b_done && b_must_complete(r.cell)) return "B LOST";
  const bool provider_reported = !reported_keys(p.err).empty();
  if (contains(p.err, failure_line(kA))) return "failed (reported)";
  if (!r.a_file.empty()) return provider_reported ? "ok, reported" : "ok";
  if (contains(p.err, "No videos available!")) return "no video";
  return "A LOST";
}

// Without a fault both songs complete, every endpoint is asked for each
// song, and what each one answers shows in the tag.
void check_baseline(const CellResult& r) {
  const std::string context = r.process.describe();
  EXPECT_EQ(outcome_of(r), "ok") << context;
  EXPECT_EQ(r.a_file, kA.final_name()) << context;
  EXPECT_FALSE(contains(r.process.err, "Error when")) << context;
  for (Endpoint e : kEndpoints) {
    if (e == Endpoint::SpotifyToken) {
      EXPECT_GE(r.hits_of(e, "-"), 1) << row_of(e).id;
      continue;
    }
    for (const Track* t : {&kA, &kB}) EXPECT_GE(r.hits_of(e, t->key), 1) << row_of(e).id << " " << t->key;
  }
  ASSERT_TRUE(r.tags_b.has_value()) << context;
  const Json& tags = *r.tags_b;
  EXPECT_EQ(frame_text(tags, "TSRC"), "QZFAULTblue");  // Spotify search, so the token too
  EXPECT_EQ(frame_text(tags, "TRCK"), "3/12");         // iTunes
  EXPECT_EQ(frame_text(tags, "USLT").rfind("First line of Blue Harbour", 0), 0u) << dump_json(tags);  // Musixmatch
  EXPECT_EQ(frame_text(tags, "TCOM"), "Carla Composer");  // the Deezer song page, so the search too
  EXPECT_EQ(frame_text(tags, "TCOP"), "2020 Fault Records");
  bool cover = false, synced = false;
  for (const auto& f : tags["frames"]) {
    if (f["id"] == "APIC") cover = f.value("mime", "") == "image/jpg" && !f.value("data_b64", "").empty();
    if (f["id"] == "SYLT") synced = f["text"].size() == 2 && dump_json(f["text"]).find("Timed line one") != std::string::npos;
  }
  EXPECT_TRUE(cover) << dump_json(tags);   // the cover URL
  EXPECT_TRUE(synced) << dump_json(tags);  // LRCLIB's timed lines, before the Deezer song page's
  EXPECT_NE(std::find(r.entries.begin(), r.entries.end(), "Ben Brook - Blue Harbour.lrc"), r.entries.end());
}

// ---------------------------------------------------------------------------
// The suite: every selected cell runs when the suite starts, a few at a
// time, each with its own server and directory; the tests then read their
// cell's result, and the table is printed at the end.

class FaultMatrix : public ::testing::TestWithParam<Cell> {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  static inline std::map<std::string, CellResult>* results_ = nullptr;
  static inline std::string missing_tools_;
};

// Cells at once: each is mostly waiting (time-outs, yt-dlp's start-up,
// the server), so a few more than the cores.
constexpr unsigned kParallelCells = 5;

void FaultMatrix::SetUpTestSuite() {
  results_ = new std::map<std::string, CellResult>();
  for (const char* tool : {"yt-dlp", "ffmpeg", kMutagenPython}) {
    auto r = run_process({"sh", "-c", "command -v \"$0\"", tool}, {}, 10s);
    if (!r.ok()) missing_tools_ += std::string(tool) + " ";
  }
  if (!missing_tools_.empty()) return;

  const fs::path media_dir = fs::temp_directory_path() / ("tunecrate-faults-media-" + std::to_string(::getpid()));
  fs::create_directories(media_dir);
  auto make = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    args.push_back((media_dir / name).string());
    auto r = run_process(args, {}, 60s);
    if (!r.ok()) throw std::runtime_error("ffmpeg: " + r.describe());
    return read_file((media_dir / name).string());
  };
  Media media;
  media.audio = tone_webm(kSeconds, "32k");
  media.cover = make({"-f", "lavfi", "-i", "color=c=orange:s=64x64", "-frames:v", "1"}, "cover.jpg");
  fs::remove_all(media_dir);

  // Only the cells whose tests were selected.
  std::vector<Cell> todo;
  const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  for (const auto& cell : all_cells()) {
    for (int i = 0; i < suite->total_test_count(); ++i) {
      const auto* info = suite->GetTestInfo(i);
      if (info->should_run() && std::string(info->name()) == "Cell/" + cell.name()) todo.push_back(cell);
    }
  }
  // The slow cells first (time-outs wait, yt-dlp has its own), so that the
  // quick ones fill the gaps.
  auto slow = [](const Cell& c) {
    return c.fault == Fault::Timeout || c.endpoint == Endpoint::Watch || c.endpoint == Endpoint::AudioStream;
  };
  std::stable_partition(todo.begin(), todo.end(), slow);
  // libstdc++ fills the narrow() cache of std::ctype<char> lazily and
  // without a lock; the cells' threads all compile std::regex routes at
  // once, so fill it here first (ThreadSanitizer reports the race otherwise).
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (int c = 0; c < 256; ++c) ctype.narrow(static_cast<char>(c), '\0');

  std::mutex mutex;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kParallelCells; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < todo.size(); i = next++) {
        CellResult r = run_cell(todo[i], media);
        std::lock_guard lock(mutex);
        (*results_)[todo[i].name()] = std::move(r);
      }
    });
  }
  for (auto& w : workers) w.join();
}

void FaultMatrix::TearDownTestSuite() {
  if (results_ && !results_->empty()) {
    const size_t first = 18, width = 18;
    auto pad = [](std::string s, size_t n) {
      if (s.size() > n - 1) s = s.substr(0, n - 1);
      return s + std::string(n - s.size(), ' ');
    };
    std::ostringstream table;
    table << "\nFault matrix: outcome of song A (song B completed in every cell unless marked)\n\n";
    table << pad("endpoint", first);
    for (auto f : kFaults) table << pad(fault_label(f), width);
    table << "\n" << std::string(first + width * kFaults.size(), '-') << "\n";
    double slowest = 0;
    std::string slowest_cell;
    for (auto e : kEndpoints) {
      table << pad(row_of(e).label, first);
      for (auto f : kFaults) {
        Cell cell{e, f};
        std::string text = "n/a";
        if (applies(cell)) {
          auto it = results_->find(cell.name());
          if (it == results_->end()) {
            text = "-";
          } else {
            text = outcome_of(it->second);
            if (!it->second.tags_b.has_value() && !b_must_complete(cell)) text += " (+B)";
            if (it->second.seconds > slowest) {
              slowest = it->second.seconds;
              slowest_cell = cell.name();
            }
          }
        }
        table << pad(text, width);
      }
      table << "\n";
    }
    if (auto it = results_->find(Cell{Endpoint::SpotifyToken, Fault::None}.name()); it != results_->end()) {
      table << pad("(no fault)", first) << outcome_of(it->second) << "\n";
    }
    table << "\nok: A completed; ok, reported: A completed and its provider's failure was reported;\n"
             "failed (reported): \"Error when downloading 'A':\"; no video: \"No videos available!\";\n"
             "(+B): the fault hit song B too; n/a: no JSON in a picture or a sound; -: not run.\n";
    table << "Slowest cell: " << slowest_cell << " (" << static_cast<int>(slowest + 0.5) << " s)\n";
    std::cout << table.str() << std::flush;
  }
  delete results_;
  results_ = nullptr;
}

TEST_P(FaultMatrix, Cell) {
  if (!missing_tools_.empty()) GTEST_SKIP() << "not installed: " << missing_tools_;
  const Cell cell = GetParam();
  auto it = results_->find(cell.name());
  ASSERT_NE(it, results_->end());
  const CellResult& r = it->second;
  ASSERT_EQ(r.setup_error, "");
  const auto& p = r.process;
  const std::string context = cell.name() + " (" + std::to_string(static_cast<int>(r.seconds)) + " s): " + p.describe();

  // TUNECRATE_FAULTS_SHOW=1 shows what every cell printed, not only failing ones.
  if (const char* show = std::getenv("TUNECRATE_FAULTS_SHOW"); show && *show == '1') {
    std::cout << "--- " << context << std::endl;
  }

  if (cell.fault == Fault::None) check_baseline(r);

  // Neither a crash nor a hang; status 1 when a song failed or found no
  // video, else 0.
  ASSERT_FALSE(p.timed_out) << context;
  ASSERT_EQ(p.term_signal, 0) << context;
  const bool a_song_failed = contains(p.err, "Error when downloading '") || contains(p.err, "No videos available!");
  EXPECT_EQ(p.exit_code, a_song_failed ? 1 : 0) << context;

  // Song B completes, tagged, unless the fault hit both songs.
  if (b_must_complete(cell)) {
    EXPECT_FALSE(contains(p.err, failure_line(kB))) << context;
    ASSERT_TRUE(r.tags_b.has_value()) << "no tagged " << kB.final_name() << ": " << r.tags_b_error << "\n" << context;
    EXPECT_EQ(frame_text(*r.tags_b, "TIT2"), kB.title) << context;
    EXPECT_EQ(frame_text(*r.tags_b, "TPE1"), kB.artist) << context;
    EXPECT_EQ(frame_text(*r.tags_b, "TALB"), kB.album) << context;
  } else {
    EXPECT_EQ(count_of(p.err, "Error when downloading '"), 2u) << context;
  }

  // Song A: completed (tagged), or its end reported.
  const bool a_failed = contains(p.err, failure_line(kA));
  const bool a_no_video = contains(p.err, "No videos available!");
  if (!a_failed && !r.a_file.empty()) {
    ASSERT_TRUE(r.tags_a.has_value()) << r.a_file << ": " << r.tags_a_error << "\n" << context;
    EXPECT_NE(frame_text(*r.tags_a, "TIT2"), "") << r.a_file << "\n" << context;
  } else {
    EXPECT_TRUE(a_failed || a_no_video) << "song A neither completed nor was reported\n" << context;
  }

  // A YouTube search that failed says nothing about the song's videos: the
  // song fails with the search's error, it never reads "No videos available!".
  if (cell.endpoint == Endpoint::YoutubeResults &&
      (cell.fault == Fault::Refused || cell.fault == Fault::Timeout || cell.fault == Fault::MidBody ||
       cell.fault == Fault::Http500 || cell.fault == Fault::BadJson)) {
    EXPECT_TRUE(a_failed) << context;
    EXPECT_FALSE(a_no_video) << context;
  }

  // The fault did meet song A's requests (a refused connection leaves no
  // trace at the server).
  const bool never_arrives =
      cell.fault == Fault::Refused && cell.endpoint != Endpoint::MusixmatchLyrics && cell.endpoint != Endpoint::Watch;
  if (cell.fault != Fault::None && !never_arrives) {
    EXPECT_GT(r.hits_of(cell.endpoint, cell.endpoint == Endpoint::SpotifyToken ? "-" : kA.key), 0)
        << "the fault was never met\n"
        << context;
  }

  // Provider failures are reported under the faulted provider's key only.
  const std::string key = row_of(cell.endpoint).provider_key;
  for (const auto& reported : reported_keys(p.err)) {
    EXPECT_EQ(reported, key) << "a provider not at fault was reported\n" << context;
  }

  // Only finished files remain.
  for (const auto& entry : r.entries) EXPECT_FALSE(is_partial(entry)) << "left behind: " << entry << "\n" << context;
  if (a_failed || a_no_video) {
    for (const auto& entry : r.entries) {
      EXPECT_TRUE(entry == kB.final_name() || entry == kB.final_name().substr(0, kB.final_name().size() - 4) + ".lrc")
          << "song A failed but left " << entry << "\n"
          << context;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, FaultMatrix, ::testing::ValuesIn(all_cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) { return info.param.name(); });

}  // namespace
}  // namespace tunecrate::testing
