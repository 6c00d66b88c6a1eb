// A pool of worker threads whose results are taken in completion order.
// submit() queues a task; tasks start in submission order as workers become
// free. next_completed() hands back finished tasks one at a time, in the
// order they finished. cancel_pending() drops tasks that have not started;
// close() (also run by the destructor) waits for running tasks to finish.
//
// Threads are started as work arrives, never more than the tasks waiting or
// running and never more than the pool's limit: two songs with a limit of
// 100000 start two threads. A thread the system cannot start (too many
// threads, no memory for a stack) is tried again briefly; after that the
// pool goes on with the threads it has, and says so once in the log. A pool
// that could start none runs its tasks on the owner thread, one at a time,
// inside next_completed() and close(): it is slower, never stuck.
//
// One owner thread submits and takes completions; workers run the tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tunecrate/platform/log.hpp"

namespace tunecrate {

// Starts a thread running `body`; throws std::system_error when the system
// cannot start one. The pool's seam for tests.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

inline std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// The pauses before a thread that could not start is tried again. Thread
// creation fails with EAGAIN while the machine is short of threads or
// memory for a moment; about a quarter of a second covers a burst of other
// processes, and the owner (a song, the batch) waits no longer than that.
inline constexpr std::chrono::milliseconds kThreadStartRetryDelays[] = {
    std::chrono::milliseconds(10), std::chrono::milliseconds(50), std::chrono::milliseconds(200)};

template <class T>
class ThreadPool {
 public:
  // A task that has finished: its submission index and its value or error.
  struct Completion {
    size_t index;
    std::optional<T> value;    // set when the task returned
    std::exception_ptr error;  // set when it threw
  };

  // At most `max_workers` threads (at least one), started by `starter`.
  explicit ThreadPool(size_t max_workers, ThreadStarter starter = start_thread)
      : max_workers_(max_workers == 0 ? 1 : max_workers), starter_(std::move(starter)) {}
  ~ThreadPool() { close(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task, starting a thread for it when every thread is busy and
  // the limit allows; returns its submission index.
  size_t submit(std::function<T()> task) {
    size_t index;
    bool wants_thread;
    {
      std::lock_guard lock(mutex_);
      index = submitted_++;
      queue_.push_back({index, std::move(task)});
      wants_thread = may_start_ && threads_.size() < max_workers_ && threads_.size() < running_ + queue_.size();
      work_ready_.notify_one();
    }
    if (wants_thread) start_worker();
    return index;
  }

  // Waits for the next task to finish and returns it; nullopt once every
  // task submitted (and not cancelled) has been handed back. Without any
  // thread, runs the next queued task here first.
  std::optional<Completion> next_completed() {
    std::unique_lock lock(mutex_);
    while (done_.empty() && outstanding() != 0 && threads_.empty() && !queue_.empty()) run_one_here(lock);
    done_ready_.wait(lock, [this] { return !done_.empty() || outstanding() == 0; });
    if (done_.empty()) return std::nullopt;
    Completion c = std::move(done_.front());
    done_.pop_front();
    ++handed_back_;
    return c;
  }

  // Drops the tasks that have not started yet; running ones go on.
  void cancel_pending() {
    std::lock_guard lock(mutex_);
    cancelled_ += queue_.size();
    queue_.clear();
    done_ready_.notify_all();
  }

  // Waits for the running tasks (and the queued ones, unless cancelled) to
  // finish, then stops the workers. Idempotent.
  void close() {
    {
      std::unique_lock lock(mutex_);
      if (closing_) return;
      while (threads_.empty() && !queue_.empty()) run_one_here(lock);
      closing_ = true;
      work_ready_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }

  // The threads started so far (for tests).
  size_t thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  struct Task {
    size_t index;
    std::function<T()> fn;
  };

  size_t outstanding() const { return submitted_ - cancelled_ - handed_back_; }

  static Completion run(Task& task) {
    Completion c{task.index, std::nullopt, nullptr};
    try {
      c.value.emplace(task.fn());
    } catch (...) {
      c.error = std::current_exception();
    }
    return c;
  }

  // Called on the owner thread only, so no other thread adds to threads_.
  void start_worker() {
    {
      std::lock_guard lock(mutex_);
      threads_.reserve(threads_.size() + 1);  // a started thread must have its place
    }
    for (size_t attempt = 0;; ++attempt) {
      try {
        std::thread started = starter_([this] { work(); });
        std::lock_guard lock(mutex_);
        threads_.push_back(std::move(started));
        return;
      } catch (const std::system_error& e) {
        if (attempt < std::size(kThreadStartRetryDelays)) {
          std::this_thread::sleep_for(kThreadStartRetryDelays[attempt]);
          continue;
        }
        size_t count;
        {
          std::lock_guard lock(mutex_);
          may_start_ = false;
          count = threads_.size();
        }
        if (count == 0) {
          log::get("tunecrate")->warn("Cannot start a worker thread ({}): running the tasks one at a time", e.what());
        } else {
          log::get("tunecrate")
              ->warn("Cannot start another worker thread ({}): going on with the {} running", e.what(), count);
        }
        return;
      }
    }
  }

  // Runs the first queued task on the calling (owner) thread.
  void run_one_here(std::unique_lock<std::mutex>& lock) {
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    Completion c = run(task);
    lock.lock();
    --running_;
    done_.push_back(std::move(c));
  }

  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      Completion c = run(task);
      std::lock_guard lock(mutex_);
      --running_;
      done_.push_back(std::move(c));
      done_ready_.notify_all();
    }
  }

  const size_t max_workers_;
  const ThreadStarter starter_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable done_ready_;
  std::deque<Task> queue_;
  std::deque<Completion> done_;
  size_t submitted_ = 0;
  size_t cancelled_ = 0;
  size_t handed_back_ = 0;
  size_t running_ = 0;
  bool may_start_ = true;
  bool closing_ = false;
  std::vector<std::thread> threads_;  // changed by the owner thread only, under mutex_
};

}  // namespace tunecrate
