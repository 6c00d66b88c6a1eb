// Ranking one song's YouTube candidates: order_results over 20 videos, as
// the pipeline does once per song (after the four metadata providers, which
// have fewer candidates each).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tunecrate/utils/ranking.hpp"

namespace tunecrate {
namespace {

// Holds its YoutubeVideo by value, so the pointer from youtube_video() stays valid for as long as
// the song lives.
class BenchVideo : public Song {
 public:
  BenchVideo(SongFields fields, YoutubeVideo video) : Song(std::move(fields)), video_(std::move(video)) {}
  const YoutubeVideo* youtube_video() const override { return &video_; }

 private:
  YoutubeVideo video_;
};

// The length is stored twice: as a double in the song's duration and cut to whole seconds in the
// video. An unverified video keeps its badges empty.
SongPtr video(std::string title, std::vector<std::string> artists, double length, bool verified) {
  SongFields f;
  f.title = std::move(title);
  f.artists = std::move(artists);
  f.duration = length;
  YoutubeVideo v;
  v.length = static_cast<long long>(length);
  if (verified) v.badges = {"BADGE_STYLE_TYPE_VERIFIED_ARTIST"};
  return std::make_shared<BenchVideo>(std::move(f), std::move(v));
}

// A typical results page for "Bohemian Rhapsody -- Queen": the official
// uploads, lyric videos, live takes, covers, remixes, loops and reactions.
Results youtube_results(bool non_ascii) {
  const char* suffixes[] = {"(Official Video Remastered)",
                            "(Official Lyric Video)",
                            "(Live Aid 1985)",
                            "(Remastered 2011)",
                            "- Piano Cover",
                            "(8D Audio)",
                            "[10 hour version]",
                            "(Lyrics)",
                            "Reaction!",
                            "(Acoustic)"};
  const char* channels[] = {"Queen Official", "Queen - Topic", "QueenVEVO", "Piano Guy", "8D Tunes",
                            "Lyrics Channel", "Random Fan",    "Queen",     "Loops_off", "Reactor"};
  Results results;
  auto& list = results["youtube"];
  for (int i = 0; i < 20; ++i) {
    std::string title = i % 3 == 0 ? "Queen - Bohemian Rhapsody " : "Bohemian Rhapsody ";
    // Replaces the title chosen above on even i, so ten of the twenty titles mix Cyrillic and
    // Latin text; the suffix is still added after it.
    if (non_ascii && i % 2 == 0) title = "Богемская рапсодия Queen – Bohemian Rhapsody ";
    title += suffixes[i % 10];
    std::vector<std::string> artists;
    if (i % 3 == 0) artists.push_back("Queen");
    // 7 and 10 share no factor, so ten videos in a row use each channel once, in a different order
    // from the suffixes: i = 3 pairs "(Remastered 2011)" with "Queen - Topic".
    artists.push_back(channels[(i * 7) % 10]);
    // Lengths run from 354 to 366 s, near the reference's 355; i = 0, 7 and 14 get two minutes
    // more (474, 480 and 486 s).
    list.push_back(video(title, artists, 354 + (i % 5) * 3 + (i % 7 == 0 ? 120 : 0), i % 4 == 0));
  }
  return results;
}

SongList reference() {
  SongFields f;
  f.title = "Bohemian Rhapsody - Remastered 2011";
  f.artists = {"Queen"};
  f.duration = 355;
  f.copyright = "© 2011 Hollywood Records, Inc.";
  return {std::make_shared<Song>(std::move(f))};
}

// The candidates and the reference are built once, outside the timed loop, so an iteration covers
// the ranking and the release of its list.
void BM_OrderTwentyVideos(benchmark::State& state) {
  Results results = youtube_results(state.range(0) != 0);
  SongList best = reference();
  order_results("youtube", best, results);  // builds the patterns and the transliterator once
  for (auto _ : state) {
    SongList ordered = order_results("youtube", best, results);
    benchmark::DoNotOptimize(ordered.data());
  }
  // Counts videos, not rankings; the 20 must match the loop bound in youtube_results.
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_OrderTwentyVideos)->ArgName("non_ascii")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tunecrate

BENCHMARK_MAIN();
