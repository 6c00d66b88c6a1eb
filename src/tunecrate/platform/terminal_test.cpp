#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/platform/terminal_testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/screen.hpp"

namespace tunecrate::terminal {
namespace {

using namespace std::chrono_literals;
using testing::play;

// Sends standard error (and standard output, when asked) into one
// temporary file for the life of the object, in the order they are written.
class StderrCapture {
 public:
  explicit StderrCapture(bool with_stdout = false)
      : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)), saved_out_(with_stdout ? dup(STDOUT_FILENO) : -1) {
    dup2(fileno(file_), STDERR_FILENO);
    if (with_stdout) dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    if (saved_out_ >= 0) {
      dup2(saved_out_, STDOUT_FILENO);
      close(saved_out_);
    }
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  FILE* file_;
  int saved_;
  int saved_out_;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { set_drawing_enabled(true); }
  void TearDown() override { set_drawing_enabled(std::nullopt); }
};

TEST_F(TerminalTest, BarsStayBelowLogLinesAndLeaveWhenClosed) {
  StderrCapture capture;
  {
    ProgressBar a(100);
    ProgressBar b(std::nullopt);
    a.advance(50);
    write_stderr("first line\n");
    auto screen = play(capture.text());
    ASSERT_EQ(screen.size(), 3u) << capture.text();
    EXPECT_EQ(screen[0], "first line");
    EXPECT_EQ(screen[1].rfind(" 50%|", 0), 0u) << screen[1];
    EXPECT_EQ(screen[2].rfind("0 B [", 0), 0u) << screen[2];

    b.close();
    write_stderr("second line\n");
    screen = play(capture.text());
    ASSERT_EQ(screen.size(), 3u);
    EXPECT_EQ(screen[1], "second line");
    EXPECT_EQ(screen[2].rfind(" 50%|", 0), 0u) << screen[2];
  }  // a closes in its destructor
  EXPECT_EQ(play(capture.text()), (std::vector<std::string>{"first line", "second line"}));
}

TEST_F(TerminalTest, TheBatchLineSitsUnderTheBarsAndLeavesAtTheEnd) {
  StderrCapture capture;
  start_batch_line(3);
  {
    ProgressBar bar(100);
    bar.advance(50);
    set_batch_finished(1);
    write_stderr("a log line\n");
    auto screen = play(capture.text());
    ASSERT_EQ(screen.size(), 3u) << capture.text();
    EXPECT_EQ(screen[0], "a log line");
    EXPECT_EQ(screen[1].rfind(" 50%|", 0), 0u) << screen[1];
    EXPECT_EQ(screen[2], "songs 1/3 finished [00:00]");
  }
  set_batch_finished(2);
  EXPECT_EQ(play(capture.text()), (std::vector<std::string>{"a log line", "songs 2/3 finished [00:00]"}));
  stop_batch_line();
  write_stderr("3 songs downloaded\n");
  EXPECT_EQ(play(capture.text()), (std::vector<std::string>{"a log line", "3 songs downloaded"}));
}

TEST_F(TerminalTest, NoBatchLineWhenStandardErrorIsNoTerminal) {
  set_drawing_enabled(false);
  StderrCapture capture;
  start_batch_line(2);
  set_batch_finished(1);
  write_stderr("line\n");
  stop_batch_line();
  EXPECT_EQ(capture.text(), "line\n");
}

TEST_F(TerminalTest, ALineWithoutNewlineDoesNotRunIntoTheBars) {
  StderrCapture capture;
  ProgressBar bar(10);
  write_stderr("partial");
  auto screen = play(capture.text());
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_EQ(screen[0], "partial");
  bar.close();
  EXPECT_EQ(play(capture.text()), std::vector<std::string>{"partial"});
}

TEST_F(TerminalTest, NoMoreBarsThanTheScreenHoldsSoThatAllCanBeCleared) {
  StderrCapture capture;  // not a terminal: the size falls back to 80x24
  {
    std::vector<std::unique_ptr<ProgressBar>> bars;
    for (int i = 0; i < 30; ++i) bars.push_back(std::make_unique<ProgressBar>(i));
    write_stderr("line\n");
    const auto screen = play(capture.text());
    ASSERT_EQ(screen.size(), 24u);
    EXPECT_EQ(screen[0], "line");
    bars.erase(bars.begin());
    for (auto& bar : bars) bar->advance(1);
  }
  EXPECT_EQ(play(capture.text()), std::vector<std::string>{"line"});
}

TEST_F(TerminalTest, RedrawsAreThrottled) {
  StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  {
    ProgressBar bar(std::nullopt);
    for (int i = 0; i < 20000; ++i) bar.advance(1);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string out = capture.text();
  size_t writes = 0;
  for (char c : out) writes += c == '\r';
  // One draw on opening, one per 100 ms at most, one clear on closing.
  EXPECT_LE(writes, 3 + static_cast<size_t>(elapsed / 100ms)) << writes;
  EXPECT_TRUE(play(out).empty());
}

TEST_F(TerminalTest, ConcurrentBarsAndLinesNeverInterleave) {
  StderrCapture capture;
  constexpr int kThreads = 8, kLines = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        ProgressBar bar(1000);
        for (int k = 0; k < 10; ++k) bar.advance(100);
        write_stderr("[thread " + std::to_string(t) + "] line " + std::to_string(i) + "\n");
        if (i % 2) bar.close();
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto screen = play(capture.text());
  ASSERT_EQ(screen.size(), size_t{kThreads * kLines});
  for (const auto& line : screen) EXPECT_EQ(line.rfind("[thread ", 0), 0u) << line;
}

// Standard output on the same terminal (a dry run's blocks): the bars and
// the batch line leave the screen before the text and come back under it,
// and nothing is left of them at the end.
TEST_F(TerminalTest, StandardOutputOnTheSameTerminalNeverLandsBehindTheBars) {
  set_stdout_shares_terminal(true);
  {
    StderrCapture capture(true);
    start_batch_line(4);
    set_batch_finished(3);
    {
      ProgressBar bar(100);
      bar.advance(40);
      write_stdout("Glass Orchard -- The Wrenfields\n  video    go-topic\n\n");
      auto screen = play(capture.text());
      ASSERT_EQ(screen.size(), 5u) << capture.text();
      EXPECT_EQ(screen[0], "Glass Orchard -- The Wrenfields");
      EXPECT_EQ(screen[1], "  video    go-topic");
      EXPECT_EQ(screen[2], "");
      EXPECT_EQ(screen[3].rfind(" 40%|", 0), 0u) << screen[3];
      EXPECT_EQ(screen[4], "songs 3/4 finished [00:00]");
    }
    EXPECT_TRUE(write_stdout_data("{\"songs\": []}"));  // no line break of its own
    stop_batch_line();
    EXPECT_EQ(play(capture.text()), (std::vector<std::string>{"Glass Orchard -- The Wrenfields", "  video    go-topic",
                                                               "", "{\"songs\": []}"}));
  }
  set_stdout_shares_terminal(std::nullopt);
}

// Text from a service cannot drive the terminal: control characters are
// shown escaped, the program's own line breaks and tabs stay. Data (the
// JSON report) goes out as it is.
TEST(TerminalNoDrawing, ControlCharactersAreShownEscaped) {
  set_drawing_enabled(false);
  {
    StderrCapture capture(true);
    write_stderr("[tunecrate] 'Clip \x1b]52;c;AAAA\x07 \x1b[2J\r\u009b'\tok\n");
    write_stdout("  title    a\x08" "b\n");
    EXPECT_TRUE(write_stdout_data("\x1b raw\n"));
    EXPECT_EQ(capture.text(),
              "[tunecrate] 'Clip \\x1b]52;c;AAAA\\x07 \\x1b[2J\\x0d\\u009b'\tok\n"
              "  title    a\\x08b\n"
              "\x1b raw\n");
  }
  set_drawing_enabled(std::nullopt);
}

// Standard error is a full pipe that nobody reads: the thread writing to it
// waits, and holds up no one else. Once callers no longer wait, everything
// given later returns at once and is written when the pipe takes it.
TEST(TerminalBlocked, AWriteStuckOnAFullPipeHoldsUpNoOtherCaller) {
  set_drawing_enabled(false);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  const std::string big(256 * 1024, 'x');
  std::thread stuck([&] { write_stderr(big + "\n"); });
  for (int queued = 0; queued < 4096; std::this_thread::sleep_for(1ms)) ::ioctl(pipe_fds[0], FIONREAD, &queued);

  stop_waiting();
  write_stderr("Interrupted: stopping the downloads...\n");  // returns though the pipe is full
  EXPECT_FALSE(flush(50ms));
  stuck.join();  // released too

  std::string read_back;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) read_back.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(flush(10s));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  resume_waiting();
  set_drawing_enabled(std::nullopt);
  EXPECT_EQ(read_back, big + "\nInterrupted: stopping the downloads...\n");
}

TEST(TerminalNoDrawing, BarsWriteNothingAndLinesPassVerbatim) {
  set_drawing_enabled(false);
  StderrCapture capture;
  {
    ProgressBar bar(100);
    bar.advance(100);
    write_stderr("plain");
    write_stderr(" text\n");
  }
  EXPECT_EQ(capture.text(), "plain text\n");
  set_drawing_enabled(std::nullopt);
}

TEST(TerminalRecording, RecordsEveryBarWithItsFinalCount) {
  set_bar_recording(true);
  {
    ProgressBar a(10);
    ProgressBar b(std::nullopt);
    a.advance(4);
    a.advance(6);
    a.close();
    a.advance(1);  // after closing: counted, not drawn
    b.advance(3);
    EXPECT_EQ(a.count(), 11u);
    EXPECT_EQ(a.total(), 10u);
    const auto records = testing_bars();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].closed);
    EXPECT_EQ(records[0].total, 10u);
    EXPECT_FALSE(records[1].closed);
    EXPECT_EQ(records[1].count, 3u);
  }
  EXPECT_TRUE(testing_bars()[1].closed);
  set_bar_recording(false);
  EXPECT_TRUE(testing_bars().empty());
}

}  // namespace
}  // namespace tunecrate::terminal
