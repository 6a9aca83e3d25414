#pragma once

// Dense products that the logistic objectives share.

#include <cstdint>

#include "common/linear_algebra_types.h"
#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

namespace quarn::model::linear_linked_regression_detail {

// The lower triangle of out := X^T diag(d) X + beta out, X being n x p and
// out p x p (its leading dimension its row count). The p x n scaled copy of
// X is taken from `allocator`.
void weighted_gram(scoped_allocator& allocator, n_array_view<const double, 2> X,
                   n_array_view<const double, 1> d, double beta, n_array_view<double, 2> out);

}  // namespace quarn::model::linear_linked_regression_detail
