// UTF-8 validity, for tests and fuzz targets that check what the code makes
// of arbitrary bytes. Strict: no overlong forms, no surrogates, nothing past
// U+10FFFF. Header-only, so that the fuzz targets need no test library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tunecrate::testing {

// The length of the valid UTF-8 character at byte `p` of `s`; 0 at the end
// or at a byte that starts no valid character.
inline size_t utf8_char_length(std::string_view s, size_t p) {
  if (p >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - p - 1 < n) return 0;
  for (size_t k = 1; k <= n; ++k) {
    const auto d = static_cast<unsigned char>(s[p + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n + 1;
}

inline bool is_valid_utf8(std::string_view s) {
  for (size_t p = 0, n; p < s.size(); p += n) {
    if ((n = utf8_char_length(s, p)) == 0) return false;
  }
  return true;
}

}  // namespace tunecrate::testing
