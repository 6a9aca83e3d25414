#pragma once

// Small random two-class problems for the logistic objectives: a normalized
// design (centred columns of unit norm and, when asked, a bias column of
// 1/sqrt(n)), targets coded -1/+1 drawn from a logistic model, and
// reference computations of the logistic loss and its fits in long double,
// written without BLAS or LAPACK.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <variant>
#include <vector>

#include "model/linear_linked_regression/logistic_log_likelihood_loss_link.h"
#include "model/ridge_regularizer.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"
#include "test_support/dense_reference.h"

namespace test_support {

struct logistic_problem {
  quarn::n_array<double, 2> design;
  quarn::n_array<double, 1> target;  // -1 or +1
};

// n rows, p feature columns (plus the bias column when asked) whose rows are
// correlated Gaussians; the targets follow true weights of size `signal`
// scaled by sqrt(n), so that the classes overlap but the fit is informative.
inline logistic_problem make_logistic_problem(std::int64_t n, std::int64_t p, bool with_bias,
                                              unsigned seed, double signal = 1.0) {
  std::mt19937 generator{seed};
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  const std::int64_t cols = p + (with_bias ? 1 : 0);
  logistic_problem problem{quarn::n_array<double, 2>{n, cols}, quarn::n_array<double, 1>{n}};
  for (std::int64_t i = 0; i < n; ++i) {
    double previous = 0.0;
    for (std::int64_t j = 0; j < p; ++j) {
      previous = 0.5 * previous + normal(generator);
      problem.design(i, j) = previous;
    }
  }
  for (std::int64_t j = 0; j < p; ++j) {
    double mean = 0.0;
    for (std::int64_t i = 0; i < n; ++i) mean += problem.design(i, j);
    mean /= static_cast<double>(n);
    double norm = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      problem.design(i, j) -= mean;
      norm += problem.design(i, j) * problem.design(i, j);
    }
    norm = std::sqrt(norm);
    for (std::int64_t i = 0; i < n; ++i) problem.design(i, j) /= norm;
  }
  if (with_bias) {
    for (std::int64_t i = 0; i < n; ++i) problem.design(i, p) = 1.0 / std::sqrt(double(n));
  }
  std::vector<double> truth(cols);
  for (std::int64_t j = 0; j < cols; ++j) {
    truth[j] = signal * std::sqrt(double(n)) * (j % 2 == 0 ? 1.0 : -0.6) / (1.0 + j);
  }
  for (std::int64_t i = 0; i < n; ++i) {
    double eta = 0.0;
    for (std::int64_t j = 0; j < cols; ++j) eta += problem.design(i, j) * truth[j];
    problem.target[i] = uniform(generator) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : -1.0;
  }
  return problem;
}

// A problem and a ridge penalty over it: the group or fixed value of every
// variable, and the hyperparameters of the groups.
struct penalized_problem_case {
  const char* name;
  std::int64_t n;
  std::int64_t p;
  bool with_bias;
  std::vector<quarn::model::variable_assignment> groups;
  std::vector<double> theta;
  double signal = 1.0;

  logistic_problem make_problem(unsigned seed) const {
    return make_logistic_problem(n, p, with_bias, seed, signal);
  }
};

inline std::shared_ptr<quarn::model::linear_loss_link> logistic_link() {
  return quarn::model::make_logistic_log_likelihood_loss_link();
}

inline std::shared_ptr<const quarn::model::regularizer> make_ridge(
    const std::vector<quarn::model::variable_assignment>& assignments) {
  return std::make_shared<quarn::model::ridge_regularizer>(quarn::model::variable_mapping{
      static_cast<std::int64_t>(assignments.size()), assignments.data()});
}

// The ridge penalties tau_v^2 of every variable: the hyperparameter of its
// group or its fixed value.
inline dense_vector ridge_penalties(const std::vector<quarn::model::variable_assignment>& groups,
                                    const std::vector<double>& theta) {
  dense_vector penalties(groups.size());
  for (std::size_t v = 0; v < groups.size(); ++v) {
    const long double tau = std::holds_alternative<long>(groups[v])
                                ? theta[std::get<long>(groups[v])]
                                : std::get<double>(groups[v]);
    penalties[v] = tau * tau;
  }
  return penalties;
}

inline long double logistic_loss(long double y, long double eta) {
  return std::log1p(std::exp(-y * eta));
}
// d/deta and d2/deta2 of the loss.
inline long double logistic_loss_derivative(long double y, long double eta) {
  return -y / (1.0L + std::exp(y * eta));
}
inline long double logistic_loss_second_derivative(long double eta) {
  const long double s = 1.0L / (1.0L + std::exp(-eta));
  return s * (1.0L - s);
}

// The Hessian X^T diag(l'') X + diag(penalties) of the ridge-penalized loss at w.
inline dense_matrix penalized_loss_hessian(const dense_matrix& x, const dense_vector& w,
                                           const dense_vector& penalties) {
  const dense_vector eta = multiply(x, w);
  dense_matrix hessian(x.cols, x.cols);
  for (std::int64_t a = 0; a < x.cols; ++a) {
    for (std::int64_t b = 0; b < x.cols; ++b) {
      for (std::int64_t i = 0; i < x.rows; ++i) {
        hessian(a, b) += x(i, a) * logistic_loss_second_derivative(eta[i]) * x(i, b);
      }
    }
    hessian(a, a) += penalties[a];
  }
  return hessian;
}

// The minimizer of the ridge-penalized logistic loss over the rows for which
// keep(i) is true, by Newton's method from w0 in long double.
template <class Keep>
dense_vector fit_penalized_logistic(const dense_matrix& x, const dense_vector& y,
                                    const dense_vector& penalties, dense_vector w, Keep keep) {
  for (int iteration = 0; iteration < 50; ++iteration) {
    const dense_vector eta = multiply(x, w);
    dense_matrix hessian(x.cols, x.cols);
    dense_vector gradient(x.cols, 0.0L);
    for (std::int64_t a = 0; a < x.cols; ++a) {
      gradient[a] = penalties[a] * w[a];
      hessian(a, a) = penalties[a];
    }
    for (std::int64_t i = 0; i < x.rows; ++i) {
      if (!keep(i)) continue;
      const long double l1 = logistic_loss_derivative(y[i], eta[i]);
      const long double l2 = logistic_loss_second_derivative(eta[i]);
      for (std::int64_t a = 0; a < x.cols; ++a) {
        gradient[a] += x(i, a) * l1;
        for (std::int64_t b = 0; b < x.cols; ++b) hessian(a, b) += x(i, a) * l2 * x(i, b);
      }
    }
    const dense_vector step = solve(hessian, gradient);
    long double size = 0.0L;
    for (std::int64_t a = 0; a < x.cols; ++a) {
      w[a] -= step[a];
      size = std::max(size, std::fabs(step[a]));
    }
    if (size < 1e-16L) break;
  }
  return w;
}

inline std::vector<double> as_doubles(const dense_vector& v) { return {v.begin(), v.end()}; }

}  // namespace test_support
