// Standard error and output, shared by log lines, error reports, dry-run
// blocks, reports and progress bars.
// Everything written to standard error goes through write_stderr, which
// takes the bars off the screen, writes, and draws them again, so that lines
// and bars never interleave mid-line; standard output goes through
// write_stdout, which does the same when standard output is the terminal
// the bars are drawn on.
// Text goes out in the order it was given, written by one writer thread of
// the console's own: no lock is ever held while a write blocks (a full pipe,
// a stopped terminal), and a caller waits for its own text without holding
// any. Once the run is being interrupted, callers no longer wait at all
// (stop_waiting), so that nothing stops on its way out.
// Human text is shown with its control characters escaped (line breaks and
// tabs kept): text from a service cannot drive the terminal.
// A stream whose writes fail (a reader that went away, a terminal that was
// hung up) is written to no more, and the handler given to on_output_lost
// hears of it once.
// Bars are drawn only when standard error is a terminal (their text is
// bar_text's) and leave the screen when they are finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate::terminal {

// Writes text to standard error as one piece, its control characters
// escaped (thread-safe). Returns once it is written (or standard error is
// gone), or at once when callers no longer wait.
void write_stderr(std::string_view text);
// The same on standard output. False when standard output is gone.
bool write_stdout(std::string_view text);
// Bytes for a program to read (a JSON report) on standard output, as they
// are. False when standard output is gone.
bool write_stdout_data(std::string_view bytes);

// From now on no caller waits for its text: it is written when the streams
// take it, or never. For the end of an interrupted run.
void stop_waiting();
// Waits up to `timeout` for everything given so far to be written; false
// when some of it is still waiting.
bool flush(std::chrono::milliseconds timeout);

// Called once per stream (STDOUT_FILENO or STDERR_FILENO) whose write fails,
// with the error, on the writer thread before any caller hears that its text
// was not written. A plain function: it must not write to the console.
using OutputLostHandler = void (*)(int fd, int error);
void on_output_lost(OutputLostHandler handler);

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

}  // namespace tunecrate::terminal
