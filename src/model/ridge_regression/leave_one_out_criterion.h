#pragma once

// The leave-one-out error of the ridge fit, sum over rows of
// ((y_i - yhat_i) / (1 - h_i))^2 with the leverages h_i of the hat matrix,
// with its exact gradient and Hessian in the hyperparameters.
//
// Rows may come in groups that share one leverage, as the real and imaginary
// parts of one frequency of a Fourier-rotated problem do: group g holds the
// rows g + p * (rows / parts) for p < parts, its leverage is the sum of
// theirs, and its squared residuals count with the group's weight.
//
// Each operation returns false when the regularized Gram matrix cannot be
// factored at x, when the division by some 1 - leverage there has cost the
// sum its digits (see hat_matrix.h), or when its result is not finite;
// outputs are then unspecified.

#include <cstdint>

#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"
#include "optimization/point_cache_key.h"

namespace quarn::model::ridge_regression_detail {

// R and b = X^T y of the unrotated problem: the factor at a point and the
// weights come from them.
struct ridge_system {
  n_array_view<const double, 2> r_factor;  // m x m, upper triangle
  n_array_view<const double, 1> xty;
};

// The rows of the leave-one-out sum.
struct leave_one_out_problem {
  n_array_view<const double, 2> design;  // rows x m
  n_array_view<const double, 1> target;  // rows
  std::int64_t parts = 1;
  n_array_view<const double, 1> group_weights;  // empty: every group weighs 1
};

// A ridge criterion that is the leave-one-out error of the problem a derived
// class lays out. The fit at the last point evaluated is kept, so the value,
// gradient and Hessian at one point share it, and its arrays (m x rows for
// W) are reused from point to point.
class leave_one_out_objective : public ridge_regression_objective {
 public:
  bool compute_value(point_view x, double* value) final;
  bool compute_gradient(point_view x, gradient_view gradient) final;
  // Writes the lower triangle only.
  bool compute_hessian(point_view x, hessian_view hessian) final;
  // The gradient and Hessian from one pass over the rows.
  bool compute_gradient_and_hessian(point_view x, gradient_view gradient,
                                    hessian_view hessian) final;
  bool compute_value_gradient_hessian(point_view x, double* value, gradient_view gradient,
                                      hessian_view hessian) final;
  // The weights of the unrotated problem.
  bool compute_weights(point_view x, n_array_view<double, 1> weights) final;
  bool loses_digits_at(point_view x) final;

 protected:
  // Views of the derived object's data; the rows it may make on first use.
  virtual ridge_system system() const = 0;
  virtual leave_one_out_problem problem() = 0;

 private:
  // How far the kept fit has got at its point; each stage needs the ones
  // before it.
  enum class fit_stage {
    none,
    undefined,    // the regularized Gram matrix cannot be factored at the point
    lost_digits,  // the sum has lost its digits at the point
    hat,          // factor L, z, W, fitted values, leverages and the value
    derivatives,  // v, and W2 in place of W
    inverse,      // A^-1 in place of L
  };

  // Brings the kept fit to x and at least to `stage`; false when x is
  // undefined.
  bool fit_to(point_view x, fit_stage stage);
  // Either output may be empty, and is then not computed.
  bool compute_derivatives(point_view x, gradient_view gradient, hessian_view hessian);

  point_cache_key point_;
  fit_stage stage_ = fit_stage::none;
  double value_ = 0.0;         // the criterion, from the hat stage on
  n_array<double, 2> factor_;  // L, or A^-1 from the inverse stage on
  n_array<double, 1> z_;
  n_array<double, 2> w_;  // W, or W2 from the derivatives stage on
  n_array<double, 1> fitted_;
  n_array<double, 1> leverages_;
  n_array<double, 1> v_;
};

}  // namespace quarn::model::ridge_regression_detail
