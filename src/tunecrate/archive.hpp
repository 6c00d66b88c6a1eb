// The download archive (--archive FILE): a record of finished songs, kept
// across runs, that one file can share with yt-dlp's --download-archive.
//
// Two kinds of line:
//   youtube VIDEO_ID              a video whose MP3 is in place (yt-dlp's own form)
//   tunecrate-song "SONG TEXT"    a song text that finished, quoted with
//                                 \" \\ \n \r \t and \xHH for any other control
//                                 byte or a byte that is not UTF-8
// yt-dlp keys its archive by "extractor id": a song line names no extractor
// it knows, so it never matches and yt-dlp leaves it alone; a song text
// reads back exactly, whatever characters it holds. Lines of any other form
// (a person's notes, other extractors) are kept as they are and ignored.
//
// Appends are whole lines written with one write(2) under an exclusive
// flock(2) of the file, after reading what other processes appended since:
// a line already there is not written again, so two processes finishing the
// same song record it once. yt-dlp appends under the same kind of lock, so
// the file is read to its end, a last line without its line end (an archive
// edited by hand) included; a new record after such a line starts a line
// of its own. Thread-safe: any song worker may ask and append.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tunecrate {

// The archive cannot be opened, read or written.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Archive {
 public:
  // Opens (creating when missing) and reads the archive. Throws
  // ArchiveError naming the path and the reason when it cannot be read or
  // written, or is not a regular file.
  explicit Archive(std::string path);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Whether a song text, or a video id, is recorded (lines other processes
  // appended since the last look included).
  bool has_song(const std::string& text);
  bool has_video(const std::string& video_id);

  // Records a finished song: its video line (when the id is not empty) and
  // its text line, each unless already there. Throws ArchiveError.
  void add(const std::string& text, const std::string& video_id);

  const std::string& path() const { return path_; }

 private:
  // Reads what was appended since the last read, to the end of the file;
  // the file must be locked.
  void read_new_lines();
  void take_line(std::string_view line);

  std::string path_;
  int fd_ = -1;
  std::mutex mutex_;
  std::set<std::string> videos_;  // ids of "youtube ID" lines
  std::set<std::string> songs_;   // texts of song lines
  off_t read_to_ = 0;             // where the last read ended: the end of the file then
  bool ends_mid_line_ = false;    // the file's last byte read is no line end
};

namespace archive {
// "youtube ID".
std::string video_line(std::string_view video_id);
// "tunecrate-song \"...\"" with the song text quoted.
std::string song_line(std::string_view text);
// The song text of a song line; nullopt for any other line.
std::optional<std::string> parse_song_line(std::string_view line);
}  // namespace archive

}  // namespace tunecrate
