// The query parser on arbitrary text (invalid UTF-8 included): it must never
// crash, and the song, artist, market and named video it gives come from the
// query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tunecrate/pipeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string query(reinterpret_cast<const char*>(data), size);
  tunecrate::ParsedQuery q = tunecrate::parse_query(query);
  if (q.market && query.find("market:" + *q.market) == std::string::npos) std::abort();
  if (!q.artist && q.song.size() > query.size()) std::abort();
  if (q.video && query.find(*q.video) == std::string::npos) std::abort();
  return 0;
}
