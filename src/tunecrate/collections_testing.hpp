// Test helper of the collections: share links asked of a local server
// instead of their own hosts. Not for the program itself.
#pragma once

#include <optional>
#include <string>

namespace tunecrate::collections {

// For tests: "http://127.0.0.1:PORT" takes the place of the scheme and host
// of every share link (spotify.link, link.deezer.com, deezer.page.link),
// also where a redirect names one; nullopt asks the real hosts again. Set it
// before links are read.
void set_share_link_base_for_testing(std::optional<std::string> base_url);

}  // namespace tunecrate::collections
