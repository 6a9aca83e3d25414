/*
 * Counts the engaged single_threaded_blas instances of the process under one mutex. The first to
 * start saves OpenBLAS's thread setting and forces one thread, and the last to end puts the saved
 * setting back, so nested or concurrent instances share one save and one restore.
 */
#include "common/platform/blas_threads.h"

#include <cblas.h>

#include <mutex>

namespace quarn::platform {
namespace {

struct single_threaded_state {
  std::mutex mutex;
  int instances = 0;
  int saved_threads = 1;  // the setting before the first instance
};

single_threaded_state& state() noexcept {
  static single_threaded_state shared;
  return shared;
}

}  // namespace

int blas_thread_count() noexcept {
  single_threaded_state& s = state();
  const std::lock_guard lock{s.mutex};
  // While one thread is forced, this reports the saved setting, not the forced one.
  return s.instances > 0 ? s.saved_threads : openblas_get_num_threads();
}

single_threaded_blas::single_threaded_blas(bool engaged) noexcept : engaged_{engaged} {
  if (!engaged_) return;
  single_threaded_state& s = state();
  const std::lock_guard lock{s.mutex};
  if (s.instances++ > 0) return;
  s.saved_threads = openblas_get_num_threads();
  if (s.saved_threads != 1) openblas_set_num_threads(1);
}

single_threaded_blas::~single_threaded_blas() {
  if (!engaged_) return;
  single_threaded_state& s = state();
  const std::lock_guard lock{s.mutex};
  if (--s.instances > 0) return;
  if (s.saved_threads != 1) openblas_set_num_threads(s.saved_threads);
}

}  // namespace quarn::platform
