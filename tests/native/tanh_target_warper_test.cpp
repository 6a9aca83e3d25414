/*
 * Tests a tanh-based target warping, first through its descriptor and then through warpers built
 * from it. The descriptor maps parameter vectors of three entries per step, with normalized
 * targets, to latent targets, the log-Jacobian and their first and second derivatives; these are
 * checked against a reference warping, against central differences and against the sign symmetry
 * of the squared parameters. A warper made from fitted parameters maps raw targets y = mean +
 * scale z forward and inverts latent values back. Inversion is checked against a plain bisection,
 * at extreme and tiny values, at the resolution of doubles and for parameters that overflow.
 * Construction tests cover the parameter count and the handling of the parameter buffer.
 */
#include "model/tanh_target_warper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/scoped_allocator.h"
#include "model/tanh_target_warper_descriptor.h"
#include "optimization/solver_errors.h"
#include "test_support/reference_tanh_warping.h"
#include "test_support/vector_views.h"

namespace {

using quarn::n_array;
using quarn::n_array_view;
using quarn::model::target_warper;
using quarn::model::target_warper_descriptor;
using vector = std::vector<double>;

// Distinct unordered pairs (s, t), s <= t, of a step's three parameters: 3 * 4 / 2 = 6. Each step
// owns this many packed second-derivative columns.
constexpr std::int64_t pairs_per_step = 6;

using test_support::in;
using test_support::out;
// Views v as a matrix with the given number of rows and size / rows columns. Callers read entry
// (i, j) at v[i + j * rows], so the layout is column by column.
n_array_view<double, 2> matrix(vector& v, std::int64_t rows) {
  return {v.data(), rows, static_cast<std::int64_t>(v.size()) / rows};
}

// Copies into an owning one-dimensional array. Construction tests use it to hand parameters over
// by value.
n_array<double, 1> to_array(const vector& v) {
  n_array<double, 1> a{static_cast<std::int64_t>(v.size())};
  for (std::size_t i = 0; i < v.size(); ++i) a[static_cast<std::int64_t>(i)] = v[i];
  return a;
}

using test_support::reference_warping;

// Parameters for the descriptor tests, three per step. The step count is derived from the size
// divided by 3.
struct warper_case {
  std::string name;
  vector parameters;
};

// Lets gtest print the case by its name and not by its raw bytes.
void PrintTo(const warper_case& c, std::ostream* os) { *os << c.name; }

const vector training_targets = {-1.7, -0.9, -0.35, 0.0, 0.2, 0.8, 1.3, 2.1};

const std::vector<warper_case> warper_cases = {
    {"one step", {0.8, 1.1, 0.3}},
    {"two steps with negative scales", {-1.2, 0.7, -0.5, 0.6, -1.4, 0.9}},
    {"three steps", {0.5, 0.9, 0.0, 1.3, 0.4, -1.1, -0.7, 1.6, 0.6}},
};

// What the three descriptor operations produce at one parameter vector.
struct latent_derivatives {
  // One latent value per training target.
  vector latent;
  double log_jacobian = 0.0;
  vector jacobian;               // N x k
  vector log_jacobian_gradient;  // k
  // Six packed columns per step, m = k / 3 steps, one entry per target in each column.
  vector second;                 // N x 6m
  // Prefilled with NaN so that a write to the strict upper triangle stays detectable.
  vector log_jacobian_hessian;   // k x k, strict upper triangle left at NaN
};

// Runs all three descriptor operations at the same theta. It checks that the latent targets of the
// later two, and the Jacobian of the Hessian call, equal the earlier results exactly, so the three
// paths must share their arithmetic.
latent_derivatives evaluate(const target_warper_descriptor& d, const vector& theta,
                            const vector& z) {
  const auto n = static_cast<std::int64_t>(z.size());
  const auto k = static_cast<std::int64_t>(theta.size());
  latent_derivatives r;
  r.latent.resize(z.size());
  d.compute_latent_targets(in(theta), in(z), r.log_jacobian, out(r.latent));
  r.jacobian.resize(n * k);
  r.log_jacobian_gradient.resize(k);
  vector latent(z.size());
  d.compute_latent_targets_with_gradient(in(theta), in(z), out(latent), matrix(r.jacobian, n),
                                         out(r.log_jacobian_gradient));
  EXPECT_EQ(latent, r.latent);
  vector jacobian(n * k);
  // The size is N * 6 * m. For two steps and eight targets this is 8 * 12 = 96 entries.
  r.second.resize(n * pairs_per_step * (k / 3));
  r.log_jacobian_hessian.assign(k * k, std::numeric_limits<double>::quiet_NaN());
  d.compute_latent_targets_with_hessian(in(theta), in(z), out(latent), matrix(jacobian, n),
                                        matrix(r.second, n), matrix(r.log_jacobian_hessian, k));
  EXPECT_EQ(latent, r.latent);
  EXPECT_EQ(jacobian, r.jacobian);
  return r;
}

// Each parameterized case builds a descriptor with parameters.size() / 3 steps and evaluates it on
// the eight training targets.
class TanhWarperDescriptor : public ::testing::TestWithParam<warper_case> {
 protected:
  const std::unique_ptr<target_warper_descriptor> descriptor =
      quarn::model::make_tanh_target_warper_descriptor(
          static_cast<std::int64_t>(GetParam().parameters.size() / 3));
  // Member initializers run in declaration order, so theta is bound before n and k read it.
  const vector& theta = GetParam().parameters;
  const std::int64_t n = static_cast<std::int64_t>(training_targets.size());
  const std::int64_t k = static_cast<std::int64_t>(theta.size());
  // Central differences with this step have truncation error of order h^2, about 1e-10. That is
  // well inside the 1e-8 to 1e-6 tolerances used below.
  static constexpr double h = 1e-5;

  latent_derivatives at(const vector& parameters) const {
    return evaluate(*descriptor, parameters, training_targets);
  }
  // Central differences of `quantity` along parameter p.
  template <class Quantity>
  vector difference(std::int64_t p, Quantity quantity) const {
    // Only parameter p moves. Everything is re-evaluated at both points, so any quantity of
    // latent_derivatives can be differenced.
    vector up = theta, down = theta;
    up[p] += h;
    down[p] -= h;
    const vector hi = quantity(at(up)), lo = quantity(at(down));
    vector d(hi.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = (hi[i] - lo[i]) / (2.0 * h);
    return d;
  }
};

TEST_P(TanhWarperDescriptor, LatentTargetsAndLogJacobianMatchTheDefinition) {
  const reference_warping reference{theta, training_targets};
  const latent_derivatives r = at(theta);
  double log_jacobian = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    EXPECT_NEAR(r.latent[i], reference.latent(training_targets[i]), 1e-13) << i;
    // The log-Jacobian is the sum over targets of the log slope of the warping at each target.
    log_jacobian += std::log(reference.slope(training_targets[i]));
  }
  EXPECT_NEAR(r.log_jacobian, log_jacobian, 1e-12);
  // The centring keeps the mean of the normalized targets.
  double latent_sum = 0.0, target_sum = 0.0;
  // The sums stay equal only if the warping adds an offset that cancels the mean of the tanh
  // terms.
  for (std::int64_t i = 0; i < n; ++i) latent_sum += r.latent[i], target_sum += training_targets[i];
  EXPECT_NEAR(latent_sum, target_sum, 1e-12);
}

TEST_P(TanhWarperDescriptor, GradientsMatchFiniteDifferences) {
  const latent_derivatives r = at(theta);
  for (std::int64_t p = 0; p < k; ++p) {
    SCOPED_TRACE(p);
    // Column p of the Jacobian is compared with the difference quotient of the latent targets
    // along theta_p.
    const vector latent_fd = difference(p, [](const latent_derivatives& e) { return e.latent; });
    for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(r.jacobian[i + p * n], latent_fd[i], 1e-8);
    const vector log_fd =
        difference(p, [](const latent_derivatives& e) { return vector{e.log_jacobian}; });
    EXPECT_NEAR(r.log_jacobian_gradient[p], log_fd[0], 1e-7 * (1.0 + std::abs(log_fd[0])));
  }
}

TEST_P(TanhWarperDescriptor, SecondDerivativesMatchFiniteDifferencesOfTheJacobian) {
  const latent_derivatives r = at(theta);
  // The packed pairs of one step, lower triangle of its block column by column.
  const int pair_first[pairs_per_step] = {0, 0, 0, 1, 1, 2};
  const int pair_second[pairs_per_step] = {0, 1, 2, 1, 2, 2};
  for (std::int64_t q = 0; q < k; ++q) {
    const vector jacobian_fd =
        difference(q, [](const latent_derivatives& e) { return e.jacobian; });
    for (std::int64_t p = 0; p < k; ++p) {
      SCOPED_TRACE(::testing::Message() << "d/dtheta_" << q << " of column " << p);
      vector expected_column(training_targets.size());
      // Each step depends only on its own three parameters, so mixed derivatives across steps
      // vanish. The packed layout stores no columns for them.
      if (p / 3 != q / 3) {
        for (std::int64_t i = 0; i < n; ++i) expected_column[i] = 0.0;  // no cross-step terms
      } else {
        const std::int64_t step = p / 3;
        // Symmetry lets the lower index take the role of s. For example, p = 4 and q = 3 give step
        // 1, s = 0 and t = 1, so pair 1 and packed column 6 * 1 + 1 = 7.
        const int s = static_cast<int>(std::min(p, q) % 3),
                  t = static_cast<int>(std::max(p, q) % 3);
        // The search always finds a pair, because s <= t and both lie in 0..2.
        std::int64_t pair = 0;
        while (pair_first[pair] != s || pair_second[pair] != t) ++pair;
        for (std::int64_t i = 0; i < n; ++i) {
          expected_column[i] = r.second[i + (pairs_per_step * step + pair) * n];
        }
      }
      for (std::int64_t i = 0; i < n; ++i) {
        EXPECT_NEAR(jacobian_fd[i + p * n], expected_column[i], 1e-7);
      }
    }
  }
}

TEST_P(TanhWarperDescriptor, LogJacobianHessianMatchesFiniteDifferencesOfItsGradient) {
  const latent_derivatives r = at(theta);
  for (std::int64_t q = 0; q < k; ++q) {
    const vector gradient_fd =
        difference(q, [](const latent_derivatives& e) { return e.log_jacobian_gradient; });
    for (std::int64_t p = 0; p < k; ++p) {
      // Entry (p, q) is read at p + q * k, column by column. Column q is compared with the
      // difference of the gradient along theta_q.
      const double entry = r.log_jacobian_hessian[p + q * k];
      if (p < q) {
        EXPECT_TRUE(std::isnan(entry)) << "upper triangle written at " << p << "," << q;
      } else {
        EXPECT_NEAR(entry, gradient_fd[p], 1e-6 * (1.0 + std::abs(gradient_fd[p])))
            << p << "," << q;
      }
    }
  }
}

// The latent sum equals the fixed target sum for every theta. Every derivative column of the
// latent targets must therefore sum to zero.
TEST_P(TanhWarperDescriptor, DerivativeColumnsAreCentredOverTheTargets) {
  const latent_derivatives r = at(theta);
  const auto column_sum = [&](const vector& m, std::int64_t j) {
    double sum = 0.0, magnitude = 0.0;
    for (std::int64_t i = 0; i < n; ++i) sum += m[i + j * n], magnitude += std::abs(m[i + j * n]);
    // The sum is measured relative to the column's magnitude, so columns of large entries are held
    // to the same relative bound.
    return std::abs(sum) / (1.0 + magnitude);
  };
  for (std::int64_t j = 0; j < k; ++j) EXPECT_LT(column_sum(r.jacobian, j), 1e-14) << j;
  // k = 3m, so 2k equals the 6m packed second-derivative columns.
  for (std::int64_t j = 0; j < 2 * k; ++j) EXPECT_LT(column_sum(r.second, j), 1e-14) << j;
}

// The first two parameters of a step enter the warping only through their squares. Negating one
// leaves the latent values bit for bit equal and flips the sign of its derivative, since d(a^2)/da
// = 2a is odd.
TEST_P(TanhWarperDescriptor, NegatingScalesKeepsTheWarpingAndFlipsTheirDerivatives) {
  const latent_derivatives r = at(theta);
  for (std::int64_t p = 0; p < k; ++p) {
    if (p % 3 == 2) continue;  // shifts are not squared
    vector flipped = theta;
    flipped[p] = -flipped[p];
    const latent_derivatives f = at(flipped);
    EXPECT_EQ(f.latent, r.latent);
    EXPECT_EQ(f.log_jacobian, r.log_jacobian);
    for (std::int64_t i = 0; i < n; ++i) {
      EXPECT_NEAR(f.jacobian[i + p * n], -r.jacobian[i + p * n], 1e-15) << p << "," << i;
    }
    EXPECT_NEAR(f.log_jacobian_gradient[p], -r.log_jacobian_gradient[p], 1e-14) << p;
  }
}

// Characters other than letters and digits become '_', because gtest requires parameter names made
// of identifier characters.
INSTANTIATE_TEST_SUITE_P(Cases, TanhWarperDescriptor, ::testing::ValuesIn(warper_cases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = std::isalnum(c) ? c : '_';
                           return name;
                         });

// Four steps are described with three parameters each. The penalty is evaluated on one step's
// parameters only and adds its value to the accumulator, which starts at 0, so the result must
// equal the expected 125 / 30, about 4.1667.
TEST(TanhWarperDescriptorSetup, DescribesTheFamilyAndLendsItsPenalty) {
  const auto descriptor = quarn::model::make_tanh_target_warper_descriptor(4);
  EXPECT_EQ(descriptor->num_steps, 4);
  EXPECT_EQ(descriptor->num_parameters_per_step, 3);
  const vector theta = {1005.0, 0.5, 5000.0};
  double value = 0.0;
  descriptor->penalty().add_value(theta.data(), 3, &value);
  EXPECT_NEAR(value, 125.0 / 30.0, 1e-12);
}

// A fitted warper over raw targets y = mean + scale z.
class TanhWarper : public ::testing::Test {
 protected:
  // Raw targets are normalized as z = (y - 3) / 2.5 before warping.
  static constexpr double mean = 3.0;
  static constexpr double scale = 2.5;
  const vector theta = {1.8, 1.3, -0.4, -0.9, 0.8, 1.1};
  const std::unique_ptr<target_warper_descriptor> descriptor =
      quarn::model::make_tanh_target_warper_descriptor(2);
  // The warper is fitted on the normalized training targets with this mean and scale. Its latent
  // training targets are therefore those of the normalized values.
  const std::unique_ptr<target_warper> warper =
      descriptor->make_warper(to_array(theta), in(training_targets), mean, scale);

  // Maps normalized values back to raw targets. For example, z = -1.7 gives y = 3 - 4.25 = -1.25.
  vector raw(const vector& z) const {
    vector y(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) y[i] = mean + scale * z[i];
    return y;
  }
  vector latent_of(const vector& y) const {
    vector latent(y.size());
    warper->compute_latent(in(y), out(latent));
    return latent;
  }
  vector inverse_of(const vector& latent, double tolerance) const {
    vector y(latent.size());
    warper->invert(in(latent), out(y), tolerance);
    return y;
  }
  // The root of compute_latent(y) = x by plain bisection, to the last digit.
  double bisected_inverse(double x) const {
    // The bracket doubles outward until it contains x, then is halved until the midpoint equals an
    // endpoint, that is, until lo and hi are adjacent doubles. This relies on the latent map
    // increasing.
    double lo = -1.0, hi = 1.0;
    while (latent_of({lo})[0] > x) lo *= 2.0;
    while (latent_of({hi})[0] < x) hi *= 2.0;
    for (int i = 0; i < 2000; ++i) {
      const double mid = 0.5 * (lo + hi);
      if (mid == lo || mid == hi) break;
      (latent_of({mid})[0] < x ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
  }
};

TEST_F(TanhWarper, KeepsItsParametersAndLatentTrainingTargets) {
  // The warper keeps the fitted parameters exactly, in their given order.
  const auto parameters = warper->parameters();
  ASSERT_EQ(parameters.size(), 6);
  for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(parameters[i], theta[i]);
  const reference_warping reference{theta, training_targets};
  const auto latent = warper->latent_targets();
  ASSERT_EQ(latent.size(), static_cast<std::int64_t>(training_targets.size()));
  // Recomputing through compute_latent from the raw targets must reproduce the stored latent
  // targets.
  const vector recomputed = latent_of(raw(training_targets));
  for (std::int64_t i = 0; i < latent.size(); ++i) {
    EXPECT_NEAR(latent[i], reference.latent(training_targets[i]), 1e-13) << i;
    EXPECT_NEAR(recomputed[i], latent[i], 1e-14) << i;
  }
}

TEST_F(TanhWarper, IsStrictlyIncreasingWithSlopeAtLeastTheInverseScale) {
  vector y;
  // sinh spaces the points densely near the mean and reaches about 3 +- 6e5 at i = +-1000,
  // covering both tails.
  for (int i = -1000; i <= 1000; ++i) y.push_back(mean + std::sinh(i * 0.014));
  vector latent(y.size()), derivative(y.size());
  warper->compute_latent_with_derivative(in(y), out(latent), out(derivative));
  EXPECT_EQ(latent, latent_of(y));
  for (std::size_t i = 0; i < y.size(); ++i) {
    // In z the slope is 1 plus nonnegative tanh terms, so in y it is at least 1 / 2.5 = 0.4.
    EXPECT_GE(derivative[i], 1.0 / scale) << y[i];
    if (i > 0) {
      EXPECT_GT(latent[i], latent[i - 1]) << y[i];
    }
  }
}

TEST_F(TanhWarper, DerivativeMatchesFiniteDifferences) {
  const vector y = {-4.0, 0.5, 1.9, 3.0, 3.7, 5.2, 9.0};
  vector latent(y.size()), derivative(y.size());
  warper->compute_latent_with_derivative(in(y), out(latent), out(derivative));
  // Central differences in y. The derivative is checked at points both inside and far outside the
  // range of the training targets.
  const double h = 1e-6;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double fd = (latent_of({y[i] + h})[0] - latent_of({y[i] - h})[0]) / (2.0 * h);
    EXPECT_NEAR(derivative[i], fd, 1e-8) << y[i];
  }
}

TEST_F(TanhWarper, InvertRoundTripsFarOutsideTheTrainingTargets) {
  // Latent values from -1e6 to 1e6 force the inversion to bracket far beyond the training targets.
  vector latent = {-1e6, -1e3, -50.0, -3.0, -1e-3, 0.0, 1e-3, 0.4, 3.0, 50.0, 1e3, 1e6};
  for (const double x : warper->latent_targets()) latent.push_back(x);
  for (const double tolerance : {1e-5, 1e-10}) {
    SCOPED_TRACE(tolerance);
    const vector y = inverse_of(latent, tolerance);
    const vector warped = latent_of(y);
    for (std::size_t i = 0; i < latent.size(); ++i) {
      const double x = latent[i];
      // The tolerance is relative, and absolute at x = 0, with 1e-12 added for rounding. For x =
      // 50 at tolerance 1e-5 this gives 5e-4 + 5.1e-11.
      const double allowed =
          tolerance * (x != 0.0 ? std::abs(x) : 1.0) + 1e-12 * (1.0 + std::abs(x));
      EXPECT_LE(std::abs(warped[i] - x), allowed) << x;
      // The slope is at least 1 / scale, so the target error is at most scale times that.
      EXPECT_LE(std::abs(y[i] - bisected_inverse(x)), scale * allowed) << x;
    }
  }
}

// Inverting the warper's own latent training targets must give the raw targets that produced them.
TEST_F(TanhWarper, InvertOfLatentTrainingTargetsGivesTheTrainingTargets) {
  const auto latent = warper->latent_targets();
  vector y(static_cast<std::size_t>(latent.size()));
  warper->invert(latent, out(y), 1e-12);
  const vector expected = raw(training_targets);
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-10) << i;
}

// The latent value at y = mean is that of z = 0. Its inverse must be the mean exactly, not merely
// within tolerance.
TEST_F(TanhWarper, InvertOfTheValueAtZeroNeedsNoBracketAndGivesTheMean) {
  const double at_mean = latent_of({mean})[0];
  EXPECT_EQ(inverse_of({at_mean}, 1e-5)[0], mean);
}

// Empty spans with null data must return without dereferencing anything.
TEST_F(TanhWarper, InvertOfNothingReadsNothing) {
  warper->invert({nullptr, 0}, {nullptr, 0}, 1e-5);
}

TEST_F(TanhWarper, InvertMapsInfinitiesToThemselvesAndNaNToNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  // Mixing non-finite and finite values in one call checks that the special values do not disturb
  // the finite one.
  const vector y = inverse_of({inf, 2.0, -inf, std::nan("")}, 1e-8);
  EXPECT_EQ(y[0], inf);
  EXPECT_NEAR(y[1], bisected_inverse(2.0), 1e-7);
  EXPECT_EQ(y[2], -inf);
  EXPECT_TRUE(std::isnan(y[3]));
}

TEST_F(TanhWarper, InvertSucceedsWhereTheRelativeToleranceIsOutOfReach) {
  // Near their roots F rounds to about 1e-16, far above 1e-5 |x| for these.
  const vector latent = {0.0, -0.0, 1e-17, -1e-17, 1e-14, 1e-300, -1e-300, 5e-324};
  // Each value is inverted alone, then all of them together. Together they share one bracket that
  // spans from the smallest to the largest.
  for (const double tolerance : {1e-5, 1e-10}) {
    SCOPED_TRACE(tolerance);
    vector alone(latent.size());
    for (std::size_t i = 0; i < latent.size(); ++i) {
      ASSERT_NO_THROW(alone[i] = inverse_of({latent[i]}, tolerance)[0]) << latent[i];
    }
    vector together;
    ASSERT_NO_THROW(together = inverse_of(latent, tolerance));
    for (std::size_t i = 0; i < latent.size(); ++i) {
      const double expected = bisected_inverse(latent[i]);
      const double x = latent[i];
      // The slope bound turns the tolerance on x into scale * tolerance on y. The 1e-14 term
      // absorbs rounding near the root.
      const double allowed = scale * tolerance * (x != 0.0 ? std::abs(x) : 1.0) + 1e-14;
      EXPECT_NEAR(alone[i], expected, allowed) << x;
      EXPECT_NEAR(together[i], expected, allowed) << x;
    }
  }
}

// Warpers over unscaled targets, so that an inverted target is the z at
// which F was solved.
struct resolution_case {
  // The latent list is extended with the warper's latent training targets in the test.
  std::string name;
  vector parameters;
  vector training;
  vector latent;
};

void PrintTo(const resolution_case& c, std::ostream* os) { *os << c.name; }

class TanhWarperResolution : public ::testing::TestWithParam<resolution_case> {
 protected:
  // No mean or scale is given, so y and z coincide and the residual below is taken directly at the
  // returned target.
  const std::unique_ptr<target_warper> warper =
      quarn::model::make_tanh_target_warper_descriptor(
          static_cast<std::int64_t>(GetParam().parameters.size() / 3))
          ->make_warper(to_array(GetParam().parameters), in(GetParam().training));

  // Absolute gap between the warped value of z and the requested latent value x.
  double residual(double z, double x) const {
    double latent = 0.0;
    warper->compute_latent({&z, 1}, {&latent, 1});
    return std::abs(latent - x);
  }
};

// Each inverse meets the relative tolerance (absolute at 0), or no double
// next to it warps closer to the latent value.
TEST_P(TanhWarperResolution, InverseMeetsTheToleranceOrTheResolutionOfDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  vector latent = GetParam().latent;
  for (const double x : warper->latent_targets()) latent.push_back(x);
  // No residual is below a zero tolerance: the closest double is the answer.
  for (const double tolerance : {1e-5, 1e-10, 0.0}) {
    // For each tolerance, every value is inverted alone and then all of them in one call.
    SCOPED_TRACE(tolerance);
    const auto expect_good_inverse = [&](double x, double z) {
      const double r = residual(z, x);
      const bool within_tolerance = r < tolerance * (x != 0.0 ? std::abs(x) : 1.0);
      // The negated comparisons count a NaN or overflowing neighbour residual as not closer, so
      // such neighbours cannot fail the check.
      const bool no_closer_neighbour =
          !(residual(std::nextafter(z, -inf), x) < r) && !(residual(std::nextafter(z, inf), x) < r);
      EXPECT_TRUE(within_tolerance || no_closer_neighbour)
          << x << " -> " << z << ", residual " << r;
    };
    for (const double x : latent) {
      double z = 0.0;
      ASSERT_NO_THROW(warper->invert({&x, 1}, {&z, 1}, tolerance)) << x;
      expect_good_inverse(x, z);
    }
    // All in one call, over the bracket of the smallest and largest.
    vector together(latent.size());
    // Inverting all values at once must meet the same criterion as inverting them one by one.
    ASSERT_NO_THROW(warper->invert(in(latent), out(together), tolerance));
    for (std::size_t i = 0; i < latent.size(); ++i) expect_good_inverse(latent[i], together[i]);
  }
}

// Targets of order 1e-7, for the two steps of large amplitude below.
const vector tiny_training = {-6e-7, -3e-7, -1e-7, 0.0, 1e-7, 2.5e-7, 7e-7};
// Latent values up to the largest finite double make residuals and bracket widths overflow to
// infinity.
const double largest = std::numeric_limits<double>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, TanhWarperResolution,
    ::testing::Values(
        resolution_case{"shifted steps",
                        {1.8, 1.3, -0.4, -0.9, 0.8, 1.1},
                        training_targets,
                        {0.0, -0.0, 1e-17, -1e-17, 1e-14, 1e-300, -1e-300, 5e-324, 0.7, -3.0}},
        // Latent values whose residuals and bracket widths overflow.
        resolution_case{"shifted steps over the whole double range",
                        {1.8, 1.3, -0.4, -0.9, 0.8, 1.1},
                        training_targets,
                        {1e308, -1e308, largest, -largest, 1e-17, 0.0, 2.0}},
        // With b = 0 the warping is the identity, up to the largest double.
        resolution_case{"no scale", {1.0, 0.0, 0.0}, training_targets, {1e308, largest, -largest}},
        // A step of amplitude 1e6 over targets of 1e-6, as fits of unscaled
        // small targets give: F rounds to about 1e-10, above 1e-5 |x| for
        // latent values below 1e-5.
        resolution_case{"steep step of large amplitude",
                        {1000.0, 57.0, 0.003},
                        tiny_training,
                        {1e-7, 4.7e-7, -2e-7, 3.4e-6, 1e-5, -1e-5, 0.0, 1e-17, 1e-300}},
        // A gentle step of amplitude 1.6e5: F moves in steps of about 1e-11
        // over spans of z on which each Halley step crawls a few doubles.
        resolution_case{"gentle step of large amplitude",
                        {404.9, 0.2111, -9.067},
                        tiny_training,
                        {2.6e-4, 9.9e-5, 1e-6, 0.0, -1e-5}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(c) ? c : '_';
      return name;
    });

// Both failing cases must throw the specific iteration-limit exception. The second call catches it
// through the base solver_error and checks its message.
TEST(TanhWarperInversionFailure, SurfacesAsTheSolversException) {
  const auto descriptor = quarn::model::make_tanh_target_warper_descriptor(1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct failing_case {
    std::string name;
    vector parameters;
    vector latent;
    double tolerance;
  };
  const failing_case cases[] = {
      // NaN parameters make every iterate NaN.
      {"NaN parameters", {nan, 1.0, 0.0}, {0.5}, 1e-5},
      // No comparison with a NaN tolerance holds.
      {"NaN tolerance", {1.0, 1.0, 0.0}, {0.5, 2.0}, nan},
  };
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A one-step warper over the ordinary training targets is built for each failing case.
    const auto warper = descriptor->make_warper(to_array(c.parameters), in(training_targets));
    vector y(c.latent.size());
    EXPECT_THROW(warper->invert(in(c.latent), out(y), c.tolerance),
                 quarn::solver_max_iterations_exceeded_error);
    try {
      warper->invert(in(c.latent), out(y), c.tolerance);
    } catch (const quarn::solver_error& e) {
      EXPECT_STREQ(e.what(), "solver_max_iterations_exceeded_error");
    }
  }
}

// Every inversion ends, with targets or with the solver's exception, for
// parameters whose slopes, amplitudes or scales overflow or underflow (a
// search that does not end hangs this test).
TEST(TanhWarperInversion, EndsForAnyParameters) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const vector symmetric = {-2.0, -1.0, 1.0, 2.0};
  struct extreme_case {
    std::string name;
    vector parameters;
  };
  const extreme_case cases[] = {
      // The slope at 0 is infinite: the first bracket step is 0.
      {"infinite slope at 0", {1e100, 1e100, 0.0}},
      {"infinite slope at 0, negated", {-1e100, -1e100, 0.0}},
      // A slope of 1e300 makes the first step towards 1e-30 underflow to 0.
      {"slope at 0 of 1e300", {1e75, 1e75, 0.0}},
      // The saturated tanh gives infinity times 0: a NaN slope.
      {"NaN slope at 0", {1e100, 1e100, 1.0}},
      {"infinite amplitude", {1e200, 1.0, 0.0}},
      {"infinite amplitude parameter", {inf, 1.0, 0.0}},
      {"infinite scale", {1.0, inf, 0.0}},
      {"infinite shift", {1.0, 1.0, inf}},
      {"no scale with an infinite shift", {1.0, 0.0, inf}},
      {"NaN shift", {1.0, 1.0, nan}},
      {"tiny parameters", {1e-200, 1e-200, 1e-200}},
      {"an ordinary step and an infinitely steep one", {1.2, 0.8, 0.3, 1e100, 1e100, 0.5}},
  };
  const vector latent = {-1e300, -1.0, -1e-30, -0.0, 0.0, 1e-30, 1.0, 1e300};
  for (const extreme_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto descriptor = quarn::model::make_tanh_target_warper_descriptor(
        static_cast<std::int64_t>(c.parameters.size() / 3));
    // The targets are symmetric about zero, and the warper has as many steps as the case has
    // parameter triples.
    const auto warper = descriptor->make_warper(to_array(c.parameters), in(symmetric));
    // Only solver_error is swallowed. Any other exception escapes and fails the test, and a hang
    // shows up as a test that never finishes.
    const auto ends = [&](const vector& x) {
      vector y(x.size());
      try {
        warper->invert(in(x), out(y), 1e-5);
      } catch (const quarn::solver_error&) {
      }
    };
    // Each value is inverted alone, then all together, so both the single-value and the
    // shared-bracket paths must end.
    for (const double x : latent) ends({x});
    ends(latent);
  }
}

// All-zero parameters give zero-amplitude steps, so only the affine normalization z = (y + 1.5) /
// 4 remains. For example, y = 7.25 gives 2.1875, and the slope is exactly 0.25.
TEST(TanhWarperConstruction, IdentityStepGivesTheAffineNormalization) {
  const auto descriptor = quarn::model::make_tanh_target_warper_descriptor(1);
  const auto warper =
      descriptor->make_warper(to_array({0.0, 0.0, 0.0}), in(training_targets), -1.5, 4.0);
  const vector y = {-100.0, -1.5, 0.0, 7.25};
  vector latent(y.size()), derivative(y.size());
  warper->compute_latent_with_derivative(in(y), out(latent), out(derivative));
  for (std::size_t i = 0; i < y.size(); ++i) {
    EXPECT_DOUBLE_EQ(latent[i], (y[i] + 1.5) / 4.0);
    EXPECT_EQ(derivative[i], 0.25);
  }
}

// tanh is odd and the shifts are zero, so the step terms sum to zero over symmetric targets. The
// mean of the latent targets already equals the target mean, 0.
TEST(TanhWarperConstruction, UnshiftedStepsOverSymmetricTargetsNeedNoOffset) {
  const vector symmetric = {-2.0, -0.5, -0.1, 0.1, 0.5, 2.0};
  const vector theta = {1.5, 0.8, 0.0, -0.6, 1.7, 0.0};
  const auto descriptor = quarn::model::make_tanh_target_warper_descriptor(2);
  const auto warper = descriptor->make_warper(to_array(theta), in(symmetric));
  const auto latent = warper->latent_targets();
  for (std::size_t i = 0; i < symmetric.size(); ++i) {
    const double z = symmetric[i];
    // Step terms are a^2 tanh(b^2 z). For the first step 1.5^2 = 2.25 and 0.8^2 = 0.64, and for
    // the second (-0.6)^2 = 0.36 and 1.7^2 = 2.89.
    const double expected = z + 1.5 * 1.5 * std::tanh(0.64 * z) + 0.36 * std::tanh(1.7 * 1.7 * z);
    EXPECT_NEAR(latent[static_cast<std::int64_t>(i)], expected, 1e-15) << z;
  }
}

TEST(TanhWarperConstruction, RefusesAParameterCountOtherThanThreePerStep) {
  const auto descriptor = quarn::model::make_tanh_target_warper_descriptor(2);
  // A two-step descriptor needs exactly 6 parameters. Sizes 0, 3 and 7 must each be refused.
  for (const vector& theta : {vector{}, vector{1.0, 1.0, 0.0}, vector(7, 0.5)}) {
    EXPECT_THROW(descriptor->make_warper(to_array(theta), in(training_targets)),
                 std::invalid_argument)
        << theta.size();
  }
}

TEST(TanhWarperConstruction, CopiesParametersFromAnotherMemoryResource) {
  const auto descriptor = quarn::model::make_tanh_target_warper_descriptor(1);
  std::unique_ptr<target_warper> warper;
  {
    // Parameters allocated from a scoped allocator must not be adopted by the warper.
    quarn::scoped_allocator scratch;
    n_array<double, 1> theta{3, &scratch};
    theta[0] = 0.7, theta[1] = -1.2, theta[2] = 0.25;
    // A moved-from array that still has size 3 shows the warper copied the values rather than
    // taking the buffer.
    warper = descriptor->make_warper(std::move(theta), in(training_targets));
    EXPECT_EQ(theta.size(), 3);  // copied, not taken
  }
  // Scratch released and reused: the warper's copy is its own.
  quarn::scoped_allocator scratch;
  // A new allocation of 64 entries fills memory with -99. If the warper still referred to the old
  // buffer, its parameters could read those values.
  n_array<double, 1> overwrite{64, &scratch};
  for (double& v : overwrite) v = -99.0;
  const auto parameters = warper->parameters();
  EXPECT_EQ(parameters[0], 0.7);
  EXPECT_EQ(parameters[1], -1.2);
  EXPECT_EQ(parameters[2], 0.25);
}

// With the default resource the move hands over the buffer itself, so the warper's parameters live
// at the same address.
TEST(TanhWarperConstruction, TakesTheBufferOfDefaultResourceParameters) {
  const auto descriptor = quarn::model::make_tanh_target_warper_descriptor(1);
  n_array<double, 1> theta = to_array({0.7, -1.2, 0.25});
  const double* buffer = theta.data();
  const auto warper = descriptor->make_warper(std::move(theta), in(training_targets));
  EXPECT_EQ(warper->parameters().data(), buffer);
}

}  // namespace
