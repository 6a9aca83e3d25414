#include "model/bridge_regularizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/regularizer_terms.h"

namespace quarn::model {

namespace {

constexpr std::int64_t coefficient_count = 5;

// P = p (p - 1) ... (p - m + 1) with its first two derivatives in p.
struct falling_factorial {
  double value = 1.0;
  double first = 0.0;
  double second = 0.0;
};

// The derivative of the given order in w of |w|^p, p = c^2 + 1, differentiated
// c_order times (0 to 2) in c.
double power_term(double w, double c, int order, int c_order) {
  const double p = c * c + 1.0;
  falling_factorial falling;
  double factor = p;
  double exponent = p;
  for (int m = 0; m < order; ++m) {
    falling = {falling.value * factor, falling.first * factor + falling.value,
               falling.second * factor + 2.0 * falling.first};
    factor -= 1.0;
    exponent -= 1.0;
  }
  const double r = std::fabs(w);
  const double sign = order % 2 == 1 && std::signbit(w) ? -1.0 : 1.0;
  const double power = sign * std::pow(r, exponent);
  if (c_order == 0) return falling.value * power;
  const double log_r = std::log(r);
  const double first = falling.first + falling.value * log_r;
  if (c_order == 1) return 2.0 * c * power * first;
  const double second =
      falling.second + 2.0 * falling.first * log_r + falling.value * log_r * log_r;
  return power * (2.0 * first + 4.0 * c * c * second);
}

// h(w; c_g) and its derivatives for the groups of one call, with the
// smoothing polynomials' coefficients fitted per group in scratch memory:
// column g of table k holds those of the power's k-th derivative in c_g,
// which the fit (linear in its target) turns into the coefficients' own.
class bridge_terms {
 public:
  bridge_terms(const smoothing_polynomial& polynomial, n_array_view<const double, 1> exponents,
               int max_c_order, scoped_allocator& scratch)
      : threshold_{polynomial.threshold}, exponents_{exponents} {
    if (threshold_ == 0.0) return;  // nothing lies below the threshold
    for (int c_order = 0; c_order <= max_c_order; ++c_order) {
      tables_[c_order] = scratch_matrix<double>(scratch, coefficient_count, exponents.size());
      for (std::int64_t g = 0; g < exponents.size(); ++g) {
        double target[coefficient_count];
        for (int m = 0; m < coefficient_count; ++m) {
          target[m] = power_term(threshold_, exponents[g], m, c_order);
        }
        polynomial.fit({target, coefficient_count}, tables_[c_order].column(g));
      }
    }
  }

  // The order-th derivative in w of h(w; c_g), differentiated c_order times
  // in c_g. A weight of magnitude exactly t, or NaN, takes the power.
  double operator()(std::int64_t g, double w, int order, int c_order) const {
    if (threshold_ > std::fabs(w)) {
      return smoothing_polynomial_derivative(tables_[c_order].column(g), threshold_, w, order);
    }
    return power_term(w, exponents_[g], order, c_order);
  }

 private:
  double threshold_;
  n_array_view<const double, 1> exponents_;
  n_array_view<double, 2> tables_[3];
};

}  // namespace

bridge_regularizer::bridge_regularizer(variable_mapping&& mapping, double smoothing_threshold)
    : mapping_{std::move(mapping)}, polynomial_{smoothing_threshold} {}

std::int64_t bridge_regularizer::num_groups() const noexcept {
  return static_cast<std::int64_t>(mapping_.groups.size());
}

std::int64_t bridge_regularizer::num_hyperparameters() const { return 2 * num_groups(); }

void bridge_regularizer::initial_hyperparameters(output_view out) const {
  for (double& entry : out) entry = 1.0;
}

bool bridge_regularizer::compute_value(hyperparameter_view theta, weight_view w,
                                       double& value) const {
  scoped_allocator scratch;
  const std::int64_t groups = num_groups();
  const bridge_terms h{polynomial_, theta.subview(groups, groups), 0, scratch};
  double sum = 0.0;
  for (std::int64_t g = 0; g < groups; ++g) {
    const double a = theta[g];
    for (const long v : mapping_.group(g)) sum += a * a * h(g, w[v], 0, 0);
  }
  value = sum;
  return is_finite(value);
}

regularizer_status bridge_regularizer::compute_derivative(hyperparameter_view theta, weight_view w,
                                                          output_view out, int order) const {
  scoped_allocator scratch;
  const std::int64_t groups = num_groups();
  const bridge_terms h{polynomial_, theta.subview(groups, groups), 0, scratch};
  std::fill(out.begin(), out.end(), 0.0);  // fixed variables are not penalized
  for (std::int64_t g = 0; g < groups; ++g) {
    const double a = theta[g];
    for (const long v : mapping_.group(g)) out[v] = a * a * h(g, w[v], order, 0);
  }
  return regularizer_detail::finiteness_status(out);
}

regularizer_status bridge_regularizer::compute_gradient(hyperparameter_view theta, weight_view w,
                                                        output_view out) const {
  return compute_derivative(theta, w, out, 1);
}

regularizer_status bridge_regularizer::compute_hessian(hyperparameter_view theta, weight_view w,
                                                       output_view out) const {
  return compute_derivative(theta, w, out, 2);
}

regularizer_status bridge_regularizer::compute_third_derivative(hyperparameter_view theta,
                                                                weight_view w,
                                                                output_view out) const {
  return compute_derivative(theta, w, out, 3);
}

regularizer_status bridge_regularizer::compute_fourth_derivative(hyperparameter_view theta,
                                                                 weight_view w,
                                                                 output_view out) const {
  return compute_derivative(theta, w, out, 4);
}

// Row g (the scale a_g) holds 2 a_g h^(order), row G + g (the exponent
// parameter c_g) a_g^2 times the c-derivative of h^(order), for the members
// of group g.
regularizer_status bridge_regularizer::compute_jacobian(hyperparameter_view theta, weight_view w,
                                                        sparse_matrix& out, int order) const {
  const std::int64_t groups = num_groups();
  if (groups == 0) return regularizer_status::zero;
  scoped_allocator scratch;
  const bridge_terms h{polynomial_, theta.subview(groups, groups), 1, scratch};
  return regularizer_detail::build_jacobian_rows(
      mapping_, theta.size(),
      [&](std::int64_t j, long v) {
        const std::int64_t g = j % groups;
        const double a = theta[g];
        return j < groups ? 2.0 * a * h(g, w[v], order, 0) : a * a * h(g, w[v], order, 1);
      },
      out);
}

// Per group g the pairs (a_g, a_g) and (a_g, c_g), then the pairs (c_g, c_g)
// of every group; pairs across groups have no entries.
regularizer_status bridge_regularizer::compute_packed(hyperparameter_view theta, weight_view w,
                                                      sparse_matrix& out, int order) const {
  const std::int64_t groups = num_groups();
  if (groups == 0) return regularizer_status::zero;
  scoped_allocator scratch;
  const bridge_terms h{polynomial_, theta.subview(groups, groups), 2, scratch};
  const std::int64_t count = 2 * groups;
  regularizer_detail::sparse_row_builder builder{packed_pair_count(count), mapping_.num_variables,
                                                 3 * (mapping_.num_variables - mapping_.num_fixed)};
  for (std::int64_t g = 0; g < groups; ++g) {
    const double a = theta[g];
    builder.start_row(packed_pair_index(g, g, count));
    for (const long v : mapping_.group(g)) builder.append(v, 2.0 * h(g, w[v], order, 0));
    builder.start_row(packed_pair_index(g, groups + g, count));
    for (const long v : mapping_.group(g)) builder.append(v, 2.0 * a * h(g, w[v], order, 1));
  }
  for (std::int64_t g = 0; g < groups; ++g) {
    const double a = theta[g];
    builder.start_row(packed_pair_index(groups + g, groups + g, count));
    for (const long v : mapping_.group(g)) builder.append(v, a * a * h(g, w[v], order, 2));
  }
  return builder.finish(out);
}

regularizer_status bridge_regularizer::compute_gradient_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return compute_jacobian(theta, w, out, 1);
}

regularizer_status bridge_regularizer::compute_gradient_hyperparameter_hessian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return compute_packed(theta, w, out, 1);
}

regularizer_status bridge_regularizer::compute_hessian_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return compute_jacobian(theta, w, out, 2);
}

regularizer_status bridge_regularizer::compute_hessian_hyperparameter_hessian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return compute_packed(theta, w, out, 2);
}

regularizer_status bridge_regularizer::compute_third_derivative_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return compute_jacobian(theta, w, out, 3);
}

}  // namespace quarn::model
