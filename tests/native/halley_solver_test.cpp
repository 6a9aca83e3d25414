#include "optimization/halley_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "test_support/exception_names.h"

namespace {

using quarn::halley_solver_options;
using quarn::root_bracket;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// z + a tanh(b (z + c)), increasing for a, b >= 0, with the points at
// which it was evaluated.
struct tanh_warp {
  double a;
  double b;
  double c;
  std::vector<double> evaluated_at{};

  double value(double z) {
    evaluated_at.push_back(z);
    return z + a * std::tanh(b * (z + c));
  }
  double derivative(double z) const {
    const double t = std::tanh(b * (z + c));
    return 1.0 + a * b * (1.0 - t * t);
  }
  double second_derivative(double z) const {
    const double t = std::tanh(b * (z + c));
    return -2.0 * a * b * b * t * (1.0 - t * t);
  }
};

// A function given by three callables, for the failure cases.
struct scripted_function {
  std::function<double(double)> f;
  std::function<double(double)> f1;
  std::function<double(double)> f2;
  int evaluations = 0;
  std::vector<double> evaluated_at{};

  double value(double z) {
    ++evaluations;
    evaluated_at.push_back(z);
    return f(z);
  }
  double derivative(double z) const { return f1(z); }
  double second_derivative(double z) const { return f2(z); }
};

scripted_function cube() {
  return {[](double z) { return z * z * z; }, [](double z) { return 3.0 * z * z; },
          [](double z) { return 6.0 * z; }};
}

// The root of an increasing function by plain bisection to the last bit.
double bisection_root(tanh_warp f, double x, double lo, double hi) {
  for (;;) {
    const double mid = lo + 0.5 * (hi - lo);
    if (mid <= lo || mid >= hi) return mid;
    (f.value(mid) < x ? lo : hi) = mid;
  }
}

// Every root of z + a tanh(...) = x lies within a of x.
root_bracket bracket_around(tanh_warp f, double x) {
  const double lo = x - std::abs(f.a) - 1.0;
  const double hi = x + std::abs(f.a) + 1.0;
  return {lo, hi, f.value(lo) - x, f.value(hi) - x};
}

TEST(HalleySolver, InvertsMonotoneTanhWarpToRelativeTolerance) {
  struct inversion_case {
    tanh_warp f;
    double x;
    double tolerance;
  };
  const std::vector<inversion_case> cases = {
      {{2.0, 3.0, 0.5, {}}, 1.7, 1e-10},   {{0.5, 10.0, -1.0, {}}, -4.0, 1e-12},
      {{5.0, 0.2, 2.0, {}}, 100.0, 1e-8},  {{3.0, 50.0, 0.0, {}}, 0.01, 1e-10},
      {{1.0, 2.0, -0.3, {}}, -0.75, 1e-5}, {{4.0, 8.0, 1.0, {}}, 2.5, 1e-14},
  };
  for (inversion_case c : cases) {
    root_bracket bracket = bracket_around(c.f, c.x);
    const double z =
        quarn::halley_solve(halley_solver_options{c.tolerance, 10000}, c.x, c.x, c.f, bracket);
    tanh_warp check = c.f;
    EXPECT_LT(std::abs(check.value(z) - c.x), c.tolerance * std::abs(c.x)) << c.x;
    // The slope is at least 1, so the root is as close as the residual.
    const double reference = bisection_root(c.f, c.x, c.x - c.f.a - 1.0, c.x + c.f.a + 1.0);
    EXPECT_NEAR(z, reference, c.tolerance * std::abs(c.x) + 1e-15) << c.x;
    // The bracket was narrowed around the root.
    EXPECT_TRUE(bracket.is_valid());
    EXPECT_LE(std::min(bracket.lo, bracket.hi), reference);
    EXPECT_GE(std::max(bracket.lo, bracket.hi), reference);
  }
}

TEST(HalleySolver, StartOutsideBracketIsBisectedFirst) {
  tanh_warp f{2.0, 3.0, 0.5, {}};
  const double x = 1.0;
  root_bracket bracket{-5.0, 5.0, f.value(-5.0) - x, f.value(5.0) - x};
  f.evaluated_at.clear();
  const double z = quarn::halley_solve(halley_solver_options{1e-12, 100}, 40.0, x, f, bracket);
  ASSERT_FALSE(f.evaluated_at.empty());
  // Clamped onto the end 5, which is then replaced by the midpoint.
  EXPECT_EQ(f.evaluated_at[0], 0.0);
  EXPECT_NEAR(z, bisection_root(f, x, -5.0, 5.0), 1e-12);
}

TEST(HalleySolver, BracketWithEqualSignsLeavesStepsUnconstrained) {
  // Both ends lie above the root at 0.5 of 2z - 1: the first Halley step
  // from 3 lands on the root, outside the "bracket".
  scripted_function f{[](double z) { return 2.0 * z; }, [](double) { return 2.0; },
                      [](double) { return 0.0; }};
  root_bracket bracket{2.0, 4.0, 3.0, 7.0};
  const double z = quarn::halley_solve(halley_solver_options{1e-12, 10}, 3.0, 1.0, f, bracket);
  EXPECT_DOUBLE_EQ(z, 0.5);
  EXPECT_EQ(f.evaluations, 2);
}

TEST(HalleySolver, ZeroResidualAtZeroTargetUsesAbsoluteTest) {
  struct zero_target_case {
    double start;
    double tolerance;
    int evaluations;
  };
  // f(z) = z solves in one step; at x = 0 a residual below the tolerance
  // ends the search before any step.
  const std::vector<zero_target_case> cases = {
      {5e-4, 1e-3, 1},
      {2e-3, 1e-3, 2},
  };
  for (const zero_target_case& c : cases) {
    scripted_function f{[](double z) { return z; }, [](double) { return 1.0; },
                        [](double) { return 0.0; }};
    root_bracket bracket;
    const double z =
        quarn::halley_solve(halley_solver_options{c.tolerance, 10}, c.start, 0.0, f, bracket);
    EXPECT_EQ(f.evaluations, c.evaluations) << c.start;
    EXPECT_LT(std::abs(z), c.tolerance) << c.start;
  }
}

// f(z) = z + shift: near its root the residual moves in steps of the
// spacing of doubles there, which may be far above |x|.
scripted_function shifted(double shift) {
  return {[shift](double z) { return z + shift; }, [](double) { return 1.0; },
          [](double) { return 0.0; }};
}

// z rounded down to a multiple of 1e-6, with derivatives of a steep line.
scripted_function quantized_by_micro() {
  return {[](double z) { return std::floor(z * 1e6) / 1e6; }, [](double) { return 1e6; },
          [](double) { return 0.0; }};
}

// Whether z is the double whose residual f(z) - x is the smallest among it
// and its two neighbours.
bool no_neighbour_is_closer(const scripted_function& f, double x, double z) {
  const double inf = std::numeric_limits<double>::infinity();
  const double residual = std::abs(f.f(z) - x);
  const double below = std::abs(f.f(std::nextafter(z, -inf)) - x);
  const double above = std::abs(f.f(std::nextafter(z, inf)) - x);
  return residual <= below && residual <= above;
}

TEST(HalleySolver, StopsAtTheResolutionOfDoublesWhereTheToleranceIsOutOfReach) {
  struct resolution_case {
    std::string name;
    scripted_function f;
    double x;
    double tolerance;
    double lo;
    double hi;
  };
  const double above_three_tenths = std::nextafter(0.3, 1.0);
  std::vector<resolution_case> cases = {
      // 1e-5 |x| = 1e-22, while the doubles near the root 0.3 lie 5.6e-17 apart.
      {"latent 1e-17 with a root near 0.3", shifted(-0.3), 1e-17, 1e-5, -1.0, 2.0},
      {"latent 1e-300 with a root near -0.25", shifted(0.25), 1e-300, 1e-5, -3.0, 1e3},
      {"smallest subnormal latent", shifted(-0.3), 5e-324, 1e-5, -1.0, 2.0},
      {"zero tolerance", cube(), 2.0, 0.0, 0.0, 4.0},
      // f rounds to multiples of 1e-6 while f' claims a slope of 1e6: each
      // Halley step moves 5e-13 along a level of width 1e-6.
      {"residual flat over many Halley steps", quantized_by_micro(), 0.5000005, 1e-9, 0.0, 1.0},
      // A bracket of two neighbouring doubles from the start: the start is
      // bisected onto the upper end, the lower one is closer.
      {"closer end evaluated last", shifted(-0.3), 1e-17, 1e-5, 0.3, above_three_tenths},
  };
  for (resolution_case& c : cases) {
    SCOPED_TRACE(c.name);
    root_bracket bracket{c.lo, c.hi, c.f.f(c.lo) - c.x, c.f.f(c.hi) - c.x};
    ASSERT_TRUE(bracket.is_valid());
    double z = nan;
    ASSERT_NO_THROW(z = quarn::halley_solve(halley_solver_options{c.tolerance, 10000}, c.lo, c.x,
                                            c.f, bracket));
    EXPECT_TRUE(no_neighbour_is_closer(c.f, c.x, z)) << z;
    EXPECT_LT(c.f.evaluations, 200);
  }
}

TEST(HalleySolver, FailsOnACollapsedBracketWithoutAFiniteResidual) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double value : {nan, inf}) {
    SCOPED_TRACE(value);
    scripted_function f{[value](double) { return value; }, [](double) { return 1.0; },
                        [](double) { return 0.0; }};
    root_bracket bracket{1.0, std::nextafter(1.0, 2.0), -1.0, 1.0};
    EXPECT_THROW(quarn::halley_solve(halley_solver_options{1e-5, 10000}, 1.0, 0.5, f, bracket),
                 quarn::solver_max_iterations_exceeded_error);
    // Nothing is left to try once the bracket holds no double inside.
    EXPECT_LE(f.evaluations, 2);
  }
}

TEST(HalleySolver, NaNToleranceIsNeverMet) {
  scripted_function f = shifted(-0.3);
  root_bracket bracket{-1.0, 2.0, -1.3, 1.7};
  EXPECT_THROW(quarn::halley_solve(halley_solver_options{nan, 10000}, 0.0, 1e-17, f, bracket),
               quarn::solver_max_iterations_exceeded_error);
}

TEST(HalleySolver, StepUsesBothDerivatives) {
  // z^3 = 8 from 3: z - 2 e f' / (2 f'^2 - e f'') with e = 19, f' = 27, f'' = 18.
  scripted_function f = cube();
  root_bracket bracket;
  quarn::halley_solve(halley_solver_options{1e-14, 100}, 3.0, 8.0, f, bracket);
  ASSERT_GE(f.evaluated_at.size(), 2u);
  EXPECT_DOUBLE_EQ(f.evaluated_at[1], 3.0 - 1026.0 / 1116.0);
  EXPECT_DOUBLE_EQ(f.evaluated_at.back(), 2.0);
}

TEST(HalleySolver, VanishingDerivativeThrowsOnlyWhenAStepIsNeeded) {
  root_bracket bracket{-1.0, 2.0, -2.0, 7.0};
  scripted_function f = cube();
  EXPECT_THROW(quarn::halley_solve(halley_solver_options{1e-8, 100}, 0.0, 1.0, f, bracket),
               quarn::solver_zero_derivative_error);
  // The failing iterate does not narrow the bracket.
  EXPECT_EQ(bracket.lo, -1.0);
  EXPECT_EQ(bracket.hi, 2.0);
  // At the root itself the residual test comes first.
  scripted_function g = cube();
  EXPECT_EQ(quarn::halley_solve(halley_solver_options{1e-8, 100}, 0.0, 0.0, g, bracket), 0.0);
}

TEST(HalleySolver, IterationLimitEndsTheSearch) {
  struct limit_case {
    std::string name;
    scripted_function f;
    std::int64_t limit;
    int evaluations;
  };
  std::vector<limit_case> cases = {
      {"limit 0 throws before evaluating", cube(), 0, 0},
      {"one step is not enough", cube(), 1, 1},
      {"NaN iterates",
       {[](double) { return nan; }, [](double) { return nan; }, [](double) { return nan; }},
       25,
       25},
  };
  for (limit_case& c : cases) {
    root_bracket bracket{-1.0, 10.0, -2.0, 990.0};
    EXPECT_THROW(quarn::halley_solve(halley_solver_options{1e-12, c.limit}, 9.0, 1.0, c.f, bracket),
                 quarn::solver_max_iterations_exceeded_error)
        << c.name;
    EXPECT_EQ(c.f.evaluations, c.evaluations) << c.name;
  }
}

TEST(RootBracket, SignsComeFromTheSignBit) {
  const root_bracket bracket{1.0, 2.0, -0.0, 0.0};
  EXPECT_EQ(bracket.sign_lo, -1.0);
  EXPECT_EQ(bracket.sign_hi, 1.0);
  EXPECT_TRUE(bracket.is_valid());
  EXPECT_FALSE((root_bracket{1.0, 2.0, 3.0, 0.0}.is_valid()));
}

TEST(RootBracket, UpdateReplacesTheEndWithTheSameSign) {
  struct update_case {
    root_bracket before;
    double z;
    double residual;
    root_bracket after;
  };
  const std::vector<update_case> cases = {
      {{0.0, 1.0, -1.0, 1.0}, 0.5, 2.0, {0.0, 0.5, -1.0, 1.0}},
      {{0.0, 1.0, -1.0, 1.0}, 0.5, -2.0, {0.5, 1.0, -1.0, 1.0}},
      {{0.0, 1.0, -1.0, 1.0}, 0.5, 0.0, {0.0, 0.5, -1.0, 1.0}},
      {{0.0, 1.0, -1.0, 1.0}, 0.5, -0.0, {0.5, 1.0, -1.0, 1.0}},
      // Ends in decreasing order.
      {{1.0, 0.0, 1.0, -1.0}, 0.25, 3.0, {0.25, 0.0, 1.0, -1.0}},
      // A point of the other sign turns an invalid bracket into a valid one.
      {{0.0, 1.0, 1.0, 1.0}, 0.3, -1.0, {0.0, 0.3, 1.0, -1.0}},
      {{0.0, 1.0, 1.0, 1.0}, 0.3, 1.0, {0.3, 1.0, 1.0, 1.0}},
  };
  for (const update_case& c : cases) {
    root_bracket bracket = c.before;
    bracket.update(c.z, c.residual);
    EXPECT_EQ(bracket.lo, c.after.lo) << c.z << " " << c.residual;
    EXPECT_EQ(bracket.hi, c.after.hi) << c.z << " " << c.residual;
    EXPECT_EQ(bracket.sign_lo, c.after.sign_lo) << c.z << " " << c.residual;
    EXPECT_EQ(bracket.sign_hi, c.after.sign_hi) << c.z << " " << c.residual;
  }
}

TEST(RootBracket, CollapsedWhenNoDoubleLiesBetweenTheEnds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double largest = std::numeric_limits<double>::max();
  struct collapse_case {
    double lo;
    double hi;
    bool collapsed;
  };
  const std::vector<collapse_case> cases = {
      {0.0, 1.0, false},
      {0.3, std::nextafter(0.3, 1.0), true},
      {std::nextafter(0.3, 1.0), 0.3, true},
      {2.5, 2.5, true},
      {-0.0, 0.0, true},
      {0.0, 5e-324, true},
      {0.0, 1e-323, false},
      {largest, inf, true},
      {0.0, inf, false},
      {nan, 1.0, false},
      {1.0, nan, false},
  };
  for (const collapse_case& c : cases) {
    EXPECT_EQ((root_bracket{c.lo, c.hi, -1.0, 1.0}.is_collapsed()), c.collapsed)
        << c.lo << " " << c.hi;
  }
}

TEST(RootBracket, SafeguardClampsAndBisectsNearTheEnds) {
  const double threshold = quarn::halley_bisection_threshold;
  struct safeguard_case {
    root_bracket bracket;
    double z;
    double expected;
  };
  const root_bracket valid{0.0, 10.0, -1.0, 1.0};
  const root_bracket reversed{10.0, 0.0, 1.0, -1.0};
  const root_bracket invalid{0.0, 10.0, 1.0, 1.0};
  // Ends whose difference overflows.
  const double largest = std::numeric_limits<double>::max();
  const root_bracket whole_range{-largest, largest, -1.0, 1.0};
  const std::vector<safeguard_case> cases = {
      {valid, 3.0, 3.0},
      {valid, -3.0, 5.0},          // clamped onto an end, then bisected
      {valid, 12.0, 5.0},          // likewise
      {valid, 10.0 - 1e-14, 5.0},  // within 2.2e-13 of an end, relatively
      {valid, 1e-11, 1e-11},       // far enough from the end
      {valid, nan, 5.0},           // a step that is not a number
      {reversed, 3.0, 3.0},
      {reversed, -1.0, 5.0},
      {invalid, -3.0, -3.0},  // no constraint without a sign change
      {invalid, 10.0, 10.0},
      {whole_range, 1e307, 1e307},                     // closeness measured in halves
      {whole_range, largest, 0.0},                     // on an end: the midpoint
      {whole_range, -largest * 0.9999999999999, 0.0},  // within 2.2e-13 of an end
      {whole_range, nan, 0.0},                         // not a number
  };
  for (const safeguard_case& c : cases) {
    EXPECT_EQ(c.bracket.safeguard(threshold, c.z), c.expected) << c.z;
  }
  EXPECT_TRUE(std::isnan(invalid.safeguard(threshold, nan)));
}

TEST(SolverErrors, WhatNamesTheClassAndBasesCatch) {
  test_support::expect_caught_with_names<quarn::solver_error>({
      {[] { throw quarn::solver_error{}; }, "solver_error"},
      {[] { throw quarn::solver_undefined_error{}; }, "solver_undefined_error"},
      {[] { throw quarn::solver_zero_derivative_error{}; }, "solver_zero_derivative_error"},
      {[] { throw quarn::solver_max_iterations_exceeded_error{}; },
       "solver_max_iterations_exceeded_error"},
  });
}

}  // namespace
