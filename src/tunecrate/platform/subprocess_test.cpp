#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/platform/subprocess_testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <algorithm>

namespace tunecrate::subprocess {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gone, or a zombie waiting for init: either way no longer running.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Subprocess, ArgumentsReachTheProgramUntouchedByAnyShell) {
  auto r = run({"printf", "%s|", "a b; echo injected", "$HOME", "*"});
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "a b; echo injected|$HOME|*|");
}

// A child gets its three standard streams and nothing else of ours: no
// socket, no file, whether or not it was opened close-on-exec.
TEST(Subprocess, AChildInheritsOnlyItsStandardStreams) {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  const int file_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file_fd, 0);
  // The shell's descriptors, listed by another program; what they are on standard error.
  auto r = run({"sh", "-c", "ls /proc/$$/fd && ls -l /proc/$$/fd >&2"});
  ::close(socket_fd);
  ::close(file_fd);
  ASSERT_TRUE(r.status.success()) << r.err;
  std::vector<std::string> fds;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << r.err;
}

TEST(Subprocess, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string description;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "killed by signal 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run({"sh", "-c", c.script});
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.status.signal, c.signal);
    EXPECT_EQ(r.status.describe(), c.description);
  }
}

TEST(Subprocess, ReadsBothStreamsLineByLineAndFeedsStandardInput) {
  Child child({"sh", "-c", "read a; echo \"out:$a\"; echo err-line >&2; printf tail"});
  ASSERT_TRUE(child.write_stdin("hello\n"));
  child.close_stdin();
  std::vector<std::pair<Child::Stream, std::string>> lines;
  Child::Line line;
  while (child.read_line(line) == Child::ReadResult::Line) lines.emplace_back(line.stream, line.text);
  EXPECT_TRUE(child.wait().success());
  // The order between the two streams is not fixed; within each it is.
  std::vector<std::string> out, err;
  for (auto& [stream, text] : lines) (stream == Child::Stream::Out ? out : err).push_back(text);
  EXPECT_EQ(out, (std::vector<std::string>{"out:hello", "tail"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err-line"}));
}

TEST(Subprocess, LargeInputAndOutputDoNotDeadlock) {
  std::string input(1 << 20, 'x');
  input += "\n";
  auto r = run({"cat"}, input);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out.size(), input.size());
}

TEST(Subprocess, WritingToAChildThatHasGoneGivesFalseNotSigpipe) {
  Child child({"true"});
  Child::Line line;
  while (child.read_line(line) != Child::ReadResult::End) {}
  // The output is closed once the child has exited; its stdin read end too.
  std::string big(1 << 17, 'x');
  EXPECT_FALSE(child.write_stdin(big));
  EXPECT_TRUE(child.wait().success());
}

TEST(Subprocess, ChildLeadsItsOwnGroupAndTheGroupSignalReachesGrandchildren) {
  Child child({"sh", "-c", "sleep 30 & echo $!; wait"});
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
  Child::Line line;
  ASSERT_EQ(child.read_line(line, 5s), Child::ReadResult::Line);
  pid_t grandchild = std::stoi(line.text);
  EXPECT_EQ(child.read_line(line, 50ms), Child::ReadResult::Timeout);

  child.signal_group(SIGTERM);
  auto status = child.wait();
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(Subprocess, DestroyingARunningChildKillsItsGroup) {
  pid_t grandchild = 0;
  {
    Child child({"sh", "-c", "sleep 30 & echo $!; wait"});
    Child::Line line;
    ASSERT_EQ(child.read_line(line, 5s), Child::ReadResult::Line);
    grandchild = std::stoi(line.text);
  }
  EXPECT_TRUE(eventually_gone(grandchild));
  EXPECT_EQ(live_children(), 0u);
}

TEST(Subprocess, TerminateAllEndsEveryChildThenRefusesNewOnes) {
  // One child stops on SIGTERM; the other ignores it and needs the SIGKILL.
  std::vector<std::thread> owners;
  ExitStatus polite, stubborn;
  std::atomic<int> started{0};
  auto own = [&](std::vector<std::string> argv, ExitStatus& status) {
    owners.emplace_back([argv, out = &status, &started] {
      Child child(argv);
      Child::Line line;
      EXPECT_EQ(child.read_line(line, 5s), Child::ReadResult::Line);  // "ready": traps are set
      ++started;
      *out = child.wait();
    });
  };
  own({"sh", "-c", "echo ready; exec sleep 30"}, polite);
  own({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, stubborn);
  while (started < 2) std::this_thread::sleep_for(5ms);

  terminate_all(300ms);
  for (auto& t : owners) t.join();
  EXPECT_EQ(polite.signal, SIGTERM);
  EXPECT_EQ(stubborn.signal, SIGKILL);
  EXPECT_EQ(live_children(), 0u);

  EXPECT_THROW(Child({"true"}), SpawnError);
  reset_terminated();
  EXPECT_TRUE(run({"true"}).status.success());
}

TEST(Subprocess, FindsProgramsOnlyWhereTheyAreExecutable) {
  fs::path dir = fs::temp_directory_path() / ("tunecrate-subprocess-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "tool") << "#!/bin/sh\n";
  std::ofstream(dir / "bin" / "plain") << "not a program\n";
  fs::permissions(dir / "bin" / "tool", fs::perms::owner_all);
  fs::permissions(dir / "bin" / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "bin" / "folder");
  std::string path = "/nonexistent:" + (dir / "bin").string();

  EXPECT_EQ(find_program("tool", path), (dir / "bin" / "tool").string());
  EXPECT_EQ(find_program("plain", path), std::nullopt);
  EXPECT_EQ(find_program("folder", path), std::nullopt);
  EXPECT_EQ(find_program("missing", path), std::nullopt);
  EXPECT_EQ(find_program("", path), std::nullopt);
  EXPECT_EQ(find_program((dir / "bin" / "tool").string(), ""), (dir / "bin" / "tool").string());
  EXPECT_THROW(Child({"tunecrate-no-such-program"}), SpawnError);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tunecrate::subprocess
