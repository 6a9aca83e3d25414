#pragma once

// Small random regression problems, normalized the way the ridge model does
// it: centred feature columns of unit norm, an optional bias column of
// 1/sqrt(n) in every row, and a target of unit norm whose mean is not zero,
// so that the bias weight matters.

#include <cmath>
#include <cstdint>
#include <random>

#include "n_array/n_array.h"

namespace test_support {

struct ridge_problem {
  quarn::n_array<double, 2> design;
  quarn::n_array<double, 1> target;
};

inline void scale_to_unit_norm(quarn::n_array_view<double, 1> v) {
  double norm = 0.0;
  for (const double e : v) norm += e * e;
  norm = std::sqrt(norm);
  for (double& e : v) e /= norm;
}

inline void center_and_scale(quarn::n_array_view<double, 1> v) {
  double mean = 0.0;
  for (const double e : v) mean += e;
  mean /= static_cast<double>(v.size());
  for (double& e : v) e -= mean;
  scale_to_unit_norm(v);
}

// n rows, p features with some correlation between them, plus the bias
// column when asked; the target is a noisy linear function of the features.
inline ridge_problem make_ridge_problem(std::int64_t n, std::int64_t p, bool with_bias,
                                        unsigned seed) {
  std::mt19937 generator{seed};
  std::normal_distribution<double> normal;
  const std::int64_t m = p + (with_bias ? 1 : 0);
  ridge_problem problem{quarn::n_array<double, 2>{n, m}, quarn::n_array<double, 1>{n}};
  quarn::n_array<double, 2>& x = problem.design;
  for (std::int64_t i = 0; i < n; ++i) {
    const double shared = normal(generator);
    for (std::int64_t j = 0; j < p; ++j) x(i, j) = normal(generator) + 0.5 * shared;
    double y = 1.0 + normal(generator) * 0.5;
    for (std::int64_t j = 0; j < p; ++j) y += x(i, j) * (1.0 + 0.3 * static_cast<double>(j));
    problem.target(i) = y;
  }
  for (std::int64_t j = 0; j < p; ++j) center_and_scale(x.view().column(j));
  if (with_bias) {
    for (std::int64_t i = 0; i < n; ++i) x(i, p) = 1.0 / std::sqrt(static_cast<double>(n));
  }
  scale_to_unit_norm(problem.target);
  return problem;
}

}  // namespace test_support
