#include "tunecrate/batch_claims.hpp"

namespace tunecrate {

BatchClaims::Claim::Claim(Claim&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
  other.owner_ = nullptr;
}

BatchClaims::Claim::~Claim() {
  if (owner_) owner_->settle(key_, nullptr);
}

void BatchClaims::Claim::fulfil(std::vector<std::string> files) {
  if (!owner_) return;
  owner_->settle(key_, &files);
  owner_ = nullptr;
}

BatchClaims::Answer BatchClaims::claim_video(const std::string& video_id, const std::string& song_text) {
  return claim("video " + video_id, song_text);
}

BatchClaims::Answer BatchClaims::claim_file(const std::string& path, const std::string& song_text) {
  return claim("file " + path, song_text);
}

BatchClaims::Answer BatchClaims::claim(std::string key, const std::string& song_text) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto it = holders_.find(key);
    if (it == holders_.end()) break;
    if (it->second.fulfilled) return it->second.song;
    settled_.wait(lock);  // the holder is still at work
  }
  holders_.emplace(key, Holder{EarlierSong{song_text, {}}, false});
  return Claim(this, std::move(key));
}

void BatchClaims::settle(const std::string& key, std::vector<std::string>* files) {
  {
    std::lock_guard lock(mutex_);
    const auto it = holders_.find(key);
    if (it == holders_.end()) return;
    if (files) {
      it->second.song.files = std::move(*files);
      it->second.fulfilled = true;
    } else {
      holders_.erase(it);  // free for the next song that wants it
    }
  }
  settled_.notify_all();
}

}  // namespace tunecrate
