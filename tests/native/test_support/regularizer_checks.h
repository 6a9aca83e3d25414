#pragma once

// Checks shared by the tests of the regularizer kinds: a dense copy of the
// sparse hyperparameter derivative matrices (after checking their structure)
// and a check of every derivative operation against central differences of
// the operation one order below.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/sparse_matrix.h"
#include "model/regularizer.h"
#include "test_support/vector_views.h"

namespace quarn::test_support {

struct dense_matrix {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<double> entries;  // row-major

  dense_matrix(std::int64_t rows, std::int64_t cols)
      : rows{rows}, cols{cols}, entries(static_cast<std::size_t>(rows * cols), 0.0) {}
  double& operator()(std::int64_t r, std::int64_t c) {
    return entries[static_cast<std::size_t>(r * cols + c)];
  }
  double operator()(std::int64_t r, std::int64_t c) const {
    return entries[static_cast<std::size_t>(r * cols + c)];
  }
};

// The dense form of a CSR matrix. Also checks that it is well formed as the
// regularizers promise: offsets ascending from 0 to the number of stored
// entries (the arrays sized exactly), column indices ascending within a row
// and in range, and no stored entry equal to 0.0.
inline dense_matrix to_dense(const sparse_matrix& matrix) {
  dense_matrix dense{matrix.rows(), matrix.cols()};
  const auto offsets = matrix.row_offsets();
  const auto columns = matrix.column_indices();
  const auto values = matrix.values();
  EXPECT_EQ(offsets.size(), matrix.rows() + 1);
  if (offsets.size() != matrix.rows() + 1) return dense;
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(offsets[matrix.rows()], values.size());
  EXPECT_EQ(columns.size(), values.size());
  for (std::int64_t r = 0; r < matrix.rows(); ++r) {
    EXPECT_LE(offsets[r], offsets[r + 1]) << "row " << r;
    for (std::int64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
      EXPECT_TRUE(columns[k] >= 0 && columns[k] < matrix.cols()) << "row " << r;
      if (k > offsets[r]) {
        EXPECT_LT(columns[k - 1], columns[k]) << "row " << r;
      }
      EXPECT_NE(values[k], 0.0) << "row " << r << " column " << columns[k];
      dense(r, columns[k]) = values[k];
    }
  }
  return dense;
}

using dense_operation = model::regularizer_status (model::regularizer::*)(
    n_array_view<const double, 1>, n_array_view<const double, 1>, n_array_view<double, 1>) const;
using sparse_operation = model::regularizer_status (model::regularizer::*)(
    n_array_view<const double, 1>, n_array_view<const double, 1>, sparse_matrix&) const;

// A dense derivative operation's result, zeros where it reports `zero`.
inline std::vector<double> dense_result(const model::regularizer& penalty,
                                        dense_operation operation, const std::vector<double>& theta,
                                        const std::vector<double>& w) {
  std::vector<double> out(w.size(), std::nan(""));
  const auto status = (penalty.*operation)(view_of(theta), view_of(w),
                                           {out.data(), static_cast<std::int64_t>(out.size())});
  EXPECT_NE(status, model::regularizer_status::undefined);
  if (status == model::regularizer_status::zero) out.assign(w.size(), 0.0);
  return out;
}

// A sparse derivative operation's result in dense form, zeros where it
// reports `zero`.
inline dense_matrix sparse_result(const model::regularizer& penalty, sparse_operation operation,
                                  const std::vector<double>& theta, const std::vector<double>& w,
                                  std::int64_t rows) {
  sparse_matrix out;
  const auto status = (penalty.*operation)(view_of(theta), view_of(w), out);
  EXPECT_NE(status, model::regularizer_status::undefined);
  if (status == model::regularizer_status::zero) {
    return dense_matrix{rows, static_cast<std::int64_t>(w.size())};
  }
  EXPECT_EQ(out.rows(), rows);
  EXPECT_EQ(out.cols(), static_cast<std::int64_t>(w.size()));
  return to_dense(out);
}

// A 1 x 1 matrix holding 42.0, to show that an operation reporting `zero`
// left its output untouched.
struct sparse_sentinel {
  sparse_matrix matrix;
  sparse_sentinel() {
    n_array<double, 1> values{1};
    values[0] = 42.0;
    n_array<std::int64_t, 1> columns{1};
    columns[0] = 0;
    n_array<std::int64_t, 1> offsets{2};
    offsets[0] = 0;
    offsets[1] = 1;
    matrix = sparse_matrix{1, 1, std::move(values), std::move(columns), std::move(offsets)};
  }
  bool untouched() const {
    return matrix.rows() == 1 && matrix.cols() == 1 && matrix.values().size() == 1 &&
           matrix.values()[0] == 42.0;
  }
};

// A dense operation's output, NaN where it wrote nothing, after checking its
// status.
inline std::vector<double> run_dense(const model::regularizer& penalty, dense_operation operation,
                                     const std::vector<double>& theta, const std::vector<double>& w,
                                     model::regularizer_status expected_status) {
  std::vector<double> out(w.size(), std::nan(""));
  EXPECT_EQ((penalty.*operation)(view_of(theta), view_of(w),
                                 {out.data(), static_cast<std::int64_t>(out.size())}),
            expected_status);
  return out;
}

using matrix_rows = std::vector<std::vector<double>>;

inline matrix_rows rows_of(const dense_matrix& m) {
  matrix_rows rows;
  for (std::int64_t r = 0; r < m.rows; ++r) {
    rows.emplace_back(m.entries.begin() + r * m.cols, m.entries.begin() + (r + 1) * m.cols);
  }
  return rows;
}

inline void expect_close(double analytic, double difference, double tolerance,
                         const std::string& what) {
  EXPECT_NEAR(analytic, difference, tolerance * (1.0 + std::fabs(analytic))) << what;
}

// Every derivative operation of `penalty` at (theta, w) against a central
// difference with the given step of the operation one order below it, in w
// for the dense chain value, gradient, Hessian, third and fourth derivative,
// and in theta for each hyperparameter matrix (the packed pair (i, j) as the
// derivative in theta_i of row j of the Jacobian).
inline void expect_derivatives_match_finite_differences(const model::regularizer& penalty,
                                                        const std::vector<double>& theta,
                                                        const std::vector<double>& w, double step,
                                                        double tolerance) {
  using model::regularizer;
  const std::int64_t n = static_cast<std::int64_t>(w.size());
  const std::int64_t h = penalty.num_hyperparameters();
  ASSERT_EQ(static_cast<std::int64_t>(theta.size()), h);

  const auto shifted = [](std::vector<double> point, std::int64_t k, double by) {
    point[static_cast<std::size_t>(k)] += by;
    return point;
  };
  const auto value_at = [&](const std::vector<double>& weights) {
    double value = std::nan("");
    EXPECT_TRUE(penalty.compute_value(view_of(theta), view_of(weights), value));
    return value;
  };

  // In w: value -> gradient, then each dense order from the one below.
  const auto gradient = dense_result(penalty, &regularizer::compute_gradient, theta, w);
  for (std::int64_t v = 0; v < n; ++v) {
    const double difference =
        (value_at(shifted(w, v, step)) - value_at(shifted(w, v, -step))) / (2 * step);
    expect_close(gradient[v], difference, tolerance, "gradient, variable " + std::to_string(v));
  }
  const dense_operation dense_chain[] = {
      &regularizer::compute_gradient, &regularizer::compute_hessian,
      &regularizer::compute_third_derivative, &regularizer::compute_fourth_derivative};
  for (std::size_t order = 1; order < std::size(dense_chain); ++order) {
    const auto analytic = dense_result(penalty, dense_chain[order], theta, w);
    for (std::int64_t v = 0; v < n; ++v) {
      const auto above = dense_result(penalty, dense_chain[order - 1], theta, shifted(w, v, step));
      const auto below = dense_result(penalty, dense_chain[order - 1], theta, shifted(w, v, -step));
      for (std::int64_t u = 0; u < n; ++u) {
        // Separable: the derivative of entry u in w_v vanishes for u != v.
        const double expected = u == v ? analytic[v] : 0.0;
        expect_close(expected, (above[u] - below[u]) / (2 * step), tolerance,
                     "w-derivative order " + std::to_string(order + 1) + ", entry " +
                         std::to_string(u) + " in w_" + std::to_string(v));
      }
    }
  }

  // In theta: each dense derivative against its Jacobian.
  const struct {
    dense_operation base;
    sparse_operation jacobian;
    const char* name;
  } jacobians[] = {
      {&regularizer::compute_gradient, &regularizer::compute_gradient_hyperparameter_jacobian,
       "gradient Jacobian"},
      {&regularizer::compute_hessian, &regularizer::compute_hessian_hyperparameter_jacobian,
       "Hessian Jacobian"},
      {&regularizer::compute_third_derivative,
       &regularizer::compute_third_derivative_hyperparameter_jacobian, "third-derivative Jacobian"},
  };
  for (const auto& check : jacobians) {
    const auto analytic = sparse_result(penalty, check.jacobian, theta, w, h);
    for (std::int64_t j = 0; j < h; ++j) {
      const auto above = dense_result(penalty, check.base, shifted(theta, j, step), w);
      const auto below = dense_result(penalty, check.base, shifted(theta, j, -step), w);
      for (std::int64_t v = 0; v < n; ++v) {
        expect_close(
            analytic(j, v), (above[v] - below[v]) / (2 * step), tolerance,
            std::string(check.name) + " row " + std::to_string(j) + " column " + std::to_string(v));
      }
    }
  }

  // In theta again: each Jacobian against its packed second derivative.
  const struct {
    sparse_operation jacobian;
    sparse_operation packed;
    const char* name;
  } packed_checks[] = {
      {&regularizer::compute_gradient_hyperparameter_jacobian,
       &regularizer::compute_gradient_hyperparameter_hessian, "packed gradient Hessian"},
      {&regularizer::compute_hessian_hyperparameter_jacobian,
       &regularizer::compute_hessian_hyperparameter_hessian, "packed Hessian Hessian"},
  };
  for (const auto& check : packed_checks) {
    const auto analytic = sparse_result(penalty, check.packed, theta, w, h * (h + 1) / 2);
    for (std::int64_t i = 0; i < h; ++i) {
      const auto above = sparse_result(penalty, check.jacobian, shifted(theta, i, step), w, h);
      const auto below = sparse_result(penalty, check.jacobian, shifted(theta, i, -step), w, h);
      for (std::int64_t j = i; j < h; ++j) {
        const std::int64_t row = model::packed_pair_index(i, j, h);
        for (std::int64_t v = 0; v < n; ++v) {
          expect_close(analytic(row, v), (above(j, v) - below(j, v)) / (2 * step), tolerance,
                       std::string(check.name) + " pair (" + std::to_string(i) + ", " +
                           std::to_string(j) + ") column " + std::to_string(v));
        }
      }
    }
  }
}

}  // namespace quarn::test_support
