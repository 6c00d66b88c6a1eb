#include "tunecrate/archive.hpp"
#include "tunecrate/platform/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tunecrate {
namespace {

constexpr std::string_view kVideoPrefix = "youtube ";
constexpr std::string_view kSongPrefix = "tunecrate-song ";
// How much of the archive one read(2) takes.
constexpr size_t kReadChunk = 64 * 1024;

std::string reason() { return std::strerror(errno); }

// The length of the valid UTF-8 sequence at s[i] (a multi-byte one), or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned min = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  unsigned cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Holds flock(2) on a descriptor for a scope.
class FileLock {
 public:
  FileLock(int fd, int operation, const std::string& path) : fd_(fd) {
    while (::flock(fd_, operation) != 0) {
      if (errno != EINTR) throw ArchiveError("archive '" + path + "': cannot lock it: " + reason());
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

namespace archive {

std::string video_line(std::string_view video_id) { return std::string(kVideoPrefix) + std::string(video_id); }

std::string song_line(std::string_view text) {
  std::string out(kSongPrefix);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (size_t n = utf8_sequence(text, i)) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (text::is_control_char(static_cast<char>(c)) || c >= 0x80) {
          out += "\\x";
          text::append_hex(out, c, false);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::optional<std::string> parse_song_line(std::string_view line) {
  line = text::trim(line, " \t\r\f\v");  // a line break is no part of a line
  if (!line.starts_with(kSongPrefix)) return std::nullopt;
  line.remove_prefix(kSongPrefix.size());
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  line = line.substr(1, line.size() - 2);
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return std::nullopt;  // an unescaped quote: not a line we wrote
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i == line.size()) return std::nullopt;
    switch (line[i]) {
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'x': {
        if (i + 2 >= line.size()) return std::nullopt;
        const int hi = text::hex_digit_value(line[i + 1]), lo = text::hex_digit_value(line[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        text += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return text;
}

}  // namespace archive

Archive::Archive(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) throw ArchiveError("archive '" + path_ + "': cannot open it for reading and writing: " + reason());
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw ArchiveError("archive '" + path_ + "': not a regular file");
  }
  try {
    FileLock lock(fd_, LOCK_SH, path_);
    read_new_lines();
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

void Archive::read_new_lines() {
  // Everything from where the last read ended, to the end of the file, a
  // last line without its line end included: every writer (tunecrate and
  // yt-dlp) appends whole lines under the exclusive lock, so a reader that
  // holds the lock never sees half a line. The lines are taken chunk by
  // chunk, so that a large archive costs one chunk of memory beyond its
  // records, and each byte is read once.
  std::vector<char> buffer(kReadChunk);
  std::string line;  // a line that goes on in the next chunk
  off_t at = read_to_;
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ArchiveError("archive '" + path_ + "': cannot read it: " + reason());
    }
    if (n == 0) break;
    at += n;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    for (size_t end; (end = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(end + 1)) {
      line.append(chunk.substr(0, end));
      take_line(line);
      line.clear();
    }
    line.append(chunk);
    ends_mid_line_ = buffer[static_cast<size_t>(n) - 1] != '\n';
  }
  if (!line.empty()) take_line(line);
  read_to_ = at;
}

void Archive::take_line(std::string_view line) {
  line = text::trim(line);
  if (line.starts_with(kVideoPrefix)) {
    videos_.insert(std::string(text::trim(line.substr(kVideoPrefix.size()))));
  } else if (auto text = archive::parse_song_line(line)) {
    songs_.insert(std::move(*text));
  }
}

bool Archive::has_song(const std::string& text) {
  std::lock_guard guard(mutex_);
  FileLock lock(fd_, LOCK_SH, path_);
  read_new_lines();
  return songs_.contains(text);
}

bool Archive::has_video(const std::string& video_id) {
  std::lock_guard guard(mutex_);
  FileLock lock(fd_, LOCK_SH, path_);
  read_new_lines();
  return videos_.contains(video_id);
}

void Archive::add(const std::string& text, const std::string& video_id) {
  std::lock_guard guard(mutex_);
  FileLock lock(fd_, LOCK_EX, path_);
  read_new_lines();
  std::string lines;
  if (!video_id.empty() && !videos_.contains(video_id)) lines += archive::video_line(video_id) + "\n";
  if (!songs_.contains(text)) lines += archive::song_line(text) + "\n";
  if (lines.empty()) return;
  // A last line that a person left without its line end is ended first,
  // so that the new record starts a line of its own.
  if (ends_mid_line_) lines.insert(lines.begin(), '\n');
  // One write(2) of O_APPEND: the lines land whole, after everything else.
  size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(fd_, lines.data() + done, lines.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ArchiveError("archive '" + path_ + "': cannot write it: " + reason());
    }
    done += static_cast<size_t>(n);
  }
  read_new_lines();
}

}  // namespace tunecrate
