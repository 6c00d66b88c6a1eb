// Output files: file names made safe from remote text, a song's private
// folder to make its files in, moving a finished file into place, and
// writing small text files. Every write reaches its final name through
// rename(2), so a reader never sees a half-written file and a failure leaves
// the old file as it was.
// Thread-safe: the functions keep no state; two threads writing the same
// name race like rename does (the later one wins).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunecrate/platform/partial_files.hpp"

namespace tunecrate::files {

// The most bytes of one file name on the file systems we write to.
inline constexpr size_t kMaxFileNameBytes = 255;

// Turns remote text into the name of one file in the current directory,
// following the media downloader's default rules: ':' '/' '\' '"' '*' '<'
// '>' '?' '|' become full-width look-alikes ("12:30" keeps a '_' instead),
// a line break becomes a blank, other control characters are dropped.
// On top of those: invalid UTF-8 becomes U+FFFD, a leading '-' becomes '_'
// (the name is never taken for an option), "." and ".." become "_", and the
// name is cut to kMaxFileNameBytes at a character boundary, keeping its
// extension. Never returns an empty name.
// `portable`: also a name Windows, FAT32 and exFAT accept (see
// make_portable).
std::string sanitize_filename(std::string_view name, bool portable = false);

// Makes a name that sanitize_filename made valid on Windows, FAT32 and exFAT
// too: no dot or blank at its end, and a reserved device name (CON, PRN,
// AUX, NUL, COM1-COM9, LPT1-LPT9, any case, with any extension) gets a '_'
// after it ("CON.mp3" -> "CON_.mp3"). The characters those systems refuse
// are already look-alikes, and a name of at most kMaxFileNameBytes UTF-8
// bytes never has more UTF-16 code units than their limit of 255.
std::string make_portable(std::string name);

// The user's home folder: $HOME, or the user's entry in the password file
// when it is unset or empty; nullopt when neither names one.
std::optional<std::string> home_folder();

// A base folder of the XDG layout: `value` (an XDG_*_HOME variable's) when
// it is an absolute path, else `under_home` in the home folder (`home`, as
// home_folder() gives it); empty without either. A relative value is
// ignored, as the XDG layout says.
std::filesystem::path xdg_folder(const char* value, const std::optional<std::string>& home,
                                 std::string_view under_home);

// "~" and "~/..." at the start of a path stand for the home folder, as the
// shell and yt-dlp read them ("--output=~/Music" reaches the program with
// its "~"); any other path, or one without a home, is returned as it is.
std::string expand_home(std::string path);

// Moves `from` to `to`, replacing a file already named `to`. Across file
// systems the data is copied next to `to` first, then renamed into place.
// Throws std::system_error naming both paths.
void move_replace(const std::string& from, const std::string& to);

// Renames `from` to `to` in one file system unless something is named `to`
// already: returns false then, and nothing moved. Throws std::system_error
// naming both paths for any other failure.
bool move_no_replace(const std::string& from, const std::string& to);

// Writes `text` as the whole content of `path` (bytes as given: callers pass
// UTF-8) through a temporary file in the same folder and a rename, replacing
// an existing file. Throws std::system_error; no temporary file is left.
void write_file_atomic(const std::string& path, std::string_view text);

// Edits the file at `path` as a whole: `edit` is handed the name of a copy
// of it in the same folder (writable by us while it works), and the copy,
// synced and with the file's mode, is then renamed over the file. Throws
// std::system_error for file errors, and whatever `edit` throws; the file
// is then unchanged and no copy is left.
void edit_copy(const std::string& path, const std::function<void(const std::string& copy)>& edit);

// A new hidden folder ".tunecrate-XXXXXX" inside `parent`, for one piece of
// work alone (a song's download, conversion and tagging): no other song
// ever writes there, and a finished file leaves it by rename, which stays on
// one file system. Listed as unfinished work while it exists (an
// interrupted run removes it); removed with whatever is left in it when the
// object goes. Throws std::system_error when it cannot be made.
// Its owner holds a lock on the file kWorkFolderLock inside it (flock(2))
// for as long as the object lives: the lock is there from the moment the
// file has its name, and it goes with the process, however that ends. (On
// a file system without locks there is no such file.)
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::filesystem::path& parent);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }  // absolute

 private:
  std::optional<partial_files::Guard> listed_;  // destroyed after the removal
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// The file in a PrivateFolder whose lock its owner holds.
inline constexpr std::string_view kWorkFolderLock = "owner.lock";

// Removes the ".tunecrate-*" work folders in `dir` that no live process
// owns: those whose lock file can be locked (a run that was killed left
// them). A folder without the lock file (being made at this moment, or not
// made by a PrivateFolder), a symbolic link and a file are left alone.
// Returns the names removed. Errors leave the folder where it is.
std::vector<std::string> remove_stale_work_folders(const std::filesystem::path& dir);

// A new empty file beside `target`, named after nothing of it, opened for
// writing with the mode 0666 less the umask: for writing a file whole and
// renaming it into place. While it exists it is listed as unfinished work
// (an interrupted run removes it); destroyed before commit(), it is removed.
class TempFile {
 public:
  explicit TempFile(const std::string& target);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }  // -1 once closed
  // Syncs and closes the file: a write that failed late shows here. Throws.
  void close();
  // Closes the file if still open and renames it onto the target. Throws.
  void commit();

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  std::optional<partial_files::Unfinished> unfinished_;
};

}  // namespace tunecrate::files
