#include "tunecrate/platform/partial_files.hpp"

#include <map>
#include <mutex>

namespace tunecrate::partial_files {
namespace {

std::mutex mutex;
std::map<uint64_t, std::filesystem::path>& listed() {
  static auto* paths = new std::map<uint64_t, std::filesystem::path>;  // used until _exit
  return *paths;
}
uint64_t next_id = 0;

// Walks of one tree: a walk cut short means another remover took something
// away, so the walks soon end; the bound only stops at a tree that cannot
// be removed at all (no permission).
constexpr int kRemoveAttempts = 100;

}  // namespace

Guard::Guard(std::filesystem::path path) {
  std::lock_guard lock(mutex);
  id_ = next_id++;
  listed().emplace(id_, std::filesystem::absolute(std::move(path)));
}

Guard::~Guard() {
  std::lock_guard lock(mutex);
  listed().erase(id_);
}

Unfinished::Unfinished(std::filesystem::path path) : path_(std::move(path)) { listed_.emplace(path_); }

Unfinished::~Unfinished() {
  if (!listed_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void Unfinished::keep() { listed_.reset(); }

void remove_all() {
  std::lock_guard lock(mutex);
  for (const auto& [id, path] : listed()) remove_tree(path);
  listed().clear();
}

void remove_tree(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error) return;
    std::error_code ignored;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) return;
  }
}

}  // namespace tunecrate::partial_files
