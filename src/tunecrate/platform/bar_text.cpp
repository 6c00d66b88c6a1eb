#include "tunecrate/platform/bar_text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace tunecrate::terminal {

namespace {

std::string format_interval(double seconds) {
  auto total = static_cast<long long>(seconds < 0 ? 0 : seconds);
  long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buf[32];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", m, s);
  }
  return buf;
}

}  // namespace

std::string cut_to_width(std::string text, size_t width) {
  if (text.size() > width) text.resize(width);
  return text;
}

std::string format_batch_line(size_t finished, size_t total, double elapsed_seconds) {
  return "songs " + std::to_string(finished) + "/" + std::to_string(total) + " finished [" +
         format_interval(elapsed_seconds) + "]";
}

std::string format_bytes(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  for (const char* unit : kUnits) {
    value /= 1000.0;
    if (value < 999.5 || unit == kUnits[std::size(kUnits) - 1]) {
      char buf[32];
      const char* form = value < 9.995 ? "%.2f %s" : value < 99.95 ? "%.1f %s" : "%.0f %s";
      std::snprintf(buf, sizeof buf, form, value, unit);
      return buf;
    }
  }
  return {};  // not reached
}

std::string format_bar(uint64_t count, std::optional<uint64_t> total, double elapsed_seconds, size_t width) {
  const bool rate_known = elapsed_seconds > 0 && count > 0;
  const double rate = rate_known ? static_cast<double>(count) / elapsed_seconds : 0;
  const std::string rate_text =
      (rate_known ? format_bytes(static_cast<uint64_t>(rate + 0.5)) : std::string("? B")) + "/s";
  const std::string elapsed = format_interval(elapsed_seconds);

  if (!total) {
    return cut_to_width(format_bytes(count) + " [" + elapsed + ", " + rate_text + "]", width);
  }

  // A compressed body counts more bytes than its Content-Length: the bar
  // then stays full and shows the true percentage.
  const double fraction = *total == 0 ? 1.0 : std::min(1.0, static_cast<double>(count) / static_cast<double>(*total));
  const uint64_t percent = *total == 0 ? 100 : count * 100 / *total;
  std::string remaining;
  if (count >= *total) {
    remaining = format_interval(0);
  } else if (rate_known) {
    remaining = format_interval(static_cast<double>(*total - count) / rate);
  } else {
    remaining = "?";
  }

  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%3llu%%|", static_cast<unsigned long long>(percent));
  const std::string suffix = "| " + format_bytes(count) + "/" + format_bytes(*total) + " [" + elapsed + "<" +
                             remaining + ", " + rate_text + "]";
  const size_t fixed = std::strlen(prefix) + suffix.size();
  if (fixed + 1 > width) {
    return cut_to_width(std::string(prefix, std::strlen(prefix) - 1) + " " + suffix.substr(2), width);
  }

  // Eighth blocks give the bar's tip a finer grain, as tqdm draws it.
  static constexpr const char* kPartial[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  const size_t columns = width - fixed;
  const auto eighths = static_cast<size_t>(fraction * static_cast<double>(columns) * 8);
  const size_t full = std::min(columns, eighths / 8);
  std::string bar;
  for (size_t i = 0; i < full; ++i) bar += "█";
  size_t used = full;
  if (full < columns && eighths % 8 != 0) {
    bar += kPartial[eighths % 8];
    ++used;
  }
  bar.append(columns - used, ' ');
  return prefix + bar + suffix;
}

}  // namespace tunecrate::terminal
