#include "common/parallel_for.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quarn {
namespace {

thread_local bool inside_task = false;

void run_serially(std::int64_t count, const std::function<void(std::int64_t)>& task) {
  for (std::int64_t i = 0; i < count; ++i) task(i);
}

// The threads wait on a condition variable between calls; they are never
// stopped, since the pool lives as long as the process.
class thread_pool {
 public:
  // The pool of this process: a child made by fork has none of its parent's
  // threads, so it starts a pool of its own (the parent's is left alone).
  static thread_pool& shared() {
    static std::mutex creation;
    static thread_pool* pool = nullptr;
    const std::lock_guard lock{creation};
    if (pool == nullptr || pool->owner_ != getpid()) pool = new thread_pool;
    return *pool;
  }

  // False when another call holds the pool.
  bool try_run(std::int64_t count, int threads, const std::function<void(std::int64_t)>& task) {
    std::unique_lock call{call_mutex_, std::try_to_lock};
    if (!call.owns_lock()) return false;
    const int helpers = static_cast<int>(std::min<std::int64_t>(threads, count)) - 1;
    {
      const std::lock_guard lock{mutex_};
      while (static_cast<int>(threads_.size()) < helpers) {
        threads_.emplace_back([this, index = static_cast<int>(threads_.size())] { serve(index); });
      }
      task_ = &task;
      count_ = count;
      next_.store(0);
      helpers_ = helpers;
      busy_helpers_ = helpers;
      error_ = nullptr;
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock{mutex_};
    done_.wait(lock, [&] { return busy_helpers_ == 0; });
    task_ = nullptr;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return true;
  }

 private:
  thread_pool() : owner_{getpid()} {}

  void work() {
    inside_task = true;
    for (std::int64_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
      try {
        (*task_)(i);
      } catch (...) {
        const std::lock_guard lock{mutex_};
        if (!error_) error_ = std::current_exception();
      }
    }
    inside_task = false;
  }

  void serve(int index) {
    std::uint64_t seen = 0;
    std::unique_lock lock{mutex_};
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (index >= helpers_) continue;
      lock.unlock();
      work();
      lock.lock();
      if (--busy_helpers_ == 0) done_.notify_one();
    }
  }

  const pid_t owner_;
  std::mutex call_mutex_;  // held through a call
  std::mutex mutex_;       // guards what follows
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void(std::int64_t)>* task_ = nullptr;
  std::int64_t count_ = 0;
  std::atomic<std::int64_t> next_{0};
  int helpers_ = 0;  // the threads that take part in the current call
  int busy_helpers_ = 0;
  std::exception_ptr error_;
  std::uint64_t generation_ = 0;
};

}  // namespace

void parallel_for(std::int64_t count, int threads, const std::function<void(std::int64_t)>& task) {
  if (count <= 0) return;
  if (threads <= 1 || count == 1 || inside_task ||
      !thread_pool::shared().try_run(count, threads, task)) {
    run_serially(count, task);
  }
}

}  // namespace quarn
