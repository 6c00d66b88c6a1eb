#include "tunecrate/utils/picture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tunecrate/platform/image.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/text.hpp"
#include "tunecrate/utils/service_request.hpp"

namespace tunecrate {
namespace {

// The host of a picture URL (http or https: the only kinds fetched), for
// naming it in log lines.
std::string host_of(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return authority;
}

}  // namespace

Picture::Picture(std::string url, long long width, long long height, bool sure, std::string bytes)
    : url_(std::move(url)), width_(width), height_(height == 0 ? width : height), sure_(sure) {
  if (!bytes.empty()) {
    sure_ = true;
    if (auto size = image::decode_size(bytes)) {
      width_ = size->width;
      height_ = size->height;
    }
    data_ = std::move(bytes);
    state_ = State::Downloaded;
  }
}

const std::optional<std::string>& Picture::download() {
  if (state_ == State::Downloaded) return data_;
  auto logger = log::get("tunecrate.utils");
  logger->debug("Downloading picture '{}'...", url_);
  // Covers come from the services' image hosts, not their APIs: no provider
  // lock. The body of an error answer is an HTML page nobody reads. A host
  // that refuses for longer than we wait costs this picture only: the next
  // candidate may come from elsewhere, and the song goes on without a cover
  // at worst.
  http::Response response;
  try {
    response = service_get("picture server " + host_of(url_), url_, {}, {}, http::GetOptions{.read_error_body = false});
  } catch (const RateLimitError&) {
    data_ = std::nullopt;
    state_ = State::Downloaded;
    return data_;
  }
  if (response.is_error()) {
    logger->debug("HTTP error: {}...", response.error_description());
    data_ = std::nullopt;
  } else {
    data_ = response.body();
    served_ = true;
    content_type_ = response.header("Content-Type");
  }
  state_ = State::Downloaded;
  logger->debug("Picture downloaded");
  return data_;
}

std::string Picture::display() const {
  return fmt::format("<Picture {}x{} {} at {}>", size(), size(), sure_ ? "sure" : "not sure", url_);
}

void PictureProvider::build(const Json& result) {
  pictures_ = get_sure_pictures(result);
  if (pictures_.empty()) return;
  auto has_size = [&](long long size) {
    return std::any_of(pictures_.begin(), pictures_.end(), [&](const PicturePtr& p) { return p->size() == size; });
  };
  // A guess that names a picture already listed is no picture of the size
  // guessed: a file name without its size in it gives back the first
  // picture's own URL (Musixmatch's thumbnail), which would then sort first
  // as a large cover.
  auto has_url = [&](const std::string& url) {
    return std::any_of(pictures_.begin(), pictures_.end(), [&](const PicturePtr& p) { return p->url() == url; });
  };
  for (long long size : kGuessedSizes) {
    if (has_size(size)) continue;
    std::string url = get_url_for_size(size);
    if (!url.empty() && !has_url(url))
      pictures_.push_back(std::make_shared<Picture>(std::move(url), size, size, false));
  }
  std::stable_sort(pictures_.begin(), pictures_.end(),
                   [](const PicturePtr& a, const PicturePtr& b) { return a->size() > b->size(); });
}

std::string PictureProvider::get_url_for_size(long long size) const {
  // Called while the list is being built: its first entry is still the
  // first sure picture (guesses are appended, the sort comes last).
  if (pictures_.empty()) return {};
  const Picture& first = *pictures_.front();
  std::string url = first.url();
  const auto slash = url.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string from = std::to_string(first.size());
  const std::string to = std::to_string(size);
  return url.substr(0, name_start) + text::replace_all(std::string_view(url).substr(name_start), from, to);
}

}  // namespace tunecrate
