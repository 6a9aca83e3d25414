#include "common/lapack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "test_support/strided_matrix.h"

namespace {

namespace lapack = quarn::lapack;
using quarn::diagonal_fill;
using quarn::fill_mode;
using quarn::side;
using quarn::svd_job;
using quarn::transpose;
using quarn::test_support::filled_strided_matrix;
using quarn::test_support::padding_marker;
using quarn::test_support::random_strided_matrix;
using quarn::test_support::strided_matrix;

// B B^T + n I, both triangles filled: comfortably positive definite.
template <class T>
strided_matrix<T> positive_definite(int n, int ld, std::uint32_t seed) {
  const strided_matrix<T> b = random_strided_matrix<T>(n, n, n, seed);
  strided_matrix<T> a = random_strided_matrix<T>(n, n, ld, seed + 1);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      double sum = i == j ? n : 0.0;
      for (int p = 0; p < n; ++p) sum += static_cast<double>(b(i, p)) * b(j, p);
      a(i, j) = static_cast<T>(sum);
    }
  }
  return a;
}

// Unblocked column Cholesky of the leading `order` block (lower), in double:
// the independent reference. Returns the Schur complement of pivot `order`
// when asked for one more column than it factors.
double leading_factor(strided_matrix<double>& a, int order) {
  for (int j = 0; j <= order && j < a.rows; ++j) {
    double d = a(j, j);
    for (int p = 0; p < j; ++p) d -= a(j, p) * a(j, p);
    if (j == order) return d;
    d = std::sqrt(d);
    a(j, j) = d;
    for (int i = j + 1; i < a.rows; ++i) {
      double s = a(i, j);
      for (int p = 0; p < j; ++p) s -= a(i, p) * a(j, p);
      a(i, j) = s / d;
    }
  }
  return 0.0;
}

template <class T>
strided_matrix<double> in_double(const strided_matrix<T>& m) {
  return {m.rows, m.cols, m.ld, std::vector<double>(m.data.begin(), m.data.end())};
}

// A positive definite matrix changed so that its leading minor of order
// `failing_order` is the first one that is not positive definite: that
// pivot's Schur complement becomes -1.
template <class T>
strided_matrix<T> indefinite_at(int n, int failing_order, std::uint32_t seed) {
  strided_matrix<T> a = positive_definite<T>(n, n + 3, seed);
  strided_matrix<double> work = in_double(a);
  const double schur = leading_factor(work, failing_order - 1);
  const int pivot = failing_order - 1;
  a(pivot, pivot) = static_cast<T>(a(pivot, pivot) - (schur + 1.0));
  return a;
}

struct failing_case {
  int n;
  int failing_order;
};

// After potrf reports a failure at order k: the first k - 1 columns of the
// leading block are its factor L1, and row k - 1 holds l with L1 l = A(k - 1,
// 0..k - 2), the partial factor row.
template <class T>
void check_partial_factor(failing_case c, double tolerance) {
  SCOPED_TRACE(testing::Message() << "n " << c.n << ", failing at " << c.failing_order);
  const strided_matrix<T> a = indefinite_at<T>(c.n, c.failing_order, 100 + c.n);
  strided_matrix<T> factor = a;
  ASSERT_EQ(lapack::potrf<T>(fill_mode::lower, c.n, factor.data.data(), factor.ld),
            c.failing_order);

  const int k = c.failing_order - 1;  // columns factored
  strided_matrix<double> reference = in_double(a);
  leading_factor(reference, k);
  const double scale = c.n;  // entries of A are of order n
  for (int j = 0; j < k; ++j) {
    for (int i = j; i < k; ++i) {
      EXPECT_NEAR(factor(i, j), reference(i, j), tolerance * std::sqrt(scale))
          << "L1(" << i << ", " << j << ")";
    }
  }
  // The residuals, independent of how the factor was computed.
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j <= i; ++j) {
      double l1_l1t = 0.0;
      for (int p = 0; p <= j; ++p) l1_l1t += static_cast<double>(factor(i, p)) * factor(j, p);
      EXPECT_NEAR(l1_l1t, a(i, j), tolerance * scale) << "L1 L1^T(" << i << ", " << j << ")";
    }
    double l1_l = 0.0;
    for (int p = 0; p <= i; ++p) l1_l += static_cast<double>(factor(i, p)) * factor(k, p);
    EXPECT_NEAR(l1_l, a(k, i), tolerance * scale) << "(L1 l)(" << i << ")";
  }
  // The upper triangle and the padding are not touched.
  for (int j = 0; j < c.n; ++j) {
    for (int i = 0; i < factor.ld; ++i) {
      if (i < j || i >= c.n) {
        ASSERT_EQ(factor(i, j), a(i, j)) << "(" << i << ", " << j << ")";
      }
    }
  }
}

TEST(LapackTest, PotrfLeavesPartialFactorOnIndefiniteMatrix) {
  // Small orders take the unblocked path; the large ones the blocked one,
  // failing both in an early block and late.
  for (const failing_case c :
       {failing_case{8, 5}, failing_case{9, 1}, failing_case{10, 10}, failing_case{200, 33},
        failing_case{200, 180}, failing_case{300, 290}}) {
    check_partial_factor<double>(c, 1e-13);
  }
}

TEST(LapackTest, SinglePrecisionPotrfLeavesPartialFactor) {
  check_partial_factor<float>({7, 4}, 1e-5);
}

TEST(LapackTest, PotrfReportsNanPivot) {
  const int n = 6;
  strided_matrix<double> nan_pivot = positive_definite<double>(n, n + 1, 3);
  nan_pivot(2, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(lapack::potrf<double>(fill_mode::lower, n, nan_pivot.data.data(), nan_pivot.ld), 3);

  // A NaN below the diagonal reaches the pivot of its row.
  strided_matrix<double> nan_entry = positive_definite<double>(n, n + 1, 4);
  nan_entry(3, 1) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(lapack::potrf<double>(fill_mode::lower, n, nan_entry.data.data(), nan_entry.ld), 4);
}

TEST(LapackTest, PotrfAndPotriFactorAndInvertEitherTriangle) {
  const int n = 40;
  for (const fill_mode fill : {fill_mode::lower, fill_mode::upper}) {
    SCOPED_TRACE(static_cast<int>(fill));
    strided_matrix<double> a = positive_definite<double>(n, n + 2, 5);
    // Mirror so that both triangles hold A.
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < j; ++i) a(i, j) = a(j, i);
    }
    const bool lower = fill == fill_mode::lower;
    strided_matrix<double> factor = a;
    ASSERT_EQ(lapack::potrf<double>(fill, n, factor.data.data(), factor.ld), 0);
    // L L^T or U^T U, read from the named triangle only.
    const auto f = [&](int i, int j) {
      if (lower) return i >= j ? factor(i, j) : 0.0;
      return i <= j ? factor(i, j) : 0.0;
    };
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int p = 0; p < n; ++p) sum += lower ? f(i, p) * f(j, p) : f(p, i) * f(p, j);
        EXPECT_NEAR(sum, a(i, j), 1e-12 * n);
      }
    }

    strided_matrix<double> inverse = factor;
    ASSERT_EQ(lapack::potri<double>(fill, n, inverse.data.data(), inverse.ld), 0);
    const auto inv = [&](int i, int j) {
      return (lower ? i >= j : i <= j) ? inverse(i, j) : inverse(j, i);
    };
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int p = 0; p < n; ++p) sum += a(i, p) * inv(p, j);
        EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12);
      }
    }
  }
}

TEST(LapackTest, TrtriInvertsTriangle) {
  const int n = 5;
  for (const diagonal_fill diagonal : {diagonal_fill::non_unit, diagonal_fill::unit}) {
    SCOPED_TRACE(static_cast<int>(diagonal));
    strided_matrix<double> a = random_strided_matrix<double>(n, n, n + 1, 6);
    for (int i = 0; i < n; ++i) a(i, i) += 3.0;
    const auto t = [&](const strided_matrix<double>& m, int i, int j) {
      if (i == j && diagonal == diagonal_fill::unit) return 1.0;
      return i >= j ? m(i, j) : 0.0;
    };
    strided_matrix<double> inverse = a;
    ASSERT_EQ(lapack::trtri<double>(fill_mode::lower, diagonal, n, inverse.data.data(), inverse.ld),
              0);
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int p = 0; p < n; ++p) sum += t(a, i, p) * t(inverse, p, j);
        EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-13);
      }
    }
  }
}

TEST(LapackTest, GeqrfAndOrmqrGiveOrthogonalReduction) {
  const int m = 7;
  const int n = 4;
  const strided_matrix<double> a = random_strided_matrix<double>(m, n, m + 2, 7);
  strided_matrix<double> qr = a;
  std::vector<double> tau(n);
  ASSERT_EQ(lapack::geqrf<double>(m, n, qr.data.data(), qr.ld, tau.data()), 0);

  // Q^T A is R on top of zeros.
  strided_matrix<double> qt_a = a;
  ASSERT_EQ(lapack::ormqr<double>(side::left, transpose::transpose, m, n, n, qr.data.data(), qr.ld,
                                  tau.data(), qt_a.data.data(), qt_a.ld),
            0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) EXPECT_NEAR(qt_a(i, j), i <= j ? qr(i, j) : 0.0, 1e-14);
  }
  // From the right: A^T Q = [R^T 0] for the n x m matrix A^T.
  strided_matrix<double> at_q = filled_strided_matrix(n, m, 1, padding_marker);
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < n; ++i) at_q(i, j) = a(j, i);
  }
  ASSERT_EQ(lapack::ormqr<double>(side::right, transpose::none, n, m, n, qr.data.data(), qr.ld,
                                  tau.data(), at_q.data.data(), at_q.ld),
            0);
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < n; ++i) EXPECT_NEAR(at_q(i, j), j <= i ? qr(j, i) : 0.0, 1e-14);
  }
}

TEST(LapackTest, GesddReconstructsMatrix) {
  const int m = 6;
  const int n = 4;
  const strided_matrix<double> a = random_strided_matrix<double>(m, n, m + 1, 8);
  for (const svd_job job : {svd_job::all, svd_job::some}) {
    SCOPED_TRACE(static_cast<int>(job));
    strided_matrix<double> work = a;
    const int u_cols = job == svd_job::all ? m : n;
    std::vector<double> s(n);
    std::vector<double> u(static_cast<std::size_t>((m + 2) * u_cols));
    std::vector<double> vt(static_cast<std::size_t>((n + 3) * n));
    ASSERT_EQ(lapack::gesdd<double>(job, m, n, work.data.data(), work.ld, s.data(), u.data(), m + 2,
                                    vt.data(), n + 3),
              0);
    EXPECT_TRUE(std::is_sorted(s.rbegin(), s.rend()));
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int p = 0; p < n; ++p) sum += u[i + p * (m + 2)] * s[p] * vt[p + j * (n + 3)];
        EXPECT_NEAR(sum, a(i, j), 1e-13);
      }
    }
  }
  // Singular values only.
  strided_matrix<double> work = a;
  std::vector<double> s(n);
  std::vector<double> s_from_all(n);
  ASSERT_EQ(lapack::gesdd<double>(svd_job::none, m, n, work.data.data(), work.ld, s.data(), nullptr,
                                  1, nullptr, 1),
            0);
  strided_matrix<double> again = a;
  std::vector<double> u(m * m);
  std::vector<double> vt(n * n);
  ASSERT_EQ(lapack::gesdd<double>(svd_job::all, m, n, again.data.data(), again.ld,
                                  s_from_all.data(), u.data(), m, vt.data(), n),
            0);
  for (int p = 0; p < n; ++p) EXPECT_NEAR(s[p], s_from_all[p], 1e-13);
}

TEST(LapackTest, SyevDiagonalizesASymmetricMatrixFromEitherTriangle) {
  const int n = 5;
  const int ld = n + 2;
  const strided_matrix<double> b = random_strided_matrix<double>(n, n, ld, 9);
  for (const fill_mode fill : {fill_mode::lower, fill_mode::upper}) {
    SCOPED_TRACE(static_cast<int>(fill));
    // The symmetric B + B^T, given only in the asked-for triangle.
    strided_matrix<double> a = filled_strided_matrix(n, n, 2, padding_marker);
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        if (fill == fill_mode::lower ? i >= j : i <= j) a(i, j) = b(i, j) + b(j, i);
      }
    }
    std::vector<double> w(n);
    ASSERT_EQ(lapack::syev<double>(fill, n, a.data.data(), a.ld, w.data()), 0);
    EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        double product = 0.0;  // (Z diag(w) Z^T)(i, j)
        double gram = 0.0;     // (Z^T Z)(i, j)
        for (int p = 0; p < n; ++p) {
          product += a(i, p) * w[p] * a(j, p);
          gram += a(p, i) * a(p, j);
        }
        EXPECT_NEAR(product, b(i, j) + b(j, i), 1e-12);
        EXPECT_NEAR(gram, i == j ? 1.0 : 0.0, 1e-14);
      }
    }
  }
}

}  // namespace
