// The page-data extraction of the Musixmatch and Deezer providers, driven
// through their public entry points against a loopback HTTP server inside
// this process (the extraction is written inline in download_musixmatch and
// DeezerLazySong::app_state, not as functions of its own).
//
// Input: the first byte picks the site (even: Deezer, odd: Musixmatch).
//   Deezer: the rest is the song page. The decoded page state must be what a
//     plain reading of the page gives: the text after the first
//     "<script>window?__DZR_APP_STATE__" (any one character for "?") and
//     "=" (each side optionally one blank), up to the first "</script>" or
//     ";</script>", all within one line of valid UTF-8, decoded; an empty
//     map when there is no such text or it is not JSON. Then every field
//     accessor and to_id3 run on the record (they read that state).
//   Musixmatch: the rest is the search page, then kSeparator, then the lyrics
//     page. The lyrics page is asked for at the page name of the query
//     ("artist/song") when the search page has no
//     "<script>var __mxmProps...</script>" (valid UTF-8 from "var" to the
//     closing tag), and otherwise only when the search page has the script,
//     track list and attributes the patterns look for. The song found must be
//     there exactly when the lyrics page holds a
//     "<script>...var __mxmState = {...}</script>" (valid UTF-8 from the
//     script tag on, the object ending at the first "}" followed by
//     "</script>" or ";</script>") that decodes, with title, album and
//     length from that state; or, when it holds no such state at all, a
//     '<script id="__NEXT_DATA__"...>' whose text up to the next "</script>"
//     decodes with a map at props.pageProps.data.trackInfo.data.track, with
//     title and album from that map and no length.
// Only the documented failures may escape: http::HttpError, and for
// Musixmatch the runtime_error about a missing commontrack_vanity_id.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/utf8.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/providers/deezer.hpp"
#include "tunecrate/providers/musixmatch.hpp"
#include "tunecrate/utils/id3.hpp"
#include "tunecrate/utils/lookup.hpp"

using namespace tunecrate;

namespace {

constexpr std::string_view kSeparator = "\n@@LYRICS@@\n";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "site page property violated: %s\n", what);
  std::abort();
}

// ---- The loopback server: answers every GET with the page for its path. ----

struct Served {
  std::string path;
  std::string body;
};

class LoopbackServer {
 public:
  LoopbackServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("loopback server");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { run(); }).detach();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The pages of the next exchanges, by path prefix; clears the request log.
  void set_pages(std::string search, std::string lyrics, std::string deezer) {
    std::lock_guard lock(mutex_);
    search_ = std::move(search);
    lyrics_ = std::move(lyrics);
    deezer_ = std::move(deezer);
    served_.clear();
  }
  std::vector<Served> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  std::string answer(std::string_view request) {
    // "GET /path HTTP/1.1"
    std::string path;
    if (size_t sp = request.find(' '); sp != std::string_view::npos) {
      size_t end = request.find(' ', sp + 1);
      path = std::string(request.substr(sp + 1, end == std::string_view::npos ? end : end - sp - 1));
    }
    std::lock_guard lock(mutex_);
    std::string body;
    long status = 200;
    if (path.starts_with("/search/")) {
      body = search_;
    } else if (path.starts_with("/lyrics/")) {
      body = lyrics_;
    } else if (path.starts_with("/deezer/")) {
      body = deezer_;
    } else {
      status = 404;
    }
    served_.push_back({path, body});
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void run() {
    struct Client {
      int fd;
      std::string buffer;
    };
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) clients.push_back({fd, {}});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Client& c = clients[i - 1];
        char chunk[4096];
        ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
        bool open = n > 0;
        if (open) c.buffer.append(chunk, static_cast<size_t>(n));
        for (size_t end; open && (end = c.buffer.find("\r\n\r\n")) != std::string::npos;) {
          open = send_all(c.fd, answer(std::string_view(c.buffer).substr(0, end)));
          c.buffer.erase(0, end + 4);
        }
        if (!open) {
          close(c.fd);
          c.fd = -1;
        }
      }
      std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string search_, lyrics_, deezer_;
  std::vector<Served> served_;
};

LoopbackServer* server = nullptr;

// ---- Plain readings of the pages. ----

using tunecrate::testing::utf8_char_length;

bool at(std::string_view s, size_t p, std::string_view literal) {
  return p <= s.size() && s.substr(p).starts_with(literal);
}

// The end of ";?</script>" at p, or npos.
size_t script_end(std::string_view s, size_t p) {
  if (at(s, p, ";</script>")) return p + 10;
  if (at(s, p, "</script>")) return p + 9;
  return std::string_view::npos;
}

// "<script>window.__DZR_APP_STATE__ ?= ?(.*?);?</script>" (no dot-all).
std::optional<std::string_view> deezer_state_text(std::string_view page) {
  constexpr std::string_view kOpen = "<script>window";
  for (size_t s = page.find(kOpen); s != std::string_view::npos; s = page.find(kOpen, s + 1)) {
    size_t p = s + kOpen.size();
    const size_t any = utf8_char_length(page, p);
    if (any == 0 || page[p] == '\n') continue;
    p += any;
    if (!at(page, p, "__DZR_APP_STATE__")) continue;
    p += 17;
    if (at(page, p, " =")) {
      p += 2;
    } else if (at(page, p, "=")) {
      p += 1;
    } else {
      continue;
    }
    if (at(page, p, " ")) p += 1;
    for (size_t q = p;;) {
      if (script_end(page, q) != std::string_view::npos) return page.substr(p, q - p);
      const size_t n = utf8_char_length(page, q);
      if (n == 0 || page[q] == '\n') break;
      q += n;
    }
  }
  return std::nullopt;
}

bool is_space(std::string_view page, size_t p, size_t n) {
  static const Regex kSpace(R"(\A\s\z)");
  return kSpace.search(page.substr(p, n)).has_value();
}

// The object of "var __mxmState\s*=\s*({.*?});?</script>" starting at v (dot-all).
std::optional<std::string_view> mxm_state_at(std::string_view page, size_t v) {
  if (!at(page, v, "var __mxmState")) return std::nullopt;
  size_t p = v + 14;
  for (size_t n; (n = utf8_char_length(page, p)) && is_space(page, p, n);) p += n;
  if (!at(page, p, "=")) return std::nullopt;
  ++p;
  for (size_t n; (n = utf8_char_length(page, p)) && is_space(page, p, n);) p += n;
  if (!at(page, p, "{")) return std::nullopt;
  for (size_t q = p + 1;;) {
    if (at(page, q, "}") && script_end(page, q + 1) != std::string_view::npos) return page.substr(p, q + 1 - p);
    const size_t n = utf8_char_length(page, q);
    if (n == 0) return std::nullopt;
    q += n;
  }
}

// "(?s)<script>.*?var __mxmState\s*=\s*({.*?});?</script>".
std::optional<std::string_view> mxm_state_text(std::string_view page) {
  constexpr std::string_view kOpen = "<script>";
  size_t checked = 0;  // positions before this were tried from an earlier <script>
  for (size_t s = page.find(kOpen); s != std::string_view::npos; s = page.find(kOpen, s + 1)) {
    size_t v = s + kOpen.size();
    if (v < checked) v = checked;
    for (;;) {
      if (auto found = mxm_state_at(page, v)) return found;
      const size_t n = utf8_char_length(page, v);
      if (n == 0) break;
      v += n;
    }
    checked = v;
  }
  return std::nullopt;
}

// "<script>(var __mxmProps.*?)</script>" (dot-all) finds something.
bool has_mxm_props(std::string_view page) {
  constexpr std::string_view kOpen = "<script>var __mxmProps";
  for (size_t s = page.find(kOpen); s != std::string_view::npos; s = page.find(kOpen, s + 1)) {
    for (size_t p = s + std::string_view("<script>").size();;) {
      if (page.substr(p).starts_with("</script>")) return true;
      const size_t n = utf8_char_length(page, p);
      if (n == 0) break;
      p += n;
    }
  }
  return false;
}

// The text of a Next.js page's data script.
std::optional<std::string_view> next_data_text(std::string_view page) {
  const size_t open = page.find(R"(<script id="__NEXT_DATA__")");
  if (open == std::string_view::npos) return std::nullopt;
  const size_t gt = page.find('>', open);
  const size_t close = gt == std::string_view::npos ? gt : page.find("</script>", gt);
  if (close == std::string_view::npos) return std::nullopt;
  return page.substr(gt + 1, close - gt - 1);
}

std::optional<Json> decoded(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  try {
    return parse_json(*text);
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

// ---- The two sites. ----

void run_deezer(std::string_view page) {
  server->set_pages({}, {}, std::string(page));
  DeezerLazySong song(Json{{"link", server->url() + "/deezer/1"}, {"title", "t"}});
  const Json& state = song.app_state();
  const std::optional<Json> expected = decoded(deezer_state_text(page));
  if (state != expected.value_or(Json::object())) fail("Deezer page state is not the page's");
  if (server->served().size() != 1) fail("Deezer: not one song page request");

  (void)song.data();
  (void)song.title();
  (void)song.artists();
  (void)song.album();
  (void)song.duration();
  (void)song.composers();
  (void)song.release_date();
  (void)song.isrc();
  (void)song.track_number();
  (void)song.copyright();
  const Lyrics lyrics = song.lyrics();
  const TagsList tags = to_id3(song);
  const auto* timed = std::get_if<TimedLyrics>(&lyrics);
  for (const auto& [key, value] : tags) {
    if (key == "SYLT" && std::get<SyltLines>(value).size() != (timed ? timed->size() : 0)) {
      fail("Deezer: not one SYLT line per timed line");
    }
  }
  if (server->served().size() != 1) fail("Deezer: the song page was asked for again");
  if (std::getenv("SITE_PAGES_DEBUG")) std::fprintf(stderr, "deezer state: %zu bytes\n", dump_json(state).size());
}

void run_musixmatch(std::string_view input) {
  const size_t cut = input.find(kSeparator);
  const std::string_view search = input.substr(0, cut);
  const std::string_view lyrics =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + kSeparator.size());
  server->set_pages(std::string(search), std::string(lyrics), {});

  SongList songs;
  bool failed = false;
  try {
    songs = download_musixmatch("song", std::string("artist"), std::nullopt);
  } catch (const http::HttpError&) {
    failed = true;
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) != "Musixmatch track attributes have no text 'commontrack_vanity_id'") throw;
    failed = true;
  }
  const std::vector<Served> served = server->served();
  if (served.empty()) {
    if (!failed) fail("Musixmatch: no search page request");
    return;
  }
  if (!served[0].path.starts_with("/search/")) fail("Musixmatch: the first request is not the search");
  if (served.size() > 2) fail("Musixmatch: more than two requests");
  const bool props = has_mxm_props(search);
  if (served.size() == 1) {
    if (!songs.empty()) fail("Musixmatch: a song without its lyrics page");
    if (!props && !failed) fail("Musixmatch: no lyrics page asked for by name");
    return;
  }
  if (!props) {
    if (served[1].path != "/lyrics/artist/song") fail("Musixmatch: not the page name of the query");
  } else {
    for (std::string_view needle :
         {"<script>var __mxmProps", R"("tracks":{"0":{)", R"("attributes":{)", R"(},"id":)"}) {
      if (search.find(needle) == std::string_view::npos) {
        fail("Musixmatch: lyrics page asked for from a search page without the data");
      }
    }
  }
  if (failed) return;
  using lookup::Path;
  const std::optional<std::string_view> state_text = mxm_state_text(served[1].body);
  if (!state_text) {
    const std::optional<Json> next = decoded(next_data_text(served[1].body));
    const Json* track =
        next ? lookup::follow(*next, Path{"props", "pageProps", "data", "trackInfo", "data", "track"}) : nullptr;
    if (!track || !track->is_object()) {
      if (!songs.empty()) fail("Musixmatch: a song from a lyrics page without state or track data");
      return;
    }
    if (songs.size() != 1) fail("Musixmatch: no song from a lyrics page with track data");
    if (songs[0]->title() != lookup::get(*track, "name", lookup::TEXT))
      fail("Musixmatch: title is not the page data's");
    if (songs[0]->album() != lookup::get(*track, "albumName", lookup::TEXT))
      fail("Musixmatch: album is not the page data's");
    if (songs[0]->duration() != 0) fail("Musixmatch: a length from page data that has none");
    (void)to_id3(*songs[0]);
    return;
  }
  const std::optional<Json> state = decoded(state_text);
  if (!state) {
    if (!songs.empty()) fail("Musixmatch: a song from a lyrics page without decodable state");
    return;
  }
  if (songs.size() != 1) fail("Musixmatch: no song from a lyrics page with decodable state");
  const Json track = lookup::get(*state, Path{"page", "track"}, lookup::MAP);
  if (songs[0]->title() != lookup::get(track, "name", lookup::TEXT)) fail("Musixmatch: title is not the state's");
  if (songs[0]->album() != lookup::get(track, "albumName", lookup::TEXT)) fail("Musixmatch: album is not the state's");
  if (songs[0]->duration() != static_cast<double>(lookup::get(track, "length", lookup::INTEGER))) {
    fail("Musixmatch: length is not the state's");
  }
  (void)to_id3(*songs[0]);
  if (std::getenv("SITE_PAGES_DEBUG")) std::fprintf(stderr, "musixmatch song: %s\n", songs[0]->display().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_level(spdlog::level::off);
  server = new LoopbackServer();
  services::set_base_url(kMusixmatchService, server->url());
  http::set_timeouts(std::chrono::milliseconds(5000), std::chrono::milliseconds(5000));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    run_musixmatch(rest);
  } else {
    run_deezer(rest);
  }
  return 0;
}
