/*
 * Fits the logistic linear linked regression end to end from native code and checks the fitted
 * model against independent computations. The data are raw columns in their own units with labels
 * 2.5 and 7. The reference fits are Newton fits on a normalized design built here. The tests
 * compare the kernel and primal leave-one-out forms, check that neighbours of the chosen penalty
 * do no better on an approximate leave-one-out objective, and check the probability and label
 * rules. Further tests cover refusal of bad targets, the initializer hook, failures from an inner
 * optimizer, and the defaults of an empty options record.
 */
#include "model/linear_linked_regression/fit_linear_linked_regression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/linear_linked_regression/detail/aloocv_form.h"
#include "model/linear_linked_regression/detail/aloocv_objective.h"
#include "model/linear_linked_regression/invalid_target_error.h"
#include "optimization/optimizer_errors.h"
#include "test_support/counting_optimizer.h"
#include "test_support/dense_reference.h"
#include "test_support/logistic_problem.h"

namespace {

using quarn::n_array;
using quarn::model::fit_linear_linked_regression;
using quarn::model::linear_linked_regression_model;
using quarn::model::linear_linked_regression_model_options;
using test_support::dense_matrix;
using test_support::dense_vector;

// The two labels the model must learn to return. The larger one is coded +1 in coded_targets and
// is the label given at probability 0.5.
constexpr double small_label = 2.5;
constexpr double large_label = 7.0;

// Features in their own units (column j offset by j - 1.5 and stretched by
// 3^j) and targets labelled 2.5 and 7.
struct raw_data {
  // The model fits this raw matrix itself, so its weights come back in these units.
  n_array<double, 2> X;
  n_array<double, 1> y;
};

// signal is passed to make_logistic_problem and sets how separable the classes are.
raw_data make_raw_data(std::int64_t n, std::int64_t p, unsigned seed, double signal = 0.6) {
  const test_support::logistic_problem problem =
      test_support::make_logistic_problem(n, p, false, seed, signal);
  raw_data data{n_array<double, 2>{n, p}, n_array<double, 1>{n}};
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < n; ++i) {
      // A normal entry in column 2, for example, is multiplied by 9 and shifted by 0.5.
      data.X(i, j) = problem.design(i, j) * std::pow(3.0, double(j)) + (double(j) - 1.5);
    }
  }
  for (std::int64_t i = 0; i < n; ++i) {
    // A positive target from the logistic problem gets the larger label.
    data.y[i] = problem.target[i] > 0 ? large_label : small_label;
  }
  return data;
}

// The record goes through the move constructor; EmptyOptionMembersUseTheDefaults compares it with
// one that skips that constructor.
linear_linked_regression_model_options default_options() {
  linear_linked_regression_model_options options;
  return linear_linked_regression_model_options{std::move(options)};
}

// Inner fits precise enough to compare weights with an independent fit.
linear_linked_regression_model_options tight_options(bool center, bool rescale, bool bias,
                                                     bool regularize_bias) {
  linear_linked_regression_model_options options;
  options.center_features = center;
  options.rescale_features = rescale;
  options.with_bias = bias;
  options.regularize_bias = regularize_bias;
  // Tolerances of 1e-15 and 1e-12 make the inner weight fits close enough for the 1e-8
  // comparisons.
  options.weight_optimizer =
      quarn::make_trust_region_optimizer(test_support::tight_optimizer_options(1e-15, 1e-12));
  return linear_linked_regression_model_options{std::move(options)};
}

linear_linked_regression_model fit(const linear_linked_regression_model_options& options,
                                   const raw_data& data) {
  // Targets come first, then the null third argument, then the feature matrix.
  return fit_linear_linked_regression(options, data.y, nullptr, data.X);
}

// The normalized design built here from plain means and centred norms.
dense_matrix normalized_design(const raw_data& data, bool center, bool rescale, bool bias) {
  // The reference normalizes each column by hand, independently of the library.
  const std::int64_t n = data.X.rows();
  const std::int64_t p = data.X.cols();
  dense_matrix design(n, p + (bias ? 1 : 0));
  for (std::int64_t j = 0; j < p; ++j) {
    long double mean = 0.0L;
    for (std::int64_t i = 0; i < n; ++i) mean += data.X(i, j);
    // Without centring the mean is 0, so the norm below is that of the raw column.
    mean = center ? mean / n : 0.0L;
    long double norm = 0.0L;
    for (std::int64_t i = 0; i < n; ++i) norm += (data.X(i, j) - mean) * (data.X(i, j) - mean);
    // Rescaling divides by the centred Euclidean norm, giving each column unit length.
    const long double scale = rescale ? std::sqrt(norm) : 1.0L;
    for (std::int64_t i = 0; i < n; ++i) design(i, j) = (data.X(i, j) - mean) / scale;
  }
  if (bias) {
    // The bias column is 1/sqrt(n), about 0.0816 for n 150, so it also has unit norm.
    for (std::int64_t i = 0; i < n; ++i) design(i, p) = 1.0L / std::sqrt((long double)n);
  }
  return design;
}

// Coded as +1 for the larger label and -1 for the smaller, the coding fit_penalized_logistic is
// given.
dense_vector coded_targets(const raw_data& data) {
  dense_vector y;
  for (const double label : data.y) y.push_back(label == large_label ? 1.0L : -1.0L);
  return y;
}

// Computes intercept plus X w in data units, the predictor the model itself should give on the
// training rows.
std::vector<double> training_predictor(const linear_linked_regression_model& model,
                                       const raw_data& data) {
  std::vector<double> eta;
  const auto w = model.feature_weights();
  for (std::int64_t i = 0; i < data.X.rows(); ++i) {
    double sum = model.intercept;
    for (std::int64_t j = 0; j < w.size(); ++j) sum += data.X(i, j) * w[j];
    eta.push_back(sum);
  }
  return eta;
}

// One combination of preprocessing flags; regularize_bias matters only when bias is set.
struct preprocessing_case {
  const char* name;
  bool center;
  bool rescale;
  bool bias;
  bool regularize_bias;
};

// The intercept and weights in data units give, on the training rows, the
// linear predictor of an independent Newton fit in the normalized space at
// the chosen hyperparameter.
TEST(FitLinearLinkedRegression, DataUnitWeightsReproduceTheNormalizedFit) {
  // Each case changes how the design is normalized, so the conversion back to data units is
  // exercised per case.
  const std::vector<preprocessing_case> cases{
      {"centred, rescaled, with bias", true, true, true, false},
      {"bias penalized too", true, true, true, true},
      {"rescaled only, no bias", false, true, false, false},
      {"centred only, no bias", true, false, false, false},
      {"raw columns with bias", false, false, true, false},
  };
  const raw_data data = make_raw_data(150, 3, 41);
  for (const preprocessing_case& c : cases) {
    SCOPED_TRACE(c.name);
    const linear_linked_regression_model model =
        fit(tight_options(c.center, c.rescale, c.bias, c.regularize_bias), data);
    ASSERT_EQ(model.optimization.x.size(), 1);
    ASSERT_EQ(model.weights.size(), 3 + (c.bias ? 1 : 0));
    const double theta = model.optimization.x[0];
    const dense_matrix design = normalized_design(data, c.center, c.rescale, c.bias);
    // Each normalized column is penalized by theta squared, where theta is the single chosen
    // hyperparameter.
    dense_vector penalties(design.cols, static_cast<long double>(theta) * theta);
    // An unpenalized bias gets zero penalty in the reference too.
    if (c.bias && !c.regularize_bias) penalties.back() = 0.0L;
    // The reference starts from zero weights on the normalized design.
    const dense_vector w = test_support::fit_penalized_logistic(
        design, coded_targets(data), penalties, dense_vector(design.cols, 0.0L),
        [](std::int64_t) { return true; });
    // The reference predictor is the normalized design times the reference weights; the rows must
    // agree with the model's data-unit predictor.
    const dense_vector expected = test_support::multiply(design, w);
    const std::vector<double> actual = training_predictor(model, data);
    for (std::int64_t i = 0; i < data.X.rows(); ++i) {
      EXPECT_NEAR(actual[i], static_cast<double>(expected[i]), 1e-8 * (1.0 + std::fabs(actual[i])));
    }
    // Neither centring nor a bias column can create an offset, so the intercept must be exactly 0.
    if (!c.bias && !c.center) {
      EXPECT_EQ(model.intercept, 0.0);
    }
  }
}

// Where columns outnumber rows the kernel form serves the fit; the primal
// form forced on the same data chooses the same hyperparameter and weights.
TEST(FitLinearLinkedRegression, KernelFormFitsAsThePrimalFormDoes) {
  // 30 rows against 70 columns makes the columns outnumber the rows.
  const std::vector<preprocessing_case> cases{
      {"centred, rescaled, with bias", true, true, true, false},
      {"bias penalized too", true, true, true, true},
      {"rescaled only, no bias", false, true, false, false},
      {"raw columns with bias", false, false, true, false},
  };
  // Columns of three scales and offsets (the 3^j of make_raw_data would leave
  // the double range).
  const test_support::logistic_problem problem =
      test_support::make_logistic_problem(30, 70, false, 57, 3.0);
  // The design is copied from the problem, then rescaled column by column.
  raw_data data{problem.design, n_array<double, 1>{30}};
  for (std::int64_t j = 0; j < 70; ++j) {
    for (std::int64_t i = 0; i < 30; ++i) {
      // Scales 1, 2 or 3 and offsets 0 to 0.4 give the columns different units without overflow.
      data.X(i, j) = data.X(i, j) * double(1 + j % 3) + 0.1 * double(j % 5);
    }
  }
  for (std::int64_t i = 0; i < 30; ++i) {
    data.y[i] = problem.target[i] > 0 ? large_label : small_label;
  }
  for (const preprocessing_case& c : cases) {
    SCOPED_TRACE(c.name);
    linear_linked_regression_model_options options =
        tight_options(c.center, c.rescale, c.bias, c.regularize_bias);
    // The hyperparameter search is made tighter than the default, so the two forms can be compared
    // at 1e-6.
    options.hyperparameter_optimizer =
        quarn::make_trust_region_optimizer(test_support::tight_optimizer_options(1e-9, 1e-6));
    const linear_linked_regression_model kernel = fit(options, data);
    // forced lives only inside this lambda, so only the second fit runs with the primal form.
    const linear_linked_regression_model primal = [&] {
      const quarn::model::linear_linked_regression_detail::forced_aloocv_form forced{
          quarn::model::linear_linked_regression_detail::aloocv_form::primal};
      return fit(options, data);
    }();
    // Both fits must converge for the comparison to mean anything.
    ASSERT_TRUE(kernel.optimization.converged);
    ASSERT_TRUE(primal.optimization.converged);
    EXPECT_NEAR(kernel.optimization.x[0], primal.optimization.x[0],
                1e-6 * std::fabs(primal.optimization.x[0]));
    EXPECT_NEAR(kernel.optimization.value, primal.optimization.value,
                1e-9 * primal.optimization.value);
    // The weight tolerance is relative to the largest primal weight, so small weights are not held
    // to a tighter bound than large ones.
    double largest = 0.0;
    for (const double w : primal.weights) largest = std::max(largest, std::fabs(w));
    for (std::int64_t j = 0; j < primal.weights.size(); ++j) {
      EXPECT_NEAR(kernel.weights[j], primal.weights[j], 1e-6 * largest) << j;
    }
    EXPECT_NEAR(kernel.intercept, primal.intercept, 1e-6 * (largest + std::fabs(primal.intercept)));
  }
}

// The default record, fitted from native code: one ridge hyperparameter
// chosen by the approximate leave-one-out loss, probabilities and labels.
TEST(FitLinearLinkedRegression, DefaultModelChoosesItsPenaltyAndPredictsLabels) {
  // 200 rows with signal 1.5 give classes separable enough for the accuracy check below.
  const raw_data data = make_raw_data(200, 3, 43, 1.5);
  const linear_linked_regression_model model = fit(default_options(), data);
  EXPECT_TRUE(model.optimization.converged);
  ASSERT_EQ(model.optimization.x.size(), 1);
  // Labels come back in ascending order.
  EXPECT_EQ(model.labels, (std::vector<double>{small_label, large_label}));

  // The chosen hyperparameter minimizes the criterion, compared with its
  // neighbours on an objective over the same normalized data.
  const dense_matrix design = normalized_design(data, true, true, true);
  // The long double reference design is narrowed to double for the objective.
  n_array<double, 2> normalized{design.rows, design.cols};
  for (std::int64_t k = 0; k < design.rows * design.cols; ++k) {
    normalized.data()[k] = static_cast<double>(design.values[k]);
  }
  n_array<double, 1> target{200};
  const dense_vector coded = coded_targets(data);
  std::copy(coded.begin(), coded.end(), target.begin());
  // The objective is built with the default weight optimizer, the logistic link, the model's own
  // regularizer, and the design normalized as the default options do (centred, rescaled, with
  // bias).
  const auto criterion = quarn::model::linear_linked_regression_detail::make_aloocv_objective(
      quarn::model::make_default_weight_optimizer(), test_support::logistic_link(),
      std::shared_ptr<const quarn::model::regularizer>{model.regularizer}, std::move(normalized),
      std::move(target));
  const auto value_at = [&](double theta) {
    double value = 0.0;
    EXPECT_TRUE(criterion->compute_value({&theta, 1}, &value));
    return value;
  };
  const double theta = model.optimization.x[0];
  // Factors of 1.5 either way must not lower the criterion, so the chosen theta is at least a
  // local minimum on that scale.
  EXPECT_LE(value_at(theta), value_at(theta * 1.5));
  EXPECT_LE(value_at(theta), value_at(theta / 1.5));

  n_array<double, 1> probabilities{200};
  n_array<double, 1> labels{200};
  model.predict_probabilities(data.X, probabilities);
  model.predict(data.X, labels);
  const std::vector<double> eta = training_predictor(model, data);
  std::int64_t correct = 0;
  std::int64_t large = 0;
  for (std::int64_t i = 0; i < 200; ++i) {
    // Probabilities are the logistic function of the data-unit predictor.
    EXPECT_NEAR(probabilities[i], 1.0 / (1.0 + std::exp(-eta[i])), 1e-14);
    // A probability of exactly 0.5 gives the larger label; any comparison with NaN is false, so
    // NaN gives the smaller.
    EXPECT_EQ(labels[i], probabilities[i] >= 0.5 ? large_label : small_label);
    if (labels[i] == data.y[i]) ++correct;
    if (data.y[i] == large_label) ++large;
  }
  // Well above always answering the more frequent label.
  EXPECT_GT(correct, std::max(large, 200 - large) + 20) << large;
}

// The fit only supplies a model to edit; its fitted values are then overwritten.
TEST(FitLinearLinkedRegression, ProbabilityOfOneHalfGivesTheLargerLabel) {
  raw_data data = make_raw_data(60, 2, 45);
  linear_linked_regression_model model = fit(default_options(), data);
  // Weights of zero put every row at exactly one half.
  std::fill(model.weights.begin(), model.weights.end(), 0.0);
  // With every weight and the intercept at 0, each predictor is 0 and each probability is 0.5.
  model.intercept = 0.0;
  n_array<double, 1> labels{60};
  model.predict(data.X, labels);
  // The tie at 0.5 goes to the larger label.
  for (const double label : labels) EXPECT_EQ(label, large_label);
  // A NaN intercept makes every probability NaN, and NaN >= 0.5 is false.
  model.intercept = std::nan("");
  model.predict(data.X, labels);
  for (const double label : labels) EXPECT_EQ(label, small_label);
}

TEST(FitLinearLinkedRegression, UnusableTargetsAreRefused) {
  const raw_data data = make_raw_data(30, 2, 47);
  const struct {
    const char* name;
    std::vector<double> targets;
  } cases[] = {
      {"one value", std::vector<double>(30, 1.0)},
      {"three values",
       [] {
         std::vector<double> y(30, 0.0);
         // Three distinct values, 0, 1 and 2, are one too many.
         for (std::size_t i = 0; i < y.size(); ++i) y[i] = double(i % 3);
         return y;
       }()},
      {"NaN",
       [] {
         std::vector<double> y(30, 0.0);
         for (std::size_t i = 0; i < y.size(); i += 2) y[i] = 1.0;
         // Two values plus one NaN, so the NaN alone is enough to refuse the targets.
         y[7] = std::numeric_limits<double>::quiet_NaN();
         return y;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must throw invalid_target_error.
    EXPECT_THROW(
        fit_linear_linked_regression(default_options(), {c.targets.data(), 30}, nullptr, data.X),
        quarn::model::invalid_target_error);
  }
}

TEST(FitLinearLinkedRegression, InitializerSetsTheStartAndItsFailuresPassThrough) {
  const raw_data data = make_raw_data(80, 2, 49);
  linear_linked_regression_model_options options = default_options();
  int calls = 0;
  std::int64_t size = -1;
  // The hook receives the start of the hyperparameter search; its single entry matches the one
  // ridge hyperparameter.
  options.optimizer_initializer = [&](quarn::n_array_view<double, 1> start) {
    ++calls;
    size = start.size();
    start[0] = std::numeric_limits<double>::quiet_NaN();
  };
  // The NaN start written by the hook must make the fit throw optimizer_undefined_error.
  EXPECT_THROW(fit(options, data), quarn::optimizer_undefined_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(size, 1);

  struct initializer_failure {};
  // The exception thrown by the hook must reach the caller unchanged.
  options.optimizer_initializer = [](quarn::n_array_view<double, 1>) {
    throw initializer_failure{};
  };
  EXPECT_THROW(fit(options, data), initializer_failure);
}

// Each case sets a different search number at which the inner optimizer fails.
TEST(FitLinearLinkedRegression, FailureInsideAnInnerFitReachesTheCaller) {
  const raw_data data = make_raw_data(80, 2, 53);
  for (const int failing_search : {1, 3}) {
    SCOPED_TRACE(failing_search);
    linear_linked_regression_model_options options = default_options();
    const auto weight_optimizer = std::make_shared<test_support::counting_optimizer>(
        test_support::tight_optimizer_options(1e-4, 1e-4));
    // Failing at search 3 checks that a failure after successful inner fits is still passed on.
    weight_optimizer->failing_search = failing_search;
    options.weight_optimizer = weight_optimizer;
    // The fit must throw bad_alloc.
    EXPECT_THROW(fit(options, data), std::bad_alloc);
    // The search count equals failing_search, so no search starts after the failure.
    EXPECT_EQ(weight_optimizer->searches, failing_search);
  }
}

// Options filled without the move constructor fall back to the same defaults.
TEST(FitLinearLinkedRegression, EmptyOptionMembersUseTheDefaults) {
  const raw_data data = make_raw_data(80, 2, 51);
  const linear_linked_regression_model expected = fit(default_options(), data);
  // A default-constructed record, which never went through the move constructor, must still fit.
  const linear_linked_regression_model actual = fit(linear_linked_regression_model_options{}, data);
  ASSERT_EQ(actual.weights.size(), expected.weights.size());
  for (std::int64_t j = 0; j < expected.weights.size(); ++j) {
    // Bitwise equality: the empty members must resolve to exactly the default optimizers.
    EXPECT_EQ(actual.weights[j], expected.weights[j]);
  }
  EXPECT_EQ(actual.optimization.x[0], expected.optimization.x[0]);
}

}  // namespace
