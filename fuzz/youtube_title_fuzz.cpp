// youtube::split_title on arbitrary text (invalid UTF-8 included). Besides
// not crashing or throwing, the parts must come from the title:
//   - every artist is a piece of the title;
//   - the song title is a piece of the title, or two pieces joined by one
//     blank (the text before and inside the brackets around "feat. X");
//   - with neither " - " nor "feat"/"ft" anywhere there is nothing to take
//     apart: no artist, and the title unchanged;
//   - at most two artists, and one (the part before " - ") when there is " - ";
//   - valid UTF-8 in, valid UTF-8 out (no cut inside a character).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/utf8.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/providers/youtube.hpp"

namespace {

constexpr size_t kMaxPieceCheck = 2048;

using tunecrate::testing::is_valid_utf8;

bool is_piece(std::string_view whole, std::string_view part) { return whole.find(part) != std::string_view::npos; }

// A piece, or two pieces joined by one blank.
bool is_piece_or_two(std::string_view whole, std::string_view part) {
  if (is_piece(whole, part)) return true;
  for (size_t i = part.find(' '); i != std::string_view::npos; i = part.find(' ', i + 1)) {
    if (is_piece(whole, part.substr(0, i)) && is_piece(whole, part.substr(i + 1))) return true;
  }
  return false;
}

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "split_title property violated: %s (input %zu bytes)\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tunecrate::log::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const tunecrate::youtube::TitleParts parts = tunecrate::youtube::split_title(input);

  // The piece checks search the title for each part (quadratic at worst):
  // real titles are short, so long inputs skip them.
  if (input.size() <= kMaxPieceCheck) {
    for (const auto& artist : parts.artists) {
      if (!is_piece(input, artist)) fail("an artist is not a piece of the title", input);
    }
    if (!is_piece_or_two(input, parts.title)) fail("the title is not made of pieces of the title", input);
  }
  const bool dash = input.find(" - ") != std::string::npos;
  if (parts.artists.size() > 2) fail("more than two artists", input);
  if (dash && parts.artists.empty()) fail("no artist before \" - \"", input);
  if (!dash && parts.artists.size() > 1) fail("two artists without \" - \"", input);
  if (!dash && input.find("ft") == std::string::npos && input.find("feat") == std::string::npos &&
      (parts.title != input || !parts.artists.empty())) {
    fail("a title with nothing to take apart was changed", input);
  }
  if (is_valid_utf8(input)) {
    if (!is_valid_utf8(parts.title)) fail("invalid UTF-8 title from valid UTF-8", input);
    for (const auto& artist : parts.artists) {
      if (!is_valid_utf8(artist)) fail("invalid UTF-8 artist from valid UTF-8", input);
    }
  }
  if (!(tunecrate::youtube::split_title(input) == parts)) fail("not deterministic", input);
  return 0;
}
