// --m3u FILE: the batch's songs as extended M3U8 playlists (UTF-8,
// "#EXTM3U", then "#EXTINF:SECONDS,Artist - Title" and the file's path for
// each song), in input order, the paths relative to the playlist's folder.
// A song in place is listed: one downloaded, a repeat (the earlier song's
// file), and one the archive skipped whose file the archive records; a song
// that failed, was interrupted or was only searched is left out. SECONDS is
// the tag's length, -1 when unknown.
//
// A FILE without "{collection}" lists every song. With it, one playlist is
// written per collection link, "{collection}" replaced by the collection's
// name made safe as a file name; songs the user wrote as text are in none
// of them. Two collections of one name get the second's key after it.
//
// Pure but for write_playlists, which writes each file through a copy
// renamed into place. Called by whoever writes the run's end (the main
// thread or the interruption's), once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunecrate/collections.hpp"
#include "tunecrate/outcome.hpp"

namespace tunecrate::playlist_file {

inline constexpr std::string_view kCollectionField = "{collection}";

struct Target {
  std::string pattern;  // --m3u's FILE, absolute
  std::string output;   // the folder the song files are named in, absolute
  bool portable_names = false;
};

// The absolute path of the file the archive records for a song text, when
// that file is there; nullopt otherwise.
using ArchivedFile = std::function<std::optional<std::string>(const std::string& text)>;

struct Entry {
  std::string file;  // absolute
  long long seconds = -1;
  std::string label;  // "Artist - Title"
};

// A song's entry, or nullopt when it has no file in place.
std::optional<Entry> entry_of(const SongOutcome& song, const std::string& output, const ArchivedFile& archived_file);

// The playlist's text, the paths relative to `folder`.
std::string m3u_text(const std::vector<Entry>& entries, const std::filesystem::path& folder);

// Writes the batch's playlists; `collections[i]` is the collection of
// `songs[i]` (null for a text the user wrote). Returns the paths written.
// Throws std::system_error (or std::filesystem::filesystem_error).
std::vector<std::string> write_playlists(const Target& target, const std::vector<SongOutcome>& songs,
                                         const std::vector<std::shared_ptr<const collections::Collection>>& collections,
                                         const ArchivedFile& archived_file);

}  // namespace tunecrate::playlist_file
