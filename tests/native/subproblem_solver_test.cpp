#include "optimization/subproblem_solver.h"

#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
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

// A zero gradient on a singular semi-definite Hessian: the step stays 0
// while the shift sinks towards 0, where the curvature along every
// direction, at least the shift, never passes the hard-case test. The bound
// on the number of factorizations ends the solve.
TEST(SubproblemSolver, ZeroGradientOnSingularSemiDefiniteHessianEndsWithCollapse) {
  const std::vector<problem> cases = {
      {2, {1.0, 1.0, 1.0, 1.0}, {0.0, 0.0}},
      {2, {4.0, 2.0, 2.0, 1.0}, {0.0, 0.0}},
      {3, std::vector<double>(9, 1.0), {0.0, 0.0, 0.0}},
  };
  for (const problem& pr : cases) {
    SCOPED_TRACE(testing::Message() << "n " << pr.n << " h(0, 0) " << pr.h[0]);
    EXPECT_THROW(run_solver(pr, 1.0), quarn::optimizer_trust_region_collapse_error);
  }
}

// The shift iteration written out step by step on a matrix held in full,
// with a Cholesky factorization and triangular solves of its own, so that the
// solver's shifts, bounds and steps can be compared with it and not only with
// the optimum.
class reference_more_sorensen {
 public:
  // The norms and the first bound on -(smallest eigenvalue) of a search.
  explicit reference_more_sorensen(const problem& pr) : pr_{pr}, n_{pr.n}, l_(n_ * n_) {
    bounds_.gradient_norm = norm(pr.g);
    bounds_.negated_eigenvalue_bound = std::numeric_limits<double>::lowest();
    for (int i = 0; i < n_; ++i) {
      double row_sum = 0.0;
      for (int j = 0; j < n_; ++j) row_sum += std::abs(h(i, j));
      bounds_.hessian_norm = std::max(bounds_.hessian_norm, row_sum);
      bounds_.negated_eigenvalue_bound = std::max(bounds_.negated_eigenvalue_bound, -h(i, i));
    }
  }

  struct outcome {
    double predicted = 0.0;
    double lambda = 0.0;
    subproblem_bounds bounds;
    std::vector<double> p;
  };

  // A fresh solve at the first radius, then a warm one at each later radius,
  // whose bracket of the shift starts at the previous shift.
  std::vector<outcome> solve_sequence(const std::vector<double>& radii) {
    std::vector<outcome> outcomes;
    for (const double radius : radii) {
      const double lower =
          outcomes.empty() ? std::max(bounds_.negated_eigenvalue_bound, 0.0) : lambda_;
      const double gradient_term = bounds_.gradient_norm / radius;
      bounds_.lambda_upper = gradient_term + bounds_.hessian_norm;
      bounds_.lambda_lower = std::max(gradient_term - bounds_.hessian_norm, lower);
      const double predicted = solve(radius);
      outcomes.push_back({predicted, lambda_, bounds_, p_});
    }
    return outcomes;
  }

 private:
  double h(int i, int j) const { return pr_.h[i + j * n_]; }
  double& l(int i, int j) { return l_[i + j * n_]; }

  // Cholesky factor of H + lambda I column by column; on failure returns the
  // order of the first leading minor that is not positive definite, with the
  // failing row filled in left of the diagonal.
  int factor() {
    for (int j = 0; j < n_; ++j) {
      for (int i = j; i < n_; ++i) {
        double sum = h(i, j) + (i == j ? lambda_ : 0.0);
        for (int m = 0; m < j; ++m) sum -= l(i, m) * l(j, m);
        if (i > j) {
          l(i, j) = sum / l(j, j);
        } else if (sum > 0.0) {
          l(j, j) = std::sqrt(sum);
        } else {
          return j + 1;
        }
      }
    }
    return 0;
  }

  // x := L^-1 x or x := L^-T x.
  void forward(std::vector<double>& x) {
    for (int i = 0; i < n_; ++i) {
      for (int m = 0; m < i; ++m) x[i] -= l(i, m) * x[m];
      x[i] /= l(i, i);
    }
  }
  void backward(std::vector<double>& x, int order) {
    for (int i = order - 1; i >= 0; --i) {
      for (int m = i + 1; m < order; ++m) x[i] -= l(m, i) * x[m];
      x[i] /= l(i, i);
    }
  }

  void safeguard() {
    const subproblem_bounds& b = bounds_;
    lambda_ = std::min(b.lambda_upper, std::max(b.lambda_lower, lambda_));
    if (lambda_ <= b.negated_eigenvalue_bound) {
      lambda_ = std::max(std::sqrt(b.lambda_lower * b.lambda_upper), 0.001 * b.lambda_upper);
    }
  }

  void raise_eigenvalue_bound(double candidate) {
    bounds_.negated_eigenvalue_bound = std::max(candidate, bounds_.negated_eigenvalue_bound);
    bounds_.lambda_lower = std::max(bounds_.negated_eigenvalue_bound, bounds_.lambda_lower);
  }

  // Factorizations of H + lambda I until one succeeds, each failure raising
  // the bound on -(smallest eigenvalue) by the shift that makes the failed
  // pivot zero.
  void factor_with_retries() {
    safeguard();
    for (int info = factor(); info != 0; info = factor()) {
      const int k = info - 1;
      if (k == 0) {
        raise_eigenvalue_bound(-h(0, 0));
      } else {
        std::vector<double> w(k);
        double pivot = h(k, k) + lambda_;
        for (int m = 0; m < k; ++m) {
          w[m] = l(k, m);
          pivot -= w[m] * w[m];
        }
        backward(w, k);
        raise_eigenvalue_bound(lambda_ - pivot / (1.0 + norm(w) * norm(w)));
      }
      safeguard();
    }
  }

  // L^-T e for the +-1 vector e of the LINPACK condition estimator, scaled to
  // unit length.
  std::vector<double> near_null_direction() {
    std::vector<double> sums(n_, 0.0);
    std::vector<double> e(n_);
    for (int k = 0; k < n_; ++k) {
      const auto score = [&](double y) {
        double total = std::abs(y);
        for (int j = k + 1; j < n_; ++j) total += std::abs(sums[j] + l(j, k) * y) / l(j, j);
        return total;
      };
      const double plus = (1.0 - sums[k]) / l(k, k);
      const double minus = (-1.0 - sums[k]) / l(k, k);
      e[k] = score(plus) > score(minus) ? 1.0 : -1.0;
      const double y = e[k] > 0.0 ? plus : minus;
      for (int j = k + 1; j < n_; ++j) sums[j] += l(j, k) * y;
    }
    backward(e, n_);
    const double length = norm(e);
    for (double& entry : e) entry /= length;
    return e;
  }

  enum class next { stop, newton };

  // For a step inside the radius: moves it to the boundary along the
  // near-null direction when that costs little, otherwise tightens the bound
  // on -(smallest eigenvalue) from that direction; the flag makes it final.
  next hard_case(double radius, double c, bool final_flag) {
    const std::vector<double> z = near_null_direction();
    double a = 0.0;
    for (int i = 0; i < n_; ++i) a += z[i] * p_[i];
    const double room = radius * radius - norm(p_) * norm(p_);
    const double tau = room / (a + (std::signbit(a) ? -1.0 : 1.0) * std::sqrt(a * a + room));
    double u = 0.0;  // |L' z|^2
    for (int i = 0; i < n_; ++i) {
      double entry = 0.0;
      for (int m = i; m < n_; ++m) entry += l(m, i) * z[m];
      u += entry * entry;
    }
    const double scale = c + lambda_ * radius * radius;
    const double threshold = scale > 0.0 ? 0.19 * scale : 0.0;
    if (tau * tau * u <= threshold && (!final_flag || tau * tau * u <= lambda_ * room)) {
      for (int i = 0; i < n_; ++i) p_[i] += tau * z[i];
      return next::stop;
    }
    raise_eigenvalue_bound(lambda_ - u);
    return final_flag || tau * tau * u <= threshold ? next::stop : next::newton;
  }

  double solve(double radius) {
    for (int iteration = 0;; ++iteration) {
      if (iteration == 1000) {
        ADD_FAILURE() << "the reference iteration does not end";
        break;
      }
      factor_with_retries();
      std::vector<double> w(n_);
      for (int i = 0; i < n_; ++i) w[i] = -pr_.g[i];
      forward(w);
      const double c = norm(w) * norm(w);
      p_ = w;
      backward(p_, n_);
      const double length = norm(p_);
      if (radius > length) {
        bounds_.lambda_upper = std::min(lambda_, bounds_.lambda_upper);
      } else {
        bounds_.lambda_lower = std::max(lambda_, bounds_.lambda_lower);
      }
      const bool near = std::abs(radius - length) <= 0.1 * radius;
      if (near && length >= radius) break;
      if (length < radius && hard_case(radius, c, near || lambda_ == 0.0) == next::stop) break;
      if (length == 0.0) {
        lambda_ = bounds_.negated_eigenvalue_bound;
      } else {
        std::vector<double> q = p_;
        forward(q);
        const double ratio = length / norm(q);
        lambda_ += ratio * ratio * (length - radius) / radius;
        safeguard();
      }
    }
    return pr_.model_value(p_);
  }

  const problem& pr_;
  int n_;
  std::vector<double> l_;
  subproblem_bounds bounds_;
  double lambda_ = 0.0;
  std::vector<double> p_;
};

// A fresh solve at the first radius and warm ones at the later radii, each
// compared with the reference iteration.
void expect_reference_iteration(const problem& pr, const std::vector<double>& radii) {
  const auto expected = reference_more_sorensen{pr}.solve_sequence(radii);
  const auto h = symmetric_array(pr);
  const auto g = to_n_array(pr.g);
  n_array<double, 1> p{pr.n};
  quarn::subproblem_solver_impl solver;
  subproblem_bounds bounds = quarn::make_subproblem_bounds(g, radii[0], h);
  double lambda = 0.0;
  const auto close = [](double value) { return 1e-12 * (1.0 + std::abs(value)); };
  for (std::size_t k = 0; k < radii.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "radius " << radii[k]);
    const double predicted = k == 0 ? solver.solve(bounds, g, lambda, radii[k], h, p)
                                    : solver.solve_warm(bounds, g, lambda, radii[k], h, p);
    const auto& e = expected[k];
    EXPECT_NEAR(lambda, e.lambda, close(e.lambda));
    EXPECT_NEAR(predicted, e.predicted, close(e.predicted));
    for (int i = 0; i < pr.n; ++i) EXPECT_NEAR(p[i], e.p[i], close(radii[k])) << i;
    EXPECT_NEAR(bounds.lambda_lower, e.bounds.lambda_lower, close(e.bounds.lambda_lower));
    EXPECT_NEAR(bounds.lambda_upper, e.bounds.lambda_upper, close(e.bounds.lambda_upper));
    EXPECT_NEAR(bounds.negated_eigenvalue_bound, e.bounds.negated_eigenvalue_bound,
                close(e.bounds.negated_eigenvalue_bound));
  }
}

// Each case takes a different road through the iteration; a warm solve at a
// quarter of the radius follows.
TEST(SubproblemSolver, ShiftsBoundsAndStepsFollowTheReferenceIteration) {
  struct iteration_case {
    std::string name;
    problem pr;
    double radius;
  };
  const std::vector<iteration_case> cases = {
      {"Newton step inside the radius", {2, {4.0, 1.0, 1.0, 3.0}, {1.0, 2.0}}, 10.0},
      {"Newton updates of the shift", {2, {4.0, 1.0, 1.0, 3.0}, {1.0, 2.0}}, 0.3},
      {"negative curvature along the gradient", {2, {-2.0, 0.0, 0.0, 1.0}, {0.5, 1.0}}, 1.5},
      {"failed factorizations raise the bound",
       {3, {2.0, 1.0, 0.0, 1.0, -1.0, 2.0, 0.0, 2.0, 1.0}, {1.0, -0.5, 0.25}},
       1.0},
      {"hard case completed along the near-null direction",
       {2, {-1.0, 0.0, 0.0, 2.0}, {0.0, 1.0}},
       2.0},
      // The step is the near-null direction alone, whose sign the estimator's
      // ties decide.
      {"zero gradient at a saddle", {2, {-1.0, 0.0, 0.0, 2.0}, {0.0, 0.0}}, 1.0},
      // The bound on -(smallest eigenvalue) is 0 and the shift starts at
      // 0.001 hi.
      {"zero diagonal entry", {2, {0.0, 0.0, 0.0, 10.0}, {1e-3, 0.0}}, 1.0},
      // A bound of 1e-4 next to hi of 10: the shift starts at sqrt(lo hi).
      {"slightly negative curvature", {2, {-1e-4, 0.0, 0.0, 10.0}, {0.1, 0.1}}, 1.0},
  };
  for (const iteration_case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_reference_iteration(c.pr, {c.radius, 0.25 * c.radius});
  }
}

TEST_P(SubproblemSolverReference, FollowsTheReferenceIterationOnRandomProblems) {
  const spectrum kind = GetParam();
  std::mt19937 rng(4242 + static_cast<int>(kind));
  const int smallest_n = kind == spectrum::hard_case ? 2 : 1;
  for (int n = smallest_n; n <= 5; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      const problem pr = random_problem(n, kind, rng);
      const double radius = random_radius(kind, rng);
      SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial);
      expect_reference_iteration(pr, {radius, 0.5 * radius, 0.1 * radius});
    }
  }
}

}  // namespace
