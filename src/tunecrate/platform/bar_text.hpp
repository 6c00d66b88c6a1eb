// The text of what the terminal draws under the log: a progress bar's line
// and the batch line, made from counts and times (pure functions, no state;
// callable from any thread). Byte counts use SI units (kB, MB, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tunecrate::terminal {

// The batch line's text for a number of songs ended and the elapsed time.
std::string format_batch_line(size_t finished, size_t total, double elapsed_seconds);

// SI-scaled byte count as the bars show it: "999 B", "1.23 kB", "250 kB", "12.3 MB".
std::string format_bytes(uint64_t bytes);

// The text of a bar's line as it is drawn, at most `width` columns wide:
// with a total " 45%|████▌     | 1.23 MB/2.70 MB [00:01<00:01, 1.05 MB/s]",
// without "1.23 MB [00:01, 1.05 MB/s]".
std::string format_bar(uint64_t count, std::optional<uint64_t> total, double elapsed_seconds, size_t width);

// The text cut to at most `width` bytes (the bars' texts are ASCII where
// they may be cut).
std::string cut_to_width(std::string text, size_t width);

}  // namespace tunecrate::terminal
