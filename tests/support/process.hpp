// Running a program from a test: the tunecrate binary, python3, ffprobe,
// ffmpeg, the standalone test server. The program gets an argv (never a
// shell line), its own process group, the given standard input, and is
// killed (with its group) when it outlives its time-out. Standard output and
// error are collected whole.
// Any thread may run processes; a ChildProcess object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tunecrate::testing {

using namespace std::chrono_literals;

struct ProcessResult {
  int exit_code = -1;      // -1 when ended by a signal
  int term_signal = 0;     // the signal that ended it, or 0
  bool timed_out = false;  // killed for outliving its time-out
  std::string out;         // standard output
  std::string err;         // standard error

  bool ok() const { return exit_code == 0; }
  // "exit 2", "signal 9", "timed out", and the standard error: for messages
  // of failed assertions.
  std::string describe() const;
};

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

struct ProcessOptions {
  std::string stdin_text;  // written, then standard input is closed
  std::chrono::milliseconds timeout = 120s;
  std::string cwd;   // empty: the test's own
  EnvAdditions env;  // added to (or replacing in) the test's environment
  // When set, the program's standard output (error) is this descriptor (a
  // pipe the test reads itself, or not at all; a terminal), and none of it
  // is collected.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts argv[0] (looked up in PATH when it has no "/"). Output is gathered
// on a thread of its own, so the caller may talk to the program meanwhile.
// Throws std::runtime_error when the program cannot be started.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, ProcessOptions options = {});
  // Kills the process group if still running and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  // Sends a signal to the process (not its group); ignored once it has ended.
  void send_signal(int signal);
  // Waits for the end (or the time-out) and the last of its output.
  ProcessResult wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text = {},
                          std::chrono::milliseconds timeout = 120s, const std::string& cwd = {},
                          const EnvAdditions& env = {});

}  // namespace tunecrate::testing
