#pragma once

// A trust-region optimizer that counts the searches it runs and keeps their
// start points, and otherwise forwards everything to a real one.

#include <memory>
#include <new>
#include <vector>

#include "optimization/trust_region_optimizer.h"

namespace test_support {

inline quarn::trust_region_optimizer_options tight_optimizer_options(double tolerance,
                                                                     double tolerance2) {
  quarn::trust_region_optimizer_options options;
  options.tolerance = tolerance;
  options.tolerance2 = tolerance2;
  return options;
}

class counting_optimizer final : public quarn::trust_region_optimizer {
 public:
  explicit counting_optimizer(const quarn::trust_region_optimizer_options& options)
      : inner_{quarn::make_trust_region_optimizer(options)} {}

  quarn::optimization_result optimize(quarn::trust_region_optimizer& top,
                                      quarn::second_order_objective& objective,
                                      quarn::point_view x0) override {
    ++searches;
    starts.emplace_back(x0.begin(), x0.end());
    return inner_->optimize(top, objective, x0);
  }
  bool step(quarn::trust_region_optimizer& top, quarn::second_order_objective& objective,
            quarn::trust_region_state& state) override {
    if (searches == failing_search) throw std::bad_alloc{};
    return inner_->step(top, objective, state);
  }
  quarn::trust_region_step_searcher& step_searcher() override { return inner_->step_searcher(); }

  int searches = 0;
  std::vector<std::vector<double>> starts;
  // When set, the search of this number fails at its first iteration, as an
  // allocation inside it would.
  int failing_search = 0;

 private:
  std::unique_ptr<quarn::trust_region_optimizer> inner_;
};

}  // namespace test_support
