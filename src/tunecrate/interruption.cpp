#include "tunecrate/interruption.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tunecrate/platform/partial_files.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/terminal.hpp"

namespace tunecrate::interruption {
namespace {

// After SIGTERM, how long yt-dlp and FFmpeg get before SIGKILL: short enough
// that an interrupted run ends within two seconds.
constexpr std::chrono::milliseconds kChildGrace{1000};
// How long the console gets to write what is left once the run is over: a
// full pipe or a stopped terminal keeps the rest.
constexpr std::chrono::milliseconds kOutputGrace{500};

// The signals that would end the process and that it takes instead.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

std::atomic<int> interrupting{0};
EndWriter* end_writer = nullptr;  // set once by watch(), before anything reads it

[[noreturn]] void end_process(int sig) { _exit(128 + sig); }

// The first interruption, on a thread of its own, so that the watcher
// stays free to take a second signal.
void stop(int sig, const std::string& message) {
  terminal::stop_waiting();
  terminal::write_stderr(message);
  subprocess::terminate_all(kChildGrace);
  try {
    if (end_writer && *end_writer) (*end_writer)();
  } catch (...) {  // it says what went wrong itself; the process ends all the same
  }
  partial_files::remove_all();
  terminal::flush(kOutputGrace);
  end_process(sig);
}

// Starts the first interruption; false when one has started already.
bool begin(int sig, std::string message) {
  int none = 0;
  if (!interrupting.compare_exchange_strong(none, sig)) return false;
  std::thread([sig, message = std::move(message)] { stop(sig, message); }).detach();
  return true;
}

// A second signal: nothing more is waited for.
[[noreturn]] void end_now() {
  subprocess::terminate_all(std::chrono::milliseconds(0));
  partial_files::remove_all();
  end_process(interrupting.load());
}

void output_lost(int fd, int error) {
  const char* stream = fd == STDOUT_FILENO ? "standard output" : "standard error";
  begin(SIGTERM, std::string("\ntunecrate: cannot write to ") + stream + " (" + std::strerror(error) +
                     "): stopping the downloads...\n");
}

}  // namespace

void watch(EndWriter write_end) {
  end_writer = new EndWriter(std::move(write_end));  // used until _exit
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) {
    // A signal the process was started with ignored stays ignored: a
    // blocked signal would be taken even so.
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
  terminal::on_output_lost(output_lost);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // A closed terminal ends the run as SIGTERM does, with its status.
      if (!begin(sig == SIGHUP ? SIGTERM : sig, "\nInterrupted: stopping the downloads...\n")) end_now();
    }
  }).detach();
}

int signal_number() { return interrupting.load(); }

}  // namespace tunecrate::interruption
