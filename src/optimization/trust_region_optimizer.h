#pragma once

// The trust-region Newton optimizer that minimizes every objective of the
// system. Each iteration scales the variables by the square roots of the
// Hessian diagonal, searches for an accepted trial step, re-evaluates the
// derivatives there and tests convergence. Every nested call of step and
// step_searcher goes through `top`, the outermost optimizer of a decorator
// chain (the optimizer itself when there is none).

#include <cstdint>
#include <memory>

#include "optimization/objective.h"
#include "optimization/optimization_result.h"
#include "optimization/trust_region_optimizer_options.h"
#include "optimization/trust_region_state.h"
#include "optimization/trust_region_step_searcher.h"

namespace quarn {

// A search that has not converged after this many iterations ends as one
// that stops on an optimizer error does. Its tests end every ordinary search
// long before: the longest ones, grouped bridge-penalty searches, take about
// 1500 iterations. The bound ends searches that creep, such as one whose
// radius settles where a stiff variable moves by one rounding step per
// iteration, and an objective that vetoes convergence forever.
inline constexpr std::int64_t max_search_iterations = 100000;

class trust_region_optimizer {
 public:
  virtual ~trust_region_optimizer() = default;

  // Minimizes the objective from x0. Throws optimizer_undefined_error when
  // the objective is not defined at x0; every later optimizer error, and
  // reaching max_search_iterations, ends the search with `converged` false
  // and the last accepted point.
  virtual optimization_result optimize(trust_region_optimizer& top,
                                       second_order_objective& objective, point_view x0) = 0;
  // One iteration; returns whether the search has converged.
  virtual bool step(trust_region_optimizer& top, second_order_objective& objective,
                    trust_region_state& state) = 0;
  virtual trust_region_step_searcher& step_searcher() = 0;
};

class trust_region_optimizer_impl final : public trust_region_optimizer {
 public:
  // A tolerance2 of 0 is replaced by the cube root of tolerance.
  explicit trust_region_optimizer_impl(const trust_region_optimizer_options& options) noexcept;

  optimization_result optimize(trust_region_optimizer& top, second_order_objective& objective,
                               point_view x0) override;
  bool step(trust_region_optimizer& top, second_order_objective& objective,
            trust_region_state& state) override;
  trust_region_step_searcher& step_searcher() override;

  const trust_region_optimizer_options& options() const noexcept { return options_; }

 private:
  trust_region_optimizer_options options_;
  trust_region_step_searcher_impl searcher_;
};

std::unique_ptr<trust_region_optimizer> make_trust_region_optimizer(
    const trust_region_optimizer_options& options);

// Runs the optimizer as the top of its own chain.
optimization_result optimize(trust_region_optimizer& optimizer, second_order_objective& objective,
                             point_view x0);

}  // namespace quarn
