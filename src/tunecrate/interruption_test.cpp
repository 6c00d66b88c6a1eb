#include "tunecrate/interruption.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tunecrate/platform/partial_files.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/terminal.hpp"

namespace tunecrate::interruption {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs the interrupted process as a death test: a fresh copy of
// the test program, in which the statement starts watching and is then
// interrupted; the process must end with the status named.

fs::path folder_of(const std::string& name) {
  return fs::temp_directory_path() / ("tunecrate-interruption-" + std::to_string(::getuid()) + "-" + name);
}

// Unfinished work as the run lists it: a folder with a partial file.
fs::path unfinished_folder(const std::string& name) {
  const fs::path folder = folder_of(name);
  fs::create_directories(folder);
  ::close(::open((folder / "song.webm.part").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  return folder;
}

[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(1h);
}

class Interruption : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// SIGHUP of a closed terminal ends the run as SIGTERM does; the end is
// written after the children are ended, and the partial work is removed.
TEST_F(Interruption, ASignalEndsTheRunWithItsStatusAfterWritingTheEnd) {
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 143}, {SIGQUIT, 131}};
  for (const auto& c : cases) {
    const std::string name = "signal-" + std::to_string(c.sig);
    EXPECT_EXIT(
        {
          const fs::path folder = unfinished_folder(name);
          partial_files::Guard listed(folder);
          subprocess::Child child({"sleep", "30"});
          watch([pid = child.pid()] {
            siginfo_t info{};
            const bool ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                               info.si_pid == pid;
            terminal::write_stderr(ended ? "the end, children gone\n" : "the end, a child alive\n");
          });
          ::kill(::getpid(), c.sig);
          wait_for_the_end();
        },
        ::testing::ExitedWithCode(c.status), "Interrupted: stopping the downloads...\n(.|\n)*the end, children gone");
    EXPECT_FALSE(fs::exists(folder_of(name))) << name;
    fs::remove_all(folder_of(name));
  }
}

// A signal the process was started with ignored (nohup) stays ignored.
TEST_F(Interruption, AnIgnoredSignalStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        watch([] { terminal::write_stderr("the end\n"); });
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(200ms);
        terminal::write_stderr("still running\n");
        ::kill(::getpid(), SIGINT);
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(130), "still running\n(.|\n)*Interrupted");
}

// A second Ctrl-C does not wait for the first to finish: here the end never
// gets written, and the partial work goes all the same.
TEST_F(Interruption, ASecondSignalEndsTheRunAtOnce) {
  EXPECT_EXIT(
      {
        const fs::path folder = unfinished_folder("second");
        partial_files::Guard listed(folder);
        static std::atomic<bool> writing{false};
        watch([] {
          writing = true;
          wait_for_the_end();
        });
        ::kill(::getpid(), SIGINT);
        while (!writing) std::this_thread::sleep_for(1ms);
        ::kill(::getpid(), SIGINT);
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(130), "");
  EXPECT_FALSE(fs::exists(folder_of("second")));
  fs::remove_all(folder_of("second"));
}

// Standard error is a pipe nobody reads any more, and a thread is stuck
// writing to it: the signal still ends the run, and the end is written (as
// far as the pipe takes it) without waiting.
TEST_F(Interruption, AFullPipeDoesNotHoldUpTheInterruption) {
  EXPECT_EXIT(
      {
        int unread[2];
        if (::pipe2(unread, O_CLOEXEC) != 0) _exit(90);
        ::fcntl(unread[1], F_SETPIPE_SZ, 4096);
        ::dup2(unread[1], STDERR_FILENO);
        watch([] { terminal::write_stderr("the end\n"); });
        std::thread([] { terminal::write_stderr(std::string(1 << 20, 'x') + "\n"); }).detach();
        std::this_thread::sleep_for(100ms);
        ::kill(::getpid(), SIGTERM);
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(143), "");
}

// A reader of standard output that went away (`| head`) interrupts the run
// as SIGTERM does, and says so on standard error.
TEST_F(Interruption, AClosedStandardOutputInterruptsTheRun) {
  EXPECT_EXIT(
      {
        int closed[2];
        if (::pipe2(closed, O_CLOEXEC) != 0) _exit(90);
        ::close(closed[0]);
        ::dup2(closed[1], STDOUT_FILENO);
        watch([] { terminal::write_stderr("the end\n"); });
        terminal::write_stdout("a dry-run block\n");
        wait_for_the_end();
      },
      ::testing::ExitedWithCode(143),
      "cannot write to standard output \\(Broken pipe\\): stopping the downloads...\n(.|\n)*the end");
}

}  // namespace
}  // namespace tunecrate::interruption
