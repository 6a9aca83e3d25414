#pragma once

// Forward discrete Fourier transforms of real columns,
// C_f = sum over t of c_t exp(-2 pi i f t / n) for the n/2 + 1 frequencies
// f = 0..n/2 that determine the rest.

#include <cstdint>

#include "common/householder_q.h"
#include "n_array/n_array.h"

struct fftw_plan_s;

namespace quarn {

// Each column of `columns` (n x c) transformed into column j of `real_parts`
// and `imaginary_parts` (n/2 + 1 rows, c columns each), unscaled. Columns
// without rows give 0.
void real_fft_columns(n_array_view<const double, 2> columns, const strided_matrix_view& real_parts,
                      const strided_matrix_view& imaginary_parts);

// The same transforms for a fixed number of columns, planned once over
// buffers the object owns and run as often as needed: write the columns
// into input() (n x count), execute(), then read frequency f < n/2 + 1 of
// column c, unscaled.
class real_fft_batch {
 public:
  real_fft_batch(std::int64_t n, std::int64_t count);
  real_fft_batch(const real_fft_batch&) = delete;
  real_fft_batch& operator=(const real_fft_batch&) = delete;
  ~real_fft_batch();

  n_array_view<double, 2> input() noexcept { return input_; }
  void execute();
  double real_part(std::int64_t f, std::int64_t c) const noexcept { return output_(2 * f, c); }
  double imaginary_part(std::int64_t f, std::int64_t c) const noexcept {
    return output_(2 * f + 1, c);
  }

 private:
  n_array<double, 2> input_;
  n_array<double, 2> output_;  // (real, imaginary) pairs, frequency by frequency
  fftw_plan_s* plan_;
};

namespace model::ridge_regression_detail {

// The unitary rotation of real columns: Re(C_f) / sqrt(n) and
// -Im(C_f) / sqrt(n). Counting the frequencies 0 < f < n - f twice preserves
// inner products of columns.
void fourier_rotate(n_array_view<const double, 2> columns, const strided_matrix_view& real_parts,
                    const strided_matrix_view& imaginary_parts);

}  // namespace model::ridge_regression_detail
}  // namespace quarn
