// A minimal terminal for tests of what is drawn on one: the bytes a program
// wrote are played on a screen, and its lines are read back.
#pragma once

#include <string>
#include <vector>

namespace tunecrate::testing {

// Plays the output on a minimal terminal: text, CR, LF (as CR LF, like a tty
// with onlcr), cursor up/down (ESC[nA, ESC[nB), erase to end of line (ESC[K)
// and of screen (ESC[J). Returns the screen's lines, the empty ones at the
// end left out; multi-byte characters take one cell. Any other escape fails
// the test that plays it.
std::vector<std::string> play(const std::string& out);

}  // namespace tunecrate::testing
