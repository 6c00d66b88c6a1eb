#include "tunecrate/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "tunecrate/error_report.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/http.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/regex.hpp"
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
  for (const auto& [key, search] : slots.actions) {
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

std::string strip_video_decoration(std::string_view title) {
  static const Regex kDecoration(
      R"(^(.*?)\s*[(\[]\s*(?:official\s+(?:music\s+)?video|official\s+audio|audio|lyrics|lyric\s+video|visualizer)\s*[)\]]\s*$)",
      Regex::kCaseless | Regex::kDotAll);
  std::string out(title);
  while (const auto match = kDecoration.search(out)) {
    const std::string rest(text::trim(*match->group(1)));
    if (rest.empty()) break;
    out = rest;
  }
  return out;
}

SongFields uncatalogued_song(const ParsedQuery& query, const std::string& video_title, const std::string& channel) {
  SongFields song;
  const std::string_view title = text::trim(query.song);
  const std::string_view artist = query.artist ? text::trim(*query.artist) : std::string_view();
  if (!title.empty() && !artist.empty()) {
    song.title = title;
    song.artists = {std::string(artist)};
    return song;
  }
  youtube::TitleParts parts = youtube::split_title(strip_video_decoration(video_title));
  song.title = strip_video_decoration(parts.title);
  for (auto& name : parts.artists) {
    if (!name.empty() && std::find(song.artists.begin(), song.artists.end(), name) == song.artists.end()) {
      song.artists.push_back(std::move(name));
    }
  }
  if (song.artists.empty() && !channel.empty()) song.artists = {channel};
  return song;
}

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

void drive_song(const std::string& query, SongOutcome& outcome, const SongOptions& options,
                const PipelineSlots& slots) {
  outcome.query = query;
  logger()->info("Downloading '{}'", query);
  const ParsedQuery q = options.query ? *options.query : parse_query(query);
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

  Results results;
  for (const auto& [key, search] : slots.actions) results[key];

  std::exception_ptr search_failure;  // of YouTube's search
  {
    ThreadPool<SongList> pool(kProviderWorkers);
    std::vector<std::string> keys;
    for (const auto& [key, search] : slots.actions) {
      if (key == provider_key::kYoutube && q.video) continue;  // the song text named its video
      keys.push_back(key);
      // The searches queue at the provider locks as requests of this song.
      pool.submit(with_song_position([search = search, q] { return search(q.song, q.artist, q.market); }));
    }
    while (auto done = pool.next_completed()) {
      const std::string& key = keys[done->index];
      if (done->error) {
        report_error("Error when executing " + key + ":", done->error);
      } else {
        results[key] = std::move(*done->value);
      }
      if (key == provider_key::kYoutube && results[key].empty()) {
        pool.cancel_pending();
        if (done->error && !found_no_video(done->error)) {
          // Refused, rate-limited, timed out, unreadable: whether a video
          // exists is unknown, so the song fails with the search's error.
          search_failure = done->error;
          break;
        }
        if (done->error) record_failure(outcome, done->error);  // what YouTube said ("No results!")
        logger()->error("No videos available!");
        outcome.status = SongStatus::NoVideo;
        return;  // the pool's destructor waits for the running searches
      }
    }
  }  // waits for the searches still running
  if (search_failure) std::rethrow_exception(search_failure);

  // No catalogue knew the song (every metadata search found nothing or
  // failed): the YouTube candidates are ranked against the song text.
  bool no_catalogue = !q.video;
  for (const auto& [key, search] : slots.actions) {
    if (key != provider_key::kYoutube && !results[key].empty()) no_catalogue = false;
  }

  for (const auto& [key, search] : slots.actions) {
    if (results[key].empty()) results[key].push_back(Song::make_empty());
  }

  std::vector<ScoredSong> youtube_scores;
  for (const auto& [key, search] : slots.actions) {
    if (key == provider_key::kYoutube && q.video) continue;  // not searched: its placeholder stays
    if (key != provider_key::kSpotify) {
      std::vector<ScoredSong> scored;
      bool have_scores = true;
      if (key == provider_key::kYoutube && no_catalogue) {
        logger()->warn("No catalogue knows '{}': the videos are ranked against the song text", query);
        outcome.no_catalogue = true;
      }
      if (key == provider_key::kYoutube && no_catalogue && !(q.artist && !q.artist->empty())) {
        scored = rank_by_title(q.song, results[key]);
      } else {
        SongList best;
        if (key == provider_key::kYoutube && no_catalogue) {
          SongFields text;
          text.title = q.song;
          text.artists = {*q.artist};
          best.push_back(std::make_shared<Song>(std::move(text)));
        } else {
          best = get_best_songs(key, results);
        }
        if (slots.score_results) {
          scored = slots.score_results(key, best, results);
        } else {
          for (auto& song : slots.order_results(key, best, results)) scored.push_back({std::move(song), {}});
          have_scores = false;
        }
      }
      SongList ordered;
      for (const auto& entry : scored) ordered.push_back(entry.song);
      results[key] = std::move(ordered);
      if (key == provider_key::kYoutube && have_scores) youtube_scores = std::move(scored);
    }
    if (results[key].empty()) {
      if (key == provider_key::kYoutube) {
        logger()->error("No videos available!");
        outcome.status = SongStatus::NoVideo;
        return;
      }
      results[key].push_back(Song::make_empty());
    }
  }

  if (q.video) {
    outcome.chosen.emplace();
    outcome.chosen->id = *q.video;
    outcome.chosen->url = watch_url(*q.video);
  } else {
    const SongList& videos = results[provider_key::kYoutube];
    if (!videos.front()->youtube_video())
      throw std::logic_error("the chosen YouTube candidate carries no video record");
    for (size_t i = 0; i < videos.size() && i <= kNextCandidates; ++i) {
      std::optional<double> score;
      if (i < youtube_scores.size()) score = youtube_scores[i].score.average;
      VideoChoice choice = choice_of(*videos[i], score);
      if (i == 0) {
        outcome.chosen = std::move(choice);
      } else {
        outcome.next.push_back(std::move(choice));
      }
    }
  }

  // No catalogue names the song: its title and artists are its text's, or
  // its video's (for a video named in the text, known once it downloads).
  std::optional<SongFields> names;
  if (!catalogued(slots, results)) {
    SongList& videos = results[provider_key::kYoutube];
    if (!q.video && videos.front()->youtube_video()) {
      const YoutubeVideo& video = *videos.front()->youtube_video();
      names = uncatalogued_song(q, video.title, video.channel);
    } else if (q.artist && !text::trim(q.song).empty() && !text::trim(*q.artist).empty()) {
      names = uncatalogued_song(q, "", "");
    }
    if (names) videos.front() = renamed(*names, videos.front());
  }

  // A song of this run that has (or is downloading) this video: this one is
  // a repeat of it. Waits while that song is at work.
  std::optional<BatchClaims::Claim> video_claim;
  if (options.claims && !options.dry_run) {
    auto answer = options.claims->claim_video(outcome.chosen->id, query);
    if (auto* earlier = std::get_if<EarlierSong>(&answer)) {
      mark_repeat(outcome, std::move(*earlier), "the same video");
      return;
    }
    video_claim.emplace(std::move(std::get<BatchClaims::Claim>(answer)));
  }

  if (options.skip_video && options.skip_video(outcome.chosen->id)) {
    logger()->info("Skipping '{}': the archive records video {}", query, outcome.chosen->id);
    outcome.status = SongStatus::Skipped;
    outcome.skipped_by = "video";
    return;
  }

  if (options.dry_run) {
    outcome.tag = summarize_tags(merged_tags(results), false);
    outcome.status = SongStatus::DryRun;
    return;
  }

  // Made only now: a song that ends before its download leaves no trace.
  files::PrivateFolder work(options.destination);
  SongFolders folders{work.path(), options.destination, nullptr};
  // The final name, claimed before anything moves into the destination.
  std::optional<BatchClaims::Claim> name_claim;
  if (options.claims) {
    folders.take_name = [&](const std::string& mp3_name) -> std::optional<EarlierSong> {
      const std::string path = (options.destination / mp3_name).lexically_normal().string();
      auto answer = options.claims->claim_file(path, query);
      if (auto* earlier = std::get_if<EarlierSong>(&answer)) return std::move(*earlier);
      name_claim.emplace(std::move(std::get<BatchClaims::Claim>(answer)));
      return std::nullopt;
    };
  }
  auto [filename, downloader_song] = slots.download(outcome.chosen->url, folders.work);
  if (q.video && downloader_song) {
    // What the page said of the named video, now that yt-dlp has read it.
    outcome.chosen->title = downloader_song->title();
    const auto artists = downloader_song->artists();
    if (!artists.empty()) outcome.chosen->channel = artists.front();
    outcome.chosen->length = static_cast<long long>(downloader_song->duration());
    if (!names && !catalogued(slots, results))
      names = uncatalogued_song(q, outcome.chosen->title, outcome.chosen->channel);
  }
  // The downloader's record precedes the search's in the tag: it carries
  // the same names.
  if (names) downloader_song = renamed(*names, downloader_song);
  FinishedFiles finished = slots.finish(results, filename, downloader_song, folders);
  if (finished.repeat_of) {
    if (video_claim) video_claim->fulfil(finished.repeat_of->files);
    mark_repeat(outcome, std::move(*finished.repeat_of), "the same file name");
    return;
  }
  outcome.written.push_back(finished.mp3);
  if (finished.lrc) outcome.written.push_back(*finished.lrc);
  if (name_claim) name_claim->fulfil(outcome.written);
  if (video_claim) video_claim->fulfil(outcome.written);
  outcome.tag = summarize_tags(merged_tags(results), true);
  outcome.status = SongStatus::Downloaded;
}

}  // namespace tunecrate
