// What the real tunecrate binary shows on a terminal, against the local test
// server (the demo scenario, plus routes of each test's own): a dry run on a
// pseudo-terminal, where the batch line must never stick to the text, and
// titles from a service that carry terminal control sequences, which must be
// shown escaped while the report keeps them as they came.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/e2e_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/pages.hpp"
#include "support/process.hpp"
#include "support/screen.hpp"

namespace tunecrate::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLanterns = "Paper Lanterns -- Nora Vale";
constexpr const char* kOrchard = "Glass Orchard -- The Wrenfields";

class TerminalOutput : public DemoServerTest {};

// Everything the program writes to a pseudo-terminal of 100 columns and
// 30 rows, on standard output and error alike, until it ends.
struct TerminalRun {
  ProcessResult result;
  std::string output;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args, const fs::path& cwd) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 30;
  size.ws_col = 100;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  std::vector<std::string> argv{TUNECRATE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.cwd = cwd.string();
  options.env = {{"TERM", "xterm"}};
  options.stdout_fd = slave;
  options.stderr_fd = slave;
  options.timeout = std::chrono::seconds(120);
  ChildProcess child(argv, options);
  ::close(slave);
  TerminalRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: every end of the terminal is closed
    }
  }
  ::close(master);
  run.result = child.wait();
  return run;
}

TEST_F(TerminalOutput, TheBatchLineNeverSticksToTheDryRunTextAndLeavesAtTheEnd) {
  auto run = run_on_terminal(argv({"--dry-run", kLanterns, kOrchard}), work_);
  ASSERT_EQ(run.result.exit_code, 0) << run.result.describe() << run.output;
  // The batch line was on the screen while the songs ran.
  ASSERT_NE(run.output.find("songs 0/2 finished ["), std::string::npos) << run.output;

  const auto screen = play(run.output);
  std::string shown;
  for (const auto& line : screen) shown += line + "\n";
  for (const auto& line : screen) EXPECT_EQ(line.find("finished ["), std::string::npos) << shown;
  // Each block begins on a line of its own, with its song text alone.
  for (const char* song : {kLanterns, kOrchard}) {
    EXPECT_TRUE(std::find(screen.begin(), screen.end(), song) != screen.end()) << song << "\n" << shown;
  }
  EXPECT_NE(shown.find("  video    pl-official"), std::string::npos) << shown;
}

// A title that would set the clipboard (OSC 52), clear the screen, or
// bring a C1 control: escaped in the dry-run block and the log lines, as it
// came in the report.
TEST_F(TerminalOutput, ControlSequencesFromAServiceAreShownEscaped) {
  const std::string title = "Hostile Hymn \x1b]52;c;SGVsbG8=\x07 \x1b[2J\r\u009b31m";
  server_.route(
      "youtube", "/results",
      [](const Request& request) {
        return request.param("search_query").value_or("").find("Hostile Hymn") != std::string::npos;
      },
      [title](const Request&) {
        return Reply::html(youtube_results_page({youtube_video("hh-video", title, "Nobody", "3:00", "10 views")}));
      });
  const fs::path report = work_ / "report.json";
  auto r = tunecrate({"-vv", "--dry-run", "--report", report.string(), "Hostile Hymn -- Nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.describe() << r.out;

  for (const auto* stream : {&r.out, &r.err}) {
    for (const std::string raw : {"\x1b", "\x07", "\r", "\u009b"}) {
      EXPECT_EQ(stream->find(raw), std::string::npos) << (stream == &r.out ? "stdout" : "stderr") << ":\n" << *stream;
    }
  }
  const std::string shown = "Hostile Hymn \\x1b]52;c;SGVsbG8=\\x07 \\x1b[2J\\x0d\\u009b31m";
  EXPECT_NE(r.out.find("hh-video  3:00  score "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(shown), std::string::npos) << "the log lines:\n" << r.err;

  const Json written = parse_json(read_file(report.string()));
  ASSERT_EQ(written["songs"].size(), 1u) << dump_json(written);
  EXPECT_EQ(written["songs"][0]["video"]["title"].get<std::string>(), title);
}

}  // namespace
}  // namespace tunecrate::testing
