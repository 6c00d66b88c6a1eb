#include "tunecrate/playlist_file.hpp"

#include <map>

#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::playlist_file {
namespace {

namespace fs = std::filesystem;

// A label on one line: control characters (line breaks) become blanks.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (text::is_control_char(c)) c = ' ';
  }
  return std::string(text::trim(text));
}

std::string replace_field(const std::string& pattern, const std::string& name) {
  std::string out = pattern;
  for (size_t at = 0; (at = out.find(kCollectionField, at)) != std::string::npos; at += name.size()) {
    out.replace(at, kCollectionField.size(), name);
  }
  return out;
}

}  // namespace

std::optional<Entry> entry_of(const SongOutcome& song, const std::string& output, const ArchivedFile& archived_file) {
  Entry entry;
  if (song.status == SongStatus::Downloaded && !song.written.empty()) {
    entry.file = song.written.front();
  } else if (song.status == SongStatus::Repeat && song.repeat_of && !song.repeat_of->files.empty()) {
    entry.file = song.repeat_of->files.front();
  } else if (song.status == SongStatus::Skipped && archived_file) {
    auto file = archived_file(song.query);
    if (!file) return std::nullopt;
    entry.file = *file;
  } else {
    return std::nullopt;
  }
  entry.file = (fs::path(output) / entry.file).lexically_normal().string();
  if (song.tag && !song.tag->title.empty()) {
    entry.label = song.tag->artists.empty() ? song.tag->title : song.tag->artists + " - " + song.tag->title;
    if (song.tag->length_ms > 0) entry.seconds = (song.tag->length_ms + 500) / 1000;
  } else if (song.status == SongStatus::Skipped) {
    entry.label = fs::path(entry.file).stem().string();  // the usual "Artist - Title"
  } else {
    entry.label = song.query;
  }
  entry.label = one_line(entry.label);
  return entry;
}

std::string m3u_text(const std::vector<Entry>& entries, const fs::path& folder) {
  std::string text = "#EXTM3U\n";
  for (const Entry& entry : entries) {
    text += "#EXTINF:" + std::to_string(entry.seconds) + "," + entry.label + "\n";
    text += fs::path(entry.file).lexically_relative(folder).string() + "\n";
  }
  return text;
}

std::vector<std::string> write_playlists(const Target& target, const std::vector<SongOutcome>& songs,
                                         const std::vector<std::shared_ptr<const collections::Collection>>& collections,
                                         const ArchivedFile& archived_file) {
  const bool per_collection = target.pattern.find(kCollectionField) != std::string::npos;
  // Each playlist's path and entries, in the order of its first song.
  std::vector<std::pair<std::string, std::vector<Entry>>> playlists;
  std::map<std::string, size_t> by_key;        // a collection's key: its playlist
  std::map<std::string, std::string> by_name;  // a file name given: the key it went to
  if (!per_collection) playlists.emplace_back(target.pattern, std::vector<Entry>{});
  for (size_t i = 0; i < songs.size(); ++i) {
    const collections::Collection* collection = i < collections.size() ? collections[i].get() : nullptr;
    size_t playlist = 0;
    if (per_collection) {
      if (!collection) continue;
      const std::string key = collection->key();
      auto found = by_key.find(key);
      if (found == by_key.end()) {
        const std::string name = collection->name.empty() ? collection->fallback_name() : collection->name;
        std::string file_name = files::sanitize_filename(name, target.portable_names);
        if (auto taken = by_name.find(file_name); taken != by_name.end() && taken->second != key) {
          file_name = files::sanitize_filename(name + " (" + collection->fallback_name() + ")", target.portable_names);
        }
        by_name.emplace(file_name, key);
        found = by_key.emplace(key, playlists.size()).first;
        playlists.emplace_back(replace_field(target.pattern, file_name), std::vector<Entry>{});
      }
      playlist = found->second;
    }
    if (auto entry = entry_of(songs[i], target.output, archived_file)) playlists[playlist].second.push_back(*entry);
  }
  std::vector<std::string> written;
  for (const auto& [path, entries] : playlists) {
    const fs::path folder = fs::path(path).parent_path();
    fs::create_directories(folder);
    files::write_file_atomic(path, m3u_text(entries, folder));
    written.push_back(path);
  }
  return written;
}

}  // namespace tunecrate::playlist_file
