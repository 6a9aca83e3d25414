#pragma once

// A design that holds values that are not finite, or that its normalization
// pushed out of the double range, has no defined fit; it is refused before
// any factorization would report it as something else.
//
// A fit whose answer is not finite has failed: the values of the data were
// too large or too small for the weights to be represented, and a model of
// NaNs or infinities would predict nothing. Every model's fit ends with this
// check, so the caller keeps its previous model.

#include <stdexcept>

#include "common/numerics.h"
#include "n_array/n_array.h"

namespace quarn::model {

inline constexpr const char* non_finite_fit_message =
    "the fitted weights are not finite: the data's values are too large or too small";

inline constexpr const char* non_finite_design_message =
    "feature_matrix holds values that are not finite or too large";

// Throws std::runtime_error with non_finite_design_message unless every entry
// of the normalized design is finite.
inline void require_finite_design(n_array_view<const double, 2> design) {
  if (!all_finite({design.data(), design.size()})) {
    throw std::runtime_error{non_finite_design_message};
  }
}

// Throws std::runtime_error with non_finite_fit_message unless every weight
// and the fitted constant (an intercept or a variance) are finite.
inline void require_finite_fit(n_array_view<const double, 1> weights, double constant) {
  if (!all_finite(weights) || !is_finite(constant)) {
    throw std::runtime_error{non_finite_fit_message};
  }
}

}  // namespace quarn::model
