/*
 * Builds second_order_objective instances for optimizer tests from std::function members.
 * compute_value counts every call and reports a NaN value as undefined; compute_hessian counts
 * derivative evaluations and takes its definedness from derivatives_defined; on_iteration counts
 * iterations and records each value, so tests can inspect the optimizer's path. rosenbrock and
 * separable_quadratic fill the three functions with closed-form problems.
 */
#pragma once

// Objectives for optimizer tests, assembled from plain functions.

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "optimization/objective.h"

namespace quarn::test_support {

// An objective assembled from three functions, counting its evaluations.
// The value function returns NaN where the objective is to be undefined.
struct function_objective : second_order_objective {
  std::function<double(point_view)> value;
  std::function<void(point_view, gradient_view)> gradient;
  std::function<void(point_view, hessian_view)> hessian;
  // Where the derivatives are reported as defined.
  std::function<bool(point_view)> derivatives_defined = [](point_view) { return true; };
  int value_evaluations = 0;
  int derivative_evaluations = 0;
  int iterations = 0;

  // Counted even when the value turns out NaN and the point is reported undefined.
  bool compute_value(point_view x, double* out) override {
    ++value_evaluations;
    *out = value(x);
    return !std::isnan(*out);
  }
  // Neither counted nor ever reported undefined.
  bool compute_gradient(point_view x, gradient_view out) override {
    gradient(x, out);
    return true;
  }
  bool compute_hessian(point_view x, hessian_view out) override {
    ++derivative_evaluations;
    // The Hessian is written before definedness is checked, so the output is filled even when
    // false is returned.
    hessian(x, out);
    return derivatives_defined(x);
  }
  void on_iteration(double value_now, point_view, const_gradient_view,
                    const_hessian_view) override {
    ++iterations;
    iteration_values.push_back(value_now);
  }

  std::vector<double> iteration_values;
};

// (1 - x)^2 + 100 (y - x^2)^2.
inline function_objective rosenbrock() {
  function_objective f;
  f.value = [](point_view x) {
    const double a = x[1] - x[0] * x[0];
    const double b = 1.0 - x[0];
    return 100.0 * a * a + b * b;
  };
  f.gradient = [](point_view x, gradient_view g) {
    const double a = x[1] - x[0] * x[0];
    g[0] = -400.0 * x[0] * a - 2.0 * (1.0 - x[0]);
    g[1] = 200.0 * a;
  };
  // Only the lower triangle is written. At (1, 1): h(0, 0) = 1200 - 400 + 2 = 802, h(1, 0) = -400,
  // h(1, 1) = 200.
  f.hessian = [](point_view x, hessian_view h) {
    h(0, 0) = 1200.0 * x[0] * x[0] - 400.0 * x[1] + 2.0;
    h(1, 0) = -400.0 * x[0];
    h(1, 1) = 200.0;
  };
  return f;
}

// f(x) = c + s'x + x'diag(d)x / 2.
inline function_objective separable_quadratic(double c, std::vector<double> s,
                                              std::vector<double> d) {
  function_objective f;
  // s and d are captured by copy, so the objective does not depend on the caller's vectors.
  f.value = [=](point_view x) {
    double v = c;
    for (std::size_t i = 0; i < s.size(); ++i) v += s[i] * x[i] + 0.5 * d[i] * x[i] * x[i];
    return v;
  };
  f.gradient = [=](point_view x, gradient_view g) {
    for (std::size_t i = 0; i < s.size(); ++i) g[i] = s[i] + d[i] * x[i];
  };
  f.hessian = [=](point_view, hessian_view h) {
    for (std::size_t j = 0; j < d.size(); ++j) {
      // Rows from j downward fill only the lower triangle, with zeros off the diagonal.
      for (std::size_t i = j; i < d.size(); ++i) h(i, j) = i == j ? d[i] : 0.0;
    }
  };
  return f;
}

}  // namespace quarn::test_support
