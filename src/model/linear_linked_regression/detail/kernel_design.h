#pragma once

// The design of a ridge-penalized logistic fit as the kernel form reads it.
// The penalty of variable v is lambda_v w_v^2 / 2, lambda_v being the square
// of its group's hyperparameter or of its fixed value. The variables with
// lambda_v > 0 enter only through K = X_pen D^-1 X_pen^T (n x n), which at
// new hyperparameters is a sum of Gram matrices formed once:
//   K = sum over groups k of G_k / lambda_k + sum over fixed penalized v of
//       x_v x_v^T / lambda_v,  G_k = X_k X_k^T;
// the unpenalized ones (lambda_v = 0: the bias, a -1 group) stay as columns
// X_u (n x m).

#include <cstdint>
#include <vector>

#include "model/variable_mapping.h"
#include "n_array/n_array.h"

namespace quarn::model::linear_linked_regression_detail {

class kernel_design {
 public:
  // Whether every fixed value is 0 or has a square whose reciprocal is a
  // finite positive double, so that its columns can join K or X_u.
  static bool serves(const variable_mapping& mapping) noexcept;
  // The variables fixed at a penalty of 0, m.
  static std::int64_t count_unpenalized(const variable_mapping& mapping) noexcept;

  // Forms the Grams of X (n x p, kept as a view): n^2 p operations.
  kernel_design(const variable_mapping& mapping, n_array_view<const double, 2> X);

  std::int64_t points() const noexcept { return X_.rows(); }
  std::int64_t groups() const noexcept { return static_cast<std::int64_t>(grams_.size()); }
  // X_u, n x m, in ascending order of the variables.
  n_array_view<const double, 2> unpenalized_columns() const noexcept { return unpenalized_; }
  // Whether some fixed variable is penalized (joins K with a fixed weight).
  bool has_fixed_penalties() const noexcept { return fixed_gram_.size() > 0; }
  // G_k, both triangles.
  n_array_view<const double, 2> group_gram(std::int64_t k) const noexcept { return grams_[k]; }

  // out (n x n, both triangles) = K at the group penalties lambda_k;
  // false when an entry is not finite.
  bool form_kernel(n_array_view<const double, 1> lambda, n_array_view<double, 2> out) const;

  // The weights of (alpha, beta): w_v = x_v^T alpha / lambda_v for the
  // penalized variables, the entries of beta in order for the unpenalized.
  void weights(n_array_view<const double, 1> lambda, n_array_view<const double, 1> alpha,
               n_array_view<const double, 1> beta, n_array_view<double, 1> out) const;

 private:
  n_array_view<const double, 2> X_;
  std::vector<std::int64_t> group_of_;  // per variable: its group, or -1 when fixed
  std::vector<double> fixed_penalty_;   // per fixed variable its lambda_v (0 if unpenalized)
  std::vector<n_array<double, 2>> grams_;
  n_array<double, 2> fixed_gram_;  // empty without fixed penalized variables
  n_array<double, 2> unpenalized_;
};

}  // namespace quarn::model::linear_linked_regression_detail
