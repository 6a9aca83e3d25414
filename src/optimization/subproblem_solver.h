#pragma once

// The trust-region subproblem: minimize m(p) = g'p + p'Hp / 2 subject to
// |p| <= radius, solved by the More-Sorensen iteration on the shift lambda
// with Cholesky factorizations of H + lambda I.

#include "n_array/n_array.h"

namespace quarn {

// The safeguards of one step search, built once and carried through all its
// trial steps; the two lower bounds only grow.
struct subproblem_bounds {
  // Euclidean norm of g.
  double gradient_norm = 0.0;
  // Largest absolute row sum of the symmetric H.
  double hessian_norm = 0.0;
  // Lower and upper bound for lambda.
  double lambda_lower = 0.0;
  double lambda_upper = 0.0;
  // Lower bound for -(smallest eigenvalue of H).
  double negated_eigenvalue_bound = 0.0;
};

// The bounds of a fresh step search for the gradient g, the radius and the
// symmetric H (lower triangle).
subproblem_bounds make_subproblem_bounds(n_array_view<const double, 1> g, double radius,
                                         n_array_view<const double, 2, symmetric_structure> h);

class subproblem_solver {
 public:
  virtual ~subproblem_solver() = default;

  // Writes the step into p (n = the size of p), updates lambda (the starting
  // shift on entry, the shift of the last factorization on return) and the
  // bounds, and returns the predicted change m(p).
  virtual double solve(subproblem_bounds& bounds, n_array_view<const double, 1> g, double& lambda,
                       double radius, n_array_view<const double, 2, symmetric_structure> h,
                       n_array_view<double, 1> p) = 0;

  // The same for a later trial of one search, after the radius shrank: the
  // bracket of lambda is re-derived for the new radius, never below the
  // previous shift.
  virtual double solve_warm(subproblem_bounds& bounds, n_array_view<const double, 1> g,
                            double& lambda, double radius,
                            n_array_view<const double, 2, symmetric_structure> h,
                            n_array_view<double, 1> p) = 0;
};

class subproblem_solver_impl final : public subproblem_solver {
 public:
  double solve(subproblem_bounds& bounds, n_array_view<const double, 1> g, double& lambda,
               double radius, n_array_view<const double, 2, symmetric_structure> h,
               n_array_view<double, 1> p) override;
  double solve_warm(subproblem_bounds& bounds, n_array_view<const double, 1> g, double& lambda,
                    double radius, n_array_view<const double, 2, symmetric_structure> h,
                    n_array_view<double, 1> p) override;
};

}  // namespace quarn
