/*
 * Tests a ridge regression model descriptor by fitting synthetic data through each of its entry
 * points: fit, fit_with_group_count and make_objective. The fits run under every objective mode,
 * grouping and normalization, and the fitted weights, intercept and predictions are compared with
 * a ridge solve done separately in long double at the hyperparameters the fit found. Other helpers
 * recompute the column statistics, normalize the data, evaluate each criterion directly and scan
 * it for its minimum, so the optimizer's result is bounded by an independent search. The failure
 * tests check the exact message thrown for bad shapes, dependent columns and values outside the
 * double range. They also check that an initializer's exception reaches the caller with scratch
 * memory released. The tests share no state; each builds its own descriptor through
 * make_descriptor.
 */
#include "model/ridge_regression/ridge_regression_model_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/scoped_allocator.h"
#include "model/finite_fit.h"
#include "model/ridge_regression/ridge_algebra.h"
#include "model/ridge_regression/ridge_regression_model.h"
#include "n_array/n_array.h"
#include "optimization/optimizer_errors.h"
#include "optimization/trust_region_optimizer.h"
#include "test_support/dense_reference.h"
#include "test_support/finite_differences.h"

namespace {

using quarn::n_array;
using quarn::n_array_view;
using quarn::model::normalization_options;
using quarn::model::ridge_regression_model;
using quarn::model::ridge_regression_model_descriptor;
using quarn::model::ridge_regression_model_options;
using quarn::model::ridge_regression_objective_mode;
using test_support::dense_matrix;
using test_support::dense_vector;

using group_ids = std::vector<std::int64_t>;
using grouping_mode = quarn::model::regularization_grouping_mode;

// Tests loop over this list so that every criterion is exercised by the same checks.
const std::vector<ridge_regression_objective_mode> all_modes = {
    ridge_regression_objective_mode::loocv, ridge_regression_objective_mode::gcv,
    ridge_regression_objective_mode::range_risk};

// Used only to label SCOPED_TRACE output; "unknown" is reached only for a value outside the three
// listed enumerators.
std::string mode_name(ridge_regression_objective_mode mode) {
  switch (mode) {
    case ridge_regression_objective_mode::loocv:
      return "loocv";
    case ridge_regression_objective_mode::gcv:
      return "gcv";
    case ridge_regression_objective_mode::range_risk:
      return "range_risk";
  }
  return "unknown";
}

// Copies the view's elements into an owning vector with const removed, so EXPECT_EQ can compare
// whole sequences and print them on failure.
template <class T>
std::vector<std::remove_const_t<T>> to_vector(n_array_view<T, 1> view) {
  return {view.begin(), view.end()};
}

// A non-owning view that is valid only while ids lives; an empty vector gives a view of size 0,
// which the fit helpers use to mean no explicit groups.
n_array_view<const std::int64_t, 1> view_of(const group_ids& ids) {
  return {ids.data(), static_cast<std::int64_t>(ids.size())};
}

// Raw data in its own units: column j has mean 2 + 3 j and spread 0.5 + 0.7 j,
// the columns share a common factor, and the target is
// 3 + sum_j (betas_j / spread_j) (x_j - mean_j) plus noise, so that betas are
// the weights of standardized columns.
struct data_set {
  n_array<double, 2> features;
  n_array<double, 1> target;
};

// Each row draws the shared factor first, then the target noise, then one value per column, so the
// seed fixes the whole table and reordering the draws changes every test's data. For example,
// column 1 has mean 2 + 3 = 5 and spread 0.5 + 0.7 = 1.2. noise scales only the target's own noise
// term.
data_set make_data(std::int64_t n, const std::vector<double>& betas, unsigned seed,
                   double noise = 1.0) {
  std::mt19937 generator{seed};
  std::normal_distribution<double> normal;
  const auto p = static_cast<std::int64_t>(betas.size());
  data_set data{n_array<double, 2>{n, p}, n_array<double, 1>{n}};
  for (std::int64_t i = 0; i < n; ++i) {
    const double shared = normal(generator);
    double y = 3.0 + noise * normal(generator);
    for (std::int64_t j = 0; j < p; ++j) {
      // The 0.4 * shared term correlates all columns of a row, so the criteria face non-orthogonal
      // columns.
      const double standardized = normal(generator) + 0.4 * shared;
      const double spread = 0.5 + 0.7 * static_cast<double>(j);
      data.features(i, j) = 2.0 + 3.0 * static_cast<double>(j) + spread * standardized;
      y += betas[j] * standardized;
    }
    data.target(i) = y;
  }
  return data;
}

// Column and target statistics recomputed in long double from what the
// flags mean.
struct reference_statistics {
  std::vector<long double> means;
  std::vector<long double> scales;
  long double target_mean = 0.0L;
  long double target_scale = 1.0L;
};

// With center_features off the mean stays 0 and the scale is the root of the raw sum of squares.
// Scales are not divided by n: column values {2, 4} give mean 3, sum of squares 2 and scale
// sqrt(2). A zero sum keeps scale 1, so a constant centred column is never divided by zero.
reference_statistics statistics_of(const data_set& data, const normalization_options& flags) {
  const std::int64_t n = data.features.rows();
  reference_statistics stats;
  for (std::int64_t j = 0; j < data.features.cols(); ++j) {
    long double mean = 0.0L;
    if (flags.center_features) {
      for (std::int64_t i = 0; i < n; ++i) mean += data.features(i, j);
      mean /= n;
    }
    long double squares = 0.0L;
    for (std::int64_t i = 0; i < n; ++i) {
      squares += (data.features(i, j) - mean) * (data.features(i, j) - mean);
    }
    stats.means.push_back(mean);
    stats.scales.push_back(flags.rescale_features && squares != 0.0L ? std::sqrt(squares) : 1.0L);
  }
  if (flags.center_target) {
    for (std::int64_t i = 0; i < n; ++i) stats.target_mean += data.target(i);
    stats.target_mean /= n;
  }
  if (flags.rescale_target) {
    long double squares = 0.0L;
    for (std::int64_t i = 0; i < n; ++i) {
      squares += (data.target(i) - stats.target_mean) * (data.target(i) - stats.target_mean);
    }
    // A constant target keeps scale 1 for the same reason.
    if (squares != 0.0L) stats.target_scale = std::sqrt(squares);
  }
  return stats;
}

// The ridge solution solved directly in data units: minimize
// |y - c - D w|^2 + sum_j x_j^2 s_j^2 w_j^2 with D the (centred) features and
// a column of ones for the bias, s_j the column scales (sqrt(n) for the
// bias), c the target mean. The hyperparameters x cover the leading
// regularized columns; a trailing bias column without one is not penalized.
struct reference_fit {
  std::vector<double> weights;  // p feature weights, then the bias weight
  double intercept = 0.0;
};

// The target scale is never used here: rescaling the target scales the normalized weights by the
// same factor, so the solution in data units does not change for fixed hyperparameters.
reference_fit solve_reference(const data_set& data, const normalization_options& flags,
                              const std::vector<double>& hyperparameters) {
  const std::int64_t n = data.features.rows();
  const std::int64_t p = data.features.cols();
  const std::int64_t m = p + (flags.with_bias ? 1 : 0);
  const reference_statistics stats = statistics_of(data, flags);
  dense_matrix design(n, m);
  dense_vector target(n);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < p; ++j) design(i, j) = data.features(i, j) - stats.means[j];
    if (flags.with_bias) design(i, p) = 1.0L;
    target[i] = data.target(i) - stats.target_mean;
  }
  dense_vector penalties(m, 0.0L);
  for (std::size_t j = 0; j < hyperparameters.size(); ++j) {
    // Index p is the bias column. Its normalized form is 1/sqrt(n), so a normalized weight w'
    // equals sqrt(n) times the data-unit bias weight w, and x^2 w'^2 becomes x^2 n w^2; that is
    // why its scale is sqrt(n).
    const long double scale =
        static_cast<std::int64_t>(j) < p ? stats.scales[j] : std::sqrt(static_cast<long double>(n));
    const long double x = hyperparameters[j];
    // Columns beyond hyperparameters.size() keep penalty 0, which is how an unpenalized bias
    // column is left free.
    penalties[j] = x * x * scale * scale;
  }
  const dense_vector w = test_support::ridge_weights(design, target, penalties);
  reference_fit fit;
  long double intercept = stats.target_mean;
  for (std::int64_t j = 0; j < m; ++j) fit.weights.push_back(static_cast<double>(w[j]));
  // The design was centred by the column means, so a prediction c + sum_j w_j (x_j - m_j) + w_p
  // regroups into this intercept plus raw-feature weights.
  for (std::int64_t j = 0; j < p; ++j) intercept -= w[j] * stats.means[j];
  if (flags.with_bias) intercept += w[p];
  fit.intercept = static_cast<double>(intercept);
  return fit;
}

// Returns 0 for an empty vector; it serves as the tolerance scale for weight comparisons.
double largest_magnitude(const std::vector<double>& values) {
  double largest = 0.0;
  for (const double v : values) largest = std::max(largest, std::abs(v));
  return largest;
}

// Weights, intercept and predictions on fresh rows against the ridge
// solution computed independently with the hyperparameters the fit found.
void expect_matches_reference(const ridge_regression_model& model, const data_set& data,
                              const normalization_options& flags) {
  // The hyperparameters come from the model itself, so this checks the solve at the point found,
  // not whether that point is optimal.
  const reference_fit reference = solve_reference(data, flags, to_vector(model.regularization()));
  const std::vector<double> weights = to_vector(model.weights());
  ASSERT_EQ(weights.size(), reference.weights.size());
  // The tolerance is relative to the largest reference weight, so a tiny weight is held to the
  // scale of the others rather than to its own relative precision.
  const double weight_scale = largest_magnitude(reference.weights);
  for (std::size_t j = 0; j < weights.size(); ++j) {
    EXPECT_NEAR(weights[j], reference.weights[j], 1e-9 * weight_scale) << "weight " << j;
  }
  EXPECT_NEAR(model.intercept(), reference.intercept, 1e-9 * (std::abs(reference.intercept) + 1));

  // Seed 99 gives 7 rows the fit never saw; only their features are used.
  const data_set fresh = make_data(7, std::vector<double>(data.features.cols(), 1.0), 99);
  n_array<double, 1> predictions{fresh.features.rows()};
  model.predict(fresh.features, predictions);
  for (std::int64_t i = 0; i < fresh.features.rows(); ++i) {
    long double expected = reference.intercept;
    for (std::int64_t j = 0; j < fresh.features.cols(); ++j) {
      // Only the first cols weights are applied; the bias weight is already folded into
      // reference.intercept.
      expected += reference.weights[j] * fresh.features(i, j);
    }
    EXPECT_NEAR(predictions[i], static_cast<double>(expected),
                1e-9 * (std::abs(static_cast<double>(expected)) + 1))
        << "prediction " << i;
  }
}

// Records the size of every start point asked for and fills it with 0.1;
// can be told to throw on a given call.
struct initializer_calls {
  // sizes gets one entry per initializer call, in call order. throw_on_call counts calls from 1,
  // and the default -1 never matches, so the initializer never throws unless a test sets it.
  std::vector<std::int64_t> sizes;
  int throw_on_call = -1;
};

struct initializer_failure : std::runtime_error {
  initializer_failure() : std::runtime_error{"initializer failed"} {}
};

std::function<void(n_array_view<double, 1>)> recording_initializer(
    std::shared_ptr<initializer_calls> calls) {
  // Captures the shared_ptr by value, so the test can still read the record after the descriptor
  // has taken its own copy of the function.
  return [calls](n_array_view<double, 1> start) {
    calls->sizes.push_back(start.size());
    // The size is recorded before the throw, so the failing call is counted; the failure test
    // relies on the count equalling throw_on_call.
    if (static_cast<int>(calls->sizes.size()) == calls->throw_on_call) throw initializer_failure{};
    std::fill(start.begin(), start.end(), 0.1);
  };
}

// Tests fill this positionally as mode, grouping, normalization, regularize_bias; omitted fields
// keep these defaults.
struct descriptor_settings {
  ridge_regression_objective_mode mode = ridge_regression_objective_mode::loocv;
  grouping_mode grouping = grouping_mode::none;
  normalization_options normalization{};
  bool regularize_bias = false;
};

// An empty initializer and a null optimizer are passed through as they are. The defaults test
// shows that they give the same fit as a trust-region optimizer with tolerances 1e-4 and 1e-3 and
// a start of 0.1.
ridge_regression_model_descriptor make_descriptor(
    const descriptor_settings& settings,
    std::function<void(n_array_view<double, 1>)> initializer = {},
    std::unique_ptr<quarn::trust_region_optimizer> optimizer = nullptr) {
  ridge_regression_model_options options;
  options.objective_mode = settings.mode;
  options.grouping_mode = settings.grouping;
  options.normalization = settings.normalization;
  options.regularize_bias = settings.regularize_bias;
  options.optimizer = std::move(optimizer);
  options.optimizer_initializer = std::move(initializer);
  return ridge_regression_model_descriptor{std::move(options)};
}

ridge_regression_model fit(const ridge_regression_model_descriptor& descriptor,
                           const data_set& data, const group_ids& groups = {}) {
  // The descriptor takes target, groups, then features, in that order.
  return descriptor.fit(data.target, view_of(groups), data.features);
}

// Every comparison is exact, so the two fits being compared must perform the same arithmetic, not
// merely reach nearby results.
void expect_same_fit(const ridge_regression_model& actual, const ridge_regression_model& expected) {
  EXPECT_EQ(to_vector(actual.weights()), to_vector(expected.weights()));
  EXPECT_EQ(actual.intercept(), expected.intercept());
  EXPECT_EQ(to_vector(actual.regularization()), to_vector(expected.regularization()));
  EXPECT_EQ(to_vector(actual.groups()), to_vector(expected.groups()));
  EXPECT_EQ(actual.score(), expected.score());
  EXPECT_EQ(to_vector(actual.optimization().x.view()), to_vector(expected.optimization().x.view()));
  EXPECT_EQ(actual.optimization().converged, expected.optimization().converged);
}

normalization_options with_bias_column() {
  normalization_options flags;
  flags.center_target = false;  // the bias weight then carries the target mean
  flags.with_bias = true;
  return flags;
}

// ---------------------------------------------------------------------------
// The criteria computed independently on the normalized data.

struct normalized_problem {
  dense_matrix design;
  dense_vector target;
};

// The normalized design, with the bias column of 1/sqrt(n) last when the
// flags ask for one, and the normalized target.
normalized_problem normalize(const data_set& data, const normalization_options& flags = {}) {
  const reference_statistics stats = statistics_of(data, flags);
  const std::int64_t n = data.features.rows();
  const std::int64_t p = data.features.cols();
  normalized_problem problem{dense_matrix(n, p + (flags.with_bias ? 1 : 0)), dense_vector(n)};
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < p; ++j) {
      problem.design(i, j) = (data.features(i, j) - stats.means[j]) / stats.scales[j];
    }
    if (flags.with_bias) problem.design(i, p) = 1.0L / std::sqrt(static_cast<long double>(n));
    problem.target[i] = (data.target(i) - stats.target_mean) / stats.target_scale;
  }
  return problem;
}

// With every column penalized alike the hat matrix is diagonal in the
// singular basis and its Fourier rotation is circulant: every rotated row
// has leverage trace / n, and the rotated leave-one-out error is
// n^2 RSS / (n - trace)^2.
long double generalized_cross_validation(const normalized_problem& problem,
                                         const dense_vector& penalties) {
  const auto n = static_cast<long double>(problem.design.rows);
  const dense_vector w = test_support::ridge_weights(problem.design, problem.target, penalties);
  // For 36 rows and a trace of 3, the result is 36^2 / 33^2 times the residual sum of squares.
  const long double trace = test_support::hat_trace(problem.design, penalties);
  return n * n * test_support::residual_sum_of_squares(problem.design, problem.target, w) /
         ((n - trace) * (n - trace));
}

// Every column gets the same penalty x^2, which matches grouping_mode::all without a bias column.
// The NaN return is reached only for a mode outside the three cases.
double shared_penalty_criterion(ridge_regression_objective_mode mode,
                                const normalized_problem& problem, double x) {
  const dense_vector penalties(problem.design.cols, static_cast<long double>(x) * x);
  switch (mode) {
    case ridge_regression_objective_mode::loocv:
      return static_cast<double>(
          test_support::leave_one_out_error(problem.design, problem.target, penalties));
    case ridge_regression_objective_mode::gcv:
      return static_cast<double>(generalized_cross_validation(problem, penalties));
    case ridge_regression_objective_mode::range_risk:
      return static_cast<double>(
          test_support::range_risk(problem.design, problem.target, penalties));
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// The smallest criterion value over x: a scan of 10^-3..10^3 on a fine log
// grid, then golden-section refinement between the neighbours of the best
// grid point. The best grid point must lie inside the grid.
double scanned_minimum(const std::function<double(double)>& criterion) {
  constexpr int grid_points = 601;
  const auto x_at = [](double log_x) { return std::pow(10.0, log_x); };
  const auto log_x_at = [](int i) { return -3.0 + 6.0 * i / (grid_points - 1); };
  int best = 0;
  double best_value = criterion(x_at(log_x_at(0)));
  for (int i = 1; i < grid_points; ++i) {
    const double value = criterion(x_at(log_x_at(i)));
    if (value < best_value) {
      best = i;
      best_value = value;
    }
  }
  // A minimum at either end of the grid may have a lower value outside the range, and then the
  // scan would not bound the optimizer.
  EXPECT_GT(best, 0) << "the scan's minimum lies on the grid's lower end";
  EXPECT_LT(best, grid_points - 1) << "the scan's minimum lies on the grid's upper end";
  // The ratio is about 0.618. It places a and b so that after each step one old probe becomes a
  // new one, and each iteration needs only one fresh evaluation.
  const double golden = (std::sqrt(5.0) - 1.0) / 2.0;
  double lo = log_x_at(std::max(best - 1, 0));
  double hi = log_x_at(std::min(best + 1, grid_points - 1));
  double a = hi - golden * (hi - lo);
  double b = lo + golden * (hi - lo);
  double fa = criterion(x_at(a));
  double fb = criterion(x_at(b));
  // Each pass shrinks the bracket by the golden ratio, so going from a width of 0.02 to 1e-10 in
  // log10 x takes about 40 evaluations.
  while (hi - lo > 1e-10) {
    if (fa < fb) {
      hi = b;
      b = a;
      fb = fa;
      a = hi - golden * (hi - lo);
      fa = criterion(x_at(a));
    } else {
      lo = a;
      a = b;
      fa = fb;
      b = lo + golden * (hi - lo);
      fb = criterion(x_at(b));
    }
  }
  return std::min({best_value, fa, fb});
}

// ---------------------------------------------------------------------------

// The default tolerances stop the search within about 1e-7 of the minimum's
// value; tighter ones let the comparison with the scan be sharp.
std::unique_ptr<quarn::trust_region_optimizer> tight_optimizer() {
  // The existing comment gives only the effect of these settings; the test then asks for a score
  // within 1e-8 of the scan.
  quarn::trust_region_optimizer_options options;
  options.tolerance = 1e-10;
  options.tolerance2 = 1e-6;
  return quarn::make_trust_region_optimizer(options);
}

// Leaving normalization at its default matches the default flags given to normalize, so the
// independent criterion and the fit see the same problem. Three start points check that the result
// does not depend on where the search begins.
TEST(RidgeRegressionFitTest, SharedHyperparameterIsNoWorseThanADenseScanOfTheCriterion) {
  const data_set data = make_data(36, {1.0, -0.6, 0.3, 0.05}, 7, 1.5);
  const normalized_problem problem = normalize(data);
  for (const ridge_regression_objective_mode mode : all_modes) {
    const double scanned =
        scanned_minimum([&](double x) { return shared_penalty_criterion(mode, problem, x); });
    for (const double start : {0.01, 0.1, 3.0}) {
      SCOPED_TRACE(mode_name(mode) + " from " + std::to_string(start));
      const descriptor_settings settings{mode, grouping_mode::all};
      const auto fill_start = [start](n_array_view<double, 1> x) {
        std::fill(x.begin(), x.end(), start);
      };
      const ridge_regression_model model =
          fit(make_descriptor(settings, fill_start, tight_optimizer()), data);
      ASSERT_EQ(model.optimization().x.size(), 1);
      EXPECT_TRUE(model.optimization().converged);

      // With grouping_mode::all the optimizer has exactly one variable, the shared hyperparameter.
      const double found_x = model.optimization().x[0];
      const double at_found = shared_penalty_criterion(mode, problem, found_x);
      EXPECT_NEAR(model.score(), at_found, 1e-10 * std::abs(at_found))
          << "the score is the criterion at the hyperparameter found";
      // The score may beat the scan, but it may not exceed the scan by more than 1e-8 relative.
      EXPECT_LE(model.score(), scanned + 1e-8 * std::abs(scanned));

      // Every regularized column must carry the shared value exactly, not a copy with rounding
      // error.
      for (const double x : to_vector(model.regularization())) EXPECT_EQ(x, found_x);
      expect_matches_reference(model, data, settings.normalization);
    }
  }
}

// Every criterion with every way of grouping columns fits, and the model in
// data units is the ridge solution at the hyperparameters found.
TEST(RidgeRegressionFitTest, EveryCriterionAndGroupingGivesTheRidgeSolutionInDataUnits) {
  const data_set data = make_data(40, {1.2, -0.8, 0.05, 0.6, -0.02}, 11);
  // The bias column is left unpenalized except in the feature_bias case, where regularize_bias is
  // true.
  const normalization_options biased = with_bias_column();
  struct grouping_case {
    std::string name;
    grouping_mode grouping;
    bool regularize_bias;
    group_ids groups;    // explicit ids, when given
    std::int64_t count;  // fit_with_group_count's num_groups, when not 0
    std::int64_t num_variables;
  };
  // Variable counts: 5 features when ungrouped; 1 when shared; 2 for features plus a penalized
  // bias; 3 for the ids {0,1,2,1,2}; and the requested count of 2.
  const std::vector<grouping_case> cases = {
      {"none", grouping_mode::none, false, {}, 0, 5},
      {"all", grouping_mode::all, false, {}, 0, 1},
      {"feature_bias", grouping_mode::feature_bias, true, {}, 0, 2},
      {"explicit groups", grouping_mode::none, false, {0, 1, 2, 1, 2}, 0, 3},
      {"group count", grouping_mode::none, false, {}, 2, 2},
  };
  for (const ridge_regression_objective_mode mode : all_modes) {
    for (const grouping_case& c : cases) {
      SCOPED_TRACE(mode_name(mode) + " with grouping " + c.name);
      const ridge_regression_model_descriptor descriptor =
          make_descriptor({mode, c.grouping, biased, c.regularize_bias});
      const ridge_regression_model model =
          c.count != 0 ? descriptor.fit_with_group_count(data.target, c.count, data.features)
                       : fit(descriptor, data, c.groups);
      EXPECT_TRUE(model.optimization().converged);
      EXPECT_EQ(model.optimization().x.size(), c.num_variables);
      // The reported score must be exactly the optimizer's final value, with no recomputation.
      EXPECT_EQ(model.score(), model.optimization().value);
      expect_matches_reference(model, data, biased);
    }
  }
}

TEST(RidgeRegressionFitTest, HyperparameterAndGroupSizesFollowTheBiasColumnAndGrouping) {
  const data_set data = make_data(30, {1.0, -0.5, 0.25}, 3);
  struct size_case {
    std::string name;
    bool with_bias;
    bool regularize_bias;
    grouping_mode grouping;
    std::int64_t num_variables;
    group_ids groups;
  };
  // The table records the group ids the model reports. Ungrouped fits list an id for the bias
  // column even when it is unpenalized, and the variable count stays 3.
  const std::vector<size_case> cases = {
      {"no bias, none", false, false, grouping_mode::none, 3, {0, 1, 2}},
      {"unpenalized bias, none", true, false, grouping_mode::none, 3, {0, 1, 2, 3}},
      {"penalized bias, none", true, true, grouping_mode::none, 4, {0, 1, 2, 3}},
      {"unpenalized bias, all", true, false, grouping_mode::all, 1, {0, 0, 0}},
      {"unpenalized bias, feature_bias", true, false, grouping_mode::feature_bias, 1, {0, 0, 0}},
      {"penalized bias, all", true, true, grouping_mode::all, 1, {0, 0, 0, 0}},
      {"penalized bias, feature_bias", true, true, grouping_mode::feature_bias, 2, {0, 0, 0, 1}},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    normalization_options flags = with_bias_column();
    flags.with_bias = c.with_bias;
    const ridge_regression_model model =
        fit(make_descriptor(
                {ridge_regression_objective_mode::loocv, c.grouping, flags, c.regularize_bias}),
            data);
    // The bias column counts as regularized only when it exists and is penalized, giving 3 or 4
    // columns.
    const std::int64_t num_regularized = 3 + (c.with_bias && c.regularize_bias ? 1 : 0);
    EXPECT_EQ(model.with_bias(), c.with_bias);
    EXPECT_EQ(model.weights().size(), c.with_bias ? 4 : 3);
    EXPECT_EQ(model.optimization().x.size(), c.num_variables);
    EXPECT_EQ(to_vector(model.groups()), c.groups);
    ASSERT_EQ(model.regularization().size(), num_regularized);
    if (c.grouping != grouping_mode::none) {
      // Each regularized column carries its group's value.
      for (std::int64_t j = 0; j < num_regularized; ++j) {
        EXPECT_EQ(model.regularization()[j], model.optimization().x[model.groups()[j]]);
      }
    }
    expect_matches_reference(model, data, flags);
  }
}

TEST(RidgeRegressionFitTest, InterceptAndWeightsMatchTheReferenceUnderEveryNormalization) {
  const data_set data = make_data(32, {0.9, -0.4, 0.6}, 5);
  struct normalization_case {
    std::string name;
    normalization_options flags;
    bool regularize_bias;
  };
  // Flags in order: center_target, center_features, with_bias, rescale_target,
  // rescale_features.
  const std::vector<normalization_case> cases = {
      {"defaults", {true, true, false, true, true}, false},
      {"bias, target not centred", {false, true, true, true, true}, false},
      {"penalized bias, target not centred", {false, true, true, true, true}, true},
      {"bias, nothing centred", {false, false, true, true, true}, false},
      {"neither bias nor centred features", {true, false, false, true, true}, false},
      {"no rescaling", {true, true, false, false, false}, false},
      {"all flags off", {false, false, false, false, false}, false},
  };
  for (const normalization_case& c : cases) {
    SCOPED_TRACE(c.name);
    const ridge_regression_model model =
        fit(make_descriptor({ridge_regression_objective_mode::gcv, grouping_mode::all, c.flags,
                             c.regularize_bias}),
            data);
    expect_matches_reference(model, data, c.flags);
    const reference_statistics stats = statistics_of(data, c.flags);
    // With center_target off the reference mean is 0, so the model's target mean must also be 0.
    EXPECT_NEAR(model.target_mean(), static_cast<double>(stats.target_mean), 1e-12);
    if (!c.flags.with_bias && !c.flags.center_features) {
      // Nothing moves the constant term but the target mean itself.
      EXPECT_EQ(model.intercept(), model.target_mean());
    }
  }
}

// When the group count reaches the number of regularized columns (3, or 4 with a penalized bias),
// each column is its own group. The initializer is then called once with k values, and the result
// equals the ungrouped fit exactly, so no shared stage runs first.
TEST(RidgeRegressionFitTest, GroupCountOfAtLeastTheRegularizedColumnsIsTheUngroupedFit) {
  const data_set data = make_data(30, {1.0, -0.5, 0.25}, 13);
  for (const bool regularize_bias : {false, true}) {
    const std::int64_t k = 3 + (regularize_bias ? 1 : 0);
    for (const std::int64_t num_groups : {k, k + 2}) {
      SCOPED_TRACE("regularize_bias " + std::to_string(regularize_bias) + ", num_groups " +
                   std::to_string(num_groups));
      const auto calls = std::make_shared<initializer_calls>();
      const descriptor_settings settings{ridge_regression_objective_mode::loocv,
                                         grouping_mode::none, with_bias_column(), regularize_bias};
      const ridge_regression_model counted =
          make_descriptor(settings, recording_initializer(calls))
              .fit_with_group_count(data.target, num_groups, data.features);
      EXPECT_EQ(calls->sizes, std::vector<std::int64_t>{k});
      expect_same_fit(counted, fit(make_descriptor(settings), data));
    }
  }
}

// A count of 1 on an ungrouped descriptor must reproduce the grouping_mode::all fit bit for bit,
// with or without a penalized bias.
TEST(RidgeRegressionFitTest, OneGroupIsTheSharedHyperparameterFit) {
  const data_set data = make_data(30, {1.0, -0.5, 0.25}, 17);
  for (const bool regularize_bias : {false, true}) {
    SCOPED_TRACE("regularize_bias " + std::to_string(regularize_bias));
    const descriptor_settings shared{ridge_regression_objective_mode::range_risk,
                                     grouping_mode::all, with_bias_column(), regularize_bias};
    descriptor_settings ungrouped = shared;
    ungrouped.grouping = grouping_mode::none;
    const ridge_regression_model counted =
        make_descriptor(ungrouped).fit_with_group_count(data.target, 1, data.features);
    expect_same_fit(counted, fit(make_descriptor(shared), data));
    EXPECT_EQ(counted.optimization().x.size(), 1);
  }
}

// Strong and weak standardized effects split into two groups: the weak
// columns (small squared weights) get id 0, the strong ones id 1.
TEST(RidgeRegressionFitTest, StagedFitGroupsColumnsByTheMagnitudeOfTheirSharedFitWeights) {
  // Noise is 0.5, so the strong effects (about 2) and weak ones (0.05) separate clearly after the
  // shared stage.
  const data_set data = make_data(40, {2.0, 2.2, 0.05, -0.05, -2.1}, 19, 0.5);
  const group_ids expected_groups = {1, 1, 0, 0, 1};
  const descriptor_settings settings{ridge_regression_objective_mode::gcv, grouping_mode::none};
  const auto calls = std::make_shared<initializer_calls>();
  const ridge_regression_model staged = make_descriptor(settings, recording_initializer(calls))
                                            .fit_with_group_count(data.target, 2, data.features);
  EXPECT_EQ(calls->sizes, (std::vector<std::int64_t>{1, 2}))
      << "one start value for the shared stage, then one per group";
  EXPECT_EQ(to_vector(staged.groups()), expected_groups);
  ASSERT_EQ(staged.optimization().x.size(), 2);
  EXPECT_EQ(staged.regularization().size(), 5);
  // The staged result must equal an explicit-groups fit exactly, so the second stage must receive
  // the same ids and start values as a direct grouped fit.
  expect_same_fit(staged, fit(make_descriptor(settings), data, expected_groups));
}

// The spelled-out settings are expected to match the descriptor's defaults exactly.
TEST(RidgeRegressionFitTest, DefaultsAreTheTrustRegionOptimizerAndAStartOfOneTenth) {
  const data_set data = make_data(30, {1.0, -0.5, 0.25}, 23);
  const descriptor_settings settings{ridge_regression_objective_mode::loocv, grouping_mode::none};
  quarn::trust_region_optimizer_options spelled_out;
  spelled_out.tolerance = 1e-4;
  spelled_out.tolerance2 = 1e-3;
  const auto explicit_start = [](n_array_view<double, 1> start) {
    std::fill(start.begin(), start.end(), 0.1);
  };
  expect_same_fit(fit(make_descriptor(settings), data),
                  fit(make_descriptor(settings, explicit_start,
                                      quarn::make_trust_region_optimizer(spelled_out)),
                      data));
}

TEST(RidgeRegressionFitTest, ConstantColumnGetsWeightZeroWhenPenalized) {
  data_set data = make_data(30, {1.0, -0.5, 0.25}, 29);
  // After centring, column 1 is all zeros; with a positive penalty its ridge weight is exactly 0,
  // not just small.
  for (std::int64_t i = 0; i < data.features.rows(); ++i) data.features(i, 1) = 3.0;
  for (const grouping_mode grouping : {grouping_mode::none, grouping_mode::all}) {
    SCOPED_TRACE(static_cast<int>(grouping));
    const normalization_options flags;
    const ridge_regression_model model =
        fit(make_descriptor({ridge_regression_objective_mode::loocv, grouping, flags}), data);
    EXPECT_EQ(model.weights()[1], 0.0);
    expect_matches_reference(model, data, flags);
  }
}

// ---------------------------------------------------------------------------
// The objective handed out on its own.

TEST(RidgeRegressionObjectiveFactoryTest, VariableCountCountsABiasColumnAsRegularized) {
  const data_set data = make_data(24, {1.0, -0.5, 0.25}, 31);
  const normalization_options flags = with_bias_column();
  struct count_case {
    std::string name;
    grouping_mode grouping;
    group_ids groups;
    group_ids column_groups;  // the group of each of the m normalized columns
  };
  const std::vector<count_case> cases = {
      {"none", grouping_mode::none, {}, {0, 1, 2, 3}},
      {"all", grouping_mode::all, {}, {0, 0, 0, 0}},
      {"feature_bias", grouping_mode::feature_bias, {}, {0, 0, 0, 1}},
      {"explicit groups", grouping_mode::all, {1, 0, 1}, {1, 0, 1}},
  };
  const normalized_problem problem = normalize(data, flags);
  for (const count_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bias stays unpenalized in fit; the count must not follow it.
    const auto [num_variables, objective] =
        make_descriptor({ridge_regression_objective_mode::loocv, c.grouping, flags, false})
            .make_objective(data.target, view_of(c.groups), data.features);
    const std::int64_t expected_count =
        *std::max_element(c.column_groups.begin(), c.column_groups.end()) + 1;
    ASSERT_EQ(num_variables, expected_count);

    std::vector<double> point;
    // Distinct values per group (0.2, 0.5, 0.8, 1.1) make a wrong mapping from columns to groups
    // change the value.
    for (std::int64_t g = 0; g < num_variables; ++g) point.push_back(0.2 + 0.3 * g);
    std::vector<double> column_values;
    for (const std::int64_t g : c.column_groups) column_values.push_back(point[g]);
    const dense_vector penalties =
        test_support::ridge_penalties(column_values, problem.design.cols);
    EXPECT_NEAR(test_support::value_at(*objective, point),
                static_cast<double>(
                    test_support::leave_one_out_error(problem.design, problem.target, penalties)),
                1e-10);
    // Checks the objective's analytic derivatives against finite differences at the same point.
    test_support::expect_derivatives_match_differences(*objective, point);
  }
}

// ---------------------------------------------------------------------------
// Failures.

void expect_runtime_error(const std::function<void()>& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), message);
  }
}

// Reads the arena's used count through a fresh scoped_allocator; the failure test compares this
// count before and after a throwing fit.
std::size_t scratch_in_use() {
  const quarn::scoped_allocator probe;
  return probe.arena().used;
}

TEST(RidgeRegressionFitFailureTest, InitializerExceptionsLeaveEveryFitUnchanged) {
  const data_set data = make_data(30, {1.0, -0.5, 0.25, 0.1}, 37);
  struct failure_case {
    std::string name;
    grouping_mode grouping;
    group_ids groups;
    std::int64_t count;
    int throw_on_call;
  };
  // The staged cases throw on call 1 (shared stage) or call 2 (grouped stage); a count of 4 and a
  // count of 1 take the single-stage paths.
  const std::vector<failure_case> cases = {
      {"ungrouped", grouping_mode::none, {}, 0, 1},
      {"shared", grouping_mode::all, {}, 0, 1},
      {"explicit groups", grouping_mode::none, {0, 1, 1, 0}, 0, 1},
      {"count at least the columns", grouping_mode::none, {}, 4, 1},
      {"count of one", grouping_mode::none, {}, 1, 1},
      {"staged, first stage", grouping_mode::none, {}, 2, 1},
      {"staged, second stage", grouping_mode::none, {}, 2, 2},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto calls = std::make_shared<initializer_calls>();
    calls->throw_on_call = c.throw_on_call;
    const ridge_regression_model_descriptor descriptor = make_descriptor(
        {ridge_regression_objective_mode::gcv, c.grouping}, recording_initializer(calls));
    const std::size_t scratch_before = scratch_in_use();
    EXPECT_THROW(
        {
          if (c.count != 0) {
            descriptor.fit_with_group_count(data.target, c.count, data.features);
          } else {
            fit(descriptor, data, c.groups);
          }
        },
        initializer_failure);
    // The call count equals throw_on_call, which shows the initializer is not called again after
    // it throws.
    EXPECT_EQ(calls->sizes.size(), static_cast<std::size_t>(c.throw_on_call));
    EXPECT_EQ(scratch_in_use(), scratch_before) << "scratch memory released on the way out";
  }
}

TEST(RidgeRegressionFitFailureTest, RangeRiskRejectsLinearlyDependentColumnsFromEveryEntry) {
  data_set data = make_data(20, {1.0, -0.5, 0.25}, 41);
  // A constant column is a zero column once centred.
  for (std::int64_t i = 0; i < data.features.rows(); ++i) data.features(i, 2) = 3.0;
  const ridge_regression_model_descriptor descriptor =
      make_descriptor({ridge_regression_objective_mode::range_risk, grouping_mode::all});
  const std::vector<std::pair<std::string, std::function<void()>>> entries = {
      {"fit", [&] { fit(descriptor, data); }},
      {"fit with explicit groups",
       [&] {
         // Groups {0,1,0} keep the zero column in a group with another column, and the rejection
         // must still happen.
         fit(descriptor, data, {0, 1, 0});
       }},
      {"fit with a group count",
       [&] { descriptor.fit_with_group_count(data.target, 2, data.features); }},
      {"make_objective",
       [&] { descriptor.make_objective(data.target, view_of({}), data.features); }},
  };
  for (const auto& [name, call] : entries) {
    SCOPED_TRACE(name);
    expect_runtime_error(call, "feature_matrix has linear dependent columns");
  }
}

// Every criterion, with and without a bias column, from every entry: data
// without rows, and fewer rows than coefficients (one fewer, and far fewer).
// The columns claimed without storage show that nothing is read or
// allocated per column first.
TEST(RidgeRegressionFitFailureTest, DataTheCriteriaCannotFitIsRefusedFromEveryEntry) {
  struct refused_shape {
    std::int64_t rows;
    std::int64_t columns_without_bias;  // one fewer with a bias column
    const char* message;
  };
  // The four shapes are: zero rows, zero rows with 2^40 columns, 5 rows with 6 coefficients, and 5
  // rows with about 2^40 coefficients.
  const char* const too_few_rows = quarn::model::ridge_regression_detail::too_few_rows_message;
  const std::vector<refused_shape> shapes = {{0, 0, "no data points"},
                                             {0, std::int64_t{1} << 40, "no data points"},
                                             {5, 6, too_few_rows},
                                             {5, std::int64_t{1} << 40, too_few_rows}};
  const std::vector<double> targets(5, 1.0);
  for (const refused_shape& shape : shapes) {
    // Views only the first shape.rows of the 5 stored targets; zero rows gives an empty view.
    const n_array_view<const double, 1> target{targets.data(), shape.rows};
    for (const ridge_regression_objective_mode mode : all_modes) {
      for (const bool with_bias : {false, true}) {
        // With a bias column and some rows, one feature is dropped so the coefficient count stays
        // the same: 5 features plus bias is still 6 coefficients for 5 rows.
        const std::int64_t columns = shape.columns_without_bias - (with_bias && shape.rows ? 1 : 0);
        SCOPED_TRACE(mode_name(mode) + (with_bias ? ", bias, " : ", no bias, ") +
                     std::to_string(shape.rows) + " rows, " + std::to_string(columns) + " columns");
        // The data pointer is null, so any read of the features would fault; a clean message shows
        // that the shape is checked first.
        const n_array_view<const double, 2> features{nullptr, shape.rows, columns};
        const ridge_regression_model_descriptor descriptor = make_descriptor(
            {mode, grouping_mode::all, normalization_options{false, true, with_bias, true, true}});
        const std::vector<std::pair<std::string, std::function<void()>>> entries = {
            {"fit", [&] { descriptor.fit(target, view_of({}), features); }},
            {"fit with a group count",
             [&] { descriptor.fit_with_group_count(target, 2, features); }},
            {"make_objective", [&] { descriptor.make_objective(target, view_of({}), features); }},
        };
        for (const auto& [name, call] : entries) {
          SCOPED_TRACE(name);
          expect_runtime_error(call, shape.message);
        }
      }
    }
  }
}

// Every criterion, per column and shared, with groups and in two stages,
// refuses the data with `message` instead of returning NaNs; with
// `objective_too` so does making the objective.
void expect_every_fit_refuses(const data_set& data, const char* message, bool objective_too) {
  // Ids alternate 0, 1 across the columns, for example {0, 1, 0} for three columns, so the grouped
  // entry is exercised with two groups.
  group_ids groups(static_cast<std::size_t>(data.features.cols()));
  for (std::size_t j = 0; j < groups.size(); ++j) groups[j] = static_cast<std::int64_t>(j % 2);
  for (const ridge_regression_objective_mode mode : all_modes) {
    for (const grouping_mode grouping : {grouping_mode::none, grouping_mode::all}) {
      SCOPED_TRACE(mode_name(mode) +
                   (grouping == grouping_mode::none ? ", per column" : ", shared"));
      const ridge_regression_model_descriptor descriptor =
          make_descriptor({mode, grouping, normalization_options{false, true, true, true, true}});
      expect_runtime_error([&] { fit(descriptor, data); }, message);
      expect_runtime_error([&] { fit(descriptor, data, groups); }, message);
      expect_runtime_error([&] { descriptor.fit_with_group_count(data.target, 2, data.features); },
                           message);
      if (objective_too) {
        expect_runtime_error(
            [&] { descriptor.make_objective(data.target, view_of({}), data.features); }, message);
      }
    }
  }
}

// A target whose norm passes the largest double has no scale to normalize it
// with, and the values it would be fitted with pass the double range too:
// the fit fails before the design is normalized, instead of fitting zeros.
TEST(RidgeRegressionFitFailureTest, TargetWhoseNormPassesTheDoubleRangeFailsTheFit) {
  data_set data = make_data(30, {1.0, -0.5, 0.25}, 47);
  for (std::int64_t i = 0; i < data.target.size(); ++i) {
    // Alternating signs over 30 rows give a mean of 0, but the root of 30 max^2 exceeds the
    // largest double.
    data.target(i) = (i % 2 == 0 ? 1.0 : -1.0) * std::numeric_limits<double>::max();
  }
  expect_every_fit_refuses(data, quarn::model::non_finite_target_message, true);
}

// Column 0 of 1e300 (1 + 1e-10 z) and a target of 1e300 z: the weight of
// column 0 in the data's units is about 1e10, finite, but times the
// column's mean of 1e300 it leaves the double range, and so does the
// intercept alone.
TEST(RidgeRegressionFitFailureTest, AnInterceptBeyondTheDoubleRangeFailsTheFit) {
  data_set data = make_data(40, {1.0, -0.5}, 53);
  std::mt19937 generator{54};
  std::normal_distribution<double> normal;
  for (std::int64_t i = 0; i < data.target.size(); ++i) {
    const double z = normal(generator);
    data.features(i, 0) = 1e300 * (1.0 + 1e-10 * z);
    data.target(i) = 1e300 * (z + 0.1 * normal(generator));
  }
  // Only the fit entries are required to refuse here; make_objective is not checked.
  expect_every_fit_refuses(data, quarn::model::non_finite_fit_message, false);
}

TEST(RidgeRegressionFitFailureTest, UndefinedCriterionAtTheStartPointPropagates) {
  // As many rows as columns: the range-risk noise variance is 0/0.
  const data_set data = make_data(3, {1.0, -0.5, 0.25}, 43);
  const ridge_regression_model_descriptor descriptor =
      make_descriptor({ridge_regression_objective_mode::range_risk, grouping_mode::none,
                       normalization_options{true, false, false, true, true}});
  // The optimizer's own error type must propagate from the fit unchanged.
  EXPECT_THROW(fit(descriptor, data), quarn::optimizer_undefined_error);
}

}  // namespace
