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
  for (const auto& [id, path] : listed()) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  listed().clear();
}

}  // namespace tunecrate::partial_files
