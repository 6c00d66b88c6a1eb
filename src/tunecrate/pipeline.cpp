#include "tunecrate/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>

#include "tunecrate/error_report.hpp"
#include "tunecrate/lyrics_sources.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/services.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/platform/thread_pool.hpp"
#include "tunecrate/providers/youtube.hpp"
#include "tunecrate/tagging.hpp"
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate {
namespace {

// The limit of provider workers per song: more than the provider table has
// searches, and the pool starts only the threads its searches need.
constexpr size_t kProviderWorkers = 10;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("tunecrate");
  return l;
}

std::string repr(const std::optional<std::string>& value) { return value ? fmt::format("'{}'", *value) : "None"; }

// The first entry of every other provider, in preference order.
SongList get_best_songs(const std::string& provider, Results& results) {
  SongList best;
  for (const auto& key : reference_order()) {
    if (key == provider) continue;
    const SongList& list = results[key];
    if (!list.empty()) best.push_back(list.front());
  }
  return best;
}

// Ranks videos against a title alone, when no catalogue knew the song and
// its text names no artist: nothing to compare the artist with, so each
// video's own artists stand in for the reference's (the full artist score
// for every video); the title, the official and discard words and the
// length (none to compare with) rank them as usual.
std::vector<ScoredSong> rank_by_title(const std::string& title, const SongList& videos) {
  SongFields fields;
  fields.title = title;
  const Reference reference(SongList{std::make_shared<Song>(std::move(fields))});
  std::vector<ScoredSong> scored;
  if (reference.title_words.empty()) return scored;
  for (const auto& video : videos) {
    if (!video) continue;
    Reference own = reference;
    own.artists = {_normalize_sentence(text::join(video->artists(), " "))};
    if (own.artists.front().empty()) continue;
    if (auto score = score_candidate(own, *video)) scored.push_back({video, *score});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredSong& a, const ScoredSong& b) { return a.score.average > b.score.average; });
  return scored;
}

VideoChoice choice_of(const Song& song, std::optional<double> score) {
  VideoChoice choice;
  if (const YoutubeVideo* video = song.youtube_video()) {
    choice.id = video->id;
    choice.title = video->title;
    choice.channel = video->channel;
    choice.length = video->length;
  }
  choice.url = watch_url(choice.id);
  choice.score = score;
  return choice;
}

MergedTags merged_tags(const Results& results) { return merge_dicts(tag_maps(results)); }

// Notes `service` among the song's skipped ones, once.
void note_skipped(SongOutcome& outcome, const std::string& service) {
  auto& list = outcome.skipped_services;
  if (std::find(list.begin(), list.end(), service) == list.end()) list.push_back(service);
}

// A search that answered and found nothing, as opposed to one that failed.
bool found_no_video(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const YoutubeNoResultsError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Whether any metadata service's chosen record names the song.
bool catalogued(const PipelineSlots& slots, const Results& results) {
  for (const auto& [key, search] : slots.searches) {
    if (key == provider_key::kYoutube) continue;
    const SongList& list = results.at(key);
    if (!list.empty() && list.front() && !list.front()->empty()) return true;
  }
  return false;
}

// `song` with the title and artists of `names` (each where `names` has one).
SongPtr renamed(const SongFields& names, const SongPtr& song) {
  SongFields only_names;
  only_names.title = names.title;
  only_names.artists = names.artists;
  SongList both{std::make_shared<Song>(std::move(only_names))};
  if (song) both.push_back(song);
  return Song::merge(both);
}

// `why`: what the two songs share.
void mark_repeat(SongOutcome& outcome, EarlierSong earlier, std::string_view why) {
  logger()->info("'{}' is a repeat of '{}': {}, '{}'", outcome.query, earlier.text, why,
                 earlier.files.empty() ? std::string() : earlier.files.front());
  outcome.status = SongStatus::Repeat;
  outcome.repeat_of = std::move(earlier);
}

}  // namespace

std::string watch_url(const std::string& video_id) {
  return services::base_url(kYoutubeService) + "/watch?v=" + http::quote_path(video_id);
}

std::optional<std::string> download_song(const std::string& query, const PipelineSlots& slots,
                                         const std::filesystem::path& destination) {
  SongOutcome outcome;
  SongOptions options;
  options.destination = destination;
  drive_song(query, outcome, options, slots);
  if (outcome.status != SongStatus::Downloaded || outcome.written.empty()) return std::nullopt;
  return outcome.written.front();
}

namespace {

// One song's run: what its steps share. Lives on the song's worker for the
// length of drive_song.
struct SongRun {
  const std::string& query;
  SongOutcome& outcome;
  const SongOptions& options;
  const PipelineSlots& slots;
  ParsedQuery q;
  Results results;
  // The YouTube candidates with their scores, in rank order (when the
  // ranking gives scores).
  std::vector<ScoredSong> youtube_scores;
  // The title and artists of a song no catalogue knows.
  std::optional<SongFields> names;
  // The chosen video, claimed for this song within the batch.
  std::optional<BatchClaims::Claim> video_claim;
  // The final name, claimed for this song within the batch.
  std::optional<BatchClaims::Claim> name_claim;
};

// The song text read (or the collection's data taken as it is), and a video
// it names checked.
ParsedQuery read_song_text(const std::string& query, const SongOptions& options, SongOutcome& outcome) {
  ParsedQuery q = options.query ? *options.query : parse_query(query);
  logger()->debug("Parsed query: song = {}, artist = {}, market = {}", repr(q.song), repr(q.artist), repr(q.market));
  if (q.video) {
    logger()->debug("Named video: {}", repr(q.video));
    if (!is_video_id(*q.video)) {
      throw VideoReferenceError((q.video->empty() ? std::string("the song text names no YouTube video id")
                                                  : "'" + *q.video + "' in the song text is not a YouTube video id") +
                                ": an id is 11 characters of A-Z, a-z, 0-9, '_' and '-', as in youtube:dQw4w9WgXcQ");
    }
    outcome.named_video = true;
  }
  return q;
}

// The searches, at once. Returns false when the song ended with "No videos
// available!"; throws the YouTube search's error when it failed.
bool search(SongRun& run) {
  for (const auto& [key, search] : run.slots.searches) run.results[key];
  std::exception_ptr search_failure;  // of YouTube's search
  {
    ThreadPool<SongList> pool(kProviderWorkers);
    std::vector<std::string> keys;
    for (const auto& [key, search] : run.slots.searches) {
      if (key == provider_key::kYoutube && run.q.video) continue;  // the song text named its video
      keys.push_back(key);
      // The searches queue at the provider locks as requests of this song.
      pool.submit(with_song_position([search = search, q = run.q] { return search(q.song, q.artist, q.market); }));
    }
    while (auto done = pool.next_completed()) {
      const std::string& key = keys[done->index];
      if (done->error) {
        // A service that refused the batch earlier: no record, no report.
        if (auto service = skipped_service(done->error)) {
          note_skipped(run.outcome, *service);
        } else {
          report_error("Error when executing " + key + ":", done->error);
        }
      } else {
        run.results[key] = std::move(*done->value);
      }
      if (key == provider_key::kYoutube && run.results[key].empty()) {
        pool.cancel_pending();
        if (done->error && !found_no_video(done->error)) {
          // Refused, rate-limited, timed out, unreadable: whether a video
          // exists is unknown, so the song fails with the search's error.
          search_failure = done->error;
          break;
        }
        if (done->error) record_failure(run.outcome, done->error);  // what YouTube said ("No results!")
        logger()->error("No videos available!");
        run.outcome.status = SongStatus::NoVideo;
        return false;  // the pool's destructor waits for the running searches
      }
    }
  }  // waits for the searches still running
  if (search_failure) std::rethrow_exception(search_failure);
  return true;
}

// One provider's candidates in rank order, with their scores when the
// ranking gives them (`have_scores`). `no_catalogue`: the YouTube
// candidates are ranked against the song text.
std::vector<ScoredSong> rank_candidates(SongRun& run, const std::string& key, bool no_catalogue, bool& have_scores) {
  const ParsedQuery& q = run.q;
  have_scores = true;
  if (key == provider_key::kYoutube && no_catalogue && !(q.artist && !q.artist->empty())) {
    return rank_by_title(q.song, run.results[key]);
  }
  SongList best;
  if (key == provider_key::kYoutube && no_catalogue) {
    SongFields text;
    text.title = q.song;
    text.artists = {*q.artist};
    best.push_back(std::make_shared<Song>(std::move(text)));
  } else {
    best = get_best_songs(key, run.results);
  }
  if (run.slots.score_results) return run.slots.score_results(key, best, run.results);
  std::vector<ScoredSong> scored;
  for (auto& song : run.slots.order_results(key, best, run.results)) scored.push_back({std::move(song), {}});
  have_scores = false;
  return scored;
}

// Every provider's candidates ranked against the best of the others (the
// YouTube ones against the song text when no catalogue knew the song).
// Returns false when the song ended with "No videos available!".
bool rank(SongRun& run) {
  // No catalogue knew the song (every metadata search found nothing or
  // failed): the YouTube candidates are ranked against the song text.
  bool no_catalogue = !run.q.video;
  for (const auto& [key, search] : run.slots.searches) {
    if (key != provider_key::kYoutube && !run.results[key].empty()) no_catalogue = false;
  }
  for (const auto& [key, search] : run.slots.searches) {
    if (run.results[key].empty()) run.results[key].push_back(Song::make_empty());
  }
  for (const auto& [key, search] : run.slots.searches) {
    if (key == provider_key::kYoutube && run.q.video) continue;  // not searched: its placeholder stays
    if (key != provider_key::kSpotify) {
      if (key == provider_key::kYoutube && no_catalogue) {
        logger()->warn("No catalogue knows '{}': the videos are ranked against the song text", run.query);
        run.outcome.no_catalogue = true;
      }
      bool have_scores = true;
      std::vector<ScoredSong> scored = rank_candidates(run, key, no_catalogue, have_scores);
      SongList ordered;
      for (const auto& entry : scored) ordered.push_back(entry.song);
      run.results[key] = std::move(ordered);
      if (key == provider_key::kYoutube && have_scores) run.youtube_scores = std::move(scored);
    }
    if (run.results[key].empty()) {
      if (key == provider_key::kYoutube) {
        logger()->error("No videos available!");
        run.outcome.status = SongStatus::NoVideo;
        return false;
      }
      run.results[key].push_back(Song::make_empty());
    }
  }
  return true;
}

// The video to download (the one the song text names, or the best ranked)
// and the next candidates; and, for a song no catalogue names, its title
// and artists: its text's, or its video's (for a video named in the text,
// known once it downloads).
void choose(SongRun& run) {
  const ParsedQuery& q = run.q;
  if (q.video) {
    run.outcome.chosen.emplace();
    run.outcome.chosen->id = *q.video;
    run.outcome.chosen->url = watch_url(*q.video);
  } else {
    const SongList& videos = run.results[provider_key::kYoutube];
    if (!videos.front()->youtube_video())
      throw std::logic_error("the chosen YouTube candidate carries no video record");
    for (size_t i = 0; i < videos.size() && i <= kNextCandidates; ++i) {
      std::optional<double> score;
      if (i < run.youtube_scores.size()) score = run.youtube_scores[i].score.average;
      VideoChoice choice = choice_of(*videos[i], score);
      if (i == 0) {
        run.outcome.chosen = std::move(choice);
      } else {
        run.outcome.next.push_back(std::move(choice));
      }
    }
  }
  if (catalogued(run.slots, run.results)) return;
  SongList& videos = run.results[provider_key::kYoutube];
  if (!q.video && videos.front()->youtube_video()) {
    const YoutubeVideo& video = *videos.front()->youtube_video();
    run.names = uncatalogued_song(q, video.title, video.channel);
  } else if (q.artist && !text::trim(q.song).empty() && !text::trim(*q.artist).empty()) {
    run.names = uncatalogued_song(q, "", "");
  }
  if (run.names) videos.front() = renamed(*run.names, videos.front());
}

// The lyrics sources asked on a thread of their own, under the song's
// position, so that the audio download (and the YouTube lock it holds) never
// waits for them.
std::future<LyricsAnswers> start_lyrics(const SongRun& run) {
  return std::async(std::launch::async, with_song_position([sources = run.slots.lyrics,
                                                            reference = lyrics_reference(run.results, bool(run.names))] {
                      return ask_lyrics(sources, reference);
                    }));
}

void keep_lyrics(SongRun& run, LyricsAnswers answers) {
  for (auto& [key, records] : answers.records) run.results[key] = std::move(records);
  for (const auto& service : answers.skipped) note_skipped(run.outcome, service);
}

// What ends the song before its download: a song of this run that has (or
// is downloading) the chosen video, the archive's record of the video, a
// dry run. Returns false when the song ended there. Waits while the song
// that has the video is at work.
bool comes_to_download(SongRun& run) {
  if (run.options.claims && !run.options.dry_run) {
    auto answer = run.options.claims->claim_video(run.outcome.chosen->id, run.query);
    if (auto* earlier = std::get_if<EarlierSong>(&answer)) {
      mark_repeat(run.outcome, std::move(*earlier), "the same video");
      return false;
    }
    run.video_claim.emplace(std::move(std::get<BatchClaims::Claim>(answer)));
  }
  if (run.options.skip_video && run.options.skip_video(run.outcome.chosen->id)) {
    logger()->info("Skipping '{}': the archive records video {}", run.query, run.outcome.chosen->id);
    run.outcome.status = SongStatus::Skipped;
    run.outcome.skipped_by = "video";
    return false;
  }
  if (run.options.dry_run) {
    keep_lyrics(run, ask_lyrics(run.slots.lyrics, lyrics_reference(run.results, bool(run.names))));
    run.outcome.tag = summarize_tags(merged_tags(run.results), false);
    run.outcome.tag->lyrics_from = get_provider_name(lyrics_provider(run.results));
    run.outcome.status = SongStatus::DryRun;
    return false;
  }
  return true;
}

// The chosen video's audio into the work folder: its file name there and
// the downloader's record (named as the song when no catalogue names it).
std::pair<std::string, SongPtr> download(SongRun& run, const std::filesystem::path& work) {
  auto [filename, downloader_song] = run.slots.download(run.outcome.chosen->url, work);
  if (run.q.video && downloader_song) {
    // What the page said of the named video, now that yt-dlp has read it.
    VideoChoice& chosen = *run.outcome.chosen;
    chosen.title = downloader_song->title();
    const auto artists = downloader_song->artists();
    if (!artists.empty()) chosen.channel = artists.front();
    chosen.length = static_cast<long long>(downloader_song->duration());
    if (!run.names && !catalogued(run.slots, run.results))
      run.names = uncatalogued_song(run.q, chosen.title, chosen.channel);
  }
  // The downloader's record precedes the search's in the tag: it carries
  // the same names.
  if (run.names) downloader_song = renamed(*run.names, downloader_song);
  return {std::move(filename), std::move(downloader_song)};
}

// The audio's loudness (--replaygain), measured once the download has handed
// the YouTube lock back.
std::optional<loudness::Loudness> measure(const SongRun& run, const std::filesystem::path& file) {
  return measure_loudness(run.slots, run.query, file);
}

// The audio tagged and its files moved into the destination, the final name
// claimed first.
FinishedFiles tag(SongRun& run, const std::string& filename, const SongPtr& downloader_song,
                  const std::filesystem::path& work) {
  SongFolders folders{work, run.options.destination, run.options.portable_names, nullptr};
  if (run.options.claims) {
    folders.take_name = [&run](const std::string& mp3_name) -> std::optional<EarlierSong> {
      const std::string path = (run.options.destination / mp3_name).lexically_normal().string();
      auto answer = run.options.claims->claim_file(path, run.query);
      if (auto* earlier = std::get_if<EarlierSong>(&answer)) return std::move(*earlier);
      run.name_claim.emplace(std::move(std::get<BatchClaims::Claim>(answer)));
      return std::nullopt;
    };
  }
  return run.slots.finish(run.results, filename, downloader_song, folders, run.outcome.loudness);
}

// What the song ended with: the files written (the claims fulfilled with
// them), the tag, its status; or a repeat of the song that has its name.
void record(SongRun& run, FinishedFiles finished) {
  SongOutcome& outcome = run.outcome;
  if (finished.repeat_of) {
    if (run.video_claim) run.video_claim->fulfil(finished.repeat_of->files);
    mark_repeat(outcome, std::move(*finished.repeat_of), "the same file name");
    return;
  }
  outcome.written.push_back(finished.mp3);
  if (finished.lrc) outcome.written.push_back(*finished.lrc);
  if (run.name_claim) run.name_claim->fulfil(outcome.written);
  if (run.video_claim) run.video_claim->fulfil(outcome.written);
  outcome.tag = summarize_tags(merged_tags(run.results), true);
  outcome.tag->lyrics_from = get_provider_name(lyrics_provider(run.results));
  outcome.status = SongStatus::Downloaded;
}

}  // namespace

std::optional<Results> find_metadata(const std::string& query, const ParsedQuery& q, SongOutcome& outcome,
                                     const PipelineSlots& slots) {
  const SongOptions options;
  SongRun run{query, outcome, options, slots, q, {}, {}, {}, {}, {}};
  if (!search(run) || !rank(run) || !catalogued(slots, run.results)) return std::nullopt;
  keep_lyrics(run, ask_lyrics(slots.lyrics, lyrics_reference(run.results, false)));
  return std::move(run.results);
}

void drive_song(const std::string& query, SongOutcome& outcome, const SongOptions& options,
                const PipelineSlots& slots) {
  outcome.query = query;
  logger()->info("Downloading '{}'", query);
  SongRun run{query, outcome, options, slots, read_song_text(query, options, outcome), {}, {}, {}, {}, {}};
  if (!search(run) || !rank(run)) return;
  choose(run);
  if (!comes_to_download(run)) return;
  // Made only now: a song that ends before its download leaves no trace.
  files::PrivateFolder work(options.destination);
  std::future<LyricsAnswers> lyrics = start_lyrics(run);
  auto [filename, downloader_song] = download(run, work.path());
  outcome.loudness = measure(run, work.path() / filename);
  keep_lyrics(run, lyrics.get());
  record(run, tag(run, filename, downloader_song, work.path()));
}

std::optional<loudness::Loudness> measure_loudness(const PipelineSlots& slots, const std::string& query,
                                                   const std::filesystem::path& file) {
  if (!slots.measure) return std::nullopt;
  try {
    return slots.measure(file);
  } catch (const std::exception& e) {
    logger()->warn("The loudness of '{}' could not be measured, so its file has no ReplayGain values: {}", query,
                   e.what());
    return std::nullopt;
  }
}

}  // namespace tunecrate
