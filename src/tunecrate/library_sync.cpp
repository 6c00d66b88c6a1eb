#include "tunecrate/library_sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "tunecrate/platform/terminal.hpp"

namespace tunecrate::library_sync {
namespace {

namespace fs = std::filesystem;

// Whether `path` lies inside `folder` (both absolute), its folder resolved.
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path real_parent = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  const fs::path relative = real_parent.lexically_relative(real_folder);
  return !relative.empty() && *relative.begin() != "..";
}

enum class FileState { Same, Changed, Gone };

FileState state_of(const FileRecord& record) {
  struct stat st {};
  if (::lstat(record.path.c_str(), &st) != 0) return errno == ENOENT ? FileState::Gone : FileState::Changed;
  const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  if (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) != record.size ||
      mtime != record.mtime_ns) {
    return FileState::Changed;
  }
  return FileState::Same;
}

std::string shown(const FileRecord& record, const std::string& output) {
  return fs::path(record.path).lexically_relative(output).string();
}

// "playlist" of "spotify:playlist:ID".
std::string kind_of(const std::string& key) {
  const size_t first = key.find(':'), last = key.rfind(':');
  return first == std::string::npos || last <= first ? "collection" : key.substr(first + 1, last - first - 1);
}

}  // namespace

Plan plan(const std::vector<FileRecord>& records, const std::vector<collections::SongRequest>& songs,
          const std::string& output) {
  // Every collection read whole in this run, with the texts of its songs.
  std::map<std::string, std::set<std::string>> now;
  for (const auto& song : songs) {
    if (song.collection && !song.link_error) now[song.collection->key()].insert(song.text);
  }
  std::vector<FileRecord> gone_from_collection;
  std::set<std::string> kept_paths;  // paths a record that stays names
  for (const auto& record : records) {
    const auto collection = now.find(record.collection);
    if (collection != now.end() && !collection->second.contains(record.text)) {
      gone_from_collection.push_back(record);
    } else {
      kept_paths.insert(record.path);
    }
  }
  Plan plan;
  for (const auto& record : gone_from_collection) {
    const FileState state = state_of(record);
    if (state == FileState::Gone) {
      plan.forget.push_back(record);
    } else if (state == FileState::Changed) {
      plan.keep.emplace_back(record, "it changed since tunecrate wrote it");
    } else if (!inside(record.path, output)) {
      plan.keep.emplace_back(record, "it is not in the output folder");
    } else if (kept_paths.contains(record.path)) {
      plan.keep.emplace_back(record, "");  // another song of the archive has it
    } else {
      plan.remove.push_back(record);
    }
  }
  return plan;
}

bool sync(Archive& archive, const std::vector<collections::SongRequest>& songs, const std::string& output,
          bool dry_run) {
  const Plan p = plan(archive.files(), songs, output);
  std::vector<FileRecord> forgotten = p.forget;
  bool ok = true;
  for (const auto& [record, why] : p.keep) {
    if (!why.empty()) {
      terminal::write_stderr("Keeping '" + record.path + "' although '" + record.text + "' is no longer in " +
                             kind_of(record.collection) + " '" + record.collection + "': " + why + "\n");
    }
  }
  for (const auto& record : p.remove) {
    const std::string what = "'" + record.text + "' ('" + shown(record, output) + "'): no longer in " +
                             kind_of(record.collection) + " '" + record.collection + "'";
    if (dry_run) {
      terminal::write_stderr("Would remove " + what + "\n");
      continue;
    }
    if (::unlink(record.path.c_str()) != 0 && errno != ENOENT) {
      terminal::write_stderr("tunecrate: error: cannot remove '" + record.path + "': " + std::strerror(errno) +
                             ": remove it by hand, or make its folder writable\n");
      ok = false;
      continue;
    }
    std::error_code ec;
    const fs::path lrc = fs::path(record.path).replace_extension(".lrc");
    if (fs::is_regular_file(fs::symlink_status(lrc, ec))) fs::remove(lrc, ec);
    terminal::write_stderr("Removed " + what + "\n");
    forgotten.push_back(record);
  }
  if (dry_run || forgotten.empty()) return ok;
  try {
    archive.remove(forgotten);
  } catch (const ArchiveError& e) {
    terminal::write_stderr(std::string("tunecrate: error: ") + e.what() + "\n");
    ok = false;
  }
  return ok;
}

}  // namespace tunecrate::library_sync
