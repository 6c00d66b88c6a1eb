#include "tunecrate/pipeline.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/services_testing.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/utils/ranking.hpp"
#include "tunecrate/utils/service_request.hpp"

// Songs are made with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tunecrate {
namespace {

TEST(ParseQuery, SplitsSongArtistAndMarket) {
  struct Case {
    std::string query;
    ParsedQuery expected;
  } cases[] = {
      {"alpha -- beta market:GB", {"alpha", "beta", "GB"}},
      {"market:fr-CA alpha", {" alpha", std::nullopt, "FR-CA"}},
      {"alpha market:se", {"alpha ", std::nullopt, "SE"}},
      {"alpha -- beta -- gamma", {"alpha", "beta -- gamma", std::nullopt}},
      {"alpha --", {"alpha", "", std::nullopt}},
      {"  alpha  ", {"  alpha  ", std::nullopt, std::nullopt}},
      {"in supermarket:x", {"in supermarket:x", std::nullopt, std::nullopt}},
      {"Market:GB song", {"Market:GB song", std::nullopt, std::nullopt}},
      {"a market:GB -- b market:FR", {"a", "b market:FR", "GB"}},
      {"a--b", {"a", "b", std::nullopt}},
      {"(market:é_1-x) song", {"() song", std::nullopt, "é_1-X"}},
      {"market:", {"market:", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.expected) << c.query;
}

TEST(ParseQuery, CutsOutAVideoNamedAnywhereInTheText) {
  const std::string id = "dQw4w9WgXcQ";
  struct Case {
    std::string query;
    ParsedQuery expected;
  } cases[] = {
      {"Song -- Artist youtube:" + id, {"Song", "Artist", std::nullopt, id}},
      {"youtube:" + id + " Song market:GB", {" Song ", std::nullopt, "GB", id}},
      {"Song https://www.youtube.com/watch?v=" + id + "&t=42s", {"Song ", std::nullopt, std::nullopt, id}},
      {"Song -- A https://youtu.be/" + id + "?si=x1", {"Song", "A", std::nullopt, id}},
      {"https://music.youtube.com/watch?list=RD&v=" + id + "#t=3 -- A", {"", "A", std::nullopt, id}},
      // An id may hold "--": it is cut out before the text is split.
      {"Song http://m.youtube.com/watch?feature=share&v=ab--cd_efgh",
       {"Song ", std::nullopt, std::nullopt, "ab--cd_efgh"}},
      {"Song https://youtube.com/watch?v=" + id, {"Song ", std::nullopt, std::nullopt, id}},
      // Named, but no id: download_song refuses these.
      {"Song youtube:short", {"Song ", std::nullopt, std::nullopt, "short"}},
      {"Song youtube:", {"Song ", std::nullopt, std::nullopt, ""}},
      {"Song https://www.youtube.com/watch?list=PL1", {"Song ", std::nullopt, std::nullopt, ""}},
      // Only the first; no "youtube:" inside a word.
      {"a youtube:" + id + " youtube:aaaaaaaaaaa", {"a  youtube:aaaaaaaaaaa", std::nullopt, std::nullopt, id}},
      {"myyoutube:" + id, {"myyoutube:" + id, std::nullopt, std::nullopt, std::nullopt}},
      {"https://www.youtube.com/results?search_query=x", {"https://www.youtube.com/results?search_query=x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.expected) << c.query;

  for (const char* good : {"dQw4w9WgXcQ", "ab--cd_efgh", "___________"}) EXPECT_TRUE(is_video_id(good)) << good;
  for (const char* bad : {"", "short", "dQw4w9WgXcQQ", "dQw4w9WgXc ", "dQw4w9WgXc%", "dQw4w9WgXc\xc3\xa9"}) {
    EXPECT_FALSE(is_video_id(bad)) << bad;
  }
}

TEST(WatchUrl, EncodesTheVideoId) {
  services::set_base_url(kYoutubeService, "http://127.0.0.1:9");
  EXPECT_EQ(watch_url("dQw4w9WgXcQ_-"), "http://127.0.0.1:9/watch?v=dQw4w9WgXcQ_-");
  EXPECT_EQ(watch_url("a b&c/é"), "http://127.0.0.1:9/watch?v=a%20b%26c/%C3%A9");
  services::reset_defaults();
}

SongPtr song(const std::string& title, const std::string& artist = "artist") {
  return std::make_shared<Song>(SongFields{.title = title, .artists = {artist}});
}

SongPtr video_song(std::string title, std::string id) {
  YoutubeVideo video;
  video.id = std::move(id);
  return std::make_shared<YoutubeSong>(SongFields{.title = std::move(title)}, std::move(video));
}

// Slots that answer from fixed lists and record what the pipeline asks.
struct FakeSlots {
  std::mutex mutex;
  std::vector<std::string> order_calls;
  std::vector<std::vector<std::string>> reference_titles;
  std::string downloaded_url;
  std::filesystem::path download_folder;
  Results finished;
  SongFolders finish_folders;
  std::optional<loudness::Loudness> finish_loudness;
  bool work_existed = false;

  PipelineSlots make(std::vector<std::pair<std::string, SearchFn>> searches) {
    return PipelineSlots{
        std::move(searches),
        [this](const std::string& provider, const SongList& best, const Results& results) {
          std::lock_guard lock(mutex);
          order_calls.push_back(provider);
          std::vector<std::string> titles;
          for (const auto& s : best) titles.push_back(s->title());
          reference_titles.push_back(titles);
          SongList list = results.at(provider);
          std::reverse(list.begin(), list.end());  // shows that the ranked list is used
          return list;
        },
        [this](const std::string& url, const std::filesystem::path& folder) {
          downloaded_url = url;
          download_folder = folder;
          ++downloads;
          return std::pair<std::string, SongPtr>{"file.mp3", downloader_song};
        },
        // As finish_song does, without a file: the downloader's record
        // enters the results, the final name is asked for, and the lyrics
        // file goes beside the MP3 when there are lyrics.
        [this](Results& results, const std::string& filename, const SongPtr& downloaded, const SongFolders& folders,
               const std::optional<loudness::Loudness>& loudness) {
          results[provider_key::kYoutubeDl] = SongList{downloaded};
          finished = results;
          finish_loudness = loudness;
          finish_folders = folders;
          work_existed = std::filesystem::is_directory(folders.work);
          const std::string name = "final " + filename;
          if (folders.take_name) {
            if (auto earlier = folders.take_name(name)) {
              FinishedFiles repeat("");
              repeat.repeat_of = std::move(*earlier);
              return repeat;
            }
          }
          FinishedFiles files(name);
          if (lyrics_file_text(tag_maps(results))) files.lrc = lrc_filename(name);
          return files;
        },
    };
  }
  SongPtr downloader_song = song("downloaded");
  int downloads = 0;
};

SearchFn answer(SongList list) {
  return
      [list](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) { return list; };
}

TEST(DownloadSong, RanksEachProviderAgainstTheOthersFirstEntries) {
  services::set_base_url(kYoutubeService, "http://127.0.0.1:9");
  FakeSlots fake;
  auto slots = fake.make({{"spotify", answer({song("s1"), song("s2")})},
                          {"itunes", answer({song("i1"), song("i2")})},
                          {"musixmatch", answer({})},
                          {"deezer", answer({song("d1"), song("d2")})},
                          {"youtube", answer({video_song("y1", "id1"), video_song("y2", "id2")})}});
  EXPECT_EQ(download_song("alpha -- beta", slots), "final file.mp3");
  EXPECT_EQ(fake.order_calls, (std::vector<std::string>{"itunes", "musixmatch", "deezer", "youtube"}));
  // A list ranked earlier enters later references with its new first entry;
  // musixmatch found nothing, so its placeholder (empty title) stands in.
  EXPECT_EQ(fake.reference_titles[0], (std::vector<std::string>{"s1", "", "d1", "y1"}));
  EXPECT_EQ(fake.reference_titles[1], (std::vector<std::string>{"s1", "i2", "d1", "y1"}));
  EXPECT_EQ(fake.reference_titles[2], (std::vector<std::string>{"s1", "i2", "", "y1"}));
  EXPECT_EQ(fake.reference_titles[3], (std::vector<std::string>{"s1", "i2", "", "d2"}));
  EXPECT_EQ(fake.downloaded_url, "http://127.0.0.1:9/watch?v=id2");
  EXPECT_EQ(fake.finished.at("spotify").front()->title(), "s1");  // never ranked
  EXPECT_TRUE(fake.finished.at("musixmatch").front()->empty());
  services::reset_defaults();
}

// The lyrics source is asked with the chosen reference while the audio
// downloads: a slow one never holds the download (and the YouTube lock it
// takes) back, and its records reach the tag.
TEST(DownloadSong, AsksTheLyricsSourceWhileTheAudioDownloads) {
  FakeSlots fake;
  auto slots = fake.make({{"spotify", answer({std::make_shared<Song>(SongFields{
                                          .title = "s1", .artists = {"a1"}, .album = "al", .duration = 201})})},
                          {"youtube", answer({video_song("y1", "id1")})}});
  std::mutex mutex;
  std::condition_variable changed;
  bool downloading = false;
  bool lyrics_waited_for_download = false;
  Song asked;
  slots.lyrics.emplace_back("lrclib", [&](const Song& reference) {
    std::unique_lock lock(mutex);
    asked = Song(SongFields{.title = reference.title(), .artists = reference.artists(),
                            .album = reference.album(), .duration = reference.duration()});
    // Answers only once the download has started (or after a long wait, so
    // that a pipeline that waits for it first fails instead of hanging).
    lyrics_waited_for_download = changed.wait_for(lock, std::chrono::seconds(20), [&] { return downloading; });
    return SongList{std::make_shared<Song>(SongFields{.lyrics = std::string("words")})};
  });
  auto download = slots.download;
  slots.download = [&, download](const std::string& url, const std::filesystem::path& folder) {
    {
      std::lock_guard lock(mutex);
      downloading = true;
    }
    changed.notify_all();
    return download(url, folder);
  };

  SongOutcome outcome;
  drive_song("s1 -- a1", outcome, SongOptions{}, slots);

  EXPECT_TRUE(lyrics_waited_for_download);
  EXPECT_EQ(asked.title(), "s1");
  EXPECT_EQ(asked.artists(), std::vector<std::string>{"a1"});
  EXPECT_EQ(asked.album(), "al");
  EXPECT_EQ(asked.duration(), 201);
  ASSERT_TRUE(fake.finished.contains("lrclib"));
  EXPECT_EQ(std::get<std::string>(fake.finished.at("lrclib").front()->lyrics()), "words");
  ASSERT_TRUE(outcome.tag);
  EXPECT_EQ(outcome.tag->lyrics_from, "LRCLIB");
}

TEST(DownloadSong, ADryRunShowsWhereItsLyricsComeFrom) {
  FakeSlots fake;
  auto slots = fake.make({{"spotify", answer({song("s1")})}, {"youtube", answer({video_song("y1", "id1")})}});
  slots.lyrics.emplace_back("lrclib", [](const Song&) {
    return SongList{std::make_shared<Song>(), std::make_shared<Song>(SongFields{.lyrics = TimedLyrics{{"x", 1}}})};
  });
  SongOutcome outcome;
  SongOptions options;
  options.dry_run = true;
  drive_song("s1", outcome, options, slots);
  EXPECT_EQ(fake.downloads, 0);
  ASSERT_TRUE(outcome.tag);
  EXPECT_EQ(outcome.tag->lyrics, LyricsKind::Timed);
  EXPECT_NE(format_dry_run(outcome).find("  lyrics   timed (from LRCLIB)\n"), std::string::npos)
      << format_dry_run(outcome);
}

TEST(DownloadSong, ReportsAFailedSearchAndGoesOn) {
  FakeSlots fake;
  auto failing = [](const std::string&, const std::optional<std::string>&,
                    const std::optional<std::string>&) -> SongList { throw std::runtime_error("itunes is down"); };
  auto slots = fake.make(
      {{"spotify", answer({song("s1")})}, {"itunes", failing}, {"youtube", answer({video_song("y1", "id1")})}});
  testing::internal::CaptureStderr();
  auto result = download_song("alpha", slots);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, "final file.mp3");
  EXPECT_NE(err.find("Error when executing itunes:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("itunes is down"), std::string::npos) << err;
  EXPECT_TRUE(fake.finished.at("itunes").front()->empty());  // counted as found nothing
}

TEST(DownloadSong, EndsWhenYoutubeHasNothingButWaitsForRunningSearches) {
  FakeSlots fake;
  std::atomic<bool> slow_finished{false};
  auto slow_failing = [&](const std::string&, const std::optional<std::string>&,
                          const std::optional<std::string>&) -> SongList {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    slow_finished = true;
    throw std::runtime_error("late failure");
  };
  auto slots = fake.make({{"spotify", slow_failing}, {"youtube", answer({})}});
  log::Capture capture;
  testing::internal::CaptureStderr();
  auto result = download_song("alpha", slots);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(slow_finished.load());  // the song ended only after the slow search
  EXPECT_EQ(err.find("late failure"), std::string::npos) << "a search after the end is not reported";
  EXPECT_TRUE(capture.contains("[tunecrate] No videos available!"));
  EXPECT_TRUE(fake.order_calls.empty());
}

// A YouTube search that failed says nothing about the song's videos: it
// is reported, and the song fails with its error once its other searches
// have ended. Only a search that read YouTube's answer and found no video
// ends the song with "No videos available!".
TEST(DriveSong, AFailedYoutubeSearchFailsTheSongAndOnlyNoResultsIsNoVideo) {
  const struct Case {
    const char* what;
    std::exception_ptr error;
    bool no_video;
  } cases[] = {
      {"rate-limited",
       std::make_exception_ptr(
           RateLimitError("Rate limited by YouTube (429 Too Many Requests, no usable Retry-After): giving up")),
       false},
      {"timed out", std::make_exception_ptr(http::HttpError("GET http://127.0.0.1:9/results: Timeout was reached")),
       false},
      {"error page", std::make_exception_ptr(YoutubeSearchError("YouTube answered the search with 500")), false},
      {"consent page", std::make_exception_ptr(YoutubeConsentError("YouTube showed its cookie consent page")), false},
      {"no video in the page", std::make_exception_ptr(YoutubeNoResultsError("No results!")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSlots fake;
    std::atomic<bool> slow_finished{false};
    auto slow = [&](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      slow_finished = true;
      return SongList{song("s1")};
    };
    auto failing = [&c](const std::string&, const std::optional<std::string>&,
                        const std::optional<std::string>&) -> SongList { std::rethrow_exception(c.error); };
    auto slots = fake.make({{"spotify", slow}, {"youtube", failing}});
    log::Capture capture;
    testing::internal::CaptureStderr();
    SongOutcome outcome;
    std::string thrown;
    try {
      drive_song("alpha -- beta", outcome, {}, slots);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error when executing youtube:"), std::string::npos) << err;
    EXPECT_TRUE(slow_finished.load()) << "the song ended before its other search";
    EXPECT_TRUE(fake.downloaded_url.empty());
    if (c.no_video) {
      EXPECT_EQ(thrown, "");
      EXPECT_EQ(outcome.status, SongStatus::NoVideo);
      EXPECT_EQ(outcome.error_message, "No results!");
      EXPECT_TRUE(capture.contains("[tunecrate] No videos available!"));
    } else {
      std::string expected;
      try {
        std::rethrow_exception(c.error);
      } catch (const std::exception& e) {
        expected = e.what();
      }
      EXPECT_EQ(thrown, expected);
      EXPECT_FALSE(capture.contains("No videos available!")) << capture.text();
    }
  }
}

TEST(DownloadSong, RankingThatKeepsNoVideoEndsTheSong) {
  FakeSlots fake;
  auto slots = fake.make({{"spotify", answer({song("s1")})}, {"youtube", answer({video_song("y1", "id1")})}});
  slots.order_results = [](const std::string&, const SongList&, const Results&) { return SongList{}; };
  log::Capture capture;
  EXPECT_EQ(download_song("alpha", slots), std::nullopt);
  EXPECT_TRUE(capture.contains("No videos available!"));
  EXPECT_TRUE(fake.downloaded_url.empty());
}

// Searches that count their calls.
struct CountedSearches {
  std::mutex mutex;
  std::map<std::string, int> calls;
  SearchFn answer(const std::string& key, SongList list) {
    return [this, key, list](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) {
      std::lock_guard lock(mutex);
      ++calls[key];
      return list;
    };
  }
};

SongPtr video(const std::string& title, const std::string& id, const std::string& channel = "Chan",
              long long length = 200) {
  YoutubeVideo record;
  record.id = id;
  record.title = title;
  record.channel = channel;
  record.length = length;
  SongFields fields;
  fields.title = title;
  fields.artists = {channel};
  fields.duration = static_cast<double>(length);
  return std::make_shared<YoutubeSong>(std::move(fields), std::move(record));
}

TEST(DriveSong, ANamedVideoSkipsTheYoutubeSearchAndIsTheOneDownloaded) {
  services::set_base_url(kYoutubeService, "http://127.0.0.1:9");
  FakeSlots fake;
  CountedSearches searches;
  auto slots = fake.make({{"spotify", searches.answer("spotify", {song("s1")})},
                          {"itunes", searches.answer("itunes", {song("i1")})},
                          {"youtube", searches.answer("youtube", {video("y1", "id1")})}});
  SongOutcome outcome;
  drive_song("alpha -- beta https://youtu.be/ab--cd_efgh?t=1", outcome, {}, slots);
  EXPECT_EQ(searches.calls, (std::map<std::string, int>{{"itunes", 1}, {"spotify", 1}}));
  EXPECT_EQ(fake.order_calls, std::vector<std::string>{"itunes"});  // the others are still ranked
  EXPECT_EQ(fake.downloaded_url, "http://127.0.0.1:9/watch?v=ab--cd_efgh");
  EXPECT_TRUE(outcome.named_video);
  EXPECT_EQ(outcome.status, SongStatus::Downloaded);
  EXPECT_EQ(outcome.written, std::vector<std::string>{"final file.mp3"});
  ASSERT_TRUE(outcome.chosen);
  EXPECT_EQ(outcome.chosen->id, "ab--cd_efgh");
  EXPECT_EQ(outcome.chosen->title, "downloaded");  // what yt-dlp said of it
  EXPECT_FALSE(outcome.chosen->score);
  // The search's placeholder stands in for YouTube's record in the tag.
  EXPECT_TRUE(fake.finished.at("youtube").front()->empty());

  // An id that is none fails the song before anything is asked.
  searches.calls.clear();
  for (const char* query : {"alpha youtube:short", "alpha https://www.youtube.com/watch?list=PL1"}) {
    SongOutcome failed;
    EXPECT_THROW(drive_song(query, failed, {}, slots), VideoReferenceError) << query;
  }
  try {
    download_song("alpha youtube:dQw4w9WgXc!", slots);
  } catch (const VideoReferenceError& e) {
    EXPECT_NE(std::string(e.what()).find("'dQw4w9WgXc!' in the song text is not a YouTube video id"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(searches.calls.empty());
  services::reset_defaults();
}

// When no metadata service gave a record, the videos are ranked against
// the song text; as soon as one did, its record is the reference as always.
TEST(DriveSong, ASongNoCatalogueKnowsIsRankedAgainstItsText) {
  struct Case {
    std::string query;
    SongList spotify;
    bool no_catalogue;
    std::vector<std::string> youtube_reference;  // title, then artists
  } cases[] = {
      {"Harbour Session -- Nora Vale", {}, true, {"Harbour Session", "Nora Vale"}},
      {"Harbour Session -- Nora Vale", {song("Harbour Session", "Nora Vale")}, false, {"Harbour Session", "Nora Vale"}},
      {"Harbour Session -- Nora Vale", {song("Other Title", "Someone")}, false, {"Other Title", "Someone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.spotify.empty() ? " (no catalogue)" : ""));
    FakeSlots fake;
    std::vector<std::string> reference;
    auto failing = [](const std::string&, const std::optional<std::string>&,
                      const std::optional<std::string>&) -> SongList { throw std::runtime_error("refused"); };
    auto slots = fake.make({{"spotify", answer(c.spotify)},
                            {"itunes", failing},  // a refusal counts as nothing
                            {"youtube", answer({video("Harbour Session", "id1")})}});
    slots.order_results = [&](const std::string& provider, const SongList& best, const Results& results) {
      if (provider == "youtube") {
        const SongPtr merged = Song::merge(best);
        reference = {merged->title()};
        for (const auto& artist : merged->artists()) reference.push_back(artist);
      }
      return results.at(provider);
    };
    log::Capture capture;
    testing::internal::CaptureStderr();
    SongOutcome outcome;
    drive_song(c.query, outcome, {}, slots);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reference, c.youtube_reference);
    EXPECT_EQ(outcome.no_catalogue, c.no_catalogue);
    EXPECT_EQ(capture.contains("[tunecrate] No catalogue knows 'Harbour Session -- Nora Vale': the videos are ranked "
                               "against the song text"),
              c.no_catalogue);
    EXPECT_EQ(fake.downloaded_url.empty(), false);
  }
}

// Without an artist in the text there is no artist to compare: the title,
// the version words and the official words still rank the videos.
TEST(DriveSong, ASongNoCatalogueKnowsWithoutAnArtistIsRankedOnItsTitle) {
  FakeSlots fake;
  auto slots = fake.make({{"spotify", answer({})},
                          {"youtube", answer({video("Something Else", "other"), video("Harbour Session (Live)", "live"),
                                              video("Harbour Session", "plain"),
                                              video("Nora Vale - Harbour Session (Official Audio)", "official")})}});
  slots.order_results = default_slots().order_results;
  slots.score_results = default_slots().score_results;
  log::Capture capture;
  SongOutcome outcome;
  drive_song("Harbour Session", outcome, {}, slots);
  EXPECT_TRUE(outcome.no_catalogue);
  ASSERT_TRUE(outcome.chosen);
  EXPECT_EQ(outcome.chosen->id, "official");
  ASSERT_EQ(outcome.next.size(), 2u);
  EXPECT_EQ(outcome.next[0].id, "plain");
  EXPECT_EQ(outcome.next[1].id, "live");
  EXPECT_GT(*outcome.chosen->score, *outcome.next[0].score);
  EXPECT_TRUE(fake.downloaded_url.ends_with("=official")) << fake.downloaded_url;
}

// --dry-run decides what the real run then does, and stops short of it.
TEST(DriveSong, ADryRunChoosesAsTheRealRunAndDownloadsNothing) {
  services::set_base_url(kYoutubeService, "http://127.0.0.1:9");
  FakeSlots fake;
  SongFields known;
  known.title = "alpha";
  known.artists = {"beta", "gamma"};
  known.album = "delta";
  known.duration = 215.5;
  known.isrc = "GBXXX1900001";
  known.lyrics = std::string("la la");
  auto slots = fake.make(
      {{"spotify", answer({std::make_shared<Song>(known)})},
       {"youtube", answer({video("alpha", "v1"), video("alpha", "v2"), video("alpha", "v3"), video("alpha", "v4")})}});
  slots.score_results = [](const std::string& provider, const SongList&, const Results& results) {
    std::vector<ScoredSong> scored;
    double average = 90;
    for (const auto& s : results.at(provider)) scored.push_back({s, CandidateScore{{}, average--}});
    std::reverse(scored.begin(), scored.end());
    return scored;
  };

  SongOutcome dry;
  drive_song("alpha -- beta", dry, SongOptions{.dry_run = true}, slots);
  EXPECT_EQ(dry.status, SongStatus::DryRun);
  EXPECT_TRUE(fake.downloaded_url.empty());
  EXPECT_TRUE(fake.finished.size() == 0) << "the tag writer ran";
  ASSERT_TRUE(dry.chosen);
  EXPECT_EQ(dry.chosen->id, "v4");
  EXPECT_EQ(dry.chosen->url, "http://127.0.0.1:9/watch?v=v4");
  EXPECT_EQ(dry.chosen->score, 87);
  ASSERT_EQ(dry.next.size(), kNextCandidates);
  EXPECT_EQ(dry.next[0].id, "v3");
  EXPECT_EQ(dry.next[1].score, 89);
  ASSERT_TRUE(dry.tag);
  EXPECT_EQ(dry.tag->artists, "beta, gamma");
  EXPECT_EQ(dry.tag->album, "delta");
  EXPECT_EQ(dry.tag->isrc, "GBXXX1900001");
  EXPECT_EQ(dry.tag->length_ms, 215500);
  EXPECT_EQ(dry.tag->lyrics, LyricsKind::Plain);
  EXPECT_TRUE(dry.written.empty());

  SongOutcome real;
  drive_song("alpha -- beta", real, {}, slots);
  EXPECT_EQ(fake.downloaded_url, dry.chosen->url);
  EXPECT_EQ(real.status, SongStatus::Downloaded);
  EXPECT_EQ(real.written, (std::vector<std::string>{"final file.mp3", "final file.lrc"}));
  services::reset_defaults();
}

// The download and the tag writer share one folder of the song's own inside
// the destination; it goes with whatever is in it when the song ends, also
// when the song fails, and the destination gets only what the tag writer
// moves there.
TEST(DownloadSong, WorksInAPrivateFolderThatGoesWithTheSong) {
  namespace fs = std::filesystem;
  const fs::path destination = fs::temp_directory_path() / ("tunecrate-pipeline-" + std::to_string(::getpid()));
  fs::remove_all(destination);
  fs::create_directories(destination);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the tag writer fails" : "the song succeeds");
    FakeSlots fake;
    auto slots = fake.make({{"spotify", answer({song("alpha")})}, {"youtube", answer({video_song("y1", "id1")})}});
    const auto fake_download = slots.download;
    slots.download = [&](const std::string& url, const fs::path& folder) {
      std::ofstream(folder / "file.mp3") << "audio";
      return fake_download(url, folder);
    };
    if (fails) {
      slots.finish = [](Results&, const std::string&, const SongPtr&, const SongFolders&,
                        const std::optional<loudness::Loudness>&) -> std::string {
        throw std::runtime_error("cannot tag");
      };
      EXPECT_THROW(download_song("alpha", slots, destination), std::runtime_error);
    } else {
      EXPECT_EQ(download_song("alpha", slots, destination), "final file.mp3");
      EXPECT_TRUE(fake.work_existed);
      EXPECT_EQ(fake.finish_folders.work, fake.download_folder);
      EXPECT_EQ(fake.finish_folders.destination, destination);
    }
    EXPECT_EQ(fake.download_folder.parent_path(), destination);
    EXPECT_TRUE(fake.download_folder.filename().string().starts_with(".tunecrate-"));
    EXPECT_FALSE(fs::exists(fake.download_folder));
    EXPECT_TRUE(fs::is_empty(destination));
  }
  fs::remove_all(destination);
}

// --portable-names reaches the tag writer with the song's folders.
TEST(DriveSong, TheSongsOptionsSayWhetherTheFinalNamesArePortable) {
  namespace fs = std::filesystem;
  const fs::path destination = fs::temp_directory_path() / ("tunecrate-portable-" + std::to_string(::getpid()));
  fs::create_directories(destination);
  for (const bool portable : {false, true}) {
    FakeSlots fake;
    const auto slots = fake.make(
        {{"spotify", answer({song("alpha")})}, {"youtube", answer({video_song("y1", "id1")})}});
    SongOptions options;
    options.destination = destination;
    options.portable_names = portable;
    SongOutcome outcome;
    drive_song("alpha", outcome, options, slots);
    EXPECT_EQ(outcome.status, SongStatus::Downloaded);
    EXPECT_EQ(fake.finish_folders.portable_names, portable);
  }
  fs::remove_all(destination);
}

// A video as the YouTube search makes it of a results page entry.
SongPtr searched_video(const std::string& id, const std::string& title, const std::string& channel) {
  const Json entry = {{"videoRenderer",
                       {{"videoId", id},
                        {"title", {{"runs", {{{"text", title}}}}}},
                        {"ownerText", {{"runs", {{{"text", channel}}}}}},
                        {"lengthText", {{"simpleText", "3:20"}}}}}};
  return std::make_shared<YoutubeSong>(map_video(entry));
}

// The real run writes the names that --dry-run shows: the video's title
// taken apart (not the downloader's whole title), each artist once.
TEST(DriveSong, ASongNoCatalogueKnowsHasTheSameNamesInADryRunAsInTheRealRun) {
  services::set_base_url(kYoutubeService, "http://127.0.0.1:9");
  const struct Case {
    std::string query, title, artists;
  } cases[] = {
      {"Loner -- Solo", "Loner", "Solo"},
      {"Loner", "Loner", "Solo"},
      {"Other -- Someone https://youtu.be/abcdefghijk", "Other", "Someone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FakeSlots fake;
    SongFields page;  // what yt-dlp reads from the watch page
    page.title = "Solo - Loner (Official Video)";
    page.artists = {"Solo"};
    page.duration = 200;
    fake.downloader_song = std::make_shared<Song>(page);
    auto slots =
        fake.make({{"spotify", answer({})},
                   {"itunes", answer({})},
                   {"youtube", answer({searched_video("abcdefghijk", "Solo - Loner (Official Video)", "Solo")})}});
    slots.order_results = default_slots().order_results;
    log::Capture capture;
    SongOutcome dry, real;
    drive_song(c.query, dry, SongOptions{.dry_run = true}, slots);
    drive_song(c.query, real, {}, slots);
    ASSERT_EQ(real.status, SongStatus::Downloaded);
    ASSERT_TRUE(dry.tag && real.tag);
    EXPECT_EQ(dry.tag->title, c.title);
    EXPECT_EQ(dry.tag->artists, c.artists);
    EXPECT_EQ(real.tag->title, c.title);
    EXPECT_EQ(real.tag->artists, c.artists);
    // The tag writer gets records that name the file so.
    std::string title, artist;
    make_frames(merge_dicts(tag_maps(fake.finished)), title, artist);
    EXPECT_EQ(artist + " - " + title, c.artists + " - " + c.title);
    EXPECT_EQ(real.chosen->title, "Solo - Loner (Official Video)");  // the video keeps its own title
  }
  services::reset_defaults();
}

// With the batch's claims: a song whose video an earlier song of the run
// downloaded, or whose final name an earlier song took, is a repeat of it,
// downloads and moves nothing, and names the files it shares.
TEST(DriveSong, ASongReachingAVideoOrANameOfAnEarlierSongIsARepeat) {
  FakeSlots fake;
  // The video each song text finds; every song's final name is the same.
  auto videos = [](const std::string& text, const std::optional<std::string>&, const std::optional<std::string>&) {
    return SongList{video(text, text.starts_with("other") ? "vid-other" : "vid-same")};
  };
  auto slots = fake.make({{"spotify", answer({song("alpha", "beta")})}, {"youtube", videos}});
  BatchClaims claims;
  SongOptions options;
  options.claims = &claims;
  log::Capture capture;
  auto run = [&](const std::string& text) {
    SongOutcome outcome;
    drive_song(text, outcome, options, slots);
    return outcome;
  };

  const SongOutcome first = run("same A");
  EXPECT_EQ(first.status, SongStatus::Downloaded);
  EXPECT_EQ(first.written, std::vector<std::string>{"final file.mp3"});
  const EarlierSong shared{"same A", {"final file.mp3"}};

  const SongOutcome same_video = run("same B");
  EXPECT_EQ(same_video.status, SongStatus::Repeat);
  EXPECT_EQ(same_video.repeat_of, shared);
  EXPECT_TRUE(same_video.written.empty());
  EXPECT_EQ(fake.downloads, 1) << "the video was downloaded again";

  const SongOutcome same_name = run("other C");  // another video, the same final name
  EXPECT_EQ(fake.downloads, 2);
  EXPECT_EQ(same_name.status, SongStatus::Repeat);
  EXPECT_EQ(same_name.repeat_of, shared);
  EXPECT_TRUE(same_name.written.empty());

  // That other video is now C's: a song that reaches it shares A's file through C.
  const SongOutcome through = run("other D");
  EXPECT_EQ(fake.downloads, 2);
  EXPECT_EQ(through.repeat_of, (EarlierSong{"other C", {"final file.mp3"}}));

  // A dry run claims nothing.
  SongOutcome dry;
  drive_song("same E", dry, SongOptions{.dry_run = true, .claims = &claims}, slots);
  EXPECT_EQ(dry.status, SongStatus::DryRun);
}

}  // namespace
}  // namespace tunecrate
