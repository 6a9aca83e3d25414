#include "common/parallel_for.h"

#include <cblas.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/platform/blas_threads.h"

namespace {

using quarn::parallel_for;

TEST(ParallelFor, RunsEveryTaskOnce) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> runs(1000);
    parallel_for(1000, threads, [&](std::int64_t i) { ++runs[i]; });
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
  }
  parallel_for(0, 4, [](std::int64_t) { FAIL() << "no task to run"; });
}

// The pool's threads serve call after call; tasks run on more than one.
TEST(ParallelFor, TasksShareThreadsFromCallToCall) {
  std::set<std::thread::id> seen;
  std::mutex mutex;
  for (int call = 0; call < 50; ++call) {
    parallel_for(8, 4, [&](std::int64_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const std::lock_guard lock{mutex};
      seen.insert(std::this_thread::get_id());
    });
  }
  EXPECT_GT(seen.size(), 1u);
  EXPECT_LE(seen.size(), 4u);
}

// A call ends once its tasks have ended, even where a thread woken for it
// has not started yet; such a thread must then run no task of that call,
// whose task function is gone, and may serve the next one. Calls in quick
// succession, each with a task of its own, each run every one of their
// tasks exactly once.
TEST(ParallelFor, CallsInQuickSuccessionRunOnlyTheirOwnTasks) {
  for (int call = 0; call < 2000; ++call) {
    const std::int64_t count = 1 + call % 13;
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    const int tag = call;
    parallel_for(count, 8, [&, tag](std::int64_t i) {
      ASSERT_EQ(tag, call);
      ++runs[static_cast<std::size_t>(i)];
    });
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1) << call;
  }
}

TEST(ParallelFor, TheFirstExceptionIsRethrownAfterEveryTask) {
  std::atomic<int> finished{0};
  EXPECT_THROW(parallel_for(64, 4,
                            [&](std::int64_t i) {
                              if (i % 16 == 3) throw std::runtime_error{"task"};
                              ++finished;
                            }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 60);
  // The pool still serves the next call.
  std::atomic<int> runs{0};
  parallel_for(10, 4, [&](std::int64_t) { ++runs; });
  EXPECT_EQ(runs.load(), 10);
}

TEST(ParallelFor, ACallFromATaskRunsOnItsThread) {
  std::atomic<int> runs{0};
  parallel_for(4, 4, [&](std::int64_t) {
    const auto outer = std::this_thread::get_id();
    parallel_for(5, 4, [&](std::int64_t) {
      EXPECT_EQ(std::this_thread::get_id(), outer);
      ++runs;
    });
  });
  EXPECT_EQ(runs.load(), 20);
}

TEST(SingleThreadedBlas, NestedInstancesRestoreTheSettingOnlyAtTheEnd) {
  const int setting = openblas_get_num_threads();
  openblas_set_num_threads(3);
  {
    const quarn::platform::single_threaded_blas outer;
    EXPECT_EQ(openblas_get_num_threads(), 1);
    {
      const quarn::platform::single_threaded_blas inner;
      const quarn::platform::single_threaded_blas idle{false};
      EXPECT_EQ(openblas_get_num_threads(), 1);
      // The count says what the BLAS will use again once they end.
      EXPECT_EQ(quarn::platform::blas_thread_count(), 3);
    }
    EXPECT_EQ(openblas_get_num_threads(), 1);
  }
  EXPECT_EQ(openblas_get_num_threads(), 3);
  {
    const quarn::platform::single_threaded_blas idle{false};
    EXPECT_EQ(openblas_get_num_threads(), 3);
  }
  openblas_set_num_threads(setting);
}

}  // namespace
