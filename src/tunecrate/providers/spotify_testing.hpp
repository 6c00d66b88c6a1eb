// Test helpers of the Spotify provider: a clock of the test's own for the
// token's expiry, and the token cache emptied. Not for the program itself.
#pragma once

#include <functional>

namespace tunecrate::spotify {

// The wall clock, in seconds since the Unix epoch.
using Clock = std::function<double()>;

// For tests: replaces the wall clock (nullptr restores the real one). Set it
// before searches run; it is called without the cache lock held.
void set_clock_for_testing(Clock clock);
// For tests: forgets the cached token, as at process start.
void reset_token_cache_for_testing();

}  // namespace tunecrate::spotify
