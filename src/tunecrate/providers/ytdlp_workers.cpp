#include "tunecrate/providers/ytdlp_workers.hpp"
#include "tunecrate/providers/ytdlp_workers_testing.hpp"

#include <algorithm>
#include <limits>

#include "tunecrate/platform/cookies.hpp"
#include "tunecrate/platform/files.hpp"
#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/subprocess.hpp"
#include "tunecrate/utils/provider_lock.hpp"

namespace tunecrate::youtube_dl {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("tunecrate.youtube_dl");
  return instance;
}

}  // namespace

WorkerPool::Worker::Worker() = default;
WorkerPool::Worker::~Worker() = default;

WorkerPool::WorkerPool(const DownloadSetup& setup, Tools tools, size_t size, size_t starting_at_once)
    : setup_(setup),
      tools_(std::move(tools)),
      max_size_(2 * std::max<size_t>(size, 1)),
      starting_at_once_(std::max<size_t>(starting_at_once, 1)),
      size_(std::max<size_t>(size, 1)) {
  keeper_ = std::thread([this] { start_and_watch_workers(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  keeper_.join();
  // Idle workers wait for their next line: ending them loses nothing.
  std::deque<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::start_worker() const {
  auto worker = std::make_unique<Worker>();
  worker->folder = std::make_unique<files::PrivateFolder>(setup_.workdir);
  worker->cookies = cookie_copy_for(setup_.settings.cookies);
  worker->child = std::make_unique<subprocess::Child>(
      ytdlp_arguments(tools_, worker->folder->path(), setup_.settings.audio_quality, path_of(worker->cookies),
                      DriverMode::Worker, setup_.settings.format, run_options(setup_.settings, tools_)),
      subprocess::SpawnOptions{{"PYTHONUNBUFFERED=1", "PYTHONUTF8=1"}});
  return worker;
}

bool WorkerPool::may_start() const { return !broken_ && live_ < size_ && starting_ < starting_at_once_; }

void WorkerPool::set_ready_locked(Worker& worker) {
  if (worker.ready) return;
  worker.ready = true;
  --starting_;
  changed_.notify_all();
}

void WorkerPool::start_and_watch_workers() {
  // How often idle workers are looked at: a worker that ended is reaped
  // well within an interruption's grace.
  constexpr auto kWatchInterval = std::chrono::milliseconds(100);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    while (!stopping_ && may_start()) {
      // An interrupted run starts nothing: a new worker's folder would be
      // made after the interruption's clean-up has begun.
      if (subprocess::terminating()) {
        broken_ = true;
        changed_.notify_all();
        break;
      }
      ++live_;
      ++starting_;
      lock.unlock();
      std::unique_ptr<Worker> worker;
      try {
        worker = start_worker();
      } catch (const std::exception& e) {  // interrupted (no child may start), or no folder
        logger()->debug("Cannot start a yt-dlp worker: {}", e.what());
      }
      lock.lock();
      if (!worker) {
        --live_;
        --starting_;
        broken_ = true;
        changed_.notify_all();
        break;
      }
      pids_.push_back(worker->child->pid());
      idle_.push_back(std::move(worker));
      changed_.notify_all();
    }
    // Idle workers: note the ready ones, reap the ones that ended.
    std::vector<std::unique_ptr<Worker>> ended;
    for (auto it = idle_.begin(); it != idle_.end();) {
      Worker& worker = **it;
      subprocess::Child::Line line;
      subprocess::Child::ReadResult read;
      // A look, not a wait: read_line's shortest wait that still polls.
      while ((read = worker.child->read_line(line, std::chrono::milliseconds(1))) ==
             subprocess::Child::ReadResult::Line) {
        logger()->debug("yt-dlp: {}", line.text);
        if (line.stream == subprocess::Child::Stream::Err && line.text.rfind(kReadyLine, 0) == 0) set_ready_locked(worker);
      }
      if (read == subprocess::Child::ReadResult::End) {
        if (!worker.ready) {
          --starting_;
          broken_ = true;
          changed_.notify_all();
        }
        std::erase(pids_, worker.child->pid());
        --live_;
        ended.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ended.empty()) {
      changed_.notify_all();  // calls waiting for a worker see one fewer
      lock.unlock();
      for (auto& worker : ended) logger()->debug("yt-dlp worker ended ({})", worker->child->wait().describe());
      ended.clear();
      lock.lock();
      continue;
    }
    changed_.wait_for(lock, kWatchInterval, [&] { return stopping_ || may_start(); });
  }
}

void WorkerPool::grow_if_all_at_work() {
  // Every worker ready and at work on a URL (one downloading, the others
  // converting) while a call waits: one more is started, and the first to
  // be idle, a busy one done with its conversion or the new one, takes the
  // URL. Far cheaper than a yt-dlp of the call's own, which would start
  // (seconds of Python) only to end after one URL.
  if (!takers_.empty() && idle_.empty() && !broken_ && !stopping_ && starting_ == 0 && live_ == size_ &&
      at_work_ == live_ && size_ < max_size_) {
    ++size_;
    changed_.notify_all();
  }
}

std::unique_ptr<WorkerPool::Worker> WorkerPool::take() {
  std::unique_lock lock(mutex_);
  const std::pair<size_t, uint64_t> me{song_position().value_or(std::numeric_limits<size_t>::max()), arrivals_++};
  takers_.insert(me);
  // Served in turn: the first callers in order take the idle workers.
  auto my_turn = [&] { return static_cast<size_t>(std::distance(takers_.begin(), takers_.find(me))) < idle_.size(); };
  for (;;) {
    if (stopping_ || (broken_ && live_ == 0)) {
      takers_.erase(me);
      changed_.notify_all();  // the next in turn may have an idle worker
      return nullptr;
    }
    if (my_turn()) break;
    grow_if_all_at_work();
    changed_.wait(lock);
  }
  takers_.erase(me);
  auto it = std::find_if(idle_.begin(), idle_.end(), [](const auto& worker) { return worker->ready; });
  if (it == idle_.end()) it = idle_.begin();
  std::unique_ptr<Worker> worker = std::move(*it);
  idle_.erase(it);
  changed_.notify_all();
  return worker;
}

void WorkerPool::set_ready(Worker& worker) {
  std::lock_guard lock(mutex_);
  set_ready_locked(worker);
}

void WorkerPool::note_working(Worker& worker) {
  {
    std::lock_guard lock(mutex_);
    if (worker.at_work) return;
    worker.at_work = true;
    ++at_work_;
  }
  changed_.notify_all();
}

void WorkerPool::give_back(std::unique_ptr<Worker> worker) {
  {
    std::lock_guard lock(mutex_);
    if (worker->at_work) --at_work_;
    worker->at_work = false;
    idle_.push_back(std::move(worker));
  }
  changed_.notify_all();
}

void WorkerPool::discard(std::unique_ptr<Worker> worker, bool broken) {
  const pid_t pid = worker->child->pid();
  const bool was_ready = worker->ready;
  const bool was_at_work = worker->at_work;
  worker.reset();  // kills and reaps a child that still runs; removes its folder
  {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
    --live_;
    if (!was_ready) --starting_;
    if (was_at_work) --at_work_;
    if (broken) broken_ = true;
  }
  changed_.notify_all();
}

std::vector<pid_t> worker_pids_for_testing(const WorkerPool& pool) {
  std::lock_guard lock(pool.mutex_);
  return pool.pids_;
}

size_t ready_count_for_testing(const WorkerPool& pool) {
  std::lock_guard lock(pool.mutex_);
  return static_cast<size_t>(
      std::count_if(pool.idle_.begin(), pool.idle_.end(), [](const auto& w) { return w->ready; }));
}

std::unique_ptr<WorkerPool> start_workers(const DownloadSetup& setup, size_t size) {
  Tools tools;
  try {
    tools = find_tools(setup);
  } catch (const MissingToolError&) {
    return nullptr;  // each download says what is missing
  }
  if (tools.python.empty()) return nullptr;
  // Two start-ups on two cores are each as quick as one alone; four on two
  // make the first ready twice as late.
  return std::make_unique<WorkerPool>(setup, std::move(tools), size, std::thread::hardware_concurrency());
}

}  // namespace tunecrate::youtube_dl
