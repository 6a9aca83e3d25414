/*
 * Wraps a trust-region optimizer so that each step first runs pending Python signal handlers. An
 * exception raised there, such as KeyboardInterrupt, ends the search as python_error. Everything
 * else is delegated unchanged to the wrapped optimizer.
 */
#include "bridge/python/interruptible_optimizer.h"

#include <Python.h>

#include <utility>

#include "bridge/python/python_error.h"

namespace quarn::python_bridge {
namespace {

class interruptible_optimizer final : public trust_region_optimizer {
 public:
  explicit interruptible_optimizer(std::unique_ptr<trust_region_optimizer>&& wrapped)
      : wrapped_{std::move(wrapped)} {}

  optimization_result optimize(trust_region_optimizer& top, second_order_objective& objective,
                               point_view x0) override {
    return wrapped_->optimize(top, objective, x0);
  }

  bool step(trust_region_optimizer& top, second_order_objective& objective,
            trust_region_state& state) override {
    // A nonzero result means a handler raised and left its exception set. The check runs before
    // delegating, so no new step starts after an interrupt.
    if (PyErr_CheckSignals() != 0) throw python_error{};
    return wrapped_->step(top, objective, state);
  }

  trust_region_step_searcher& step_searcher() override { return wrapped_->step_searcher(); }

 private:
  std::unique_ptr<trust_region_optimizer> wrapped_;
};

}  // namespace

std::unique_ptr<trust_region_optimizer> make_interruptible_optimizer(
    std::unique_ptr<trust_region_optimizer>&& wrapped) {
  return std::make_unique<interruptible_optimizer>(std::move(wrapped));
}

}  // namespace quarn::python_bridge
