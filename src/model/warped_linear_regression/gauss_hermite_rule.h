#pragma once

// Gauss-Hermite quadrature for the weight e^(-t^2):
//   integral f(t) e^(-t^2) dt ~ sum_j w_j f(t_j),
// exact for polynomials of degree below 2n.

#include <utility>

#include "n_array/n_array.h"

namespace quarn::model {

inline constexpr long max_gauss_hermite_points = 50;

// The n-point rule (nodes ascending, then their weights) for n = 1..50, from
// a table built once per process; a larger n gets the 50-point rule and
// n < 1 an empty one.
std::pair<n_array_view<const double, 1>, n_array_view<const double, 1>> gauss_hermite_rule(long n);

}  // namespace quarn::model
