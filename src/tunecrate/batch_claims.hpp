// BatchClaims: what the songs of one batch have taken for themselves: the
// videos they download and the file names they put into the destination. A
// song never downloads a video that an earlier song of the same run has
// (or is downloading), and never replaces a file that an earlier song of the
// run put in place: it is a repeat of that song instead. Files of earlier
// runs are no concern of this: they are replaced as always.
//
// A song claims a key (a video id, a final file name) before it uses it.
// The first song to claim a key holds it until it either fulfils the claim
// with the files it put in place (or shares), or drops it (the song failed,
// was skipped or interrupted). A song that claims a key another song holds
// waits until that song has fulfilled or dropped it: after a fulfilled
// claim it is told the earlier song and its files; after a dropped one it
// holds the key itself and goes on.
//
// No song waits on a song that waits on it: a song claims its video before
// anything else, holding nothing; it claims its final name holding only its
// video, and a song that holds a name is only moving its files, which never
// waits for anything.
//
// Thread-safe: the song workers of one batch share one.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "tunecrate/song_folders.hpp"

namespace tunecrate {

class BatchClaims {
 public:
  // A key this song holds; dropped when it goes unless fulfilled.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // The song put `files` in place (or shares them): a later song that
    // claims the key is a repeat of this one.
    void fulfil(std::vector<std::string> files);

   private:
    friend class BatchClaims;
    Claim(BatchClaims* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    BatchClaims* owner_;  // null once fulfilled or moved from
    std::string key_;
  };

  // The key now held by `song_text`, or the earlier song that fulfilled it.
  using Answer = std::variant<Claim, EarlierSong>;

  // The chosen video, before it is downloaded.
  Answer claim_video(const std::string& video_id, const std::string& song_text);
  // The final file name (a path in the destination), before anything moves there.
  Answer claim_file(const std::string& path, const std::string& song_text);

 private:
  struct Holder {
    EarlierSong song;  // its files once fulfilled
    bool fulfilled = false;
  };
  Answer claim(std::string key, const std::string& song_text);
  void settle(const std::string& key, std::vector<std::string>* files);

  std::mutex mutex_;
  std::condition_variable settled_;
  std::map<std::string, Holder> holders_;  // guarded by mutex_
};

}  // namespace tunecrate
