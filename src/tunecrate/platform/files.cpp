#include "tunecrate/platform/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tunecrate::files {
namespace {

// Tries at new temporary names before giving up; a clash means another
// writer picked the same random name at the same moment.
constexpr int kTempNameAttempts = 100;
// Longest text after the last '.' that counts as an extension worth keeping
// when a name is cut.
constexpr size_t kMaxExtensionBytes = 16;
constexpr char32_t kReplacementChar = 0xFFFD;

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t cp = 0, min = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    size_t n = 1;
    bool ok = len != 0;
    for (; ok && n < len; ++n) {
      if (i + n >= s.size() || (static_cast<unsigned char>(s[i + n]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + n]) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      // One replacement per maximal invalid prefix, as Python's decoder does.
      out.push_back(kReplacementChar);
      i += std::max<size_t>(n, 1);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// One character of the name under construction. A substitute stands for a
// character that was replaced; substitutes at either end are dropped along
// with the blanks, '_' and '-' next to them, and repeated ones collapse.
struct Token {
  char32_t c;
  bool substitute;
};

// Cuts at a UTF-8 character boundary so that at most `max` bytes remain.
std::string cut_utf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write '" + path + "'");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Copies `from` into a temporary file beside `to`, then renames it to `to`.
void copy_into_place(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("cannot open '" + from + "'");
  try {
    TempFile temp(to);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot read '" + from + "'");
      }
      if (n == 0) break;
      write_all(temp.fd(), std::string_view(buffer.data(), static_cast<size_t>(n)), temp.path());
    }
    temp.commit();
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

}  // namespace

std::string make_portable(std::string name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return "_";
  // Windows reads the device name up to the first dot, blanks before it ignored.
  size_t stem_end = std::min(name.find('.'), name.size());
  size_t device_end = stem_end;
  while (device_end > 0 && name[device_end - 1] == ' ') --device_end;
  std::string device = name.substr(0, device_end);
  for (char& c : device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool numbered = device.size() == 4 && (device.starts_with("COM") || device.starts_with("LPT")) &&
                        device[3] >= '1' && device[3] <= '9';
  if (numbered || device == "CON" || device == "PRN" || device == "AUX" || device == "NUL") {
    name.insert(device_end, "_");
    // A name already at the limit loses its last character.
    if (name.size() > kMaxFileNameBytes) name = cut_utf8(name, kMaxFileNameBytes);
  }
  return name;
}

std::string sanitize_filename(std::string_view name, bool portable) {
  if (portable) return make_portable(sanitize_filename(name, false));

  std::u32string text = decode_utf8(name);

  // Times such as 12:30 keep a plain separator rather than a look-alike colon.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == ':' && is_digit(text[i - 1]) && is_digit(text[i + 1])) text[i] = '_';
  }

  std::vector<Token> tokens;
  tokens.reserve(text.size());
  for (char32_t c : text) {
    if (c == '\n') {
      tokens.push_back({' ', true});
    } else if (c == '/') {
      tokens.push_back({0x29F8, false});  // BIG SOLIDUS
    } else if (c == '\\') {
      tokens.push_back({0x29F9, false});  // BIG REVERSE SOLIDUS
    } else if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') {
      tokens.push_back({c + 0xFEE0, false});  // the full-width form
    } else if (c < 32 || c == 127) {
      continue;  // NUL and the other control characters are dropped
    } else {
      tokens.push_back({c, false});
    }
  }

  std::vector<Token> collapsed;
  for (const auto& t : tokens) {
    if (t.substitute && !collapsed.empty() && collapsed.back().substitute && collapsed.back().c == t.c) continue;
    collapsed.push_back(t);
  }
  auto strippable = [](const Token& t) { return t.substitute || t.c == ' ' || t.c == '_' || t.c == '-'; };
  size_t begin = 0, end = collapsed.size();
  if (begin < end && collapsed[begin].substitute) {
    while (begin < end && strippable(collapsed[begin])) ++begin;
  }
  if (begin < end && collapsed[end - 1].substitute) {
    while (end > begin && strippable(collapsed[end - 1])) --end;
  }

  std::string out;
  for (size_t i = begin; i < end; ++i) append_utf8(out, collapsed[i].c);
  if (out.empty() || out == "." || out == "..") return "_";
  if (out.front() == '-') out.front() = '_';

  if (out.size() > kMaxFileNameBytes) {
    auto dot = out.rfind('.');
    std::string extension;
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxExtensionBytes) extension = out.substr(dot);
    out = cut_utf8(out.substr(0, out.size() - extension.size()), kMaxFileNameBytes - extension.size()) + extension;
  }
  return out;
}

PrivateFolder::PrivateFolder(const std::filesystem::path& parent) {
  std::string pattern = (std::filesystem::absolute(parent).lexically_normal() / ".tunecrate-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw_errno("cannot make a work folder in '" + parent.string() + "'");
  path_ = pattern;
  listed_.emplace(path_);
  // Locked under a name of its own, then renamed: a sweep of stale folders
  // never finds the lock file unlocked while this process lives. On a file
  // system without locks the folder is made all the same, with no lock
  // file: no sweep ever takes it for a stale one.
  const std::string making = (path_ / (std::string(kWorkFolderLock) + ".new")).string();
  lock_fd_ = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ >= 0 && (::flock(lock_fd_, LOCK_EX) != 0 ||
                        ::rename(making.c_str(), (path_ / kWorkFolderLock).c_str()) != 0)) {
    ::unlink(making.c_str());
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

PrivateFolder::~PrivateFolder() {
  partial_files::remove_tree(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // after the removal: the folder is never unowned while it is there
}

std::vector<std::string> remove_stale_work_folders(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_error;
    if (!name.starts_with(".tunecrate-") || it->is_symlink(entry_error) || !it->is_directory(entry_error)) continue;
    const int fd = ::open((it->path() / kWorkFolderLock).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Ours now: no other sweep removes it under us, and its owner is gone.
      partial_files::remove_tree(it->path());
      if (!fs::exists(fs::symlink_status(it->path(), entry_error))) removed.push_back(name);
    }
    ::close(fd);
  }
  return removed;
}

TempFile::TempFile(const std::string& target) : target_(target) {
  // A short name of our own: the target's name may already use the whole
  // name length the file system allows.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string dir = parent_of(target);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string candidate =
        fmt::format("{}/.tunecrate-{:016x}-{}.tmp", dir, random(), counter.fetch_add(1, std::memory_order_relaxed));
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      path_ = std::move(candidate);
      unfinished_.emplace(path_);
      return;
    }
    if (errno != EEXIST) throw_errno("cannot create a temporary file beside '" + target + "'");
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot create a temporary file beside '" + target + "'");
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TempFile::close() {
  if (fd_ < 0) return;
  const int synced = ::fsync(fd_);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (synced != 0 || closed != 0) throw_errno("cannot write '" + path_ + "'");
}

void TempFile::commit() {
  close();
  if (::rename(path_.c_str(), target_.c_str()) != 0) throw_errno("cannot move '" + path_ + "' to '" + target_ + "'");
  unfinished_->keep();
}

std::optional<std::string> home_folder() {
  std::string home;
  if (const char* variable = std::getenv("HOME")) home = variable;
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) home = entry->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::filesystem::path xdg_folder(const char* value, const std::optional<std::string>& home,
                                 std::string_view under_home) {
  if (value && *value && std::filesystem::path(value).is_absolute()) return value;
  if (!home || home->empty()) return {};
  return std::filesystem::path(*home) / under_home;
}

std::string expand_home(std::string path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const auto home = home_folder();
  if (!home) return path;
  if (*home == "/") return path.size() == 1 ? *home : path.substr(1);
  return *home + path.substr(1);
}

void move_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw_errno("cannot move '" + from + "' to '" + to + "'");
  copy_into_place(from, to);
  if (::unlink(from.c_str()) != 0) throw_errno("cannot remove '" + from + "'");
}

bool move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw_errno("cannot move '" + from + "' to '" + to + "'");
  // A file system without the flag: a hard link is as sure not to replace.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_errno("cannot move '" + from + "' to '" + to + "'");
  }
  if (::unlink(from.c_str()) != 0) throw_errno("cannot remove '" + from + "'");
  return true;
}

void write_file_atomic(const std::string& path, std::string_view text) {
  TempFile temp(path);
  write_all(temp.fd(), text, temp.path());
  temp.commit();
}

void edit_copy(const std::string& path, const std::function<void(const std::string& copy)>& edit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno("cannot read '" + path + "'");
  TempFile temp(path);
  temp.close();  // the editor opens the copy by its name
  std::filesystem::copy_file(path, temp.path(), std::filesystem::copy_options::overwrite_existing);
  // Our temporary copy must stay writable while it is edited.
  ::chmod(temp.path().c_str(), 0600);
  edit(temp.path());
  const int fd = ::open(temp.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open '" + temp.path() + "'");
  const int synced = ::fsync(fd);
  ::close(fd);
  if (synced != 0) throw_errno("cannot write '" + temp.path() + "'");
  if (::chmod(temp.path().c_str(), st.st_mode & 07777) != 0) throw_errno("cannot set the mode of '" + temp.path() + "'");
  temp.commit();
}

}  // namespace tunecrate::files
