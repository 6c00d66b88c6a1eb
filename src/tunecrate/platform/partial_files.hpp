// Files and folders that hold unfinished work (a song's private download
// folder, a temporary file about to be renamed into place). Each is listed
// while the work is under way, so that an interrupted run can remove them
// all and leave no partial files behind. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tunecrate::partial_files {

// Lists `path` until destroyed (or kept()); does not delete anything itself.
class Guard {
 public:
  explicit Guard(std::filesystem::path path);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  uint64_t id_;
};

// A file that is not finished yet: listed while it is, and removed when the
// object goes before keep() was called (an error ended the work). For a file
// that should never be left half made, such as an MP3 not tagged yet.
class Unfinished {
 public:
  explicit Unfinished(std::filesystem::path path);
  ~Unfinished();
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;

  // The file is finished: it is neither listed nor removed any more.
  void keep();

 private:
  std::filesystem::path path_;
  std::optional<Guard> listed_;
};

// Removes every listed path (folders with their contents). Called once the
// run is interrupted and the children are ended.
void remove_all();

// Removes `path` with everything in it, also while another thread removes
// parts of it: a song's own clean-up and an interruption's may meet in one
// folder, and a walk that finds an entry gone stops early. Errors are
// ignored; whatever cannot be removed stays.
void remove_tree(const std::filesystem::path& path);

}  // namespace tunecrate::partial_files
