#include "model/ridge_regression/hat_matrix.h"

#include <algorithm>
#include <cstdint>

#include "common/blas.h"
#include "common/numerics.h"
#include "common/scratch_memory.h"
#include "model/ridge_regression/ridge_algebra.h"

namespace quarn::model::ridge_regression_detail {

hat_matrix compute_hat_matrix(scoped_allocator& allocator, point_view x,
                              n_array_view<const double, 2> l, n_array_view<const double, 1> b,
                              n_array_view<const double, 2> design) {
  const std::int64_t m = b.size();
  const std::int64_t rows = design.rows();
  const int ld = static_cast<int>(m);
  hat_matrix hat{scratch_vector<double>(allocator, m), scratch_matrix<double>(allocator, m, rows),
                 scratch_vector<double>(allocator, rows), scratch_vector<double>(allocator, rows)};

  std::copy(b.begin(), b.end(), hat.z.begin());
  divide_by_hyperparameters(x, hat.z);
  blas::trsv(fill_mode::lower, transpose::none, diagonal_fill::non_unit, ld, l.data(), ld,
             hat.z.data(), 1);

  const std::int64_t k = x.size();
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < m; ++j) hat.w(j, i) = j < k ? design(i, j) / x[j] : design(i, j);
  }
  blas::trsm(side::left, fill_mode::lower, transpose::none, diagonal_fill::non_unit, ld,
             static_cast<int>(rows), 1.0, l.data(), ld, hat.w.data(), ld);

  blas::gemv(transpose::transpose, ld, static_cast<int>(rows), 1.0, hat.w.data(), ld, hat.z.data(),
             1, 0.0, hat.fitted.data(), 1);
  for (std::int64_t i = 0; i < rows; ++i) hat.leverages[i] = squared_norm(hat.w.column(i));
  return hat;
}

hat_matrix_derivatives compute_hat_matrix_derivatives(scoped_allocator& allocator,
                                                      n_array_view<const double, 2> l,
                                                      const hat_matrix& hat) {
  const std::int64_t m = hat.z.size();
  const std::int64_t rows = hat.w.cols();
  const int ld = static_cast<int>(m);
  hat_matrix_derivatives derivatives{scratch_vector<double>(allocator, m),
                                     scratch_matrix<double>(allocator, m, rows)};
  std::copy(hat.z.begin(), hat.z.end(), derivatives.v.begin());
  blas::trsv(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, ld, l.data(), ld,
             derivatives.v.data(), 1);
  std::copy(hat.w.data(), hat.w.data() + hat.w.size(), derivatives.w2.data());
  blas::trsm(side::left, fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, ld,
             static_cast<int>(rows), 1.0, l.data(), ld, derivatives.w2.data(), ld);
  return derivatives;
}

}  // namespace quarn::model::ridge_regression_detail
