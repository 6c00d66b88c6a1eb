// Child processes: started with posix_spawn from an argv (never through a
// shell), with pipes on standard input, output and error and no other file
// descriptor of ours, each in a process group of its own, so that a signal
// reaches the child and everything it started (yt-dlp and its FFmpeg) and
// not our own process group.
//
// Every live child is listed in a process-wide registry; terminate_all()
// ends them all when the run is interrupted. It is called from an ordinary
// thread (the CLI's signal-watching thread), never from a signal handler.
//
// A Child is used by one thread (the one that reads its output); only the
// registry is shared. Writing to a child that has gone away never raises
// SIGPIPE in this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tunecrate::subprocess {

// How long terminate_all() waits after SIGTERM before it sends SIGKILL.
inline constexpr std::chrono::milliseconds kTerminateGrace{2000};
// A line longer than this (without a line break) is handed over in pieces.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// The program could not be started (not found, not executable, or the
// process is shutting down after terminate_all()).
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExitStatus {
  int code = -1;   // the exit code, when the child exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // "exit status 2", "killed by signal 15 (Terminated)".
  std::string describe() const;
};

struct SpawnOptions {
  // "NAME=value" entries set in the child's environment on top of ours.
  std::vector<std::string> environment;
};

// The full path of `name` found in the directories of `path_env` (a PATH
// value, ':'-separated; an empty piece means the current directory), or
// nullopt. A name holding '/' is checked as it is.
std::optional<std::string> find_program(std::string_view name, std::string_view path_env);
// The same with this process's PATH.
std::optional<std::string> find_program(std::string_view name);

class Child {
 public:
  enum class Stream { Out, Err };
  struct Line {
    Stream stream = Stream::Out;
    std::string text;       // without its line break
    bool complete = false;  // it ended with a line break (not cut by kMaxLineBytes or the end)
  };
  enum class ReadResult { Line, Timeout, End };

  // Starts argv[0] (looked up on PATH unless it holds '/') with argv. Throws
  // SpawnError when it cannot be started.
  explicit Child(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  // A child still running is killed (its whole group) and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's standard input; false when the
  // child no longer reads it (closed pipe).
  bool write_stdin(std::string_view data);
  void close_stdin();

  // The next complete line of standard output or error, whichever comes
  // first; a last line without a line break counts at the end of its stream.
  // End once both streams are closed; Timeout when `timeout` passes first.
  ReadResult read_line(Line& line, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Sends a signal to the child's process group.
  void signal_group(int sig);

  // Closes standard input, reads (and drops) what is left of the output,
  // and waits for the child to end. Later calls give the same status.
  ExitStatus wait();

 private:
  bool fill(std::optional<std::chrono::milliseconds> timeout);  // false on timeout
  bool take_line(Line& line);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::optional<ExitStatus> status_;
};

// Runs a program to its end, feeding it `input`, and collects its output
// byte for byte.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& argv, std::string_view input = {});

// Sends SIGTERM to the group of every live child, waits up to `grace` for
// their owners to reap them, then sends SIGKILL to the groups still listed.
// From then on no child may start (SpawnError), so none slips past the
// sweep. Call from a normal thread.
void terminate_all(std::chrono::milliseconds grace = kTerminateGrace);
// Whether terminate_all() has been called: no child may start, and work
// that would start one should not begin.
bool terminating();

}  // namespace tunecrate::subprocess
