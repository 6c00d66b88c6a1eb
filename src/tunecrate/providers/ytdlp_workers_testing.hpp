// Test helpers of the warm yt-dlp workers: what a pool holds, read from
// outside. Not for the program itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace tunecrate::youtube_dl {

class WorkerPool;

// The processes of the pool's live workers (idle or taken).
std::vector<pid_t> worker_pids_for_testing(const WorkerPool& pool);
// How many idle workers of the pool have shown that they are ready.
size_t ready_count_for_testing(const WorkerPool& pool);

}  // namespace tunecrate::youtube_dl
