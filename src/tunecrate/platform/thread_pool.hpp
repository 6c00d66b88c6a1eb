// A fixed pool of worker threads whose results are taken in completion order.
// submit() queues a task; tasks start in submission order as workers become
// free. next_completed() hands back finished tasks one at a time, in the
// order they finished. cancel_pending() drops tasks that have not started;
// close() (also run by the destructor) waits for running tasks to finish.
// One owner thread submits and takes completions; workers run the tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tunecrate {

template <class T>
class ThreadPool {
 public:
  // A task that has finished: its submission index and its value or error.
  struct Completion {
    size_t index;
    std::optional<T> value;       // set when the task returned
    std::exception_ptr error;     // set when it threw
  };

  explicit ThreadPool(size_t workers) {
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ThreadPool() { close(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task; returns its submission index.
  size_t submit(std::function<T()> task) {
    std::lock_guard lock(mutex_);
    size_t index = submitted_++;
    queue_.push_back({index, std::move(task)});
    work_ready_.notify_one();
    return index;
  }

  // Waits for the next task to finish and returns it; nullopt once every
  // task submitted (and not cancelled) has been handed back.
  std::optional<Completion> next_completed() {
    std::unique_lock lock(mutex_);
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
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
      work_ready_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }

 private:
  struct Task {
    size_t index;
    std::function<T()> fn;
  };

  size_t outstanding() const { return submitted_ - cancelled_ - handed_back_; }

  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      Completion c{task.index, std::nullopt, nullptr};
      try {
        c.value.emplace(task.fn());
      } catch (...) {
        c.error = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(c));
      done_ready_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable done_ready_;
  std::deque<Task> queue_;
  std::deque<Completion> done_;
  size_t submitted_ = 0;
  size_t cancelled_ = 0;
  size_t handed_back_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tunecrate
