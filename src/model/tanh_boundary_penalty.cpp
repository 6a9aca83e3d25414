#include "model/tanh_boundary_penalty.h"

#include <cmath>

namespace quarn::model::tanh_warper_detail {
namespace {

// The scales a and b lead each step; the shift c follows unpenalized.
constexpr std::int64_t penalized_per_step = 2;

}  // namespace

void boundary_penalty::add_value(const double* parameters, std::int64_t count,
                                 double* value) const {
  for (std::int64_t j = 0; j < count; j += parameters_per_step) {
    for (std::int64_t i = j; i < j + penalized_per_step; ++i)
      *value += function_.value(std::abs(parameters[i]));
  }
}

void boundary_penalty::add_gradient(const double* parameters, std::int64_t count,
                                    double* gradient) const {
  // The penalty is of |theta|, so its derivative takes the sign bit of theta.
  for (std::int64_t j = 0; j < count; j += parameters_per_step) {
    for (std::int64_t i = j; i < j + penalized_per_step; ++i) {
      gradient[i] += std::copysign(function_.derivative(std::abs(parameters[i])), parameters[i]);
    }
  }
}

void boundary_penalty::add_hessian(const double* parameters, std::int64_t count,
                                   n_array_view<double, 2> hessian) const {
  const std::int64_t diagonal_stride = hessian.rows() + 1;
  double* data = hessian.data();
  for (std::int64_t j = 0; j < count; j += parameters_per_step) {
    for (std::int64_t i = j; i < j + penalized_per_step; ++i) {
      data[i * diagonal_stride] += function_.second_derivative(std::abs(parameters[i]));
    }
  }
}

}  // namespace quarn::model::tanh_warper_detail
