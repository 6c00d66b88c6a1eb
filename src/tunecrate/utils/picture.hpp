// Pictures offered by the services for a song, and the per-service lists of
// them. A Picture is downloaded only when its bytes are first asked for, and
// cached (as bytes or as a failed mark). A PictureProvider holds the pictures
// of one search result, largest first, completed with guessed URLs for the
// standard sizes the service did not list (a guess that is the URL of a
// picture already in the list is left out).
// Made in a provider worker, then used by one song worker only: no locking.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunecrate/platform/json.hpp"

namespace tunecrate {

class Picture {
 public:
  // A height of 0 is taken equal to the width. Non-empty bytes make the
  // picture sure and downloaded; when they decode as an image, width and
  // height become the image's own.
  explicit Picture(std::string url = {}, long long width = 0, long long height = 0, bool sure = true,
                   std::string bytes = {});

  const std::string& url() const { return url_; }
  long long width() const { return width_; }
  long long height() const { return height_; }
  bool sure() const { return sure_; }
  // The smaller of width and height, in pixels.
  long long size() const { return std::min(width_, height_); }

  // The picture's bytes, or nullopt (the failed mark) when the server
  // answered with an HTTP error status or kept refusing it (rate limited,
  // see service_request). Fetches on the first call only.
  // Throws http::HttpError when the transfer itself fails.
  const std::optional<std::string>& download();
  // True once the bytes came from the server: a download that succeeded
  // (not bytes given when the picture was made, nor a failed mark).
  bool served() const { return served_; }
  // The Content-Type the server sent with the bytes it served, if any.
  const std::optional<std::string>& content_type() const { return content_type_; }

  // "<Picture 480x480 sure at URL>".
  std::string display() const;

 private:
  enum class State { NotDownloaded, Downloaded };
  std::string url_;
  long long width_;
  long long height_;
  bool sure_;
  State state_ = State::NotDownloaded;
  std::optional<std::string> data_;  // bytes, or nullopt for the failed mark
  bool served_ = false;
  std::optional<std::string> content_type_;
};

using PicturePtr = std::shared_ptr<Picture>;

// The standard sizes for which a missing picture is guessed, in this order.
inline constexpr long long kGuessedSizes[] = {1200, 1000, 800, 500, 300};

class PictureProvider {
 public:
  virtual ~PictureProvider() = default;
  const std::vector<PicturePtr>& pictures() const { return pictures_; }
  // The first (largest) picture, or nullptr when there is none.
  PicturePtr get_best_picture() const { return pictures_.empty() ? nullptr : pictures_.front(); }

 protected:
  PictureProvider() = default;
  // Builds the list once; a specialisation calls it at the end of its own
  // constructor, so that its two operations are in force.
  void build(const Json& result);
  // The pictures the service itself lists, in its order.
  virtual std::vector<PicturePtr> get_sure_pictures(const Json& result) const = 0;
  // A URL for a picture of `size` pixels, or "" for none. The base's rule
  // writes the size into the first sure picture's file name.
  virtual std::string get_url_for_size(long long size) const;

 private:
  std::vector<PicturePtr> pictures_;
};

using PictureProviderPtr = std::shared_ptr<PictureProvider>;

}  // namespace tunecrate
