#pragma once

// Numbered tasks run side by side on a pool of threads that the process
// keeps: a thread is started the first time it is needed and then waits for
// the next call, so that a call costs a wake-up, not a thread start, and each
// thread keeps its scratch arena (scoped_allocator.h) from call to call.

#include <cstdint>
#include <functional>

namespace quarn {

// Runs task(0), ..., task(count - 1) on up to `threads` threads at once, the
// calling thread among them, and returns once every task has ended. Tasks
// are handed out in increasing order as threads become free, so they must
// not depend on one another. A call from inside a task, or while another
// thread's call holds the pool, runs its tasks one after the other on the
// calling thread. An exception from a task is rethrown once every task has
// ended (the first one, if several throw); the other tasks still run.
void parallel_for(std::int64_t count, int threads, const std::function<void(std::int64_t)>& task);

}  // namespace quarn
