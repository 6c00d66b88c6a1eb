/*
 * Starts programs in process groups of their own, with pipes on stdin, stdout and stderr, and
 * hands their output out line by line. A Child goes from its constructor through write_stdin() and
 * read_line() to wait(), which drains the output and reaps the process. A process-wide registry
 * lists the children not yet reaped, so that terminate_all() can signal them and block new starts.
 * run() wraps the whole path for callers that want the complete output at once.
 */
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/subprocess_testing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace tunecrate::subprocess {

namespace {

// The live children. A pid leaves the registry under its mutex before it is
// reaped, so terminate_all() never signals a group id that was reused.
struct Registry {
  std::mutex mutex;
  // Signalled by reap() after each removal, so that terminate_all() can stop waiting as soon as
  // the last child is gone.
  std::condition_variable changed;
  std::set<pid_t> live;
  bool terminated = false;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: children may outlive static teardown
  return *instance;
}

// The -1 makes a second close harmless. For out_ and err_ it also marks the end of the stream,
// which take_line() and read_line() test for.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string errno_text(int error) { return std::system_category().message(error); }

// The environment of a child: ours, with `overrides` replacing or adding entries.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides) {
      // Names are compared up to the "=", so an override "LANG=C" drops an inherited "LANG=de" but
      // keeps "LANGUAGE=de".
      if (std::string_view(o).substr(0, o.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// null at the end is what posix_spawn() stops at.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// X_OK alone would also accept a directory, where it means the right to enter.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Waits for `pid` to end without reaping it, takes it out of the registry,
// then reaps it. Returns the raw wait status.
int reap(pid_t pid) {
  siginfo_t info{};
  // The long wait happens without the mutex; holding it here would block every start and
  // terminate_all() until this child ended. The waitpid() below then returns at once.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
  Registry& r = registry();
  int status = 0;
  {
    std::lock_guard lock(r.mutex);
    r.live.erase(pid);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }
  r.changed.notify_all();
  return status;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) {
    const char* abbrev = sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
  }
  return "exit status " + std::to_string(code);
}

std::optional<std::string> find_program(std::string_view name, std::string_view path_env) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  size_t start = 0;
  // "<=" lets a trailing colon count: "/bin:" gives "/bin" and then an empty entry, which stands
  // for the current directory.
  while (start <= path_env.size()) {
    size_t colon = path_env.find(':', start);
    if (colon == std::string_view::npos) colon = path_env.size();
    std::string dir(path_env.substr(start, colon - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path ? std::string_view(path) : std::string_view("/usr/bin:/bin"));
}

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw SpawnError("no program to start");
  auto program = find_program(argv[0]);
  if (!program) throw SpawnError(argv[0] + ": program not found");

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // O_CLOEXEC: children started by other threads must not inherit our pipe
  // ends, or this child's end of stream would never come.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because closing the pipes may change errno.
    int error = errno;
    close_all();
    throw SpawnError("cannot make pipes for " + argv[0] + ": " + errno_text(error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Nothing else of ours: not the libcurl connections, not the files and
  // pipes of other threads, whether or not they were opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child would otherwise inherit this thread's blocked signals and the ignored ones, and could
  // then miss a SIGTERM. The group of its own lets one killpg() reach the processes it starts as
  // well.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);

  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<std::string> env = child_environment(options.environment);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);

  int spawn_error = 0;
  bool refused = false;
  {
    // The check, the start and the insertion share one lock. Either terminate_all() finds the
    // child in the list, or this code sees `terminated`; no child can start unnoticed in between.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.terminated) {
      refused = true;
    } else {
      spawn_error = ::posix_spawn(&pid_, program->c_str(), &actions, &attr, c_args.data(), c_env.data());
      if (spawn_error == 0) r.live.insert(pid_);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // The child has its own copies of these ends. If ours stayed open, reading its output would
  // never reach the end, and writing to a child that has gone would not fail with EPIPE.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (refused || spawn_error != 0) {
    // The destructor does not run when a constructor throws, so our pipe ends have to be closed
    // here.
    pid_ = -1;
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (refused) throw SpawnError("not starting " + argv[0] + ": the run is being stopped");
    throw SpawnError("cannot start " + *program + ": " + errno_text(spawn_error));
  }
}

Child::~Child() {
  // A child nobody waited for is killed with its group first; otherwise reap() would block for as
  // long as it cared to run.
  if (pid_ > 0 && !status_) {
    ::killpg(pid_, SIGKILL);
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    reap(pid_);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

// Returns false when stdin is closed or a write fails; part of the data may have been written by
// then. A short write just continues with the rest.
bool Child::write_stdin(std::string_view data) {
  if (in_ < 0) return false;
  // Block SIGPIPE in this thread while writing, and swallow the one our
  // write raises, so that a vanished reader gives EPIPE and nothing else.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A SIGPIPE that was pending before the write is not ours and stays pending. Ours has to be
  // taken before the old mask returns, or it would be delivered at that moment.
  if (!ok && errno == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

void Child::close_stdin() { close_fd(in_); }

void Child::signal_group(int sig) {
  // Until it is reaped, the child's pid (and so its group id) cannot be reused.
  if (pid_ > 0 && !status_) ::killpg(pid_, sig);
}

// Takes one piece out of the buffers without reading from the pipes. When both streams have one
// ready, stdout goes first, so the order between the two streams is not kept.
bool Child::take_line(Line& line) {
  struct Source {
    Stream stream;
    std::string& buffer;
    int fd;
  };
  for (Source s : {Source{Stream::Out, out_buffer_, out_}, Source{Stream::Err, err_buffer_, err_}}) {
    size_t newline = s.buffer.find('\n');
    // From "ab\ncd" cut is 2 and skip is 1: the text is "ab", three bytes go and "cd" stays. It is
    // handed out later, with complete false, once its stream has ended.
    size_t cut = std::string::npos;
    size_t skip = 0;
    if (newline != std::string::npos) {
      cut = newline;
      skip = 1;
    } else if (s.buffer.size() >= kMaxLineBytes) {
      cut = kMaxLineBytes;
    } else if (s.fd < 0 && !s.buffer.empty()) {
      cut = s.buffer.size();
    }
    if (cut == std::string::npos) continue;
    line.stream = s.stream;
    line.text.assign(s.buffer, 0, cut);
    line.complete = skip == 1;
    s.buffer.erase(0, cut + skip);
    return true;
  }
  return false;
}

// Reads at most one chunk from each ready stream. False means only that the time ran out; true
// means the caller should look again, even if an interruption brought no data.
bool Child::fill(std::optional<std::chrono::milliseconds> timeout) {
  pollfd fds[2];
  // With stdout closed, stderr sits in slot 0, so the slot number does not tell which stream it
  // is.
  int* owners[2];
  nfds_t count = 0;
  for (int* fd : {&out_, &err_}) {
    if (*fd >= 0) {
      fds[count] = pollfd{*fd, POLLIN, 0};
      owners[count++] = fd;
    }
  }
  if (count == 0) return true;
  int wait_ms = timeout ? static_cast<int>(timeout->count()) : -1;
  int ready = ::poll(fds, count, wait_ms);
  if (ready < 0) {
    if (errno == EINTR) return true;
    throw std::system_error(errno, std::system_category(), "poll on child output");
  }
  if (ready == 0) return false;
  char chunk[16384];
  for (nfds_t i = 0; i < count; ++i) {
    // A hang-up can be reported without POLLIN. It is read all the same, and the 0 that read()
    // gives then closes the stream.
    if (fds[i].revents == 0) continue;
    ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      close_fd(*owners[i]);
      continue;
    }
    (owners[i] == &out_ ? out_buffer_ : err_buffer_).append(chunk, static_cast<size_t>(n));
  }
  return true;
}

Child::ReadResult Child::read_line(Line& line, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that a child which sends output without ever ending a line cannot stretch the
  // wait.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (take_line(line)) return ReadResult::Line;
    if (out_ < 0 && err_ < 0) return ReadResult::End;
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and report a
      // timeout too early.
      left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left->count() <= 0) return ReadResult::Timeout;
    }
    if (!fill(left) && deadline && Clock::now() >= *deadline) return ReadResult::Timeout;
  }
}

// Closing stdin lets a child that reads to the end finish, and draining the output keeps it from
// blocking on a full pipe. Lines not read before are lost. Later calls return the stored status.
ExitStatus Child::wait() {
  if (status_) return *status_;
  close_stdin();
  Line ignored;
  while (read_line(ignored) != ReadResult::End) {}
  int raw = reap(pid_);
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  // From here on the pid may belong to another process; the stored status keeps signal_group() and
  // the destructor away from it.
  status_ = status;
  return status;
}

RunResult run(const std::vector<std::string>& argv, std::string_view input) {
  Child child(argv);
  // A separate writer, so that a child which answers before it has read
  // all its input cannot block us both on full pipes.
  std::thread writer([&child, input] {
    child.write_stdin(input);
    child.close_stdin();
  });
  RunResult result;
  Child::Line line;
  while (child.read_line(line) == Child::ReadResult::Line) {
    std::string& into = line.stream == Child::Stream::Out ? result.out : result.err;
    into += line.text;
    // Pieces with complete false get no line break, so a cut line is joined again and a missing
    // final newline stays missing.
    if (line.complete) into += '\n';
  }
  // Must come before wait(), which closes stdin as well; both threads would otherwise use the same
  // descriptor.
  writer.join();
  result.status = child.wait();
  return result;
}

void terminate_all(std::chrono::milliseconds grace) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.terminated = true;
  for (pid_t pid : r.live) ::killpg(pid, SIGTERM);
  // The wait releases the mutex, so that threads reaping their children can take them off the
  // list. This function reaps none itself: a child that has ended but was not waited for still
  // counts as live.
  r.changed.wait_for(lock, grace, [&] { return r.live.empty(); });
  for (pid_t pid : r.live) ::killpg(pid, SIGKILL);
}

// The flag outlasts terminate_all(), so every later start is refused until this clears it.
void reset_terminated() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.terminated = false;
}

bool terminating() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.terminated;
}

size_t live_children() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live.size();
}

}  // namespace tunecrate::subprocess
