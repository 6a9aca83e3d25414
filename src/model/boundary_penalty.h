#pragma once

// Smooth additive penalties that keep selected parameters inside a working
// range without hard bounds.

#include <cstdint>

#include "n_array/n_array.h"

namespace quarn {

// A penalty an objective adds on top of its own value, gradient and Hessian.
// The operations of the interface itself add nothing, so a family without
// bounds can use it as it is.
class boundary_penalty {
 public:
  virtual ~boundary_penalty() = default;

  virtual void add_value(const double* /*parameters*/, std::int64_t /*count*/,
                         double* /*value*/) const {}
  // gradient has count entries.
  virtual void add_gradient(const double* /*parameters*/, std::int64_t /*count*/,
                            double* /*gradient*/) const {}
  // hessian is count x count, column-major; only diagonal entries are touched.
  virtual void add_hessian(const double* /*parameters*/, std::int64_t /*count*/,
                           n_array_view<double, 2> /*hessian*/) const {}
};

// A scalar penalty P that is zero below `start`, cubic on [start, end) and
// quadratic from `end` on, with P, P' and P'' continuous everywhere.
struct boundary_penalty_function {
  boundary_penalty_function(double weight, double start, double end) noexcept;

  double value(double x) const noexcept;
  double derivative(double x) const noexcept;
  double second_derivative(double x) const noexcept;

  double weight;
  double start;
  double end;
  double cubic_scale;  // 1 / (3 width)
  double width;        // end - start
  double width_squared_third;
};

}  // namespace quarn
