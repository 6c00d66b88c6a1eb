#include "tunecrate/platform/bar_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tunecrate::terminal {
namespace {

TEST(BarText, FormatBytesUsesSiStepsOfAThousand) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.00 kB"},
      {1234, "1.23 kB"},
      {12345, "12.3 kB"},
      {250000, "250 kB"},
      {999499, "999 kB"},
      {999500, "1.00 MB"},  // would round to "1000 kB"
      {12345678, "12.3 MB"},
      {2'700'000'000, "2.70 GB"},
      {UINT64_MAX, "18.4 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

size_t columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(BarText, BarLineWithTotalFillsTheWidth) {
  const std::string line = format_bar(1'230'000, 2'700'000, 1.0, 80);
  EXPECT_EQ(columns(line), 80u);
  EXPECT_EQ(line.rfind(" 45%|█", 0), 0u) << line;
  const std::string tail = "| 1.23 MB/2.70 MB [00:01<00:01, 1.23 MB/s]";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  // 45.5% of the bar's columns are filled, with an eighth block at the tip.
  const size_t bar_columns = 80 - 5 - columns(tail);
  const std::string bar = line.substr(5, line.size() - 5 - tail.size());
  size_t full = 0;
  for (size_t at = 0; (at = bar.find("█", at)) != std::string::npos; at += 3) ++full;
  EXPECT_EQ(full, bar_columns * 1'230'000 / 2'700'000);
  EXPECT_EQ(columns(bar), bar_columns);
}

TEST(BarText, BarLineEdgeCases) {
  // Without a total: count, elapsed time and rate only.
  EXPECT_EQ(format_bar(1'230'000, std::nullopt, 1.0, 80), "1.23 MB [00:01, 1.23 MB/s]");
  EXPECT_EQ(format_bar(0, std::nullopt, 0.0, 80), "0 B [00:00, ? B/s]");
  EXPECT_EQ(format_bar(5, std::nullopt, 3725.0, 80), "5 B [1:02:05, 0 B/s]");

  // A decoded body may count past a compressed Content-Length.
  const std::string over = format_bar(150, 100, 2.0, 50);
  EXPECT_EQ(over.rfind("150%|████", 0), 0u) << over;
  EXPECT_EQ(over.find(' ', 5), over.find("| 150 B") + 1) << "bar not full: " << over;
  EXPECT_NE(over.find("[00:02<00:00, 75 B/s]"), std::string::npos) << over;

  // An empty body with Content-Length 0 is complete.
  EXPECT_EQ(format_bar(0, 0, 0.0, 50).rfind("100%|", 0), 0u);

  // Too narrow for a bar: the text is cut, never longer than the width.
  for (size_t width : {1u, 10u, 20u, 40u}) {
    EXPECT_LE(columns(format_bar(500, 1000, 1.0, width)), width) << width;
    EXPECT_LE(columns(format_bar(500, std::nullopt, 1.0, width)), width) << width;
  }
}

TEST(BarText, BatchLineCountsSongsAndTime) {
  EXPECT_EQ(format_batch_line(12, 300, 3725), "songs 12/300 finished [1:02:05]");
  EXPECT_EQ(format_batch_line(0, 1, 0), "songs 0/1 finished [00:00]");
}

}  // namespace
}  // namespace tunecrate::terminal
