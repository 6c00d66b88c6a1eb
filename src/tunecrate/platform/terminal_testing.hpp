// Test helpers of the terminal unit: drawing forced on or off, and a record
// of the bars opened. Not for the program itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tunecrate::terminal {

// For tests: force drawing on or off regardless of whether stderr is a
// terminal; nullopt goes back to asking the terminal.
void set_drawing_enabled(std::optional<bool> enabled);

// For tests: take standard output for the terminal the bars are drawn on
// (or not), regardless of what it is; nullopt goes back to asking.
void set_stdout_shares_terminal(std::optional<bool> shares);

// For tests: callers wait for their text again after stop_waiting().
void resume_waiting();

// For tests: a record of every bar opened while recording is on, in the
// order they were opened, with the count it has reached (its final count
// once closed).
struct BarRecord {
  std::optional<uint64_t> total;
  uint64_t count = 0;
  bool closed = false;
};
// On: forgets earlier records and starts recording. Off: stops and forgets.
void set_bar_recording(bool on);
std::vector<BarRecord> testing_bars();

}  // namespace tunecrate::terminal
