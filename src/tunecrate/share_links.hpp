// Share links of the catalogues (spotify.link, link.deezer.com,
// deezer.page.link): short links that redirect, maybe through one another,
// to a playlist, album or track link. Only each redirect's Location is read,
// over http(s) alone, for at most kMaxShareRedirects redirects.
// Thread note: called on the main thread while the command line's links are
// read; the test base (collections_testing.hpp) is set before that.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tunecrate/collections.hpp"

namespace tunecrate::collections {

// Whether `text` is a share link with a path ("https://spotify.link/x",
// "link.deezer.com/s/x"; the scheme may be left out).
bool is_share_link(const std::string& text);

// Follows the share link's redirects until `link_of` knows a Location as a
// collection's link (that Location is not asked for). Throws ReadError when
// the walk ends anywhere else: an answer that is no redirect, too many
// redirects, a Location that is neither such a link nor http(s).
Link follow_share_link(const std::string& share_link,
                       const std::function<std::optional<Link>(const std::string& url)>& link_of);

}  // namespace tunecrate::collections
