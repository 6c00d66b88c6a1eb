// The download archive (--archive FILE): a record of finished songs, kept
// across runs, that one file can share with yt-dlp's --download-archive.
//
// Three kinds of line:
//   youtube VIDEO_ID              a video whose MP3 is in place (yt-dlp's own form)
//   tunecrate-song "SONG TEXT"    a song text that finished, quoted with
//                                 \" \\ \n \r \t and \xHH for any other control
//                                 byte or a byte that is not UTF-8
//   tunecrate-file "COLLECTION" "SONG TEXT" "PATH" "VIDEO_ID" SIZE MTIME_NS
//                                 the file a collection's song made (written
//                                 with --sync or --m3u): the collection's key,
//                                 the song text, the file's absolute path, its
//                                 video (may be empty), its size in bytes and
//                                 modification time in nanoseconds as written
// yt-dlp keys its archive by "extractor id": tunecrate's lines name no
// extractor it knows, so they never match and yt-dlp leaves them alone; a
// text reads back exactly, whatever characters it holds. A tunecrate that
// knows no file lines ignores them as it ignores any other form (a person's
// notes, other extractors), which is kept as it is.
//
// Appends are whole lines written with one write(2) under an exclusive
// flock(2) of the file, after reading what other processes appended since:
// a line already there is not written again, so two processes finishing the
// same song record it once. yt-dlp appends under the same kind of lock, so
// the file is read to its end, a last line without its line end (an archive
// edited by hand) included; a new record after such a line starts a line
// of its own. Forgetting records (remove) rewrites the archive through a
// copy renamed over it, under the same lock; a process that finds the file
// at the path is no longer the one it holds open reads the new one from its
// start. Thread-safe: any song worker may ask and append.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate {

// The archive cannot be opened, read or written.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file a collection's song made, as a file line records it.
struct FileRecord {
  std::string collection;  // the collection's key ("spotify:playlist:ID")
  std::string text;        // the song text, as its song line has it
  std::string path;        // absolute
  std::string video;       // its video id; empty when unknown
  unsigned long long size = 0;
  long long mtime_ns = 0;
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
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
  // With `file`, its file line too (all in one write).
  void add(const std::string& text, const std::string& video_id, const FileRecord* file = nullptr);

  // A song the archive skips that `collection` now holds too: the file an
  // earlier run recorded for its text is recorded for `collection` as well,
  // so that each collection's sync knows the other still has it. Nothing
  // when no file is recorded for the text, or one is for `collection`.
  void share_file(const std::string& text, const std::string& collection);

  // The file lines recorded (lines other processes appended since included).
  std::vector<FileRecord> files();

  // Forgets these records: their file lines go, and so do the song and video
  // lines they name, unless a file line that stays names the same song or
  // video. Throws ArchiveError; the archive is then as it was.
  void remove(const std::vector<FileRecord>& records);

  const std::string& path() const { return path_; }

 private:
  // Reads what was appended since the last read, to the end of the file;
  // the file must be locked.
  void read_new_lines();
  void take_line(std::string_view line);
  // Appends whole lines with one write(2); the file must be locked exclusively.
  void append(std::string lines);
  // Runs `f` holding `operation` on the file now at the path: when another
  // process has replaced it, the new file is opened and read from its start.
  template <class F>
  auto locked(int operation, F f);
  bool holds_current_file() const;
  void reopen();

  std::string path_;
  // The same, absolute: the run may move into another folder after opening.
  std::string absolute_path_;
  int fd_ = -1;
  std::mutex mutex_;
  std::set<std::string> videos_;  // ids of "youtube ID" lines
  std::set<std::string> songs_;   // texts of song lines
  std::vector<FileRecord> files_;  // file lines, once each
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
// "tunecrate-file ...", and back (nullopt for any other line).
std::string file_line(const FileRecord& record);
std::optional<FileRecord> parse_file_line(std::string_view line);
}  // namespace archive

}  // namespace tunecrate
