// Writing the tag of an M4A file (MP4 atoms) or an Opus file (the Vorbis
// comments of its Ogg stream) with TagLib, from one set of plain fields:
// platform/id3_file is the MP3's counterpart, and tagging maps the merged
// values onto these fields. The tag written is the new one alone: whatever
// the file held before (FFmpeg's encoder name, say) is gone; the audio
// stays as it is. The file is edited as a copy in the same folder that is
// renamed over it, so that a failure leaves it unchanged.
// Thread-safe for different files; one file must not be written by two
// threads at once.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tunecrate::audio_tags {

struct Cover {
  std::string mime;         // "image/jpeg", "image/png", ... as the bytes are
  std::string description;  // where it came from (its URL)
  std::string data;
};

// Empty texts and lists, and a zero track number, are left out of the tag.
struct AudioTag {
  std::string title;
  std::vector<std::string> artists;    // MP4: joined with ", "; Vorbis: one ARTIST each
  std::string album_artist;            // MP4 "aART", Vorbis "ALBUMARTIST"
  std::string album;
  std::string date;                    // "2019" or "2019-05-17"
  int track = 0;                       // the track's position; 0: unknown
  int track_count = 0;                 // the album's tracks; 0: unknown
  std::string copyright;
  std::string genre;
  std::vector<std::string> composers;  // MP4: joined with ", "; Vorbis: one COMPOSER each
  std::string isrc;
  std::string language;
  std::string lyrics;
  std::string comment;
  std::optional<Cover> cover;          // the front cover
  // Further texts by name, after the others: an MP4's iTunes free-form
  // "----:com.apple.iTunes:<name>", an Opus file's Vorbis comment <name>
  // (its loudness, say).
  std::vector<std::pair<std::string, std::string>> extra;
};

// Replaces the tag of the MP4 file at `path`: "©nam", "©ART", "aART",
// "©alb", "©day", "trkn", "cprt", "©gen", "©wrt", "©lyr", "©cmt", "covr"
// (JPEG, PNG, GIF or BMP as declared; other bytes as an unknown format) and
// the iTunes free-form "----:com.apple.iTunes:ISRC" and ":LANGUAGE". Throws
// std::runtime_error (std::system_error for file errors) when the file is no
// MP4 or cannot be read or written; the file is then unchanged.
void write_mp4(const std::string& path, const AudioTag& tag);

// Replaces the Vorbis comments of the Ogg Opus file at `path`: TITLE,
// ARTIST, ALBUMARTIST, ALBUM, DATE, TRACKNUMBER, TRACKTOTAL, COPYRIGHT,
// GENRE, COMPOSER, ISRC, LANGUAGE, LYRICS, COMMENT and the cover as
// METADATA_BLOCK_PICTURE (type 3, front cover). Throws as write_mp4 does.
void write_opus(const std::string& path, const AudioTag& tag);

// Sets texts of the tag of the MP4 file at `path` (iTunes free-form names, as
// AudioTag::extra) or of the Ogg Opus file (Vorbis comment names), each
// replacing a field of its name; the rest of the tag and the audio stay.
// Throws as write_mp4 and write_opus do; the file is then unchanged.
void set_mp4_texts(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts);
void set_opus_texts(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts);

}  // namespace tunecrate::audio_tags
