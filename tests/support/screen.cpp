#include "support/screen.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace tunecrate::testing {

std::vector<std::string> play(const std::string& out) {
  std::vector<std::vector<std::string>> rows(1);
  size_t row = 0, col = 0;
  for (size_t i = 0; i < out.size();) {
    unsigned char c = out[i];
    if (c == '\x1b') {
      EXPECT_EQ(out[i + 1], '[');
      size_t j = i + 2, n = 0;
      bool has_n = false;
      while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) {
        n = n * 10 + static_cast<size_t>(out[j++] - '0');
        has_n = true;
      }
      if (j >= out.size()) {
        ADD_FAILURE() << "output ends inside an escape";
        break;
      }
      if (!has_n) n = 1;
      switch (out[j]) {
        case 'A': row = n > row ? 0 : row - n; break;
        case 'B': row += n; break;
        case 'K':
          if (rows[row].size() > col) rows[row].resize(col);
          break;
        case 'J':
          if (rows[row].size() > col) rows[row].resize(col);
          rows.resize(row + 1);
          break;
        default: ADD_FAILURE() << "unexpected escape " << out[j];
      }
      i = j + 1;
    } else if (c == '\r') {
      col = 0;
      ++i;
    } else if (c == '\n') {
      ++row;
      col = 0;
      ++i;
    } else {
      size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (rows[row].size() <= col) rows[row].resize(col + 1, " ");
      rows[row][col++] = out.substr(i, len);
      i += len;
    }
    if (rows.size() <= row) rows.resize(row + 1);
  }
  std::vector<std::string> lines;
  for (const auto& cells : rows) {
    std::string line;
    for (const auto& cell : cells) line += cell;
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace tunecrate::testing
