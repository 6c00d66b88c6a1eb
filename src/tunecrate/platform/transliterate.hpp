// Unicode text tools over ICU for the fuzzy matching of song texts: ASCII
// transliteration, locale-independent lower-casing, and decoding to code
// points. Callable from any thread: each thread gets its own transliterator,
// cloned once from a process-wide prototype (ICU transliterators must not be
// shared between threads).
//
// Input may hold invalid UTF-8 (it comes from remote services): every
// function here replaces an invalid sequence by U+FFFD and never fails on it,
// so their output is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tunecrate::translit {

// The ICU transform used by to_ascii: every script to Latin, then Latin to
// plain ASCII (Beyoncé -> Beyonce, Сплин -> Splin, 東京事変 -> dong jing shi bian).
// Characters it has no rule for (emoji, ™, U+FFFD) are left as they are.
inline constexpr const char* kTransform = "Any-Latin; Latin-ASCII";

// `text` transliterated by kTransform. Throws std::runtime_error only when
// ICU cannot build the transform (missing ICU data).
std::string to_ascii(std::string_view text);

// `text` in lower case by the Unicode default (root locale) mapping: never
// the process locale, so "I" stays "i" under a Turkish locale.
std::string to_lower(std::string_view text);

// `text` as code points.
std::u32string to_code_points(std::string_view text);

// True when every byte of `text` is ASCII (no decoding needed).
bool is_ascii(std::string_view text);

}  // namespace tunecrate::translit
