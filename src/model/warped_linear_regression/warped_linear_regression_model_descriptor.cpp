/*
 * Fits a warped linear regression and rebuilds its parts on demand. The constructor fills in a
 * default trust-region optimizer and start-point initializer where the options leave them empty,
 * and moves the warper descriptor into a shared pointer that later objectives and warpers hold.
 * fit normalizes the data, builds the warped objective with the options' restart budget, minimizes
 * it from the initializer's start point, builds the warper at the optimum and solves the linear
 * model of its latent targets. make_warper and make_objective rebuild a warper or an objective for
 * given parameters or data.
 */
#include "model/warped_linear_regression/warped_linear_regression_model_descriptor.h"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/finite_fit.h"
#include "model/warped_linear_regression/random_deviates.h"
#include "model/warped_linear_regression/warped_objective.h"

namespace quarn::model {
namespace {

// The largest int64 value, used by make_objective as a restart budget that one decrement per
// successful re-draw does not run out in practice.
constexpr std::int64_t unlimited_restarts = std::numeric_limits<std::int64_t>::max();

}  // namespace

void default_warping_initializer(n_array_view<double, 1> parameters) {
  std::mt19937 engine{0};
  for (double& p : parameters) {
    // Maps each deviate u to 2u - 1, so u = 0.25 gives -0.5; the engine is a fresh local seeded
    // with 0.
    p = 2.0 * warped_linear_regression_detail::uniform_deviate(engine) - 1.0;
  }
}

warped_linear_regression_model_descriptor::warped_linear_regression_model_descriptor(
    warped_linear_regression_model_options&& moved_options)
    : options{std::move(moved_options)}, warper_descriptor{std::move(options.warper_descriptor)} {
  if (!options.optimizer) {
    // The remaining settings keep the defaults every model shares.
    options.optimizer = make_trust_region_optimizer({.tolerance = 1e-4, .tolerance2 = 1e-3});
  }
  if (!options.optimizer_initializer) options.optimizer_initializer = default_warping_initializer;
}

warped_linear_regression_model warped_linear_regression_model_descriptor::fit(
    n_array_view<const double, 2> features, n_array_view<const double, 1> target) {
  normalizer normalizer{options.normalization, target, features};
  const auto objective = warped_linear_regression_detail::make_objective(
      warper_descriptor, normalizer, target, options.max_restarts, features);

  // One start entry per warping parameter, e.g. 4 steps of 3 parameters give 12.
  n_array<double, 1> start{warper_descriptor->num_steps *
                           warper_descriptor->num_parameters_per_step};
  options.optimizer_initializer(start);
  optimization_result result = optimize(*options.optimizer, *objective, start);

  // A copy, because result itself is moved into the returned model below.
  n_array<double, 1> parameters = result.x;
  // The warper receives the objective's normalized targets together with the mean and scale that
  // produced them.
  std::unique_ptr<target_warper> warper =
      warper_descriptor->make_warper(std::move(parameters), objective->normalized_targets(),
                                     normalizer.target_mean, normalizer.target_scale);

  const std::int64_t p = normalizer.num_columns;
  n_array<double, 1> regressors{p};
  n_array<double, 2> factor{p, p};
  double noise_variance = 0.0;
  // Fills regressors, noise_variance and the lower triangle of factor from the QR factorization
  // the objective already holds.
  objective->solve_linear_model(warper->latent_targets(), regressors, noise_variance, factor);
  require_finite_fit(regressors, noise_variance);
  return {std::move(normalizer), std::move(result), std::move(warper),
          std::move(regressors), noise_variance,    std::move(factor)};
}

std::unique_ptr<target_warper> warped_linear_regression_model_descriptor::make_warper(
    n_array_view<const double, 1> parameters, n_array_view<const double, 1> target) const {
  double target_mean = 0.0;
  double target_scale = 1.0;
  // Starts from mean 0 and scale 1 and lets the options' normalization flags replace them.
  compute_target_normalization(options.normalization, target, target_mean, target_scale);
  require_target_scale_in_range(target_scale);
  scoped_allocator scratch;
  const n_array_view<double, 1> normalized = scratch_vector<double>(scratch, target.size());
  for (std::int64_t i = 0; i < target.size(); ++i) {
    normalized[i] = (target[i] - target_mean) / target_scale;
  }
  // The descriptor's make_warper takes ownership of an n_array, so the caller's view is copied
  // into one.
  n_array<double, 1> copied{parameters.size()};
  std::copy(parameters.begin(), parameters.end(), copied.begin());
  return warper_descriptor->make_warper(std::move(copied), normalized, target_mean, target_scale);
}

std::unique_ptr<second_order_objective> warped_linear_regression_model_descriptor::make_objective(
    n_array_view<const double, 2> features, n_array_view<const double, 1> target) const {
  // The normalizer is rebuilt from these data on every call; nothing is cached between calls.
  const normalizer normalizer{options.normalization, target, features};
  return warped_linear_regression_detail::make_objective(warper_descriptor, normalizer, target,
                                                         unlimited_restarts, features);
}

}  // namespace quarn::model
