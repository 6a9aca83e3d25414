#pragma once

// Forward discrete Fourier transforms of real columns,
// C_f = sum over t of c_t exp(-2 pi i f t / n) for the n/2 + 1 frequencies
// f = 0..n/2 that determine the rest.

#include "common/householder_q.h"
#include "n_array/n_array.h"

namespace quarn {

// Each column of `columns` (n x c) transformed into column j of `real_parts`
// and `imaginary_parts` (n/2 + 1 rows, c columns each), unscaled. Columns
// without rows give 0.
void real_fft_columns(n_array_view<const double, 2> columns, const strided_matrix_view& real_parts,
                      const strided_matrix_view& imaginary_parts);

namespace model::ridge_regression_detail {

// The unitary rotation of real columns: Re(C_f) / sqrt(n) and
// -Im(C_f) / sqrt(n). Counting the frequencies 0 < f < n - f twice preserves
// inner products of columns.
void fourier_rotate(n_array_view<const double, 2> columns, const strided_matrix_view& real_parts,
                    const strided_matrix_view& imaginary_parts);

}  // namespace model::ridge_regression_detail
}  // namespace quarn
