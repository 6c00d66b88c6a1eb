// Memory and time of expanding one long playlist link: a Spotify playlist of
// N tracks (10,000 by default, the most Spotify allows) served in pages of
// 100 by the local test server, read by collections::expand_links. Prints the
// resident memory before, the peak during the expansion (the peak is reset
// first, through /proc/self/clear_refs), and the bytes of the song texts
// themselves: the expansion should hold little beyond those and one page.
//
//   cmake -DTUNECRATE_BENCH=ON ... && ninja collections_bench && ./collections_bench [tracks]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_server.hpp"
#include "tunecrate/collections.hpp"
#include "tunecrate/platform/services.hpp"

using namespace tunecrate;

namespace {

constexpr size_t kPageSize = 100;
const std::string kPlaylist = "37i9dQZF1DXcBWIGoYBM5M";

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Starts a new peak ("5" resets VmHWM to the current resident size).
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  return static_cast<bool>(out << "5");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t tracks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  testing::TestServer server;
  server.point_services_here();
  server.route("spotify-token", "/get_access_token",
               testing::Reply::json(R"({"accessToken": "bench", "accessTokenExpirationTimestampMs": 4102444800000})"));
  std::vector<Json> entries;
  entries.reserve(tracks);
  for (size_t i = 0; i < tracks; ++i) {
    entries.push_back(testing::spotify_playlist_entry(
        testing::spotify_track("A Song Title Of Ordinary Length " + std::to_string(i), "Some Artist Name")));
  }
  testing::serve_spotify_collection(server, "playlists", kPlaylist, std::move(entries), kPageSize);
  // A first small read sets up the HTTP client and the token, so that the
  // measured read sees only what the expansion itself holds.
  testing::serve_spotify_collection(server, "albums", "4aawyAB9vmqN3uQ7FjRGTy",
                                    {testing::spotify_track("Warm-up", "Someone")}, kPageSize);
  collections::expand_links({"spotify:album:4aawyAB9vmqN3uQ7FjRGTy"});

  const long before = status_kb("VmRSS");
  const bool peak_reset = reset_peak();
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> songs = collections::expand_links({"spotify:playlist:" + kPlaylist});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kb("VmHWM");

  size_t text_bytes = 0;
  for (const auto& s : songs) text_bytes += s.capacity() + sizeof(std::string);
  std::printf("tracks %zu, pages %zu, songs %zu, %.2f s\n", tracks, (tracks + kPageSize - 1) / kPageSize, songs.size(),
              seconds);
  std::printf("resident before %ld kB, peak during %ld kB%s, growth %ld kB; song texts %zu kB\n", before, peak,
              peak_reset ? "" : " (peak not reset: since start)", peak - before, text_bytes / 1024);
  return songs.size() == tracks ? 0 : 1;
}
