#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tunecrate::testing {
namespace {

// Output still arriving after the program ended comes from children it left
// behind holding the pipes; it is read for this long, then dropped.
constexpr std::chrono::milliseconds kOutputGrace{2000};
// How often the reader looks whether the program has ended.
constexpr int kPollTickMs = 20;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ProcessResult::describe() const {
  std::string s;
  if (timed_out) s = "timed out; ";
  if (term_signal) s += "signal " + std::to_string(term_signal);
  else s += "exit " + std::to_string(exit_code);
  return s + "; stderr:\n" + err;
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  std::string stdin_text;
  std::chrono::steady_clock::time_point deadline;
  std::thread reader;
  std::mutex mutex;  // guards `reaped` against send_signal
  bool reaped = false;
  ProcessResult result;

  void run();
  void reap_and_record();
};

void ChildProcess::Impl::run() {
  // A write to a closed stdin pipe then fails with EPIPE instead of killing
  // the test: SIGPIPE from write() goes to the writing thread, where it is
  // blocked and is dropped with the thread.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  size_t written = 0;
  if (stdin_text.empty()) close_fd(in_fd);
  bool exited = false;
  std::chrono::steady_clock::time_point exited_at;
  char buffer[65536];

  while (true) {
    if (!exited) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
        exited_at = std::chrono::steady_clock::now();
        close_fd(in_fd);
      } else if (std::chrono::steady_clock::now() > deadline && !result.timed_out) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
    }
    if (out_fd < 0 && err_fd < 0 && exited) break;
    if (exited && std::chrono::steady_clock::now() - exited_at > kOutputGrace) break;

    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) {
      out_i = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      err_i = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      in_i = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), kPollTickMs) < 0 && errno != EINTR) break;

    auto drain = [&](int index, int& fd, std::string& sink) {
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) sink.append(buffer, static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR)) close_fd(fd);
    };
    drain(out_i, out_fd, result.out);
    drain(err_i, err_fd, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      else if (errno != EAGAIN && errno != EINTR) close_fd(in_fd);  // the program closed its input
      if (written == stdin_text.size()) close_fd(in_fd);
    }
  }
  if (out_fd >= 0 || err_fd >= 0) {
    // Left-behind children still hold the pipes. The group id stays ours
    // until the leader is reaped, so this cannot hit a stranger.
    ::kill(-pid, SIGKILL);
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  reap_and_record();
}

void ChildProcess::Impl::reap_and_record() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  std::lock_guard lock(mutex);
  reaped = true;
  if (got != pid) return;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ProcessOptions options)
    : impl_(std::make_unique<Impl>()) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec, so that programs started at the same time by other
  // threads do not inherit them (a stray copy would keep a pipe open).
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]), ::close(in_pipe[1]);
    throw std::runtime_error("pipe2 failed");
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    throw std::runtime_error("pipe2 failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.stderr_fd >= 0 ? options.stderr_fd : err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group: a time-out kills the program and what it started.
  // Signals the test runner blocks or ignores are restored for the program.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced = replaced || k == key;
    if (!replaced) env_strings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) ::close(fd);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  impl_->pid = pid;
  impl_->in_fd = in_pipe[1];
  impl_->out_fd = out_pipe[0];
  impl_->err_fd = err_pipe[0];
  if (options.stdout_fd >= 0) close_fd(impl_->out_fd);
  if (options.stderr_fd >= 0) close_fd(impl_->err_fd);
  for (int fd : {impl_->in_fd, impl_->out_fd, impl_->err_fd}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  impl_->stdin_text = std::move(options.stdin_text);
  impl_->deadline = std::chrono::steady_clock::now() + options.timeout;
  impl_->reader = std::thread([impl = impl_.get()] { impl->run(); });
}

ChildProcess::~ChildProcess() {
  if (impl_->reader.joinable()) {
    {
      std::lock_guard lock(impl_->mutex);
      if (!impl_->reaped) {
        ::kill(-impl_->pid, SIGKILL);
        ::kill(impl_->pid, SIGKILL);
      }
    }
    impl_->reader.join();
  }
}

pid_t ChildProcess::pid() const { return impl_->pid; }

void ChildProcess::send_signal(int signal) {
  // The pid cannot be reused before it is reaped, which happens under the lock.
  std::lock_guard lock(impl_->mutex);
  if (!impl_->reaped) ::kill(impl_->pid, signal);
}

ProcessResult ChildProcess::wait() {
  if (impl_->reader.joinable()) impl_->reader.join();
  return impl_->result;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text,
                          std::chrono::milliseconds timeout, const std::string& cwd, const EnvAdditions& env) {
  ChildProcess child(argv, ProcessOptions{stdin_text, timeout, cwd, env});
  return child.wait();
}

}  // namespace tunecrate::testing
