#pragma once

// An inner optimizer for the logistic objectives that takes plain Newton
// steps, solved in long double, until a step no longer moves the point
// beyond rounding: it puts a strictly convex inner fit at its optimum,
// where a trust-region search stops once its predicted change is lost in
// the value's rounding. An undefined evaluation ends it with the undefined
// error, as it ends a trust-region search.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "optimization/optimizer_errors.h"
#include "optimization/trust_region_optimizer.h"
#include "test_support/dense_reference.h"

namespace test_support {

class newton_optimizer final : public quarn::trust_region_optimizer {
 public:
  quarn::optimization_result optimize(quarn::trust_region_optimizer&,
                                      quarn::second_order_objective& objective,
                                      quarn::point_view x0) override {
    const std::int64_t p = x0.size();
    quarn::optimization_result result;
    result.x = quarn::n_array<double, 1>{p};
    std::copy(x0.begin(), x0.end(), result.x.begin());
    result.gradient = quarn::n_array<double, 1>{p};
    result.hessian = quarn::n_array<double, 2, quarn::symmetric_structure>{p};
    const auto hessian = static_cast<quarn::n_array_view<double, 2>>(result.hessian);
    for (int step = 0; step < 60; ++step) {
      if (!objective.compute_gradient_and_hessian(result.x, result.gradient, hessian)) {
        throw quarn::optimizer_undefined_error{};
      }
      dense_matrix h(p, p);
      for (std::int64_t j = 0; j < p; ++j) {
        for (std::int64_t i = j; i < p; ++i) h(i, j) = h(j, i) = hessian(i, j);
      }
      const dense_vector dx =
          solve(h, dense_vector(result.gradient.begin(), result.gradient.end()));
      double largest_step = 0.0;
      double largest_entry = 1.0;
      for (std::int64_t j = 0; j < p; ++j) {
        result.x[j] -= static_cast<double>(dx[j]);
        largest_step = std::max(largest_step, std::fabs(static_cast<double>(dx[j])));
        largest_entry = std::max(largest_entry, std::fabs(result.x[j]));
      }
      if (largest_step <= 1e-15 * largest_entry) break;
    }
    if (!objective.compute_value(result.x, &result.value) ||
        !objective.compute_gradient_and_hessian(result.x, result.gradient, hessian)) {
      throw quarn::optimizer_undefined_error{};
    }
    result.converged = true;
    result.positive_definite = true;
    return result;
  }
  bool step(quarn::trust_region_optimizer&, quarn::second_order_objective&,
            quarn::trust_region_state&) override {
    std::abort();
  }
  quarn::trust_region_step_searcher& step_searcher() override { std::abort(); }
};

}  // namespace test_support
