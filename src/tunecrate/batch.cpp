#include "tunecrate/batch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <exception>

#include "tunecrate/error_report.hpp"
#include "tunecrate/interruption.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/thread_pool.hpp"
#include "tunecrate/provider_table.hpp"
#include "tunecrate/utils/provider_lock.hpp"
#include "tunecrate/utils/refused_services.hpp"

namespace tunecrate {
namespace {

// A song's outcome, and its error when it failed.
struct Ended {
  SongOutcome outcome;
  std::exception_ptr error;
};

// The file a collection's song put in place, as the archive records it;
// nullopt for a text the user wrote, or a file that is not there.
std::optional<FileRecord> file_record(const collections::SongRequest& request, const SongOutcome& outcome,
                                      const std::string& folder) {
  const std::vector<std::string>& files =
      outcome.status == SongStatus::Repeat && outcome.repeat_of ? outcome.repeat_of->files : outcome.written;
  if (!request.collection || files.empty()) return std::nullopt;
  const std::string path = (std::filesystem::path(folder) / files.front()).lexically_normal().string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileRecord{request.collection->key(),
                    request.text,
                    path,
                    outcome.chosen ? outcome.chosen->id : std::string(),
                    static_cast<unsigned long long>(st.st_size),
                    static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// One song of the batch, on its worker: a link that could not be read, a
// song the archive records, a file tagged again, or the song through the
// pipeline (and into the archive when it finished).
Ended run_song(const collections::SongRequest& request, const BatchOptions& options, const SongOptions& song_base,
               const PipelineSlots& slots) {
  const std::string& song = request.text;
  Ended ended;
  ended.outcome.query = song;
  try {
    if (request.link_error) {
      // Reported when the link was read: it fails here without a request.
      record_failure(ended.outcome, request.link_error);
      ended.outcome.status = SongStatus::LinkFailed;
    } else if (options.archive && options.archive->has_song(song)) {
      // Finished in an earlier run: not a single request for it.
      log::get("tunecrate")->info("Skipping '{}': the archive records it", song);
      ended.outcome.status = SongStatus::Skipped;
      ended.outcome.skipped_by = "song";
      // Its file, recorded for another collection, is this one's too.
      if (options.archive_files && request.collection) {
        options.archive->share_file(song, request.collection->key());
      }
    } else if (options.retag) {
      retag_song(song, ended.outcome, song_base, *options.retag, slots);
    } else {
      SongOptions song_options = song_base;
      song_options.query = request.query;  // a collection's song: its title and artist as they are
      drive_song(song, ended.outcome, song_options, slots);
      // The MP3 is in place: recorded now, so that an interrupted batch
      // keeps what it finished.
      const SongOutcome& o = ended.outcome;
      const std::optional<FileRecord> file = options.archive_files ? file_record(request, o, options.folder) : std::nullopt;
      if (options.archive && o.status == SongStatus::Downloaded) {
        options.archive->add(song, o.chosen ? o.chosen->id : std::string(), file ? &*file : nullptr);
      } else if (options.archive && o.status == SongStatus::Repeat) {
        // Its file is the earlier song's, its video maybe not.
        options.archive->add(song, "", file ? &*file : nullptr);
      }
    }
  } catch (...) {
    ended.error = std::current_exception();
    record_failure(ended.outcome, ended.error);
    // A song whose yt-dlp the interruption ended has not failed on its own.
    if (interruption::signal_number() != 0) ended.outcome.status = SongStatus::Interrupted;
  }
  return ended;
}

// The albums of the batch whose every song was downloaded with its loudness
// measured (`measured`, by position), handed to on_album in input order.
void hand_over_albums(const std::vector<collections::SongRequest>& songs,
                      const std::vector<std::optional<loudness::Loudness>>& measured,
                      const std::vector<std::string>& files, const BatchOptions& options) {
  struct Album {
    std::vector<std::filesystem::path> files;
    std::vector<loudness::Loudness> tracks;
    bool whole = true;
  };
  std::vector<std::pair<std::string, Album>> albums;
  for (size_t i = 0; i < songs.size(); ++i) {
    const auto& collection = songs[i].collection;
    if (songs[i].link_error && i > 0 && songs[i - 1].collection) {
      // A link read in part: its error follows the songs that were read.
      for (auto& [key, album] : albums) album.whole = album.whole && key != songs[i - 1].collection->key();
    }
    if (!collection || collection->link.kind != collections::Kind::Album) continue;
    const std::string key = collection->key();
    auto it = std::find_if(albums.begin(), albums.end(), [&key](const auto& entry) { return entry.first == key; });
    if (it == albums.end()) it = albums.insert(albums.end(), {key, Album{}});
    if (!measured[i]) {
      it->second.whole = false;
      continue;
    }
    it->second.files.push_back(options.song.destination / files[i]);
    it->second.tracks.push_back(*measured[i]);
  }
  for (const auto& [key, album] : albums) {
    if (album.whole && !album.files.empty()) options.on_album(album.files, album.tracks);
  }
}

}  // namespace

std::vector<std::optional<std::string>> main(const std::vector<std::string>& songs, int max_workers,
                                             const BatchOptions& options, const PipelineSlots& slots) {
  std::vector<collections::SongRequest> requests;
  requests.reserve(songs.size());
  for (const auto& song : songs) requests.push_back({song, std::nullopt, nullptr, nullptr});
  return main(requests, max_workers, options, slots);
}

std::vector<std::optional<std::string>> main(const std::vector<collections::SongRequest>& songs, int max_workers,
                                             const BatchOptions& options, const PipelineSlots& slots) {
  if (options.record) {
    std::lock_guard guard(options.record->mutex);
    options.record->songs.assign(songs.size(), SongOutcome{});
    options.record->collections.clear();
    for (size_t i = 0; i < songs.size(); ++i) {
      options.record->songs[i].query = songs[i].text;
      options.record->collections.push_back(songs[i].collection);
    }
    options.record->ended.assign(songs.size(), false);
  }
  std::atomic<size_t> ended_count{0};
  // The batch's videos and file names: a song that reaches one an earlier
  // song has is a repeat of it.
  BatchClaims claims;
  // The services that refused this batch: not asked again by its songs.
  RefusedServices refusals(refusal_help());
  SongOptions song_base = options.song;
  if (!song_base.claims) song_base.claims = &claims;
  std::vector<std::optional<std::string>> finished;
  // Each downloaded song's loudness and file, by position, for the albums.
  std::vector<std::optional<loudness::Loudness>> measured(songs.size());
  std::vector<std::string> files(songs.size());
  ThreadPool<Ended> pool(static_cast<size_t>(max_workers));
  for (size_t index = 0; index < songs.size(); ++index) {
    pool.submit([&request = songs[index], index, &options, &song_base, &slots, &ended_count, &refusals,
                 total = songs.size()] {
      // Every provider lock serves this song before the songs after it.
      SongPositionScope scope(index);
      RefusalsScope refusals_scope(&refusals);
      Ended ended = run_song(request, options, song_base, slots);
      if (options.record) {
        std::lock_guard guard(options.record->mutex);
        options.record->songs[index] = ended.outcome;
        options.record->ended[index] = true;
      }
      if (options.on_progress) options.on_progress(++ended_count, total);
      return ended;
    });
  }
  while (auto done = pool.next_completed()) {
    std::exception_ptr error = done->error ? done->error : done->value->error;
    if (error) {
      if (interruption::signal_number() != 0) continue;
      report_error((options.retag ? "Error when re-tagging '" : "Error when downloading '") + songs[done->index].text +
                       "':",
                   error);
    } else {
      const SongOutcome& outcome = done->value->outcome;
      finished.push_back(outcome.status == SongStatus::Downloaded && !outcome.written.empty()
                             ? std::optional<std::string>(outcome.written.front())
                             : std::nullopt);
      if (finished.back() && outcome.loudness) {
        measured[done->index] = outcome.loudness;
        files[done->index] = *finished.back();
      }
    }
    if (done->value && options.on_outcome) options.on_outcome(done->index, done->value->outcome);
  }
  if (options.on_album && interruption::signal_number() == 0) hand_over_albums(songs, measured, files, options);
  return finished;
}

}  // namespace tunecrate
