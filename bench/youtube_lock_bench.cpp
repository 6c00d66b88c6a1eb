// How long youtube_lock is held by an audio download with a yt-dlp of its
// own (no warm workers), against how long the download runs outside it: the
// wait for the lock and the MP3 conversion (after the hand-back). yt-dlp
// starts once the lock is held, so its start-up is part of the hold. Real
// yt-dlp and FFmpeg against the local test server, which adds latency to
// the watch page and caps the audio's bandwidth so that the transfer takes
// a measurable time.
//
//   cmake -DTUNECRATE_BENCH=ON ... && ninja youtube_lock_bench && ./youtube_lock_bench [downloads]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/test_server.hpp"
#include "tunecrate/platform/json.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/providers/youtube_dl.hpp"

namespace fs = std::filesystem;
using namespace tunecrate;
using Clock = youtube_dl::Timings::Clock;

namespace {

constexpr std::chrono::milliseconds kPageLatency{150};
constexpr size_t kAudioBytesPerSecond = 64 * 1024;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_row(const char* label, const youtube_dl::Timings& t) {
  std::printf("%-10s %9.0f %9.0f %9.0f %9.0f\n", label, ms(t.locked - t.started), ms(t.ready - t.locked),
              ms(t.handed_back - t.ready), ms(t.converted - t.handed_back));
}

}  // namespace

int main(int argc, char** argv) {
  const int downloads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!subprocess::find_program("yt-dlp") || !subprocess::find_program("ffmpeg")) {
    std::fprintf(stderr, "yt-dlp and ffmpeg are needed\n");
    return 1;
  }
  fs::path work = fs::temp_directory_path() / ("tunecrate-lock-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  auto made = subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=20", "-c:a", "libopus", "-b:a", "64k",
                               (work / "audio.webm").string()});
  if (!made.status.success()) {
    std::fprintf(stderr, "ffmpeg: %s\n", made.err.c_str());
    return 1;
  }
  const std::string audio = testing::read_file((work / "audio.webm").string());

  testing::TestServer server;
  server.route("youtube", "/audio/.*", [&](const testing::Request&) {
    testing::Reply reply = testing::Reply::bytes(audio, "audio/webm");
    reply.bytes_per_second = kAudioBytesPerSecond;
    return reply;
  });
  server.route("youtube", "/watch", [&](const testing::Request& request) {
    std::string id = request.param("v").value_or("x");
    Json ld = {{"@context", "https://schema.org"},
               {"@type", "AudioObject"},
               {"name", "Bench " + id},
               {"author", "Bench"},
               {"duration", "PT20S"},
               {"uploadDate", "2020-01-01"},
               {"contentUrl", server.url("youtube") + "/audio/" + id + ".webm"},
               {"encodingFormat", "audio/webm"}};
    testing::Reply reply = testing::Reply::html("<html><head><script type=\"application/ld+json\">" + dump_json(ld) +
                                                "</script></head></html>");
    reply.delay = kPageLatency;
    return reply;
  });

  youtube_dl::DownloadSetup setup;
  setup.workdir = work;
  std::printf("audio %zu bytes at %zu B/s, page latency %lld ms\n\n", audio.size(), kAudioBytesPerSecond,
              static_cast<long long>(kPageLatency.count()));
  std::printf("all times in ms lock wait  start-up  transfer  converting\n");
  std::printf("(start-up and transfer hold youtube_lock; converting runs outside it)\n");

  // One after the other: the lock is never contended, so its hold is the
  // yt-dlp work between receiving the URL and the finished stream.
  std::vector<youtube_dl::Timings> sequential(downloads);
  for (int i = 0; i < downloads; ++i) {
    setup.timings = &sequential[i];
    youtube_dl::download(server.url("youtube") + "/watch?v=seq" + std::to_string(i), setup);
    print_row(("seq " + std::to_string(i)).c_str(), sequential[i]);
  }

  // All at once: the lock passes from one download to the next, each
  // starting its yt-dlp once it holds the lock.
  std::vector<youtube_dl::Timings> concurrent(downloads);
  std::vector<std::thread> threads;
  for (int i = 0; i < downloads; ++i) {
    threads.emplace_back([&, i] {
      youtube_dl::DownloadSetup own = setup;
      own.timings = &concurrent[i];
      youtube_dl::download(server.url("youtube") + "/watch?v=par" + std::to_string(i), own);
    });
  }
  for (auto& t : threads) t.join();
  std::sort(concurrent.begin(), concurrent.end(), [](auto& a, auto& b) { return a.locked < b.locked; });
  for (int i = 0; i < downloads; ++i) print_row(("par " + std::to_string(i)).c_str(), concurrent[i]);

  double startup = 0, held = 0;
  for (auto& t : sequential) {
    startup += ms(t.ready - t.locked);
    held += ms(t.handed_back - t.locked);
  }
  double busy = 0;
  for (auto& t : concurrent) busy += ms(t.handed_back - t.locked);
  double span = ms(concurrent.back().handed_back - concurrent.front().locked);
  std::printf("\nsequential: mean start-up inside the lock %.0f ms, mean lock hold %.0f ms\n", startup / downloads,
              held / downloads);
  std::printf("concurrent: lock busy %.0f ms of the %.0f ms from first take to last hand-back (%.0f%%)\n", busy, span,
              span > 0 ? 100.0 * busy / span : 100.0);
  fs::remove_all(work);
  return 0;
}
