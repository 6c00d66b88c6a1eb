// Test helpers of the Deezer provider: its pacing and its wait after a
// quota answer, shortened so that tests do not wait seconds of real time.
// Not for the program itself.
#pragma once

#include <chrono>
#include <cstddef>

namespace tunecrate::deezer {

// For tests: at most `requests` Deezer requests in any `window`, and
// `quota_wait` after an answer of error code 4. Set before requests run.
void set_pacing_for_testing(size_t requests, std::chrono::milliseconds window, std::chrono::milliseconds quota_wait);
// For tests: the real pacing and wait again, and no request remembered.
void reset_pacing_for_testing();

}  // namespace tunecrate::deezer
