/*
 * Computes forward real-to-complex DFTs of matrix columns with FFTW, either one column at a time
 * through a single in-place plan or as a batch planned once over buffers the object owns, and
 * builds the scaled rotation fourier_rotate on the per-column path. The per-column path copies
 * each column into a scratch buffer of n + 2 doubles, runs the plan and unpacks the interleaved
 * (real, imaginary) pairs into the two output matrices.
 */
#include "model/ridge_regression/real_fourier_transform.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"

namespace quarn {
namespace {

// An in-place real-to-complex plan of length n on a buffer of n + 2 doubles,
// which leaves frequency f at buffer[2f] (real part) and buffer[2f + 1].
class real_fft_plan {
 public:
  // The plan is bound to this buffer's address, so execute() transforms whatever the buffer holds
  // at that moment, and the buffer must outlive the plan.
  real_fft_plan(int n, double* buffer)
      : plan_{fftw_plan_dft_r2c_1d(n, buffer, reinterpret_cast<fftw_complex*>(buffer),
                                   FFTW_ESTIMATE)} {}
  // Copying is deleted so that each plan is destroyed exactly once.
  real_fft_plan(const real_fft_plan&) = delete;
  real_fft_plan& operator=(const real_fft_plan&) = delete;
  ~real_fft_plan() { fftw_destroy_plan(plan_); }

  void execute() const { fftw_execute(plan_); }

 private:
  fftw_plan plan_;
};

}  // namespace

void real_fft_columns(n_array_view<const double, 2> columns, const strided_matrix_view& real_parts,
                      const strided_matrix_view& imaginary_parts) {
  scoped_allocator allocator;
  const std::int64_t n = columns.rows();
  // Only frequencies 0..n/2 are kept, since the rest are conjugates of these: n = 5 gives 3
  // frequencies and n = 6 gives 4.
  const std::int64_t frequencies = n / 2 + 1;
  if (n == 0) {
    // FFTW plans no transform of length 0; the one frequency is the empty
    // sum.
    for (std::int64_t c = 0; c < columns.cols(); ++c) {
      real_parts(0, c) = 0.0;
      imaginary_parts(0, c) = 0.0;
    }
    return;
  }
  // n + 2 doubles hold the n/2 + 1 complex outputs in place: n = 6 needs 4 pairs, or 8 doubles,
  // and n = 5 needs 6 of the 7.
  const n_array_view<double, 1> buffer = scratch_vector<double>(allocator, n + 2);
  const real_fft_plan plan{static_cast<int>(n), buffer.data()};
  for (std::int64_t c = 0; c < columns.cols(); ++c) {
    const n_array_view<const double, 1> column = columns.column(c);
    // The in-place transform overwrote the buffer, so each column is copied in again before the
    // plan runs.
    std::copy(column.begin(), column.end(), buffer.begin());
    plan.execute();
    for (std::int64_t f = 0; f < frequencies; ++f) {
      real_parts(f, c) = buffer[2 * f];
      imaginary_parts(f, c) = buffer[2 * f + 1];
    }
  }
}

real_fft_batch::real_fft_batch(std::int64_t n, std::int64_t count)
    : input_{n, count}, output_{2 * (n / 2 + 1), count} {
  const int length = static_cast<int>(n);
  // There are count transforms of length n, with unit stride. Input columns lie length doubles
  // apart, and output columns lie n/2 + 1 complex values apart, matching the shapes of input_ and
  // output_.
  plan_ = fftw_plan_many_dft_r2c(1, &length, static_cast<int>(count), input_.data(), nullptr, 1,
                                 length, reinterpret_cast<fftw_complex*>(output_.data()), nullptr,
                                 1, static_cast<int>(n / 2 + 1), FFTW_ESTIMATE);
}

real_fft_batch::~real_fft_batch() { fftw_destroy_plan(plan_); }

void real_fft_batch::execute() { fftw_execute(plan_); }

namespace model::ridge_regression_detail {

void fourier_rotate(n_array_view<const double, 2> columns, const strided_matrix_view& real_parts,
                    const strided_matrix_view& imaginary_parts) {
  real_fft_columns(columns, real_parts, imaginary_parts);
  if (columns.rows() == 0) return;  // the empty sums stay 0
  // For example, n = 4 gives scale 0.5. The imaginary parts take -scale, so they hold -Im(C_f) /
  // sqrt(n).
  const double scale = 1.0 / std::sqrt(static_cast<double>(columns.rows()));
  for (std::int64_t c = 0; c < columns.cols(); ++c) {
    for (std::int64_t f = 0; f < real_parts.rows; ++f) {
      real_parts(f, c) *= scale;
      imaginary_parts(f, c) *= -scale;
    }
  }
}

}  // namespace model::ridge_regression_detail
}  // namespace quarn
