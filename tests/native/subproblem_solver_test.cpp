#include "optimization/subproblem_solver.h"

#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/numerics.h"
#include "optimization/optimizer_errors.h"
#include "test_support/vector_views.h"

namespace {

using quarn::n_array;
using quarn::subproblem_bounds;
using quarn::symmetric_structure;
using quarn::test_support::to_n_array;

// A subproblem held in plain vectors; the Hessian is stored in full.
struct problem {
  int n = 0;
  std::vector<double> h;  // column-major
  std::vector<double> g;

  double model_value(const std::vector<double>& p) const {
    double value = 0.0;
    for (int i = 0; i < n; ++i) {
      value += g[i] * p[i];
      for (int j = 0; j < n; ++j) value += 0.5 * p[i] * h[i + j * n] * p[j];
    }
    return value;
  }
};

struct solver_run {
  double predicted = 0.0;
  double lambda = 0.0;
  subproblem_bounds bounds;
  std::vector<double> p;
};

n_array<double, 2, symmetric_structure> symmetric_array(const problem& pr) {
  n_array<double, 2, symmetric_structure> h{pr.n};
  std::copy(pr.h.begin(), pr.h.end(), h.begin());
  return h;
}

solver_run run_solver(const problem& pr, double radius, double lambda = 0.0) {
  const auto h = symmetric_array(pr);
  const auto g = to_n_array(pr.g);
  n_array<double, 1> p{pr.n};
  solver_run run;
  run.bounds = quarn::make_subproblem_bounds(g, radius, h);
  run.lambda = lambda;
  run.predicted = quarn::subproblem_solver_impl{}.solve(run.bounds, g, run.lambda, radius, h, p);
  run.p.assign(p.begin(), p.end());
  return run;
}

double norm(const std::vector<double>& v) {
  double sum = 0.0;
  for (const double x : v) sum += x * x;
  return std::sqrt(sum);
}

struct eigen_decomposition {
  std::vector<double> values;   // ascending
  std::vector<double> vectors;  // the eigenvectors as columns
};

eigen_decomposition symmetric_eigen(int n, std::vector<double> matrix) {
  eigen_decomposition e{std::vector<double>(n), std::move(matrix)};
  const int info =
      LAPACKE_dsyev(LAPACK_COL_MAJOR, 'V', 'L', n, e.vectors.data(), n, e.values.data());
  EXPECT_EQ(info, 0);
  return e;
}

// The exact minimizer of the model on the ball of the given radius, from the
// eigendecomposition of H and a bisection on the secular equation
// |p(lambda)| = radius, p(lambda) = -(H + lambda I)^-1 g.
struct reference_step {
  double model_value = 0.0;
  double lambda = 0.0;
  double smallest_eigenvalue = 0.0;
};

reference_step reference_solution(const problem& pr, double radius) {
  const int n = pr.n;
  const eigen_decomposition e = symmetric_eigen(n, pr.h);
  std::vector<double> gamma(n, 0.0);  // g in the eigenbasis
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < n; ++i) gamma[k] += e.vectors[i + k * n] * pr.g[i];
  }
  const double lowest = e.values[0];
  const auto in_lowest_space = [&](int k) {
    return e.values[k] - lowest <= 1e-9 * (1.0 + std::abs(lowest));
  };
  const auto step_norm2 = [&](double lambda, bool without_lowest) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      if (without_lowest && in_lowest_space(k)) continue;
      const double c = gamma[k] / (e.values[k] + lambda);
      sum += c * c;
    }
    return sum;
  };
  double lowest_gamma2 = 0.0;
  for (int k = 0; k < n; ++k) {
    if (in_lowest_space(k)) lowest_gamma2 += gamma[k] * gamma[k];
  }
  double g_norm2 = 0.0;
  for (const double x : pr.g) g_norm2 += x * x;

  reference_step ref{0.0, 0.0, lowest};
  std::vector<double> coefficients(n, 0.0);
  const double radius2 = radius * radius;
  if (lowest > 0.0 && step_norm2(0.0, false) <= radius2) {
    for (int k = 0; k < n; ++k) coefficients[k] = -gamma[k] / e.values[k];
  } else if (lowest <= 0.0 && lowest_gamma2 <= 1e-24 * g_norm2 &&
             step_norm2(-lowest, true) < radius2) {
    // The hard case: the shift sits at -lowest and the step is completed
    // along the lowest eigenvector.
    ref.lambda = -lowest;
    for (int k = 0; k < n; ++k) {
      if (!in_lowest_space(k)) coefficients[k] = -gamma[k] / (e.values[k] + ref.lambda);
    }
    coefficients[0] = std::sqrt(radius2 - step_norm2(ref.lambda, true));
  } else {
    double lo = std::max(0.0, -lowest);
    double hi = lo + 1.0;
    while (step_norm2(hi, false) > radius2) hi = lo + 2.0 * (hi - lo);
    for (int iteration = 0; iteration < 400; ++iteration) {
      const double mid = lo + 0.5 * (hi - lo);
      if (mid <= lo || mid >= hi) break;
      (step_norm2(mid, false) > radius2 ? lo : hi) = mid;
    }
    ref.lambda = hi;
    for (int k = 0; k < n; ++k) coefficients[k] = -gamma[k] / (e.values[k] + ref.lambda);
  }
  std::vector<double> p(n, 0.0);
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < n; ++i) p[i] += coefficients[k] * e.vectors[i + k * n];
  }
  ref.model_value = pr.model_value(p);
  return ref;
}

enum class spectrum { positive_definite, indefinite, hard_case };

// H = Q diag(w) Q' for a random orthogonal Q; in the hard case g has no
// component along the eigenvector of the smallest eigenvalue and is small
// enough that the step of the shift -w_0 stays inside the radius.
problem random_problem(int n, spectrum kind, std::mt19937& rng) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<double> random_symmetric(n * n);
  for (int j = 0; j < n; ++j) {
    for (int i = j; i < n; ++i)
      random_symmetric[i + j * n] = random_symmetric[j + i * n] = normal(rng);
  }
  const std::vector<double> q = symmetric_eigen(n, random_symmetric).vectors;
  std::vector<double> w(n);
  for (int k = 0; k < n; ++k) {
    switch (kind) {
      case spectrum::positive_definite:
        w[k] = 0.1 + 5.0 * uniform(rng);
        break;
      case spectrum::indefinite:
        w[k] = k == 0 ? -0.1 - 3.0 * uniform(rng) : -3.0 + 6.0 * uniform(rng);
        break;
      case spectrum::hard_case:
        w[k] = k == 0 ? -1.0 : 3.0 * uniform(rng);
        break;
    }
  }
  problem pr{n, std::vector<double>(n * n, 0.0), std::vector<double>(n, 0.0)};
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < n; ++k) pr.h[i + j * n] += q[i + k * n] * w[k] * q[j + k * n];
    }
  }
  const int first_component = kind == spectrum::hard_case ? 1 : 0;
  const double scale = kind == spectrum::hard_case ? 0.3 : 1.0;
  for (int k = first_component; k < n; ++k) {
    const double c = scale * normal(rng);
    for (int i = 0; i < n; ++i) pr.g[i] += c * q[i + k * n];
  }
  return pr;
}

double random_radius(spectrum kind, std::mt19937& rng) {
  std::uniform_real_distribution<double> uniform;
  return kind == spectrum::hard_case ? 1.0 + 2.0 * uniform(rng) : 0.05 + 5.0 * uniform(rng);
}

// A step accepted within 10 % of the radius (and a hard-case completion
// accepted at 0.19 of the model's curvature) is guaranteed to reach (1 -
// 0.1)^2 of the optimal model decrease; it can never beat the optimum for
// its own length.
void expect_near_optimal(const problem& pr, double radius, const solver_run& run) {
  const double length = norm(run.p);
  const reference_step at_radius = reference_solution(pr, radius);
  const reference_step at_length = reference_solution(pr, std::max(length, radius));
  const double m = pr.model_value(run.p);
  const double slack = 1e-10 * (1.0 + std::abs(at_radius.model_value));

  EXPECT_LE(length, 1.1 * radius * (1.0 + 1e-12));
  EXPECT_NEAR(run.predicted, m, 1e-12 * (1.0 + std::abs(m)));
  EXPECT_LE(m, 0.81 * at_radius.model_value + slack);
  EXPECT_GE(m, at_length.model_value - slack);
  // The shift keeps H + lambda I positive definite, and S stays a lower
  // bound for -(smallest eigenvalue).
  EXPECT_GT(run.lambda + at_radius.smallest_eigenvalue, 0.0);
  EXPECT_LE(run.bounds.negated_eigenvalue_bound, -at_radius.smallest_eigenvalue + slack);
}

// After a fresh solve the bracket [lo, hi] still holds the optimal shift.
void expect_optimal_shift_bracketed(const problem& pr, double radius, const solver_run& run) {
  const double optimal = reference_solution(pr, radius).lambda;
  const double slack = 1e-9 * (1.0 + optimal);
  EXPECT_LE(run.bounds.lambda_lower, optimal + slack);
  EXPECT_GE(run.bounds.lambda_upper, optimal - slack);
}

class SubproblemSolverReference : public testing::TestWithParam<spectrum> {};

TEST_P(SubproblemSolverReference, StepNearOptimalOnRandomProblems) {
  const spectrum kind = GetParam();
  std::mt19937 rng(20240601 + static_cast<int>(kind));
  // The hard case needs a second eigenvalue to carry the gradient.
  const int smallest_n = kind == spectrum::hard_case ? 2 : 1;
  for (int n = smallest_n; n <= 8; ++n) {
    for (int trial = 0; trial < 60; ++trial) {
      const problem pr = random_problem(n, kind, rng);
      const double radius = random_radius(kind, rng);
      SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial << " radius " << radius);
      const solver_run run = run_solver(pr, radius);
      expect_near_optimal(pr, radius, run);
      expect_optimal_shift_bracketed(pr, radius, run);
    }
  }
}

TEST_P(SubproblemSolverReference, WarmSolveAfterShrinkNeverLowersShift) {
  const spectrum kind = GetParam();
  std::mt19937 rng(777 + static_cast<int>(kind));
  for (int n = 2; n <= 8; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      const problem pr = random_problem(n, kind, rng);
      const double radius = random_radius(kind, rng);
      const auto h = symmetric_array(pr);
      const auto g = to_n_array(pr.g);
      n_array<double, 1> p{n};
      quarn::subproblem_solver_impl solver;
      solver_run run;
      run.bounds = quarn::make_subproblem_bounds(g, radius, h);
      solver.solve(run.bounds, g, run.lambda, radius, h, p);
      const double first_lambda = run.lambda;
      const double first_bound = run.bounds.negated_eigenvalue_bound;

      const double shrunk = 0.5 * radius;
      run.predicted = solver.solve_warm(run.bounds, g, run.lambda, shrunk, h, p);
      run.p.assign(p.begin(), p.end());
      SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial);
      EXPECT_GE(run.lambda, first_lambda);
      EXPECT_GE(run.bounds.lambda_lower, first_lambda);
      EXPECT_GE(run.bounds.negated_eigenvalue_bound, first_bound);
      expect_near_optimal(pr, shrunk, run);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Subproblem, SubproblemSolverReference,
                         testing::Values(spectrum::positive_definite, spectrum::indefinite,
                                         spectrum::hard_case),
                         [](const testing::TestParamInfo<spectrum>& info) {
                           switch (info.param) {
                             case spectrum::positive_definite:
                               return "PositiveDefinite";
                             case spectrum::indefinite:
                               return "Indefinite";
                             case spectrum::hard_case:
                               return "HardCase";
                           }
                           return "Unknown";
                         });

TEST(SubproblemBounds, NormsAndShiftBracketFromLowerTriangle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct bounds_case {
    std::vector<double> h;  // column-major; the upper triangle must not be read
    std::vector<double> g;
    double radius;
    subproblem_bounds expected;
  };
  const std::vector<bounds_case> cases = {
      // |g| = 5, row sums 3 and 4, S = max(-2, 3).
      {{2.0, -1.0, nan, -3.0}, {3.0, 4.0}, 2.0, {5.0, 4.0, 3.0, 6.5, 3.0}},
      // lo from |g| / radius - |H| when it exceeds max(S, 0).
      {{4.0, 0.0, nan, 1.0}, {0.0, 10.0}, 1.0, {10.0, 4.0, 6.0, 14.0, -1.0}},
      // lo from max(S, 0) = 0 when S < 0.
      {{4.0, 1.0, nan, 2.0}, {1.0, 0.0}, 1.0, {1.0, 5.0, 0.0, 6.0, -2.0}},
  };
  for (const bounds_case& c : cases) {
    const int n = static_cast<int>(c.g.size());
    n_array<double, 2, symmetric_structure> h{n};
    std::copy(c.h.begin(), c.h.end(), h.begin());
    const subproblem_bounds b = quarn::make_subproblem_bounds(to_n_array(c.g), c.radius, h);
    EXPECT_DOUBLE_EQ(b.gradient_norm, c.expected.gradient_norm);
    EXPECT_DOUBLE_EQ(b.hessian_norm, c.expected.hessian_norm);
    EXPECT_DOUBLE_EQ(b.lambda_lower, c.expected.lambda_lower);
    EXPECT_DOUBLE_EQ(b.lambda_upper, c.expected.lambda_upper);
    EXPECT_DOUBLE_EQ(b.negated_eigenvalue_bound, c.expected.negated_eigenvalue_bound);
  }
}

TEST(SubproblemBounds, EmptyProblem) {
  const subproblem_bounds b =
      quarn::make_subproblem_bounds(n_array<double, 1>{std::int64_t{0}}, 1.0,
                                    n_array<double, 2, symmetric_structure>{std::int64_t{0}});
  EXPECT_EQ(b.hessian_norm, 0.0);
  EXPECT_EQ(b.lambda_upper, 0.0);
  EXPECT_EQ(b.lambda_lower, 0.0);
  EXPECT_EQ(b.negated_eigenvalue_bound, std::numeric_limits<double>::lowest());
}

TEST(SubproblemSolver, ShortNewtonStepOfPositiveDefiniteHessianIsReturnedUnchanged) {
  // H = [[4, 1], [1, 3]], g = (1, 2): -H^-1 g = -(1, 7) / 11, far inside the radius.
  const problem pr{2, {4.0, 1.0, 1.0, 3.0}, {1.0, 2.0}};
  const solver_run run = run_solver(pr, 10.0);
  EXPECT_EQ(run.lambda, 0.0);
  EXPECT_NEAR(run.p[0], -1.0 / 11.0, 1e-15);
  EXPECT_NEAR(run.p[1], -7.0 / 11.0, 1e-15);
  // -g'H^-1 g / 2.
  EXPECT_NEAR(run.predicted, -15.0 / 22.0, 1e-15);
}

TEST(SubproblemSolver, StepJustBeyondRadiusStopsAtStartingShift) {
  // H = diag(1, 3), g = (-2, 0), radius 1: the shift 0.9 gives |p| = 2 / 1.9,
  // within 10 % beyond the radius, so no Newton update follows.
  const problem pr{2, {1.0, 0.0, 0.0, 3.0}, {-2.0, 0.0}};
  const solver_run run = run_solver(pr, 1.0, 0.9);
  EXPECT_EQ(run.lambda, 0.9);
  EXPECT_NEAR(run.p[0], 2.0 / 1.9, 1e-15);
  EXPECT_EQ(run.p[1], 0.0);
}

TEST(SubproblemSolver, NegativeCurvatureStepReachesBoundary) {
  // H = diag(-2, 1), g = (0.5, 1): the shift lies above 2 and the step has
  // the radius (within 10 %).
  const problem pr{2, {-2.0, 0.0, 0.0, 1.0}, {0.5, 1.0}};
  const solver_run run = run_solver(pr, 1.5);
  EXPECT_GT(run.lambda, 2.0);
  EXPECT_NEAR(norm(run.p), 1.5, 0.15);
  EXPECT_GE(run.bounds.negated_eigenvalue_bound, 2.0);
  expect_near_optimal(pr, 1.5, run);
}

// The retry and Newton loops end also on data they cannot solve: with a
// collapse error, or with a step that the caller sees is not finite.
TEST(SubproblemSolver, DataWithoutFiniteSolutionEnds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<problem> cases = {
      {2, {1.0, nan, nan, 1.0}, {1.0, 1.0}},
      {2, {1.0, 0.0, 0.0, 1.0}, {nan, 1.0}},
      {2, {1.0, 0.0, 0.0, inf}, {1.0, 1.0}},
      {2, {1.0, 0.0, 0.0, 1.0}, {-inf, 1.0}},
      // Zero gradient with the upper bound of the shift exactly -(smallest
      // eigenvalue): H + lambda I is singular at every shift the bracket allows.
      {1, {-1.0}, {0.0}},
  };
  for (const problem& pr : cases) {
    SCOPED_TRACE(testing::Message() << "h " << pr.h.back() << " g " << pr.g[0]);
    try {
      EXPECT_FALSE(quarn::is_finite(run_solver(pr, 1.0).predicted));
    } catch (const quarn::optimizer_trust_region_collapse_error&) {
    }
  }
}

}  // namespace
