// Reading the tag an audio file holds already, with TagLib: the counterpart
// of the writers beside it (id3_file for an MP3, audio_tags for an M4A or
// an Opus file), for a file that is tagged again. One set of plain fields
// whatever the format: the ID3v2 frames of an MP3, the MP4 atoms of an M4A,
// the Vorbis comments of an Opus file, through TagLib's common names.
// Reads only; the file is never opened for writing.
// Thread-safe for different files.
#pragma once

#include <string>
#include <vector>

#include "tunecrate/utils/audio_format.hpp"

namespace tunecrate::tag_reader {

// What a file's tag holds; empty texts and lists for what it does not.
struct FileTag {
  std::string title;
  std::vector<std::string> artists;  // as the tag lists them (one "A, B" when it joins them)
  std::string album;
  std::string date;   // "2019" or "2019-05-17"
  std::string track;  // "3" or "3/11"
  std::string isrc;
  std::string genre;
  bool cover = false;   // a picture is there
  bool lyrics = false;  // unsynchronised lyrics are there
  long long length_ms = 0;  // the audio's length; 0 when unknown
};

// The tag of the `format` file at `path`. Throws std::runtime_error, with
// what to do, when the file cannot be read as that format.
FileTag read_tag(const std::string& path, AudioFormat format);

}  // namespace tunecrate::tag_reader
