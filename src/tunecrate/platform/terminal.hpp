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
#include <string>
#include <string_view>
#include <vector>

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

// The batch line: one line under the bars, "songs 3/10 finished [00:42]",
// drawn only when the bars are (standard error is a terminal). Started once
// on the main thread before the songs start; set_batch_finished may be
// called from any thread; stop_batch_line takes it off the screen.
void start_batch_line(size_t total);
void set_batch_finished(size_t finished);
void stop_batch_line();
// The batch line's text for a number of songs ended and the elapsed time.
std::string format_batch_line(size_t finished, size_t total, double elapsed_seconds);

// SI-scaled byte count as the bars show it: "999 B", "1.23 kB", "250 kB", "12.3 MB".
std::string format_bytes(uint64_t bytes);

// The text of a bar's line as it is drawn, at most `width` columns wide:
// with a total " 45%|████▌     | 1.23 MB/2.70 MB [00:01<00:01, 1.05 MB/s]",
// without "1.23 MB [00:01, 1.05 MB/s]".
std::string format_bar(uint64_t count, std::optional<uint64_t> total, double elapsed_seconds, size_t width);

}  // namespace tunecrate::terminal
