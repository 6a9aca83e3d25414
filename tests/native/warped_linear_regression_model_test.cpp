/*
 * Tests the warped linear regression model and its descriptor on synthetic log-linear data. A
 * fixture fits one shared model per suite; each test that alters it first copies *model and swaps
 * the warper or noise variance on the copy. The checks cover the fitted warping's objective value,
 * held-out accuracy against plain least squares, and regressors and latent predictions matching a
 * dense least-squares reference on latent targets. They also compare quadrature predictions with a
 * direct Simpson integral, and check degenerate and affine cases, warper construction, descriptor
 * defaults, flat-start restarts, repeatable fits, error propagation and the restart limit of a
 * made objective.
 */
#include "model/warped_linear_regression/warped_linear_regression_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/finite_fit.h"
#include "model/tanh_target_warper_descriptor.h"
#include "model/warped_linear_regression/warped_linear_regression_model_descriptor.h"
#include "model/warped_linear_regression/warped_objective.h"
#include "optimization/trust_region_optimizer.h"
#include "test_support/dense_reference.h"
#include "test_support/reference_tanh_warping.h"
#include "test_support/vector_views.h"

namespace {

using quarn::n_array;
using quarn::n_array_view;
using quarn::model::warped_linear_regression_model;
using quarn::model::warped_linear_regression_model_descriptor;
using quarn::model::warped_linear_regression_model_options;
using vector = std::vector<double>;

using test_support::in;
using test_support::out;

// y = exp(x^T w + e) with standard normal features and N(0, 0.25^2) noise.
struct log_linear_data {
  // Three features, matching the three weights in the constructor.
  static constexpr std::int64_t p = 3;
  n_array<double, 2> features;
  n_array<double, 1> target;

  // Features and noise come from one engine in row order, so a seed fixes the whole data set.
  log_linear_data(std::int64_t n, unsigned seed) : features{n, p}, target{n} {
    std::mt19937 engine{seed};
    std::normal_distribution<double> normal;
    const double w[p] = {0.9, -0.6, 0.5};
    for (std::int64_t i = 0; i < n; ++i) {
      double linear = 0.0;
      for (std::int64_t j = 0; j < p; ++j) {
        features(i, j) = normal(engine);
        linear += w[j] * features(i, j);
      }
      // Gaussian noise with standard deviation 0.25 is added before exponentiation, so the targets
      // are positive and log-normal given the features.
      target[i] = std::exp(linear + 0.25 * normal(engine));
    }
  }
  std::int64_t rows() const { return target.size(); }
};

// An empty initializer leaves the descriptor to fill in its default, as the
// FillsInTheDefaultOptimizerAndInitializer test checks.
warped_linear_regression_model_options tanh_options(
    std::int64_t num_steps, std::int64_t max_restarts = 25,
    std::function<void(n_array_view<double, 1>)> initializer = {}) {
  warped_linear_regression_model_options options;
  options.max_restarts = max_restarts;
  options.optimizer_initializer = std::move(initializer);
  options.warper_descriptor = quarn::model::make_tanh_target_warper_descriptor(num_steps);
  return options;
}

// If compute_value fails, the EXPECT records the failure and 0.0 is returned.
double objective_value(quarn::second_order_objective& objective, const vector& theta) {
  double value = 0.0;
  EXPECT_TRUE(objective.compute_value(in(theta), &value));
  return value;
}

// Uses actual.size() as the row count, so predicted must hold at least that many entries.
double root_mean_square(const vector& predicted, n_array_view<const double, 1> actual) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < actual.size(); ++i) {
    sum += (predicted[i] - actual[i]) * (predicted[i] - actual[i]);
  }
  return std::sqrt(sum / static_cast<double>(actual.size()));
}

// Ordinary least squares of the raw target on the raw features with an
// intercept, predicted on new rows.
vector plain_linear_prediction(const log_linear_data& train, const log_linear_data& test) {
  const auto with_intercept = [](const log_linear_data& d) {
    test_support::dense_matrix x(d.rows(), d.p + 1);
    for (std::int64_t i = 0; i < d.rows(); ++i) {
      x(i, 0) = 1.0L;
      for (std::int64_t j = 0; j < d.p; ++j) x(i, j + 1) = d.features(i, j);
    }
    return x;
  };
  const test_support::dense_matrix x = with_intercept(train);
  // Solves the normal equations (X^T X) w = X^T y.
  const test_support::dense_vector w = test_support::solve(
      test_support::multiply(test_support::transpose(x), x),
      test_support::multiply(test_support::transpose(x), test_support::to_dense(train.target)));
  const test_support::dense_vector predicted = test_support::multiply(with_intercept(test), w);
  return vector(predicted.begin(), predicted.end());
}

// The data and fit are built once for the suite and held in static raw pointers; TearDownTestSuite
// deletes them in reverse order of creation.
class WarpedModelFit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    train = new log_linear_data(150, 11);
    test = new log_linear_data(100, 12);
    descriptor = new warped_linear_regression_model_descriptor(tanh_options(2));
    // Two tanh steps with the default of 25 restarts; the descriptor must outlive nothing here but
    // is kept for make_objective and make_warper in the tests.
    model = new warped_linear_regression_model(descriptor->fit(train->features, train->target));
  }
  static void TearDownTestSuite() {
    delete model;
    delete descriptor;
    delete test;
    delete train;
  }

  // A two-step warping of moderate scales over the training targets.
  static std::shared_ptr<quarn::model::target_warper> gentle_warper() {
    // Six parameters, three per step for the two steps.
    return descriptor->make_warper(in({0.8, 1.1, 0.3, -0.5, 0.6, -0.9}), train->target);
  }

  static log_linear_data* train;
  static log_linear_data* test;
  static warped_linear_regression_model_descriptor* descriptor;
  static warped_linear_regression_model* model;
};

log_linear_data* WarpedModelFit::train = nullptr;
log_linear_data* WarpedModelFit::test = nullptr;
warped_linear_regression_model_descriptor* WarpedModelFit::descriptor = nullptr;
warped_linear_regression_model* WarpedModelFit::model = nullptr;

// The objective is minimized, so a lower value is a higher profile likelihood. The "identity"
// point puts zero in the first entry of each three-parameter step, like the affine warping used in
// the IdentityWarpingPredictsTheAffineMean test.
TEST_F(WarpedModelFit, FittedWarpRaisesTheProfileLikelihoodOverTheIdentity) {
  ASSERT_TRUE(model->optimization.converged);
  const auto objective = descriptor->make_objective(train->features, train->target);
  const vector fitted(model->optimization.x.begin(), model->optimization.x.end());
  const double identity = objective_value(*objective, {0.0, 1.0, 0.0, 0.0, 1.0, 0.0});
  // Exact equality: re-evaluating at the fitted point must reproduce the optimizer's reported
  // value bit for bit.
  EXPECT_EQ(objective_value(*objective, fitted), model->optimization.value);
  // A log-likelihood gain of more than 20 on 150 rows.
  EXPECT_LT(model->optimization.value, identity - 20.0);
}

TEST_F(WarpedModelFit, ExpectedTargetsBeatAPlainLinearFitOnHeldOutRows) {
  vector predicted(test->rows());
  // 21 quadrature nodes, with inversions at tolerance 1e-5.
  model->predict(test->features, 21, out(predicted), 1e-5);
  const double warped_error = root_mean_square(predicted, test->target);
  const double linear_error =
      root_mean_square(plain_linear_prediction(*train, *test), test->target);
  // Warped predictions must have an RMSE below 80% of the plain linear fit's.
  EXPECT_LT(warped_error, 0.8 * linear_error) << warped_error << " vs " << linear_error;
}

// The design has no intercept column: regressors must equal least squares of the warper's latent
// targets on normalized features. The noise variance is RSS / (n - p), i.e. RSS / 147 for 150
// rows.
TEST_F(WarpedModelFit, LinearModelIsTheLeastSquaresFitOfTheLatentTargets) {
  const std::int64_t n = train->rows();
  n_array<double, 2> normalized{n, train->p};
  model->normalizer.transform_features(train->features, normalized);
  const test_support::dense_matrix design(normalized);
  const test_support::dense_matrix gram =
      test_support::multiply(test_support::transpose(design), design);
  const test_support::dense_vector latent = test_support::to_dense(model->warper->latent_targets());
  const test_support::dense_vector weights =
      test_support::solve(gram, test_support::multiply(test_support::transpose(design), latent));
  const test_support::dense_vector fitted = test_support::multiply(design, weights);
  long double rss = 0.0L;
  for (std::int64_t i = 0; i < n; ++i) rss += (latent[i] - fitted[i]) * (latent[i] - fitted[i]);
  // Relative tolerance 1e-10, widened to absolute for expected values below 1 in magnitude.
  const auto close = [](double actual, long double expected) {
    EXPECT_NEAR(actual, static_cast<double>(expected),
                1e-10 * std::max(1.0, std::abs(static_cast<double>(expected))));
  };
  for (std::int64_t j = 0; j < train->p; ++j) close(model->regressors[j], weights[j]);
  close(model->noise_variance, rss / (n - train->p));

  // Latent predictions: mean x^T w and variance s^2 (1 + x^T (X^T X)^-1 x).
  vector mean(test->rows()), variance(test->rows());
  model->predict_latent(test->features, out(mean), out(variance));
  n_array<double, 2> new_rows{test->rows(), test->p};
  model->normalizer.transform_features(test->features, new_rows);
  const test_support::dense_matrix inverse_gram = test_support::inverse(gram);
  for (std::int64_t i = 0; i < test->rows(); ++i) {
    test_support::dense_vector x(test->p);
    for (std::int64_t j = 0; j < test->p; ++j) x[j] = new_rows(i, j);
    const long double leverage = test_support::dot(x, test_support::multiply(inverse_gram, x));
    close(mean[i], test_support::dot(x, weights));
    close(variance[i], model->noise_variance * (1.0L + leverage));
    // Leverage is non-negative because the Gram matrix is positive definite, so the variance never
    // falls below the noise variance.
    EXPECT_GE(variance[i], model->noise_variance);
  }
}

// E[y] for z ~ N(m, s^2) integrated in the target space, where the density
// of y is phi((f(y) - m) / s) f'(y) / s: no inversion of f is involved.
double expectation_by_direct_integral(const quarn::model::target_warper& warper, double m,
                                      double s) {
  // Integrates over plus or minus 12 standard deviations in latent space, mapped to target-space
  // limits by inversion.
  vector ends = {m - 12.0 * s, m + 12.0 * s};
  vector limits(2);
  warper.invert(in(ends), out(limits), 1e-6);
  // An even interval count, as Simpson's rule needs; the weights run 1, 4, 2, ..., 4, 1 and the
  // sum is scaled by h / 3.
  const std::int64_t intervals = 20000;  // Simpson's rule
  const double h = (limits[1] - limits[0]) / static_cast<double>(intervals);
  vector y(intervals + 1), latent(intervals + 1), slope(intervals + 1);
  for (std::int64_t i = 0; i <= intervals; ++i) y[i] = limits[0] + h * static_cast<double>(i);
  // The slope f'(y) is the Jacobian that turns the latent density into a target density.
  warper.compute_latent_with_derivative(in(y), out(latent), out(slope));
  double sum = 0.0;
  for (std::int64_t i = 0; i <= intervals; ++i) {
    const double u = (latent[i] - m) / s;
    const double integrand = y[i] * std::exp(-0.5 * u * u) * slope[i] / (s * std::sqrt(2.0 * M_PI));
    const double coefficient = (i == 0 || i == intervals) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
    sum += coefficient * integrand;
  }
  return sum * h / 3.0;
}

TEST_F(WarpedModelFit, QuadratureMatchesADirectIntegralOfTheExpectation) {
  struct quadrature_case {
    std::string name;
    std::shared_ptr<quarn::model::target_warper> warper;
    double tolerance;  // of the inversions
    double accuracy;   // relative, of the expectation
  };
  // The fitted warping is steep (a^2 in the hundreds of thousands): its
  // values carry rounding errors far above 1e-10 of small latent values, so
  // it is inverted at the tolerance Python's predict uses.
  const std::vector<quadrature_case> cases = {
      {"fitted warping", model->warper, 1e-5, 1e-6},
      {"gentle warping", gentle_warper(), 1e-12, 1e-11},
  };
  n_array<double, 2> one_row{1, test->p};
  for (std::int64_t j = 0; j < test->p; ++j) one_row(0, j) = test->features(3, j);
  for (const quadrature_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy keeps the fitted regressors and normalizer and replaces only the warper.
    warped_linear_regression_model fitted = *model;
    fitted.warper = c.warper;
    vector mean(1), variance(1);
    fitted.predict_latent(one_row, out(mean), out(variance));
    const double direct =
        expectation_by_direct_integral(*fitted.warper, mean[0], std::sqrt(variance[0]));
    // Both node counts must reach the case's relative accuracy.
    for (const int nodes : {21, 50}) {
      vector expected(1);
      fitted.predict(one_row, nodes, out(expected), c.tolerance);
      EXPECT_NEAR(expected[0], direct, c.accuracy * std::abs(direct)) << nodes << " nodes";
    }
  }
}

// A step of the warping as wide as the latent distribution (standard
// deviation 1 here) bends the inverse enough that the 21-point rule misses
// the expectation by about 2e-8 of it, while the 50-point rule comes within
// 1e-12: a request for 50 nodes must get all of them.
TEST_F(WarpedModelFit, FiftyNodesResolveAnExpectationThatTwentyOneMiss) {
  n_array<double, 2> one_row{1, test->p};
  for (std::int64_t j = 0; j < test->p; ++j) one_row(0, j) = test->features(3, j);
  // Latent variance is noise_variance * (1 + leverage). Dividing noise_variance by the current
  // variance makes the new variance exactly 1, so the integral below uses s = 1.
  warped_linear_regression_model fitted = *model;
  // Only the first step has a non-zero first parameter; the second is left in the affine form.
  fitted.warper = descriptor->make_warper(in({1.0, 1.0, 0.0, 0.0, 1.0, 0.0}), train->target);
  vector mean(1), variance(1);
  fitted.predict_latent(one_row, out(mean), out(variance));
  fitted.noise_variance /= variance[0];
  fitted.predict_latent(one_row, out(mean), out(variance));
  ASSERT_NEAR(variance[0], 1.0, 1e-12);
  const double direct = expectation_by_direct_integral(*fitted.warper, mean[0], 1.0);

  vector fifty(1), twenty_one(1);
  fitted.predict(one_row, 50, out(fifty), 1e-12);
  fitted.predict(one_row, 21, out(twenty_one), 1e-12);
  EXPECT_NEAR(fifty[0], direct, 1e-11 * std::abs(direct));
  // Requires the 21-point rule to miss by more than 1e-9 relative, so a silent cap below 50 nodes
  // would fail here.
  EXPECT_GT(std::abs(twenty_one[0] - direct), 1e-9 * std::abs(direct));
}

TEST_F(WarpedModelFit, DegenerateRulesGiveTheInverseOfTheLatentMean) {
  n_array<double, 2> rows{5, test->p};
  for (std::int64_t i = 0; i < 5; ++i) {
    for (std::int64_t j = 0; j < test->p; ++j) rows(i, j) = test->features(i, j);
  }
  warped_linear_regression_model gentle = *model;
  gentle.warper = gentle_warper();
  vector mean(5), variance(5), inverse_of_mean(5);
  gentle.predict_latent(rows, out(mean), out(variance));
  gentle.warper->invert(in(mean), out(inverse_of_mean), 1e-12);
  // One node sits at the mean with weight sqrt(pi); without noise or leverage
  // every node sits there.
  warped_linear_regression_model without_spread = gentle;
  without_spread.noise_variance = 0.0;
  for (const auto& [name, fitted, nodes] :
       {std::tuple{"one node", &gentle, 1}, std::tuple{"zero variance", &without_spread, 21}}) {
    SCOPED_TRACE(name);
    vector predicted(5);
    fitted->predict(rows, nodes, out(predicted), 1e-12);
    for (std::int64_t i = 0; i < 5; ++i) {
      // The batch inversion starts from another bracket, so the two agree up
      // to the inversion's accuracy.
      EXPECT_NEAR(predicted[i], inverse_of_mean[i], 1e-10 * std::abs(inverse_of_mean[i]));
    }
  }
}

// These parameters give zero in the first entry of each step. The test expects the prediction to
// be the latent mean undone only by the normalizer's target scale and mean.
TEST_F(WarpedModelFit, IdentityWarpingPredictsTheAffineMean) {
  warped_linear_regression_model affine = *model;
  affine.warper = descriptor->make_warper(in({0.0, 1.3, 0.2, 0.0, -0.7, 0.5}), train->target);
  vector mean(test->rows()), variance(test->rows()), predicted(test->rows());
  affine.predict_latent(test->features, out(mean), out(variance));
  affine.predict(test->features, 21, out(predicted), 1e-10);
  for (std::int64_t i = 0; i < test->rows(); ++i) {
    const double expected =
        mean[i] * affine.normalizer.target_scale + affine.normalizer.target_mean;
    EXPECT_NEAR(predicted[i], expected, 1e-9 * std::max(1.0, std::abs(expected)));
  }
}

// make_warper must apply the fitted normalizer's target mean and scale before warping, and must
// keep theta exactly as given.
TEST_F(WarpedModelFit, MadeWarperFollowsTheWarpingOverTheNormalizedTargets) {
  const vector theta = {0.8, 1.1, 0.3, -0.5, 0.6, -0.9};
  const auto warper = descriptor->make_warper(in(theta), train->target);
  const double mean = model->normalizer.target_mean;
  const double scale = model->normalizer.target_scale;
  vector normalized;
  for (const double y : train->target) normalized.push_back((y - mean) / scale);
  // The reference computes the warping independently on the same normalized targets.
  const test_support::reference_warping reference{theta, normalized};
  ASSERT_EQ(warper->latent_targets().size(), train->rows());
  for (std::int64_t i = 0; i < train->rows(); ++i) {
    EXPECT_NEAR(warper->latent_targets()[i], reference.latent(normalized[i]), 1e-12);
  }
  EXPECT_EQ(vector(warper->parameters().begin(), warper->parameters().end()), theta);
}

TEST(WarpedModelDescriptor, FillsInTheDefaultOptimizerAndInitializer) {
  // The options' warper descriptor is moved out into the descriptor's own field, leaving the
  // options' copy null.
  const warped_linear_regression_model_descriptor descriptor{tanh_options(2)};
  EXPECT_EQ(descriptor.options.warper_descriptor, nullptr);
  ASSERT_NE(descriptor.warper_descriptor, nullptr);
  // The default optimizer must be a trust_region_optimizer_impl with exactly the option values
  // below.
  const auto* optimizer =
      dynamic_cast<const quarn::trust_region_optimizer_impl*>(descriptor.options.optimizer.get());
  ASSERT_NE(optimizer, nullptr);
  const quarn::trust_region_optimizer_options& o = optimizer->options();
  EXPECT_EQ(o.tolerance, 1e-4);
  EXPECT_EQ(o.tolerance2, 1e-3);
  EXPECT_EQ(o.accept_threshold, 0.0);
  EXPECT_EQ(o.shrink_threshold, 0.25);
  EXPECT_EQ(o.expand_threshold, 0.75);
  EXPECT_EQ(o.shrink_factor, 0.25);
  EXPECT_EQ(o.expand_factor, 2.0);
  EXPECT_TRUE(o.scale_by_hessian_diagonal);
  EXPECT_EQ(o.hessian_diagonal_epsilon, 2.220446049250313e-16);

  // The same uniform [-1, 1) values on every call, from std::mt19937 seeded with 0.
  std::mt19937 engine{0};
  vector expected(6);
  // 64-bit canonical draws in [0, 1) are mapped to [-1, 1) by 2u - 1.
  for (double& v : expected) v = 2.0 * std::generate_canonical<double, 64>(engine) - 1.0;
  // Two calls must both give the same values, so the default initializer restarts from seed 0 on
  // each call instead of continuing one stream.
  for (int call = 0; call < 2; ++call) {
    // Pre-filled with 9.0, so any entry left unwritten fails the comparison.
    vector start(6, 9.0);
    descriptor.options.optimizer_initializer(out(start));
    EXPECT_EQ(start, expected);
    for (const double v : start) {
      EXPECT_GE(v, -1.0);
      EXPECT_LT(v, 1.0);
    }
  }
}

TEST(WarpedModelDescriptor, FlatStartingStepsAreRedrawnAndFitsRepeatExactly) {
  // The second step starts far outside the targets, where its tanh is
  // constant and all its derivatives vanish.
  const auto far_step = [](n_array_view<double, 1> theta) {
    const double start[6] = {0.5, 0.8, 0.1, 0.7, 0.9, 40.0};
    for (std::int64_t i = 0; i < 6; ++i) theta[i] = start[i];
  };
  const log_linear_data data(80, 5);
  warped_linear_regression_model_descriptor descriptor{tanh_options(2, 25, far_step)};
  // Two fits of the same data must agree exactly, restarts included, so any redrawing is
  // deterministic.
  const warped_linear_regression_model first = descriptor.fit(data.features, data.target);
  const warped_linear_regression_model second = descriptor.fit(data.features, data.target);
  // A sixth parameter still near 40 would mean the flat start survived.
  EXPECT_LT(std::abs(first.optimization.x[5]), 10.0) << "the flat step was not re-drawn";
  EXPECT_EQ(vector(first.optimization.x.begin(), first.optimization.x.end()),
            vector(second.optimization.x.begin(), second.optimization.x.end()));
  EXPECT_EQ(first.optimization.value, second.optimization.value);
  EXPECT_EQ(first.noise_variance, second.noise_variance);
  EXPECT_EQ(vector(first.regressors.begin(), first.regressors.end()),
            vector(second.regressors.begin(), second.regressors.end()));

  // Without restarts the step stays far outside the targets.
  warped_linear_regression_model_descriptor no_restarts{tanh_options(2, 0, far_step)};
  EXPECT_GT(std::abs(no_restarts.fit(data.features, data.target).optimization.x[5]), 30.0);
}

TEST(WarpedModelDescriptor, FitPassesFailuresOn) {
  const log_linear_data data(30, 3);
  n_array<double, 2> dependent = data.features;
  // Column 2 becomes twice column 0, so the design's columns are linearly dependent and fit must
  // throw this runtime_error unchanged.
  for (std::int64_t i = 0; i < data.rows(); ++i) dependent(i, 2) = 2.0 * dependent(i, 0);
  warped_linear_regression_model_descriptor descriptor{tanh_options(1)};
  try {
    descriptor.fit(dependent, data.target);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string{e.what()}, "feature_matrix has linear dependent columns");
  }

  // A type unrelated to std::exception, to show fit passes any exception through as is.
  struct initializer_failure {};
  warped_linear_regression_model_descriptor failing{
      tanh_options(1, 25, [](n_array_view<double, 1>) { throw initializer_failure{}; })};
  EXPECT_THROW(failing.fit(data.features, data.target), initializer_failure);
}

// Unscaled features of 1e-308 need regressors beyond the largest double; a
// design that is not finite is named as such, not as dependent columns.
TEST(WarpedModelDescriptor, FitRefusesAnAnswerOrADesignThatIsNotFinite) {
  const log_linear_data data(30, 3);
  warped_linear_regression_model_options unscaled = tanh_options(1);
  // With rescaling off, the 1e-308 features stay tiny and the regressors overflow instead of being
  // normalized away.
  unscaled.normalization.rescale_features = false;
  unscaled.normalization.rescale_target = false;
  warped_linear_regression_model_descriptor descriptor{std::move(unscaled)};
  n_array<double, 2> tiny = data.features;
  for (double& x : tiny) x *= 1e-308;
  n_array<double, 2> with_nan = data.features;
  // A NaN in the inputs is caught with its own message, distinct from the non-finite fit message.
  with_nan(4, 1) = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<const n_array<double, 2>*, std::string>> cases = {
      {&tiny, quarn::model::non_finite_fit_message},
      {&with_nan, "feature_matrix holds values that are not finite or too large"}};
  for (const auto& [features, message] : cases) {
    SCOPED_TRACE(message);
    try {
      descriptor.fit(*features, data.target);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string{e.what()}, message);
    }
  }
}

TEST(WarpedModelDescriptor, MadeObjectiveHasNoPracticalRestartLimit) {
  const log_linear_data data(30, 3);
  // Even with max_restarts 0 in the options, the made objective reports the int64 maximum of
  // remaining restarts.
  const warped_linear_regression_model_descriptor descriptor{tanh_options(1, 0)};
  const auto objective = descriptor.make_objective(data.features, data.target);
  const auto* warped =
      dynamic_cast<const quarn::model::warped_linear_regression_detail::objective*>(
          objective.get());
  ASSERT_NE(warped, nullptr);
  EXPECT_EQ(warped->remaining_restarts(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
