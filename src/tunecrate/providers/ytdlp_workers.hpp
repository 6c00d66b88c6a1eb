// Warm yt-dlp workers for a batch (WorkerPool): a Python yt-dlp under the
// driver in worker mode, set up before any URL is known, so that a download
// never waits for yt-dlp's start-up. The download (youtube_dl) takes a
// worker, hands it its URL and reads its output; the pool starts, watches,
// replaces and ends the workers.
// Thread note: see WorkerPool.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tunecrate/providers/youtube_dl.hpp"
#include "tunecrate/providers/ytdlp_tools.hpp"

namespace tunecrate {
namespace cookies {
class PrivateCopy;
}
namespace files {
class PrivateFolder;
}
namespace subprocess {
class Child;
}

namespace youtube_dl {

// Warm yt-dlp workers for a batch: a Python yt-dlp under kDriver in worker
// mode, set up before any URL is known, so that a download never waits for
// yt-dlp's start-up. Each worker takes one URL after another with the same
// options, output, limits and exit handling as a yt-dlp of its own, in the
// call's own folder. A worker that ends, sends nothing for too long while it
// downloads or converts for too long fails that call's song alone and is
// replaced; a worker that ends before it is ready (a yt-dlp the driver
// cannot set up) stops the pool from starting more, and once none is left
// the calls run a yt-dlp of their own.
//
// Every worker is started on the pool's own thread, which lives as long as
// the pool: the driver ends with the thread that started it (the parent's
// death signal is a thread's), so a song worker that ends must not be that
// thread. Idle workers are watched there too, and one that ends is reaped at
// once (an interruption's subprocess::terminate_all() then does not wait on
// it). The pool's folders are listed with partial_files.
//
// Thread safety: take, give back and discard from any thread; a worker is
// used by the one thread that took it.
class WorkerPool {
 public:
  struct Worker;

  // Starts `size` workers (at least one) with `tools` and the options,
  // cookies and folder of `setup`, `starting_at_once` at a time (at least
  // one): a start-up is seconds of Python, and more start-ups than cores
  // make the first worker ready late. When a call waits for a worker and
  // every worker is ready and at work on a URL (downloading, or converting
  // as a long song's conversion on a busy machine can outlast the next
  // transfer), the pool starts one more, up to twice `size`. A worker taken
  // by a call that still waits for its lane is not at work: waiting songs
  // add no workers.
  WorkerPool(const DownloadSetup& setup, Tools tools, size_t size, size_t starting_at_once);
  // Ends every worker and removes its folder.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // An idle worker (a ready one first). When none is idle, waits, without a
  // time limit, for one to be given back or started; callers are served in
  // the order of their songs (song_position()), then of their arrival.
  // nullptr when no worker can come: the pool is stopping, or it starts no
  // more and none is left.
  std::unique_ptr<Worker> take();
  // A taken worker has shown that it is ready: the next may start.
  void set_ready(Worker& worker);
  // A taken worker has been handed its URL: it is at work.
  void note_working(Worker& worker);
  // A worker whose URL ended with its done lines: idle again.
  void give_back(std::unique_ptr<Worker> worker);
  // A worker that cannot go on: ended (killed with its group when it still
  // runs) and replaced. `broken`: it ended before it was ready, so no other
  // is started.
  void discard(std::unique_ptr<Worker> worker, bool broken = false);

  // Test hooks (ytdlp_workers_testing.hpp).
  friend std::vector<pid_t> worker_pids_for_testing(const WorkerPool& pool);
  friend size_t ready_count_for_testing(const WorkerPool& pool);

 private:
  // The pool's thread: starts workers while it may, notes the idle ones
  // that become ready and reaps the idle ones that end.
  void start_and_watch_workers();
  std::unique_ptr<Worker> start_worker() const;
  bool may_start() const;                 // with mutex_ held
  void set_ready_locked(Worker& worker);  // with mutex_ held
  void grow_if_all_at_work();       // with mutex_ held

  const DownloadSetup setup_;
  const Tools tools_;
  const size_t max_size_;  // what the pool may grow to when every worker is at work
  const size_t starting_at_once_;
  mutable std::mutex mutex_;
  size_t size_;  // the workers it keeps
  std::condition_variable changed_;
  bool stopping_ = false;
  bool broken_ = false;
  size_t live_ = 0;      // idle and taken workers, and one being started
  size_t starting_ = 0;  // live workers not yet ready
  size_t at_work_ = 0;   // taken workers that have their URL
  std::vector<pid_t> pids_;  // of the live workers, for the test hooks
  std::deque<std::unique_ptr<Worker>> idle_;
  // The calls waiting in take(): song position, then arrival.
  std::set<std::pair<size_t, uint64_t>> takers_;
  uint64_t arrivals_ = 0;
  std::thread keeper_;
};

// One warm yt-dlp: the driver's process, its folder and its copy of the cookies.
struct WorkerPool::Worker {
  Worker();
  ~Worker();
  std::unique_ptr<files::PrivateFolder> folder;  // outlives the child
  std::unique_ptr<cookies::PrivateCopy> cookies;  // the same
  std::unique_ptr<subprocess::Child> child;
  bool ready = false;    // it has written its ready line
  bool at_work = false;  // it has been handed a URL and not given back since
};

// The warm workers for `setup`'s yt-dlp, when it is a Python program and
// yt-dlp and FFmpeg are there; nullptr otherwise (the downloads then run a
// yt-dlp each, as without a pool). At most as many start at once as the
// machine has cores.
std::unique_ptr<WorkerPool> start_workers(const DownloadSetup& setup, size_t size);
}  // namespace youtube_dl
}  // namespace tunecrate
