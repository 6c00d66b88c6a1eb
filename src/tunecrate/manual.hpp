// The manual page, tunecrate(1), in the man macros of roff: its options and
// the help's paragraphs (how arguments are read, the song text, the exit
// statuses) are made from the command line's own table and texts, so that
// the page and --help cannot drift; the rest (files, environment, examples)
// is written here. Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tunecrate::manual {

// The whole page for `version` ("0.1.0").
std::string man_page(std::string_view version);

// Text as roff shows it: backslashes escaped, a line that would start with a
// control character kept as text, the hyphens of option names as \- (so
// that a name copied from the page works on the command line).
std::string roff_text(std::string_view text);

}  // namespace tunecrate::manual
