// The end of a run that is cut short. The signals that would end the process
// (SIGINT, SIGTERM, SIGHUP of a closed terminal or a dropped session, SIGQUIT,
// SIGUSR1, SIGUSR2) are blocked in every thread and taken by one watcher
// thread; a standard output or error that is gone (a reader that went away,
// `| head`) interrupts the run as SIGTERM does. SIGPIPE is ignored: a write to
// a closed pipe fails and is dealt with where it happens.
//
// The first interruption, on a thread of its own: every child is ended
// (SIGTERM, then SIGKILL after a grace), the run's end is written (the
// `EndWriter`: report and summary), the partial files and private folders
// are removed, and the process ends with 128 + the signal number (130 for
// Ctrl-C, 143 for SIGTERM, SIGHUP and a lost output).
// A second signal while that goes on ends the run at once: every child is
// killed, the partial files are removed, and nothing more is written.
//
// Nothing here waits on the terminal: from the first interruption on, text
// is handed to the console without waiting (terminal::stop_waiting), and
// what the console has not written within a short while is dropped.
#pragma once

#include <functional>

namespace tunecrate::interruption {

// Writes what the end of an interrupted run writes. Runs once, on the
// interruption's thread, after the children are ended; it must not wait
// long for anything.
using EndWriter = std::function<void()>;

// Blocks the signals and starts the watcher thread. Call once, on the main
// thread, before it starts any other thread: threads inherit the blocked
// signals. A signal that the process ignores (nohup) stays ignored.
void watch(EndWriter write_end);

// The signal that interrupts the run (SIGTERM for SIGHUP and a lost
// output), or 0. Set before the children are ended: what fails from then on
// fails because of the interruption.
int signal_number();

}  // namespace tunecrate::interruption
