#include "model/ridge_regression/ridge_regression_model.h"

#include <numeric>
#include <utility>

#include "n_array/n_array_copy.h"

namespace quarn::model {

ridge_regression_model::ridge_regression_model(const normalizer& normalization,
                                               optimization_result&& optimization,
                                               n_array_view<const double, 1> normalized_weights,
                                               n_array_view<const double, 1> hyperparameters,
                                               n_array_view<const std::int64_t, 1> groups)
    : target_mean_{normalization.target_mean},
      with_bias_{normalization.options.with_bias},
      optimization_{std::move(optimization)},
      weights_{normalized_weights.size()},
      regularization_{copy_to_n_array(hyperparameters)},
      groups_{copy_to_n_array(groups)},
      score_{optimization_.value} {
  const std::int64_t num_weights = weights_.size();
  // A weight in its column's unit, and its share of the intercept from the
  // mean in that unit too: dividing by a power of two is exact, and a weight
  // that is too small for the double range in the data's units rounds once,
  // to a subnormal or 0, on its own, instead of taking its share with it.
  double weighted_means = 0.0;
  for (std::int64_t j = 0; j < num_weights; ++j) {
    const double weight =
        normalization.target_scale / normalization.column_scales[j] * normalized_weights[j];
    const double unit = normalization.column_units[j];
    weights_[j] = weight / unit;
    weighted_means += weight * (normalization.column_means[j] / unit);
  }
  // The bias column's mean is 0, and its weight in data units is a constant
  // term of its own.
  intercept_ = target_mean_ - weighted_means;
  if (with_bias_) intercept_ += weights_[num_weights - 1];
  if (groups_.empty()) {
    groups_ = n_array<std::int64_t, 1>{num_weights};
    std::iota(groups_.begin(), groups_.end(), std::int64_t{0});
  }
}

void ridge_regression_model::predict(const borrowed_matrix& features,
                                     n_array_view<double, 1> out) const {
  const std::int64_t num_features = weights_.size() - (with_bias_ ? 1 : 0);
  affine_product(features, weights().subview(0, num_features), intercept_, out);
}

}  // namespace quarn::model
