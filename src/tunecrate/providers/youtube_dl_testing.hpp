// Test helpers of the audio download: short limits in place of the real
// ones, so that a stalled yt-dlp or a conversion that never ends shows in a
// fraction of a second. Not for the program itself.
#pragma once

#include <chrono>
#include <optional>

namespace tunecrate::youtube_dl {

// Each value set replaces the real one: the silence limit (the stall
// time-out plus kSilenceGrace), the allowance added to kConversionSlowdown
// times the audio's length (kConversionAllowance), and the conversion limit
// without a known length (kConversionLimitUnknownLength).
struct LimitsForTesting {
  std::optional<std::chrono::milliseconds> silence;
  std::optional<std::chrono::milliseconds> conversion_allowance;
  std::optional<std::chrono::milliseconds> conversion_unknown_length;
};
// For tests: the limits of downloads that start from now on; {} restores
// the real ones.
void set_limits_for_testing(const LimitsForTesting& limits);

// The conversion limit for audio of `seconds` (nullopt or 0: unknown).
std::chrono::milliseconds conversion_limit(std::optional<double> seconds);

}  // namespace tunecrate::youtube_dl
