// Files and folders that hold unfinished work (a song's private download
// folder, a temporary file about to be renamed into place). Each is listed
// while the work is under way, so that an interrupted run can remove them
// all and leave no partial files behind. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>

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

// Removes every listed path (folders with their contents). Called once the
// run is interrupted and the children are ended.
void remove_all();

}  // namespace tunecrate::partial_files
