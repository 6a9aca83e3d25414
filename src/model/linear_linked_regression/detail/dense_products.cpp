#include "model/linear_linked_regression/detail/dense_products.h"

#include "common/blas.h"
#include "common/scratch_memory.h"

namespace quarn::model::linear_linked_regression_detail {

void weighted_gram(scoped_allocator& allocator, n_array_view<const double, 2> X,
                   n_array_view<const double, 1> d, double beta, n_array_view<double, 2> out) {
  const std::int64_t n = X.rows();
  const std::int64_t p = X.cols();
  if (p == 0) return;
  // scaled(k, i) = d_i x_ik, so that X^T scaled^T = X^T diag(d) X.
  const auto scaled = scratch_matrix<double>(allocator, p, n);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = 0; k < p; ++k) scaled(k, i) = d[i] * X(i, k);
  }
  blas::gemmt<double>(fill_mode::lower, transpose::transpose, transpose::transpose,
                      static_cast<int>(p), static_cast<int>(n), 1.0, X.data(), leading_dimension(n),
                      scaled.data(), leading_dimension(p), beta, out.data(),
                      leading_dimension(out.rows()));
}

}  // namespace quarn::model::linear_linked_regression_detail
