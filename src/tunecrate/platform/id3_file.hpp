// Of the three ID3 units, this one writes frames into the MP3; utils/id3 maps
// a song to values; tagging merges them and names the file.
//
// Writing an MP3's ID3 tag with TagLib's frame classes. The tag written is
// the new one alone, as ID3v2.3 with every text in UTF-16 (encoding byte 1);
// whatever tags the file held before (ID3v2, ID3v1, APE) are gone.
// TagLib 1.13's own v2.3 save would rewrite TCON in Latin-1, so the tag is
// rendered here from the frames and put in front of the audio, through a
// temporary copy in the same folder that is renamed over the file.
// Thread-safe for different files; one file must not be written by two
// threads at once.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tunecrate::id3 {

// Timed lyrics of a SYLT frame: line text and start time in milliseconds.
using SyltLines = std::vector<std::pair<std::string, long long>>;

// The parameters of one frame; a field left empty keeps TagLib's default.
// Texts are UTF-8.
struct FrameParams {
  // The text encoding asked for (3, UTF-8, when the frame is built). Version
  // 2.3 knows only Latin-1 and UTF-16, and every text is written as UTF-16.
  std::optional<int> encoding;
  std::optional<std::variant<std::string, SyltLines>> text;  // SyltLines for "SYLT"
  std::optional<std::string> lang;                           // "COMM", "USLT", "SYLT"
  std::optional<int> type;                                   // picture type of "APIC"
  std::optional<std::string> desc;                           // description of "APIC" and "TXXX"
  std::optional<std::string> mime;                           // MIME type of "APIC"
  std::optional<std::string> data;                           // picture bytes of "APIC"
};

using Frames = std::vector<std::pair<std::string, FrameParams>>;

// Bytes of padding after the frames, so that a later editor can grow the
// tag without rewriting the audio.
inline constexpr size_t kTagPadding = 1024;

// The three-byte language field of "COMM", "USLT" and "SYLT" for a language
// or country code as the services give it (see the definition for how codes
// that are not three ASCII letters are fitted).
std::string fit_language(const std::string& code);

// The ID3v2.3 tag (header, frames, padding) made of the frames, in order.
// Frame ids: the text frames "T..." ("TXXX" named by its `desc`), "COMM",
// "USLT", "SYLT", "APIC"; throws std::invalid_argument for any other id.
std::string render_tag(const Frames& frames);

// Replaces every tag of the MP3 file at `path` by the tag made of `frames`.
// Throws std::runtime_error (std::system_error for file errors) when the
// file is no MP3 or cannot be read or written; the file is then unchanged.
void write_tag(const std::string& path, const Frames& frames);

// Adds "TXXX" frames (description, text) to the tag that write_tag wrote
// into the MP3 at `path`, each replacing a "TXXX" of its description there;
// every other frame stays byte for byte, and so does the audio. Throws as
// write_tag does, and when the file's tag is not an ID3v2.3 tag without
// flags; the file is then unchanged.
void set_user_texts(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts);

}  // namespace tunecrate::id3
