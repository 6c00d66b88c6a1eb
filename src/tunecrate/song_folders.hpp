// SongFolders: where one song's files are made, and where the finished ones
// go; FinishedFiles: what went there. Plain values; the pipeline makes the
// work folder and removes it when the song ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tunecrate {

struct SongFolders {
  std::filesystem::path work;         // the song's own: download, conversion, tagging
  std::filesystem::path destination;  // the finished MP3 and lyrics files
};

// What the tag writer put into the destination.
struct FinishedFiles {
  // The MP3 alone (what a tag writer that only names a file gives).
  FinishedFiles(std::string mp3_name) : mp3(std::move(mp3_name)) {}  // NOLINT(google-explicit-constructor)

  std::string mp3;                 // its final name
  std::optional<std::string> lrc;  // the lyrics file beside it, when one went into place
};

}  // namespace tunecrate
