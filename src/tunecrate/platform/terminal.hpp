// Standard error, shared by log lines, error reports and progress bars.
// Everything written to standard error goes through write_stderr, which holds
// the console lock, takes the bars off the screen, writes, and draws them
// again, so that lines and bars never interleave mid-line.
// Bars are drawn only when standard error is a terminal; they count bytes
// with SI units (kB, MB, ...) and leave the screen when they are finished.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tunecrate::terminal {

// Writes text to standard error as one piece (thread-safe).
void write_stderr(std::string_view text);

// One byte-counting progress bar. Made and advanced from any one thread;
// several bars of several threads may be on screen together.
class ProgressBar {
 public:
  explicit ProgressBar(std::optional<uint64_t> total);
  ~ProgressBar();  // closes the bar if still open
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void advance(uint64_t bytes);
  void close();
  uint64_t count() const;
  std::optional<uint64_t> total() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// SI-scaled byte count as the bars show it: "999 B", "1.23 kB", "250 kB", "12.3 MB".
std::string format_bytes(uint64_t bytes);

// For tests: force drawing on or off regardless of whether stderr is a terminal,
// and observe the bars that were opened (count, total, and final count).
void set_drawing_enabled(std::optional<bool> enabled);

}  // namespace tunecrate::terminal
