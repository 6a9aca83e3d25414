#include "common/parallel_for.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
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

// One call's tasks: threads take the next index until none is left. The
// call ends once every task has ended, whether or not every thread that was
// woken for it has started: on a busy machine a woken thread may wait long
// for a core, and it then finds nothing left to do. Such a thread keeps the
// state alive while it looks, and never touches the task, which only lives
// as long as the call.
struct call_state {
  const std::function<void(std::int64_t)>* task = nullptr;
  std::int64_t count = 0;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> ended{0};
  std::mutex mutex;  // guards `error`, and the wait for the end
  std::condition_variable all_ended;
  std::exception_ptr error;

  void work() {
    inside_task = true;
    for (std::int64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        (*task)(i);
      } catch (...) {
        const std::lock_guard lock{mutex};
        if (!error) error = std::current_exception();
      }
      if (ended.fetch_add(1) + 1 == count) {
        const std::lock_guard lock{mutex};
        all_ended.notify_all();
      }
    }
    inside_task = false;
  }
};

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
    const auto state = std::make_shared<call_state>();
    state->task = &task;
    state->count = count;
    {
      const std::lock_guard lock{mutex_};
      while (static_cast<int>(threads_.size()) < helpers) {
        threads_.emplace_back([this, index = static_cast<int>(threads_.size())] { serve(index); });
      }
      current_ = state;
      helpers_ = helpers;
      ++generation_;
    }
    wake_.notify_all();
    state->work();
    {
      std::unique_lock lock{state->mutex};
      state->all_ended.wait(lock, [&] { return state->ended.load() == count; });
    }
    {
      const std::lock_guard lock{mutex_};
      current_.reset();
    }
    if (state->error) std::rethrow_exception(state->error);
    return true;
  }

 private:
  thread_pool() : owner_{getpid()} {}

  void serve(int index) {
    std::uint64_t seen = 0;
    std::unique_lock lock{mutex_};
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (index >= helpers_ || !current_) continue;
      std::shared_ptr<call_state> state = current_;
      lock.unlock();
      state->work();
      state.reset();
      lock.lock();
    }
  }

  const pid_t owner_;
  std::mutex call_mutex_;  // held through a call
  std::mutex mutex_;       // guards what follows
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
  std::shared_ptr<call_state> current_;  // the call being served, if any
  int helpers_ = 0;                      // the threads that take part in it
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
