/*
 * Tests the warped linear regression objective from make_objective against reference computations
 * on a small skewed data set. Helpers centre the target and each feature column and divide by the
 * Euclidean norm. They then fit the latent targets by the normal equations and rebuild the
 * criterion: half n times log RSS, minus the summed log slopes of the tanh warping, plus a
 * boundary penalty on step magnitudes. Parameterized tests check the value and derivatives at
 * several warpings. Other tests cover undefined values, rejection of dependent columns, the
 * least-squares solve and its factor, and the restart hooks that redraw flat steps from one seeded
 * normal sequence.
 */
#include "model/warped_linear_regression/warped_objective.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/boundary_penalty.h"
#include "model/normalizer.h"
#include "model/tanh_target_warper_descriptor.h"
#include "test_support/dense_reference.h"
#include "test_support/dependent_columns.h"
#include "test_support/finite_differences.h"
#include "test_support/reference_tanh_warping.h"
#include "test_support/vector_views.h"

namespace {

using quarn::n_array;
using quarn::n_array_view;
using quarn::model::normalization_options;
using quarn::model::normalizer;
using quarn::model::target_warper_descriptor;
using quarn::model::warped_linear_regression_detail::make_objective;
using quarn::model::warped_linear_regression_detail::objective;
using vector = std::vector<double>;

// Used both as a filler that shows which entries were never written and as an undefined parameter.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using test_support::in;
using test_support::out;
// Views the first k * k entries of v as a k x k matrix, so v must hold at least that many; the
// tests address entry (i, j) at i + j * k.
n_array_view<double, 2> square(vector& v, std::int64_t k) { return {v.data(), k, k}; }

// A skewed positive target driven by two features: n = 14 rows, p = 2.
struct skewed_data {
  std::int64_t n = 14;
  // Declared after n, so n is already 14 when it sizes features and target; reordering the members
  // would size them with an unset n.
  n_array<double, 2> features{n, 2};
  n_array<double, 1> target{n};

  // Feature 0 rises with the row index plus a small wiggle, and feature 1 oscillates. The target
  // is the exponential of a linear combination plus a sinusoid, so it is positive and
  // right-skewed. Row 0: features (-2.0, 1.0), target exp(-0.8 + 0.3) = exp(-0.5), about 0.607.
  skewed_data() {
    for (std::int64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i);
      features(i, 0) = 0.37 * t - 2.0 + 0.1 * std::sin(3.0 * t);
      features(i, 1) = std::cos(1.3 * t);
      target[i] = std::exp(0.4 * features(i, 0) + 0.3 * features(i, 1) + 0.2 * std::sin(5.1 * t));
    }
  }
};

std::shared_ptr<const target_warper_descriptor> tanh_family(std::int64_t num_steps) {
  return quarn::model::make_tanh_target_warper_descriptor(num_steps);
}

// The restart budget defaults to 0, under which the restart hooks leave every point unchanged.
std::unique_ptr<objective> objective_for(const skewed_data& data, std::int64_t num_steps,
                                         std::int64_t restart_budget = 0) {
  const normalizer normalizer{normalization_options{}, data.target, data.features};
  return make_objective(tanh_family(num_steps), normalizer, data.target, restart_budget,
                        data.features);
}

// Centred and divided by the Euclidean norm of the centred values.
vector normalized(n_array_view<const double, 1> values) {
  // An empty input makes the mean 0 / 0, which is NaN, and the result empty; a constant input
  // makes the norm 0, so every entry becomes 0 / 0, which is NaN.
  double mean = 0.0;
  for (const double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  vector result;
  double norm = 0.0;
  for (const double v : values) {
    result.push_back(v - mean);
    norm += (v - mean) * (v - mean);
  }
  for (double& v : result) v /= std::sqrt(norm);
  return result;
}

// Each feature column is normalized like the target, and no intercept column is added.
test_support::dense_matrix normalized_design(const skewed_data& data) {
  test_support::dense_matrix design(data.n, data.features.cols());
  for (std::int64_t j = 0; j < design.cols; ++j) {
    const vector column = normalized(data.features.view().column(j));
    for (std::int64_t i = 0; i < data.n; ++i) design(i, j) = column[i];
  }
  return design;
}

// Residual of the least-squares fit of z on the design, by the normal equations.
test_support::dense_vector residual(const test_support::dense_matrix& design, const vector& z) {
  // Solves (X^T X) w = X^T z and returns z - X w, so X^T X must be invertible; an exact fit gives
  // a zero residual.
  const test_support::dense_vector latent(z.begin(), z.end());
  const test_support::dense_vector weights =
      test_support::solve(test_support::multiply(test_support::transpose(design), design),
                          test_support::multiply(test_support::transpose(design), latent));
  const test_support::dense_vector fitted = test_support::multiply(design, weights);
  test_support::dense_vector r(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) r[i] = latent[i] - fitted[i];
  return r;
}

// (n / 2) ln RSS - sum ln f'(z_i) + the tanh family's penalty on |a| and |b|.
double reference_profile_criterion(const skewed_data& data, const vector& theta) {
  // The warping sees the normalized target as the objective does. Each row contributes its latent
  // value, and the log of its warping slope goes into the Jacobian term.
  const vector z = normalized(data.target);
  const test_support::reference_warping warping{theta, z};
  vector latent;
  double log_jacobian = 0.0;
  for (const double v : z) {
    latent.push_back(warping.latent(v));
    log_jacobian += std::log(warping.slope(v));
  }
  const test_support::dense_vector r = residual(normalized_design(data), latent);
  const double rss = static_cast<double>(test_support::dot(r, r));
  const quarn::boundary_penalty_function penalty{1.0, 1000.0, 1010.0};
  double penalty_total = 0.0;
  // Each step adds the same penalty on the magnitude of both of its scale parameters.
  for (std::size_t j = 0; j < warping.num_steps(); ++j) {
    penalty_total += penalty.value(std::abs(warping.a(j))) + penalty.value(std::abs(warping.b(j)));
  }
  return 0.5 * static_cast<double>(data.n) * std::log(rss) - log_jacobian + penalty_total;
}

struct parameter_case {
  std::string name;
  vector theta;
};

// Makes gtest print a case by its name instead of by its bytes.
void PrintTo(const parameter_case& c, std::ostream* os) { *os << c.name; }

class WarpedObjectiveAtPoint : public ::testing::TestWithParam<parameter_case> {
 protected:
  skewed_data data;
  // A reference into GetParam, which outlives the fixture; f follows data because it is built from
  // it.
  const vector& theta = GetParam().theta;
  // Three parameters per step, so 6 entries give 2 steps.
  std::unique_ptr<objective> f =
      objective_for(data, static_cast<std::int64_t>(GetParam().theta.size() / 3));
};

TEST_P(WarpedObjectiveAtPoint, ValueIsTheProfileLikelihoodCriterion) {
  double value = 0.0;
  // ASSERT stops the test before an unset value is compared.
  ASSERT_TRUE(f->compute_value(in(theta), &value));
  const double expected = reference_profile_criterion(data, theta);
  // The tolerance is relative for large criteria and absolute 1e-10 below magnitude 1.
  EXPECT_NEAR(value, expected, 1e-10 * std::max(1.0, std::abs(expected)));
}

TEST_P(WarpedObjectiveAtPoint, DerivativesMatchFiniteDifferences) {
  test_support::expect_derivatives_match_differences(*f, theta);
}

// The cases' names are reused as test names through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Warpings, WarpedObjectiveAtPoint,
    ::testing::Values(parameter_case{"OneStep", {0.8, 1.1, 0.3}},
                      parameter_case{"TwoSteps", {-1.2, 0.7, -0.5, 0.6, -1.4, 0.9}},
                      parameter_case{"ThreeSteps", {0.5, 0.9, 0.0, 1.3, 0.4, -1.1, -0.7, 1.6, 0.6}},
                      parameter_case{"IdentityWarping", {0.0, 0.8, 0.2, 0.0, -1.1, 0.5}},
                      parameter_case{"ScalesPastThePenaltyStart", {-1012.0, 0.9, 0.1}}),
    [](const auto& info) { return info.param.name; });

// With a zero first parameter the test expects the value to be only (n / 2) ln RSS of the
// normalized target, with no Jacobian or penalty term left over.
TEST(WarpedObjective, IdentityWarpingGivesTheLinearModelCriterion) {
  const skewed_data data;
  const auto f = objective_for(data, 1);
  const vector z = normalized(data.target);
  const test_support::dense_vector r = residual(normalized_design(data), z);
  double value = 0.0;
  ASSERT_TRUE(f->compute_value(in({0.0, 1.7, -0.4}), &value));
  EXPECT_NEAR(value, 0.5 * static_cast<double>(data.n) * std::log(test_support::dot(r, r)), 1e-12);
}

TEST(WarpedObjective, ValueIsUndefinedForAnExactFitOrNaN) {
  // Unnormalized unit columns: Q is the identity and the residual is z_2 alone.
  const normalization_options raw{false, false, false, false, false};
  // The columns are unit vectors e_0 and e_1 with no normalization, so the target (1, 2, 0) lies
  // in their span. RSS is 0 and ln RSS is undefined.
  n_array<double, 2> design{3, 2};
  for (std::int64_t i = 0; i < 3; ++i) design(i, 0) = design(i, 1) = 0.0;
  design(0, 0) = design(1, 1) = 1.0;
  const vector on_the_plane = {1.0, 2.0, 0.0};
  const normalizer identity{raw, in(on_the_plane), design};
  const auto exact = make_objective(tanh_family(1), identity, in(on_the_plane), 0, design);
  double value = 42.0;
  // A failed evaluation returns false and must leave the output untouched, so the sentinel 42
  // survives.
  EXPECT_FALSE(exact->compute_value(in({0.0, 1.0, 0.0}), &value));
  EXPECT_EQ(value, 42.0);

  const skewed_data data;
  // A NaN parameter is reported as undefined, not as a NaN value.
  EXPECT_FALSE(objective_for(data, 1)->compute_value(in({nan, 1.0, 0.0}), &value));
}

TEST(WarpedObjective, LinearlyDependentColumnsAreRejected) {
  const skewed_data data;
  const normalizer normalizer{normalization_options{}, data.target, data.features};
  // A constant column becomes zero after centring. A multiple of the first column becomes the
  // first normalized column times -1. Both must be refused.
  const std::vector<std::pair<std::string, std::function<double(std::int64_t)>>> second_columns = {
      {"constant column", [](std::int64_t) { return 4.5; }},
      {"multiple of the first", [&](std::int64_t i) { return -3.0 * data.features(i, 0); }},
  };
  for (const auto& [name, column] : second_columns) {
    SCOPED_TRACE(name);
    n_array<double, 2> features = data.features;
    for (std::int64_t i = 0; i < data.n; ++i) features(i, 1) = column(i);
    const quarn::model::normalizer dependent{normalization_options{}, data.target, features};
    try {
      make_objective(tanh_family(1), dependent, data.target, 0, features);
      // Reached only if make_objective returns, which counts as a failure; the catch then checks
      // the exact message.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string{e.what()}, "feature_matrix has linear dependent columns");
    }
  }
}

TEST(WarpedObjective, ExactlyDependentColumnsAreRefusedOverManyDataSets) {
  // The lambda only builds the objective; the helper chooses the data sets and what it expects of
  // each.
  test_support::expect_refused_exactly_when_dependent(
      [](const normalizer& normalization, const test_support::raw_design& data) {
        make_objective(tanh_family(1), normalization, data.target, 0, data.features);
      });
}

TEST(WarpedObjective, LinearModelSolvesTheLeastSquaresProblem) {
  const skewed_data data;
  const auto f = objective_for(data, 1);
  const vector theta = {0.8, 1.1, 0.3};
  const vector z = normalized(data.target);
  const test_support::reference_warping warping{theta, z};
  vector latent;
  for (const double v : z) latent.push_back(warping.latent(v));

  vector regressors(2);
  double noise_variance = 0.0;
  // Filled with NaN so the check below can tell that the upper entry, at index 2, is never
  // written.
  vector factor(4, nan);
  f->solve_linear_model(in(latent), out(regressors), noise_variance, square(factor, 2));

  const test_support::dense_matrix design = normalized_design(data);
  const test_support::dense_matrix gram =
      test_support::multiply(test_support::transpose(design), design);
  const test_support::dense_vector weights = test_support::solve(
      gram, test_support::multiply(test_support::transpose(design),
                                   test_support::dense_vector(latent.begin(), latent.end())));
  const test_support::dense_vector r = residual(design, latent);
  for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(regressors[j], weights[j], 1e-12);
  // The noise variance divides RSS by n - p, here 14 - 2 = 12 degrees of freedom.
  EXPECT_NEAR(noise_variance, test_support::dot(r, r) / (data.n - 2), 1e-14);
  // The lower triangle L = R^T satisfies L L^T = X^T X; the upper stays unwritten.
  EXPECT_TRUE(std::isnan(factor[2]));
  // Column-major lower factor: L00^2 = G00, L00 L10 = G10, and L10^2 + L11^2 = G11.
  EXPECT_NEAR(factor[0] * factor[0], gram(0, 0), 1e-13);
  EXPECT_NEAR(factor[0] * factor[1], gram(1, 0), 1e-13);
  EXPECT_NEAR(factor[1] * factor[1] + factor[3] * factor[3], gram(1, 1), 1e-13);
}

// A 3m x 3m lower-triangle Hessian with the given diagonal.
vector hessian_with_diagonal(const vector& diagonal) {
  const auto k = static_cast<std::int64_t>(diagonal.size());
  vector h(k * k, 0.0);
  // Off-diagonal entries stay zero; diagonal entry i sits at i + i * k.
  for (std::int64_t i = 0; i < k; ++i) h[i + i * k] = diagonal[i];
  return h;
}

struct flatness_case {
  std::string name;
  vector diagonal;
  // Whether adjust_point should redraw the point and spend a restart.
  bool flat_for_restart;
  // Whether accept_convergence should refuse, which it does when a step is flat.
  bool flat_for_convergence;
};

TEST(WarpedObjective, FlatStepsAreFoundByTheirHessianDiagonal) {
  // Entries of magnitude 1e-7 count as small and 3e-7 do not. A step is flat only when all three
  // of its diagonal entries are small. A NaN entry counts as flat for a restart but not for
  // refusing convergence.
  const std::vector<flatness_case> cases = {
      {"small entries of both signs", {1e-7, -1e-7, 0.0}, true, true},
      {"first entry too large", {3e-7, 0.0, 0.0}, false, false},
      {"second entry too large", {0.0, -3e-7, 0.0}, false, false},
      {"third entry too large", {1e-7, 0.0, 3e-7}, false, false},
      {"a NaN entry", {0.0, nan, 0.0}, true, false},
      {"one of two steps flat", {1.0, 2.0, 3.0, 0.0, 0.0, 0.0}, true, true},
      {"no step of two flat", {1.0, 2.0, 3.0, 0.0, 1.0, 0.0}, false, false},
  };
  const skewed_data data;
  for (const flatness_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = static_cast<std::int64_t>(c.diagonal.size());
    // Budget 10, so a redraw leaves 9.
    const auto f = objective_for(data, k / 3, 10);
    vector theta(k, 0.5);
    vector hessian = hessian_with_diagonal(c.diagonal);
    // accept_convergence is asked first, on the Hessian that adjust_point then receives.
    EXPECT_EQ(f->accept_convergence(1.0, in(theta), in(vector(k)), true, square(hessian, k)),
              !c.flat_for_convergence);
    double value = 0.0;
    vector gradient(k);
    EXPECT_EQ(f->adjust_point(out(theta), &value, out(gradient), square(hessian, k)),
              c.flat_for_restart);
    EXPECT_EQ(f->remaining_restarts(), c.flat_for_restart ? 9 : 10);
  }
}

// Even an all-zero Hessian, whose steps would all be flat, changes nothing once no restart is
// left.
TEST(WarpedObjective, WithoutRestartsTheHooksChangeNothing) {
  const skewed_data data;
  const auto f = objective_for(data, 2, 0);
  vector theta = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  vector hessian(36, 0.0);
  double value = 3.0;
  vector gradient(6, 1.0);
  EXPECT_FALSE(f->adjust_point(out(theta), &value, out(gradient), square(hessian, 6)));
  EXPECT_EQ(theta, vector(6, 0.5));
  EXPECT_EQ(value, 3.0);
  EXPECT_TRUE(f->accept_convergence(value, in(theta), in(gradient), true, square(hessian, 6)));
}

// Draws of the standard library's polar normal distribution over
// std::mt19937 seeded with 0, one distribution object per restart.
struct reference_deviates {
  std::mt19937 engine{0};

  vector restart(std::size_t count) {
    std::normal_distribution<double> normal;
    vector deviates;
    for (std::size_t i = 0; i < count; ++i) deviates.push_back(normal(engine));
    return deviates;
  }
};

void expect_state_of_point(objective& f, const vector& theta, double value, const vector& gradient,
                           const vector& hessian) {
  // Exact comparisons: what adjust_point returns must equal a fresh evaluation at the new point.
  EXPECT_EQ(value, test_support::value_at(f, theta));
  EXPECT_EQ(gradient, test_support::gradient_at(f, theta));
  const auto k = static_cast<std::int64_t>(theta.size());
  const vector full = test_support::hessian_at(f, theta);
  for (std::int64_t j = 0; j < k; ++j) {
    // Only the lower triangle, i >= j, is compared.
    for (std::int64_t i = j; i < k; ++i) EXPECT_EQ(hessian[i + j * k], full[i + j * k]);
  }
}

TEST(WarpedObjective, RestartsRedrawFlatStepsFromOneContinuingSequence) {
  const skewed_data data;
  struct scenario {
    std::string name;
    vector diagonal;
  };
  // One flat step takes two polar pairs and drops the fourth deviate; two
  // flat steps take three pairs.
  for (const scenario& s : {scenario{"second step flat", {1.0, 1.0, 1.0, 0.0, 0.0, 0.0}},
                            scenario{"both steps flat", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}}}) {
    SCOPED_TRACE(s.name);
    // Budget 5, so two redraws leave 4 and then 3.
    const auto f = objective_for(data, 2, 5);
    reference_deviates reference;
    vector theta = {0.3, 0.9, -0.2, 0.7, 1.2, 0.4};
    for (int restart = 0; restart < 2; ++restart) {
      vector expected = theta;
      // A flat first step means both steps are flat here, so all six entries are redrawn.
      // Otherwise only entries 3 to 5, the second step, are redrawn.
      const bool first_flat = s.diagonal[0] == 0.0;
      const vector drawn = reference.restart(first_flat ? 6 : 3);
      for (std::size_t i = 0; i < drawn.size(); ++i) expected[(first_flat ? 0 : 3) + i] = drawn[i];

      // Rebuilt on every pass, because adjust_point overwrites the Hessian with the one at the new
      // point.
      vector hessian = hessian_with_diagonal(s.diagonal);
      double value = 0.0;
      vector gradient(6);
      ASSERT_TRUE(f->adjust_point(out(theta), &value, out(gradient), square(hessian, 6)));
      EXPECT_EQ(theta, expected);
      EXPECT_EQ(f->remaining_restarts(), 4 - restart);
      expect_state_of_point(*f, theta, value, gradient, hessian);
    }
  }
}

// Identity latent targets whose log-Jacobian is defined only at theta_0 = 0.25,
// so that every re-drawn point is undefined.
class defined_at_one_point final : public target_warper_descriptor {
 public:
  defined_at_one_point() : target_warper_descriptor{1, 3} {}

  void compute_latent_targets(n_array_view<const double, 1> parameters,
                              n_array_view<const double, 1> targets, double& log_jacobian,
                              n_array_view<double, 1> latent) const override {
    for (std::int64_t i = 0; i < targets.size(); ++i) latent[i] = targets[i];
    // Exact comparison, so any redrawn value makes the log-Jacobian NaN and the point undefined.
    log_jacobian = parameters[0] == 0.25 ? 0.0 : nan;
  }
  void compute_latent_targets_with_gradient(n_array_view<const double, 1>,
                                            n_array_view<const double, 1> targets,
                                            n_array_view<double, 1> latent,
                                            n_array_view<double, 2> jacobian,
                                            n_array_view<double, 1> gradient) const override {
    for (std::int64_t i = 0; i < targets.size(); ++i) latent[i] = targets[i];
    // Writes zeros over the Jacobian's whole storage, starting from its first column.
    for (double& v : jacobian.column(0).subview(0, jacobian.size())) v = 0.0;
    for (double& v : gradient) v = 0.0;
  }
  void compute_latent_targets_with_hessian(n_array_view<const double, 1>,
                                           n_array_view<const double, 1>, n_array_view<double, 1>,
                                           n_array_view<double, 2>, n_array_view<double, 2>,
                                           n_array_view<double, 2>) const override {
    // Evaluating the Hessian after an undefined redraw would be an error, so it is flagged as a
    // failure.
    ADD_FAILURE() << "the Hessian of an undefined point was asked for";
  }
  std::unique_ptr<quarn::model::target_warper> make_warper(
      n_array<double, 1>&&, n_array_view<const double, 1>) const override {
    // The tests never build a warper from this descriptor.
    return nullptr;
  }
  std::unique_ptr<quarn::model::target_warper> make_warper(n_array<double, 1>&&,
                                                           n_array_view<const double, 1>, double,
                                                           double) const override {
    return nullptr;
  }
  const quarn::boundary_penalty& penalty() const override { return no_penalty; }

 private:
  quarn::boundary_penalty no_penalty;
};

TEST(WarpedObjective, UndefinedRedrawRestoresThePointAndKeepsTheRestart) {
  const skewed_data data;
  const normalizer normalizer{normalization_options{}, data.target, data.features};
  const auto f = make_objective(std::make_shared<const defined_at_one_point>(), normalizer,
                                data.target, 3, data.features);
  vector theta = {0.25, 0.25, 0.25};
  double value = 7.0;
  vector gradient = {1.0, 2.0, 3.0};
  // The zero diagonal makes the only step flat. The NaNs fill the upper triangle, entries 3, 6 and
  // 7.
  vector hessian = {0.0, 5.0, 6.0, nan, 0.0, 8.0, nan, nan, 0.0};
  const vector saved_hessian = hessian;
  // The redraw is undefined, so adjust_point reports no change and restores the point, value,
  // gradient and lower Hessian.
  EXPECT_FALSE(f->adjust_point(out(theta), &value, out(gradient), square(hessian, 3)));
  EXPECT_EQ(theta, vector(3, 0.25));
  EXPECT_EQ(value, 7.0);
  EXPECT_EQ(gradient, (vector{1.0, 2.0, 3.0}));
  // The lower-triangle indices of a column-major 3 x 3 matrix; the upper NaNs are skipped because
  // NaN never equals itself.
  for (const std::size_t lower : {0, 1, 2, 4, 5, 8})
    EXPECT_EQ(hessian[lower], saved_hessian[lower]);
  // A failed redraw does not spend a restart.
  EXPECT_EQ(f->remaining_restarts(), 3);
  // The restored step is still flat, so convergence is still refused.
  EXPECT_FALSE(f->accept_convergence(value, in(theta), in(gradient), true, square(hessian, 3)));
}

}  // namespace
