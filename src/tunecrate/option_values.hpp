// The checks of the option values the command-line parser leaves to us:
// numbers (decimal, in range), seconds, a provider that may be left out,
// yt-dlp options of the user's own. Each throws CLI::ValidationError naming
// its option and what to give instead (a command-line error, status 2).
// Pure functions; called on the main thread as the command line is read.
#pragma once

#include <string>
#include <vector>

namespace tunecrate {

// --max-workers: a whole number from 1 ("010" is ten, "08" is eight).
int parse_max_workers(const std::string& value);
// --youtube-jobs: a whole number from 1 to kMaxLanes.
int parse_youtube_jobs(const std::string& value);
// --timeout: seconds as decimal digits with an optional fraction ("60",
// "2.5", ".5"), more than 0; no sign, exponent, hexadecimal, "inf" or "nan".
double parse_timeout(const std::string& value);
// --without NAME: a provider that may be left out (never YouTube).
void check_leavable(const std::string& name);
// --yt-dlp-args' text as yt-dlp's arguments, split as a shell splits words.
std::vector<std::string> parse_ytdlp_args(const std::string& text);

}  // namespace tunecrate
