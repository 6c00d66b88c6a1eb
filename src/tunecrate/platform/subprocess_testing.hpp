// Test helpers of the child processes: children allowed to start again
// after terminate_all(), and the count of live ones. Not for the program
// itself.
#pragma once

#include <cstddef>

namespace tunecrate::subprocess {

// For tests: lets children start again after terminate_all(); terminating()
// is false again.
void reset_terminated();
// The number of children started and not yet reaped.
size_t live_children();

}  // namespace tunecrate::subprocess
