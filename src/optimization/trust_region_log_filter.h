#pragma once

// An optimizer decorator that keeps, for every iteration of every search it
// takes part in, a copy of the iteration state at the start of the iteration
// and the record of each trial step. It changes nothing in the search.

#include <memory>
#include <vector>

#include "optimization/trust_region_optimizer.h"
#include "optimization/trust_region_state.h"

namespace quarn {

// One iteration. The state's x, gradient and Hessian (lower triangle) are
// owned copies; its scaled views and each step's x_new and p point into the
// optimizer's scratch memory and are meaningful only while the iteration
// runs.
struct trust_region_log_record {
  trust_region_state state;
  std::vector<trust_region_step> steps;
};

class trust_region_log_filter : public trust_region_optimizer {
 public:
  // Oldest first. A converged search ends with a record of its final point
  // without steps; a trial that ended by an exception stays zero-filled.
  virtual const std::vector<trust_region_log_record>& records() const = 0;
  virtual void clear() = 0;
};

// Wraps the optimizer and shares its ownership.
std::unique_ptr<trust_region_log_filter> make_trust_region_log_filter(
    std::shared_ptr<trust_region_optimizer>&& wrapped);

}  // namespace quarn
