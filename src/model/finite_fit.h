#pragma once

// Data that hold values that are not finite, or that their normalization
// pushed out of the double range, have no defined fit; they are refused
// before any factorization or criterion would report them as something else.
//
// A fit whose answer is not finite has failed: the values of the data were
// too large or too small for the weights to be represented, and a model of
// NaNs or infinities would predict nothing. Every model's fit ends with this
// check, so the caller keeps its previous model.

#include <cstdint>
#include <stdexcept>

#include "common/numerics.h"
#include "n_array/n_array.h"

namespace quarn::model {

inline constexpr const char* non_finite_fit_message =
    "the fitted weights are not finite: the data's values are too large or too small";

inline constexpr const char* non_finite_design_message =
    "feature_matrix holds values that are not finite or too large";

inline constexpr const char* non_finite_target_message =
    "target_vector holds values that are not finite or too large";

// Throws std::runtime_error with non_finite_design_message unless every value
// of the feature matrix is finite.
inline void require_finite_features(n_array_view<const double, 2> features) {
  if (!all_finite({features.data(), features.size()})) {
    throw std::runtime_error{non_finite_design_message};
  }
}

// The same for the design that a fit factors, normalized or not, and also
// unless the norm of each of its columns is within the double range: the
// triangular factor of its QR factorization has columns of those norms, and
// its largest singular value is no smaller than any of them. A NaN or an
// infinite entry makes its column's norm NaN or infinite, so the norms alone
// decide, and for nearly every column the plain sum of its squares does, in
// one pass.
inline void require_finite_design(n_array_view<const double, 2> design) {
  for (std::int64_t j = 0; j < design.cols(); ++j) {
    const n_array_view<const double, 1> column = design.column(j);
    if (!is_finite(squared_norm(column)) && !is_finite(euclidean_norm(column))) {
      throw std::runtime_error{non_finite_design_message};
    }
  }
}

// Throws std::runtime_error with non_finite_target_message unless every entry
// of the target, as given or normalized, is finite.
inline void require_finite_target(n_array_view<const double, 1> target) {
  if (!all_finite(target)) throw std::runtime_error{non_finite_target_message};
}

// The same unless the scale that normalizes the target is finite: the norm of
// finite targets can pass the largest double, and the values such targets
// are fitted with pass it too (as would the scale of a warper).
inline void require_target_scale_in_range(double target_scale) {
  if (!is_finite(target_scale)) throw std::runtime_error{non_finite_target_message};
}

// Throws std::runtime_error with non_finite_fit_message unless every weight
// and the fitted constant (an intercept or a variance) are finite.
inline void require_finite_fit(n_array_view<const double, 1> weights, double constant) {
  if (!all_finite(weights) || !is_finite(constant)) {
    throw std::runtime_error{non_finite_fit_message};
  }
}

}  // namespace quarn::model
