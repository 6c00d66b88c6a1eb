// Output files in the working directory: file names made safe from remote
// text, moving a finished file into place, and writing small text files.
// Every write reaches its final name through rename(2), so a reader never
// sees a half-written file and a failure leaves the old file as it was.
// Thread-safe: the functions keep no state; two threads writing the same
// name race like rename does (the later one wins).
#pragma once

#include <string>
#include <string_view>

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
std::string sanitize_filename(std::string_view name);

// Moves `from` to `to`, replacing a file already named `to`. Across file
// systems the data is copied next to `to` first, then renamed into place.
// Throws std::system_error naming both paths.
void move_replace(const std::string& from, const std::string& to);

// Writes `text` as the whole content of `path` (bytes as given: callers pass
// UTF-8) through a temporary file in the same folder and a rename, replacing
// an existing file. Throws std::system_error; no temporary file is left.
void write_file_atomic(const std::string& path, std::string_view text);

// A new empty file beside `path`, named after it, opened for writing with
// the mode 0666 less the umask. Returns the file descriptor and fills
// `temp_path`. For writers that rename the file into place themselves.
int create_temp_beside(const std::string& path, std::string& temp_path);

}  // namespace tunecrate::files
