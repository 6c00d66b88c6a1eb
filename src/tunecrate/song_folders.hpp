// SongFolders: where one song's files are made, and where the finished ones
// go; FinishedFiles: what went there. Plain values; the pipeline makes the
// work folder and removes it when the song ends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tunecrate {

// A song of this run whose files are in the destination already.
struct EarlierSong {
  std::string text;                // its song text
  std::vector<std::string> files;  // its MP3, then its LRC when it has one (names in the destination)
  friend bool operator==(const EarlierSong&, const EarlierSong&) = default;
};

struct SongFolders {
  std::filesystem::path work;         // the song's own: download, conversion, tagging
  std::filesystem::path destination;  // the finished MP3 and lyrics files
  // Final names that Windows, FAT32 and exFAT accept too (--portable-names).
  bool portable_names = false;
  // Asked with the final MP3 name before anything moves into the
  // destination: nullopt when this song may put its files there, or the
  // earlier song of the run that has put its own there under that name
  // (nothing moves then). Not set: every name may be taken.
  std::function<std::optional<EarlierSong>(const std::string& mp3_name)> take_name;
};

// What the tag writer put into the destination.
struct FinishedFiles {
  // The MP3 alone (what a tag writer that only names a file gives).
  FinishedFiles(std::string mp3_name) : mp3(std::move(mp3_name)) {}  // NOLINT(google-explicit-constructor)

  std::string mp3;                 // its final name
  std::optional<std::string> lrc;  // the lyrics file beside it, when one went into place
  // Set when an earlier song of the run had taken the final name: nothing
  // was moved, and `mp3` is empty.
  std::optional<EarlierSong> repeat_of;
};

}  // namespace tunecrate
