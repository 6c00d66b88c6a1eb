#include "tunecrate/retag.hpp"

#include <filesystem>
#include <variant>

#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/tagging.hpp"

namespace tunecrate {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("tunecrate");
  return l;
}

// The file's format, when it is a regular file of one. Throws RetagError
// saying what to give instead.
AudioFormat checked_format(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) throw RetagError("'" + path + "': no such file: name an audio file that is there");
  if (fs::is_symlink(status)) {
    throw RetagError("'" + path + "': a symbolic link: name the file it points to, which is the one tagged");
  }
  if (!fs::is_regular_file(status)) throw RetagError("'" + path + "': not a regular file: name an audio file");
  const auto format = audio_format_of_file(fs::path(path).filename().string());
  if (!format) {
    throw RetagError("'" + path + "': not an MP3, M4A or Opus file: only files named .mp3, .m4a or .opus are tagged");
  }
  return *format;
}

std::string first_text(const MergedTags& tags, const std::string& key) {
  for (const auto& [k, values] : tags) {
    if (k != key || values.empty()) continue;
    if (const auto* text = std::get_if<std::string>(&values.front())) return *text;
  }
  return {};
}

// "Artist - Title.mp3" in the file's folder, for tags that name both; the
// file's own name otherwise.
std::string usual_name(const std::string& path, const MergedTags& tags, AudioFormat format, bool portable) {
  const std::string title = first_text(tags, "TIT2"), artist = first_text(tags, "TPE1");
  if (title.empty() || artist.empty()) return fs::path(path).filename().string();
  return files::sanitize_filename(artist + " - " + title + "." + std::string(facts_of(format).extension), portable);
}

// Moves the re-tagged file (and its lyrics file) to `name` in its folder
// unless another file is there, or another file of this run has taken the
// name: the file then keeps its name, with a warning. Returns the final
// paths: the audio file's, then the lyrics file's when there is one.
std::vector<std::string> rename_files(const std::string& path, const std::optional<std::string>& lrc,
                                      const std::string& name, const SongOptions& options, const std::string& text) {
  std::vector<std::string> kept{path};
  if (lrc) kept.push_back(*lrc);
  const fs::path folder = fs::path(path).parent_path();
  const std::string target = (folder / name).string();
  if (fs::path(path).filename().string() == name) return kept;
  std::optional<BatchClaims::Claim> claim;
  if (options.claims) {
    auto answer = options.claims->claim_file(fs::absolute(target).lexically_normal().string(), text);
    if (const auto* earlier = std::get_if<EarlierSong>(&answer)) {
      logger()->warn("'{}' keeps its name: '{}' of this run is named '{}' now", path, earlier->text, name);
      return kept;
    }
    claim.emplace(std::move(std::get<BatchClaims::Claim>(answer)));
  }
  if (!files::move_no_replace(path, target)) {
    logger()->warn("'{}' keeps its name: another file is named '{}' (move it away, and run again)", path, name);
    return kept;
  }
  std::vector<std::string> moved{target};
  if (lrc) {
    const std::string lrc_target = (folder / lrc_filename(name)).string();
    if (files::move_no_replace(*lrc, lrc_target)) {
      moved.push_back(lrc_target);
    } else {
      logger()->warn("The lyrics file '{}' keeps its name: another file is named '{}'", *lrc, lrc_target);
      moved.push_back(*lrc);
    }
  }
  logger()->info("Renamed '{}' to '{}'", path, target);
  if (claim) claim->fulfil(moved);
  return moved;
}

}  // namespace

ParsedQuery retag_query(const tag_reader::FileTag& tag, const std::string& filename) {
  ParsedQuery q;
  const std::string title(text::trim(tag.title));
  const std::string artist(tag.artists.empty() ? std::string_view() : text::trim(tag.artists.front()));
  if (!title.empty() && !artist.empty()) {
    q.song = title;
    q.artist = artist;
    return q;
  }
  const std::string stem = fs::path(filename).stem().string();
  if (const size_t dash = stem.find(" - "); dash != std::string::npos) {
    const std::string named_artist(text::trim(std::string_view(stem).substr(0, dash)));
    const std::string named_title(text::trim(std::string_view(stem).substr(dash + 3)));
    if (!named_artist.empty() && !named_title.empty()) {
      q.song = named_title;
      q.artist = named_artist;
      return q;
    }
  }
  q.song = title.empty() ? std::string(text::trim(stem)) : title;
  return q;
}

std::optional<std::string> write_retag(const std::string& path, Results& results, AudioFormat format,
                                       LyricsInTag lyrics_in_tag, const std::optional<loudness::Loudness>& loudness) {
  const std::vector<TagsList> maps = tag_maps(results);
  TagContent content = tag_content(results, maps, format, lyrics_in_tag);
  content.loudness = loudness;
  tag_writer(format)(path, content);
  const auto lyrics = lyrics_file_text(maps);
  if (!lyrics) return std::nullopt;
  const std::string lrc = lrc_filename(path);
  files::write_file_atomic(lrc, *lyrics + "\n");
  return lrc;
}

void retag_song(const std::string& path, SongOutcome& outcome, const SongOptions& options,
                const RetagOptions& retag, const PipelineSlots& slots) {
  outcome.query = path;
  logger()->info("Re-tagging '{}'", path);
  const AudioFormat format = checked_format(path);
  outcome.old_tag = tag_reader::read_tag(path, format);
  const ParsedQuery q = retag_query(*outcome.old_tag, fs::path(path).filename().string());
  const std::string text = q.song + (q.artist ? " -- " + *q.artist : std::string());
  std::optional<Results> results = find_metadata(text, q, outcome, slots);
  if (!results) {
    throw RetagError("no catalogue knows '" + text + "': '" + path +
                     "' keeps its tag (give the file a tag or a name 'Artist - Title' that names the song)");
  }
  const MergedTags merged = merge_dicts(tag_maps(*results));
  const std::string name = usual_name(path, merged, format, options.portable_names);
  if (options.dry_run) {
    outcome.tag = summarize_tags(merged, false);
    outcome.tag->lyrics_from = get_provider_name(lyrics_provider(*results));
    if (retag.rename && fs::path(path).filename().string() != name) outcome.rename_to = name;
    outcome.status = SongStatus::DryRun;
    return;
  }
  // The file on disk is what its ReplayGain values must describe.
  outcome.loudness = measure_loudness(slots, path, path);
  const std::optional<std::string> lrc = write_retag(path, *results, format, retag.lyrics_in_tag, outcome.loudness);
  outcome.tag = summarize_tags(merged, true);
  outcome.tag->lyrics_from = get_provider_name(lyrics_provider(*results));
  if (retag.rename) {
    outcome.written = rename_files(path, lrc, name, options, path);
  } else {
    outcome.written = {path};
    if (lrc) outcome.written.push_back(*lrc);
  }
  outcome.status = SongStatus::Retagged;
}

}  // namespace tunecrate
