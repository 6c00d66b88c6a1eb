// SongFolders: where one song's files are made, and where the finished ones
// go. A plain value; the pipeline makes the work folder and removes it when
// the song ends.
#pragma once

#include <filesystem>

namespace tunecrate {

struct SongFolders {
  std::filesystem::path work;         // the song's own: download, conversion, tagging
  std::filesystem::path destination;  // the finished MP3 and lyrics files
};

}  // namespace tunecrate
