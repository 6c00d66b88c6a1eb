// The query text of the providers' log messages.
#pragma once

#include <optional>
#include <string>

// The provider locks live in their own unit; the providers reach them
// through this header as before.
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate {

// 'song' - 'artist' on 'market' market (the artist and market parts only
// when given and not empty); texts inserted as they are.
std::string format_query(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market);

}  // namespace tunecrate
