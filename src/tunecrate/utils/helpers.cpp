/*
 * Builds a one-line label for a query, leaving out an artist or market that is absent or empty.
 */
#include "tunecrate/utils/helpers.hpp"

namespace tunecrate {

std::string format_query(const std::string& song, const std::optional<std::string>& artist,
                         const std::optional<std::string>& market) {
  std::string out = "'" + song + "'";
  if (artist && !artist->empty()) out += " - '" + *artist + "'";
  if (market && !market->empty()) out += " on '" + *market + "' market";
  return out;
}

}  // namespace tunecrate
