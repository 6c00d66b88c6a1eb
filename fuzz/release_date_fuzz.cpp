// The release-date parser on arbitrary text (invalid UTF-8 and other
// scripts' digits included): it must never fail, and a date it finds must be
// what the text says. The text then starts with the date as written
// (YYYY-MM-DD or YYYYMMDD, a real calendar day), and what follows is nothing,
// or one separator character and a time of day made of ASCII digits, ":",
// ".", ",", "Z", "+" and "-" whose fields are in range; never a line break.
// A text that is a calendar date alone gives that date at 00:00.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunecrate/utils/lookup.hpp"
#include "tunecrate/utils/song.hpp"

using namespace tunecrate;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "release date property violated: %s\n", what);
  std::abort();
}

// The length of the UTF-8 character that begins at `text[0]` (1 for a byte
// that begins none).
size_t character_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(n, text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto found = parse_release_date(text);

  if (const auto date_alone = lookup::parse_iso_date(text)) {
    if (found != DateTime{date_alone->year, date_alone->month, date_alone->day}) fail("a date alone is not read");
  }
  if (!found) return 0;

  if (text.find('\n') != std::string_view::npos) fail("a text with a line break gave a date");
  char written[32];
  const bool extended = text.size() >= 10 && text[4] == '-';
  if (extended) {
    std::snprintf(written, sizeof written, "%04d-%02d-%02d", found->year, found->month, found->day);
  } else {
    std::snprintf(written, sizeof written, "%04d%02d%02d", found->year, found->month, found->day);
  }
  const std::string_view date(written);
  if (!text.starts_with(date)) fail("the date is not the one written");
  if (!lookup::parse_iso_date(date)) fail("no calendar day");
  if (found->hour > 23 || found->minute > 59 || found->second > 59) fail("time of day out of range");

  std::string_view rest = text.substr(date.size());
  if (rest.empty()) {
    if (found->hour || found->minute || found->second) fail("a time of day from nowhere");
    return 0;
  }
  rest.remove_prefix(character_length(rest));  // the separator
  if (rest.empty()) fail("a separator without a time of day");
  if (rest.find_first_not_of("0123456789:.,Z+-") != std::string_view::npos) fail("more than a time of day");
  if (rest.substr(0, 2).find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(rest.substr(0, 2))) != found->hour) {
    fail("the hour is not the one written");
  }
  return 0;
}
