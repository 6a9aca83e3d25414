#pragma once

// The boundary penalty of the tanh warper family: it keeps the magnitudes of
// the two scale parameters (a, b) of every step below about `start`; the
// shift c of a step is never penalized.

#include <cstdint>

#include "model/boundary_penalty.h"
#include "n_array/n_array.h"

namespace quarn::model::tanh_warper_detail {

inline constexpr std::int64_t parameters_per_step = 3;

class boundary_penalty final : public quarn::boundary_penalty {
 public:
  boundary_penalty(double weight, double start, double end) noexcept
      : function_{weight, start, end} {}
  ~boundary_penalty() override = default;

  // parameters holds (a, b, c) step by step; count is a multiple of three.
  void add_value(const double* parameters, std::int64_t count, double* value) const override;
  void add_gradient(const double* parameters, std::int64_t count, double* gradient) const override;
  void add_hessian(const double* parameters, std::int64_t count,
                   n_array_view<double, 2> hessian) const override;

 private:
  boundary_penalty_function function_;
};

}  // namespace quarn::model::tanh_warper_detail
