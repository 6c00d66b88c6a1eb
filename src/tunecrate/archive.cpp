#include "tunecrate/archive.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <cstring>
#include <vector>

namespace tunecrate {
namespace {

constexpr std::string_view kVideoPrefix = "youtube ";
constexpr std::string_view kSongPrefix = "tunecrate-song ";
constexpr std::string_view kFilePrefix = "tunecrate-file ";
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

namespace {

// `text` in double quotes, escaped as the header says.
void append_quoted(std::string& out, std::string_view text) {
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
}

// The quoted text at the start of `rest`, which moves past it; nullopt when
// `rest` does not start with one.
std::optional<std::string> take_quoted(std::string_view& rest) {
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  std::string text;
  for (size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return text;
    }
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i == rest.size()) return std::nullopt;
    switch (rest[i]) {
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'x': {
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = text::hex_digit_value(rest[i + 1]), lo = text::hex_digit_value(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        text += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

// The decimal number at the start of `rest`, which moves past it.
template <class Number>
std::optional<Number> take_number(std::string_view& rest) {
  Number value{};
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  return value;
}

bool take_blank(std::string_view& rest) {
  if (rest.empty() || rest.front() != ' ') return false;
  rest.remove_prefix(1);
  return true;
}

}  // namespace

std::string song_line(std::string_view text) {
  std::string out(kSongPrefix);
  append_quoted(out, text);
  return out;
}

std::optional<std::string> parse_song_line(std::string_view line) {
  line = text::trim(line, " \t\r\f\v");  // a line break is no part of a line
  if (!line.starts_with(kSongPrefix)) return std::nullopt;
  line.remove_prefix(kSongPrefix.size());
  auto text = take_quoted(line);
  if (!text || !line.empty()) return std::nullopt;  // an unescaped quote: not a line we wrote
  return text;
}

std::string file_line(const FileRecord& record) {
  std::string out(kFilePrefix);
  for (const std::string* field : {&record.collection, &record.text, &record.path, &record.video}) {
    append_quoted(out, *field);
    out += ' ';
  }
  out += std::to_string(record.size) + " " + std::to_string(record.mtime_ns);
  return out;
}

std::optional<FileRecord> parse_file_line(std::string_view line) {
  line = text::trim(line, " \t\r\f\v");
  if (!line.starts_with(kFilePrefix)) return std::nullopt;
  line.remove_prefix(kFilePrefix.size());
  FileRecord record;
  for (std::string* field : {&record.collection, &record.text, &record.path, &record.video}) {
    auto value = take_quoted(line);
    if (!value || !take_blank(line)) return std::nullopt;
    *field = std::move(*value);
  }
  const auto size = take_number<unsigned long long>(line);
  if (!size || !take_blank(line)) return std::nullopt;
  const auto mtime = take_number<long long>(line);
  if (!mtime || !line.empty()) return std::nullopt;
  record.size = *size;
  record.mtime_ns = *mtime;
  return record;
}

}  // namespace archive

Archive::Archive(std::string path)
    : path_(std::move(path)), absolute_path_(std::filesystem::absolute(path_).lexically_normal().string()) {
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
  } else if (auto file = archive::parse_file_line(line)) {
    if (std::find(files_.begin(), files_.end(), *file) == files_.end()) files_.push_back(std::move(*file));
  }
}

bool Archive::holds_current_file() const {
  struct stat at_path {}, held {};
  // A path that is gone (or unreadable) leaves us with the file we hold.
  if (::stat(absolute_path_.c_str(), &at_path) != 0 || ::fstat(fd_, &held) != 0) return true;
  return at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino;
}

void Archive::reopen() {
  const int fd = ::open(absolute_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw ArchiveError("archive '" + path_ + "': cannot open it for reading and writing: " + reason());
  ::close(fd_);
  fd_ = fd;
  // What the new file holds is read again, from its start.
  videos_.clear();
  songs_.clear();
  files_.clear();
  read_to_ = 0;
  ends_mid_line_ = false;
}

template <class F>
auto Archive::locked(int operation, F f) {
  for (;;) {
    {
      FileLock lock(fd_, operation, path_);
      if (holds_current_file()) {
        read_new_lines();
        return f();
      }
    }
    reopen();
  }
}

bool Archive::has_song(const std::string& text) {
  std::lock_guard guard(mutex_);
  return locked(LOCK_SH, [&] { return songs_.contains(text); });
}

bool Archive::has_video(const std::string& video_id) {
  std::lock_guard guard(mutex_);
  return locked(LOCK_SH, [&] { return videos_.contains(video_id); });
}

std::vector<FileRecord> Archive::files() {
  std::lock_guard guard(mutex_);
  return locked(LOCK_SH, [&] { return files_; });
}

void Archive::add(const std::string& text, const std::string& video_id, const FileRecord* file) {
  std::lock_guard guard(mutex_);
  locked(LOCK_EX, [&] {
    std::string lines;
    if (!video_id.empty() && !videos_.contains(video_id)) lines += archive::video_line(video_id) + "\n";
    if (!songs_.contains(text)) lines += archive::song_line(text) + "\n";
    if (file && std::find(files_.begin(), files_.end(), *file) == files_.end()) {
      lines += archive::file_line(*file) + "\n";
    }
    append(std::move(lines));
  });
}

void Archive::share_file(const std::string& text, const std::string& collection) {
  std::lock_guard guard(mutex_);
  locked(LOCK_EX, [&] {
    const FileRecord* earlier = nullptr;
    for (const auto& record : files_) {
      if (record.text != text) continue;
      if (record.collection == collection) return;
      if (!earlier) earlier = &record;
    }
    if (!earlier) return;
    FileRecord shared = *earlier;
    shared.collection = collection;
    append(archive::file_line(shared) + "\n");
  });
}

void Archive::append(std::string lines) {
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


void Archive::remove(const std::vector<FileRecord>& records) {
  if (records.empty()) return;
  std::lock_guard guard(mutex_);
  locked(LOCK_EX, [&] {
    auto removed = [&](const FileRecord& r) { return std::find(records.begin(), records.end(), r) != records.end(); };
    // Songs and videos that a file line which stays still names are kept.
    std::set<std::string> texts, videos;
    for (const auto& r : records) {
      texts.insert(r.text);
      if (!r.video.empty()) videos.insert(r.video);
    }
    for (const auto& r : files_) {
      if (removed(r)) continue;
      texts.erase(r.text);
      videos.erase(r.video);
    }
    // The whole file, every line but those that go kept byte for byte.
    std::string content, kept;
    std::vector<char> buffer(kReadChunk);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw ArchiveError("archive '" + path_ + "': cannot read it: " + reason());
      }
      if (n == 0) break;
      content.append(buffer.data(), static_cast<size_t>(n));
      at += n;
    }
    for (size_t start = 0; start < content.size();) {
      size_t end = content.find('\n', start);
      end = end == std::string::npos ? content.size() : end + 1;
      const std::string_view whole(content.data() + start, end - start);
      const std::string_view line = text::trim(whole);
      bool goes = false;
      if (auto file = archive::parse_file_line(line)) {
        goes = removed(*file);
      } else if (auto text = archive::parse_song_line(line)) {
        goes = texts.contains(*text);
      } else if (line.starts_with(kVideoPrefix)) {
        goes = videos.contains(std::string(text::trim(line.substr(kVideoPrefix.size()))));
      }
      if (!goes) kept.append(whole);
      start = end;
    }
    try {
      // Through a link to the archive, the file it names is replaced, not the link.
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::canonical(absolute_path_, ec);
      files::write_file_atomic(ec ? absolute_path_ : target.string(), kept);
    } catch (const std::exception& e) {
      throw ArchiveError("archive '" + path_ + "': cannot rewrite it: " + e.what());
    }
  });
  // The file we hold is the one replaced: the new one is read afresh.
  reopen();
  locked(LOCK_SH, [] {});
}

}  // namespace tunecrate
