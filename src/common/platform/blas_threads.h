#pragma once

// The threads of the BLAS. OpenBLAS splits a product over its threads by
// blocks of the product's output, which leaves most of them waiting on a
// product with a small output over many rows (the p x p Gram matrix of a tall
// matrix), and its threads wait for one another by spinning, which a machine
// busy with other work turns into long stalls. Such passes over the rows run
// faster split by rows themselves, one single-threaded product per range of
// rows (parallel_for.h).

namespace quarn::platform {

// The number of threads that the BLAS splits its products over: its
// setting (OPENBLAS_NUM_THREADS, or what a caller such as threadpoolctl set).
int blas_thread_count() noexcept;

// While an engaged instance lives, every BLAS call of the process runs on its
// calling thread alone; the last one to end restores the setting. Instances
// may nest and may live on several threads at once; one that is not engaged
// does nothing.
class single_threaded_blas {
 public:
  explicit single_threaded_blas(bool engaged = true) noexcept;
  ~single_threaded_blas();
  single_threaded_blas(const single_threaded_blas&) = delete;
  single_threaded_blas& operator=(const single_threaded_blas&) = delete;

 private:
  bool engaged_;
};

}  // namespace quarn::platform
