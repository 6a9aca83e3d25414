/*
 * Tests the quarn::blas wrappers (general, symmetric and triangular products, solves, rank updates
 * and scale_transpose_in_place) against naive loops that sum in double. The operands are
 * strided_matrix values whose leading dimensions are larger than their row counts. The helpers
 * give entry (i, j) of op(A), of a symmetric matrix stored in one triangle and of op(T) for a
 * triangular one. poison_unread_part writes NaN into storage a routine must not read. Each check
 * copies the output operand, builds the expected result from inputs that have not been touched,
 * calls the wrapper and compares the two with expect_same_storage. Further tests cover the
 * reserved diagonal fill, which must abort, and empty or zero-inner-dimension calls.
 */
#include "common/blas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <vector>

#include "common/lapack.h"
#include "test_support/strided_matrix.h"

namespace {

namespace blas = quarn::blas;
using quarn::diagonal_fill;
using quarn::fill_mode;
using quarn::side;
using quarn::transpose;
using quarn::test_support::expect_same_storage;
using quarn::test_support::random_strided_matrix;
using quarn::test_support::random_strided_vector;
using quarn::test_support::strided_matrix;

// Tolerances passed to expect_same_storage; the float bound is looser because float results carry
// only about seven significant digits.
constexpr double double_tolerance = 1e-13;
constexpr double float_tolerance = 1e-5;

// These arrays are walked by the tests so that every combination of options is run.
constexpr transpose transposes[] = {transpose::none, transpose::transpose};
constexpr fill_mode fills[] = {fill_mode::lower, fill_mode::upper};
constexpr side sides[] = {side::left, side::right};
constexpr diagonal_fill diagonals[] = {diagonal_fill::non_unit, diagonal_fill::unit};

// Any value other than none counts as transposed.
bool transposed(transpose t) { return t != transpose::none; }

// Entry (i, j) of op(A).
template <class T>
double op_entry(const strided_matrix<T>& a, transpose t, int i, int j) {
  // Returns double, so float entries are widened before the reference loops multiply them.
  return transposed(t) ? a(j, i) : a(i, j);
}

// The diagonal belongs to both triangles; for example (2, 1) is in lower but not in upper.
bool in_triangle(fill_mode fill, int i, int j) {
  return fill == fill_mode::lower ? i >= j : i <= j;
}

// Entry (i, j) of the full symmetric matrix kept in the `fill` triangle.
template <class T>
double symmetric_entry(const strided_matrix<T>& a, fill_mode fill, int i, int j) {
  // Outside the stored triangle the mirror entry is read; with lower, (0, 2) comes from a(2, 0).
  return in_triangle(fill, i, j) ? a(i, j) : a(j, i);
}

// Entry (i, j) of op(T) for the triangular matrix kept in the `fill` triangle.
template <class T>
double triangular_op_entry(const strided_matrix<T>& a, fill_mode fill, transpose t,
                           diagonal_fill diagonal, int i, int j) {
  // The swap comes first, so the triangle test applies to T itself; with upper and transpose,
  // op(T)(2, 0) reads a(0, 2).
  if (transposed(t)) std::swap(i, j);
  // A unit diagonal gives 1 without reading storage, which matches the NaN that poison_unread_part
  // puts there.
  if (i == j && diagonal == diagonal_fill::unit) return 1.0;
  return in_triangle(fill, i, j) ? a(i, j) : 0.0;
}

// Puts NaN where a routine must not read: outside the `fill` triangle, and on
// the diagonal too when it is implicitly unit.
template <class T>
void poison_unread_part(strided_matrix<T>& a, fill_mode fill, bool diagonal_too) {
  // Only the rows x cols entries are poisoned. Any read of one makes the output NaN, which the
  // expected value built from valid entries never holds.
  for (int j = 0; j < a.cols; ++j) {
    for (int i = 0; i < a.rows; ++i) {
      if (!in_triangle(fill, i, j) || (diagonal_too && i == j)) {
        a(i, j) = std::numeric_limits<T>::quiet_NaN();
      }
    }
  }
}

// A well-conditioned triangular operand: a dominant diagonal.
template <class T>
strided_matrix<T> triangular_operand(int n, fill_mode fill, diagonal_fill diagonal,
                                     std::uint32_t seed) {
  // Leading dimension n + 2 leaves two padding rows per column, so a routine that uses n as the
  // stride reads the wrong entries.
  strided_matrix<T> a = random_strided_matrix<T>(n, n, n + 2, seed);
  for (int j = 0; j < n; ++j) {
    // Off-diagonal entries are shrunk to 0.3 of their value and 2.0 is added on the diagonal.
    // Every entry is rewritten here, and the unread part is then overwritten with NaN.
    for (int i = 0; i < n; ++i) a(i, j) = static_cast<T>(i == j ? 2.0 + a(i, j) : 0.3 * a(i, j));
  }
  // With a unit diagonal the stored diagonal is poisoned too, since the routine must take it as 1.
  poison_unread_part(a, fill, diagonal == diagonal_fill::unit);
  return a;
}

template <class T>
void check_gemv(transpose t, double tolerance) {
  // m differs from n, so a routine that mixes up the two dimensions, or fails to swap the x and y
  // lengths under transpose, is caught.
  const int m = 4;
  const int n = 3;
  const strided_matrix<T> a = random_strided_matrix<T>(m, n, m + 2, 1);
  // Under transpose op(A) is n x m, so x has m entries and y has n.
  const int x_size = transposed(t) ? m : n;
  const int y_size = transposed(t) ? n : m;
  // A vector is row 0 of a 1-by-size strided_matrix, and its ld is passed as the increment.
  const strided_matrix<T> x = random_strided_vector<T>(x_size, 2, 2);
  strided_matrix<T> y = random_strided_vector<T>(y_size, 3, 3);
  // expected starts as a copy of y, so it has the same layout as the storage gemv writes.
  strided_matrix<T> expected = y;
  // alpha and beta are held in T, and the same variables feed both the reference and the call, so
  // float rounding of the literals affects both alike.
  const T alpha = 0.7f;
  const T beta = 1.3f;
  for (int i = 0; i < y_size; ++i) {
    double sum = 0.0;
    for (int p = 0; p < x_size; ++p) sum += op_entry(a, t, i, p) * x(0, p);
    expected(0, i) = static_cast<T>(alpha * sum + beta * y(0, i));
  }
  // gemv always receives the stored dimensions m and n, whatever t is.
  blas::gemv<T>(t, m, n, alpha, a.data.data(), a.ld, x.data.data(), x.ld, beta, y.data.data(),
                y.ld);
  expect_same_storage(y, expected, tolerance);
}

template <class T>
void check_gemm(transpose ta, transpose tb, double tolerance) {
  // Three distinct sizes make any swapped dimension show up as a mismatch.
  const int m = 3;
  const int n = 4;
  const int k = 5;
  // When transposed, A is stored k x m so that op(A) is m x k. A, B and C each get a different
  // padding, so a wrong leading dimension also shows.
  const strided_matrix<T> a = transposed(ta) ? random_strided_matrix<T>(k, m, k + 2, 4)
                                             : random_strided_matrix<T>(m, k, m + 2, 4);
  const strided_matrix<T> b = transposed(tb) ? random_strided_matrix<T>(n, k, n + 3, 5)
                                             : random_strided_matrix<T>(k, n, k + 3, 5);
  strided_matrix<T> c = random_strided_matrix<T>(m, n, m + 1, 6);
  strided_matrix<T> expected = c;
  const T alpha = 1.5f;
  const T beta = -0.5f;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double sum = 0.0;
      for (int p = 0; p < k; ++p) sum += op_entry(a, ta, i, p) * op_entry(b, tb, p, j);
      expected(i, j) = static_cast<T>(alpha * sum + beta * c(i, j));
    }
  }
  blas::gemm<T>(ta, tb, m, n, k, alpha, a.data.data(), a.ld, b.data.data(), b.ld, beta,
                c.data.data(), c.ld);
  expect_same_storage(c, expected, tolerance);
}

template <class T>
void check_trsv_and_trmv(fill_mode fill, transpose t, diagonal_fill diagonal, double tolerance) {
  const int n = 4;
  const strided_matrix<T> a = triangular_operand<T>(n, fill, diagonal, 7);
  const strided_matrix<T> b = random_strided_vector<T>(n, 2, 8);

  // trsv: op(T) x = b, checked by multiplying back.
  strided_matrix<T> x = b;
  blas::trsv<T>(fill, t, diagonal, n, a.data.data(), a.ld, x.data.data(), x.ld);
  // back copies x only to get its layout; every entry is then overwritten with op(T) x, which must
  // equal b.
  strided_matrix<T> back = x;
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int p = 0; p < n; ++p) sum += triangular_op_entry(a, fill, t, diagonal, i, p) * x(0, p);
    back(0, i) = static_cast<T>(sum);
  }
  expect_same_storage(back, b, tolerance);

  // trmv: x := op(T) x.
  strided_matrix<T> product = b;
  strided_matrix<T> expected = b;
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int p = 0; p < n; ++p) sum += triangular_op_entry(a, fill, t, diagonal, i, p) * b(0, p);
    expected(0, i) = static_cast<T>(sum);
  }
  blas::trmv<T>(fill, t, diagonal, n, a.data.data(), a.ld, product.data.data(), product.ld);
  expect_same_storage(product, expected, tolerance);
}

template <class T>
void check_symv(fill_mode fill, double tolerance) {
  const int n = 4;
  strided_matrix<T> a = random_strided_matrix<T>(n, n, n + 2, 9);
  // reference keeps an unpoisoned copy for building the expected value.
  const strided_matrix<T> reference = a;
  // Only the triangle named by fill keeps real values, so a read of the other half turns y into
  // NaN.
  poison_unread_part(a, fill, false);
  const strided_matrix<T> x = random_strided_vector<T>(n, 1, 10);
  strided_matrix<T> y = random_strided_vector<T>(n, 2, 11);
  strided_matrix<T> expected = y;
  const T alpha = -1.25f;
  const T beta = 0.5f;
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int p = 0; p < n; ++p) sum += symmetric_entry(reference, fill, i, p) * x(0, p);
    expected(0, i) = static_cast<T>(alpha * sum + beta * y(0, i));
  }
  blas::symv<T>(fill, n, alpha, a.data.data(), a.ld, x.data.data(), x.ld, beta, y.data.data(),
                y.ld);
  expect_same_storage(y, expected, tolerance);
}

TEST(BlasTest, GemvMatchesNaiveProduct) {
  for (const transpose t : transposes) {
    // The trace tags a failure with the enum's integer value, so the failing combination is known.
    SCOPED_TRACE(static_cast<int>(t));
    check_gemv<double>(t, double_tolerance);
  }
}

TEST(BlasTest, GemmMatchesNaiveProduct) {
  for (const transpose ta : transposes) {
    for (const transpose tb : transposes) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(ta) << static_cast<int>(tb));
      check_gemm<double>(ta, tb, double_tolerance);
    }
  }
}

TEST(BlasTest, SymvReadsOnlyItsTriangle) {
  for (const fill_mode fill : fills) {
    SCOPED_TRACE(static_cast<int>(fill));
    check_symv<double>(fill, double_tolerance);
  }
}

TEST(BlasTest, SymmMatchesNaiveProduct) {
  const int m = 3;
  const int n = 5;
  for (const side s : sides) {
    for (const fill_mode fill : fills) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(s) << static_cast<int>(fill));
      // A is square of order m when applied from the left and order n from the right; B and C are
      // always m x n.
      const int order = s == side::left ? m : n;
      strided_matrix<double> a = random_strided_matrix<double>(order, order, order + 2, 12);
      const strided_matrix<double> reference = a;
      poison_unread_part(a, fill, false);
      const strided_matrix<double> b = random_strided_matrix<double>(m, n, m + 1, 13);
      strided_matrix<double> c = random_strided_matrix<double>(m, n, m + 3, 14);
      strided_matrix<double> expected = c;
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < m; ++i) {
          double sum = 0.0;
          for (int p = 0; p < order; ++p) {
            sum += s == side::left ? symmetric_entry(reference, fill, i, p) * b(p, j)
                                   : b(i, p) * symmetric_entry(reference, fill, p, j);
          }
          // 2.0 and -1.0 are the alpha and beta passed to symm below.
          expected(i, j) = 2.0 * sum - 1.0 * c(i, j);
        }
      }
      blas::symm<double>(s, fill, m, n, 2.0, a.data.data(), a.ld, b.data.data(), b.ld, -1.0,
                         c.data.data(), c.ld);
      expect_same_storage(c, expected, double_tolerance);
    }
  }
}

TEST(BlasTest, TrsvSolvesAndTrmvMultiplies) {
  for (const fill_mode fill : fills) {
    for (const transpose t : transposes) {
      for (const diagonal_fill diagonal : diagonals) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(fill) << static_cast<int>(t)
                                        << static_cast<int>(diagonal));
        check_trsv_and_trmv<double>(fill, t, diagonal, double_tolerance);
      }
    }
  }
}

TEST(BlasTest, TrsmSolvesAndTrmmMultiplies) {
  const int m = 3;
  const int n = 5;
  // alpha is not 1, so the solve and the product must apply the scaling to B.
  const double alpha = 0.5;
  for (const side s : sides) {
    for (const fill_mode fill : fills) {
      for (const transpose t : transposes) {
        for (const diagonal_fill diagonal : diagonals) {
          SCOPED_TRACE(testing::Message() << static_cast<int>(s) << static_cast<int>(fill)
                                          << static_cast<int>(t) << static_cast<int>(diagonal));
          // Order 3 for left and 5 for right, so a side mix-up also changes the shapes and fails.
          const int order = s == side::left ? m : n;
          const strided_matrix<double> a = triangular_operand<double>(order, fill, diagonal, 15);
          const strided_matrix<double> b = random_strided_matrix<double>(m, n, m + 2, 16);
          // Row i, column j of op(T) B (left) or B op(T) (right).
          const auto product_entry = [&](const strided_matrix<double>& x, int i, int j) {
            double sum = 0.0;
            for (int p = 0; p < order; ++p) {
              sum += s == side::left ? triangular_op_entry(a, fill, t, diagonal, i, p) * x(p, j)
                                     : x(i, p) * triangular_op_entry(a, fill, t, diagonal, p, j);
            }
            return sum;
          };

          // trsm: op(T) X = alpha B or X op(T) = alpha B, checked by multiplying back.
          strided_matrix<double> x = b;
          blas::trsm<double>(s, fill, t, diagonal, m, n, alpha, a.data.data(), a.ld, x.data.data(),
                             x.ld);
          strided_matrix<double> back = x;
          strided_matrix<double> scaled_b = b;
          for (int j = 0; j < n; ++j) {
            for (int i = 0; i < m; ++i) {
              back(i, j) = product_entry(x, i, j);
              scaled_b(i, j) = alpha * b(i, j);
            }
          }
          // Multiplying X back by op(T) must give alpha B rather than B.
          expect_same_storage(back, scaled_b, double_tolerance);

          // trmm: B := alpha op(T) B or alpha B op(T).
          strided_matrix<double> product = b;
          strided_matrix<double> expected = b;
          for (int j = 0; j < n; ++j) {
            for (int i = 0; i < m; ++i) expected(i, j) = alpha * product_entry(b, i, j);
          }
          blas::trmm<double>(s, fill, t, diagonal, m, n, alpha, a.data.data(), a.ld,
                             product.data.data(), product.ld);
          expect_same_storage(product, expected, double_tolerance);
        }
      }
    }
  }
}

// The triangle named by `fill` of `c` replaced by entry(i, j); the rest kept.
strided_matrix<double> with_triangle(const strided_matrix<double>& c, fill_mode fill,
                                     const std::function<double(int, int)>& entry) {
  strided_matrix<double> result = c;
  for (int j = 0; j < c.cols; ++j) {
    for (int i = 0; i < c.rows; ++i) {
      // Entries outside the triangle keep the values of c, so the comparison also checks that the
      // routine left them alone.
      if (in_triangle(fill, i, j)) result(i, j) = entry(i, j);
    }
  }
  return result;
}

TEST(BlasTest, SyrUpdatesOnlyItsTriangle) {
  const int n = 4;
  for (const fill_mode fill : fills) {
    SCOPED_TRACE(static_cast<int>(fill));
    const strided_matrix<double> x = random_strided_vector<double>(n, 2, 17);
    strided_matrix<double> a = random_strided_matrix<double>(n, n, n + 2, 18);
    // with_triangle runs before syr, so a(i, j) inside the lambda is still the original value.
    const strided_matrix<double> expected =
        with_triangle(a, fill, [&](int i, int j) { return 0.8 * x(0, i) * x(0, j) + a(i, j); });
    blas::syr<double>(fill, n, 0.8, x.data.data(), x.ld, a.data.data(), a.ld);
    expect_same_storage(a, expected, double_tolerance);
  }
}

TEST(BlasTest, SyrkAndSyr2kUpdateOnlyTheirTriangle) {
  const int n = 4;
  const int k = 3;
  for (const fill_mode fill : fills) {
    for (const transpose t : transposes) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(fill) << static_cast<int>(t));
      // op(A) and op(B) are n x k: A n x k for none, k x n for transpose.
      const int stored_rows = transposed(t) ? k : n;
      const int stored_cols = transposed(t) ? n : k;
      const strided_matrix<double> a =
          random_strided_matrix<double>(stored_rows, stored_cols, stored_rows + 2, 19);
      const strided_matrix<double> b =
          random_strided_matrix<double>(stored_rows, stored_cols, stored_rows + 1, 20);
      const strided_matrix<double> c = random_strided_matrix<double>(n, n, n + 3, 21);
      // inner reads row j of op(y), so it gives entry (i, j) of op(x) op(y)^T, the term that syrk
      // and syr2k accumulate.
      const auto inner = [&](const strided_matrix<double>& x, const strided_matrix<double>& y,
                             int i, int j) {
        double sum = 0.0;
        for (int p = 0; p < k; ++p) sum += op_entry(x, t, i, p) * op_entry(y, t, j, p);
        return sum;
      };

      strided_matrix<double> syrk_c = c;
      const strided_matrix<double> syrk_expected = with_triangle(
          c, fill, [&](int i, int j) { return 1.2 * inner(a, a, i, j) + 0.3 * c(i, j); });
      blas::syrk<double>(fill, t, n, k, 1.2, a.data.data(), a.ld, 0.3, syrk_c.data.data(),
                         syrk_c.ld);
      expect_same_storage(syrk_c, syrk_expected, double_tolerance);

      strided_matrix<double> syr2k_c = c;
      const strided_matrix<double> syr2k_expected = with_triangle(c, fill, [&](int i, int j) {
        // syr2k adds both cross products, A B^T and B A^T, or their transposed forms when t is
        // set.
        return -0.6 * (inner(a, b, i, j) + inner(b, a, i, j)) + 2.0 * c(i, j);
      });
      blas::syr2k<double>(fill, t, n, k, -0.6, a.data.data(), a.ld, b.data.data(), b.ld, 2.0,
                          syr2k_c.data.data(), syr2k_c.ld);
      expect_same_storage(syr2k_c, syr2k_expected, double_tolerance);
    }
  }
}

TEST(BlasTest, GemmtComputesOnlyItsTriangle) {
  const int n = 4;
  const int k = 3;
  for (const fill_mode fill : fills) {
    for (const transpose ta : transposes) {
      for (const transpose tb : transposes) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(fill) << static_cast<int>(ta) << static_cast<int>(tb));
        // op(A) must be n x k and op(B) k x n, so each operand is stored with swapped dimensions
        // when its own transpose flag is set.
        const strided_matrix<double> a = transposed(ta)
                                             ? random_strided_matrix<double>(k, n, k + 2, 22)
                                             : random_strided_matrix<double>(n, k, n + 2, 22);
        const strided_matrix<double> b = transposed(tb)
                                             ? random_strided_matrix<double>(n, k, n + 1, 23)
                                             : random_strided_matrix<double>(k, n, k + 1, 23);
        strided_matrix<double> c = random_strided_matrix<double>(n, n, n + 3, 24);
        // The expected value has the full product only inside the triangle; the rest of c stays as
        // it was.
        const strided_matrix<double> expected = with_triangle(c, fill, [&](int i, int j) {
          double sum = 0.0;
          for (int p = 0; p < k; ++p) sum += op_entry(a, ta, i, p) * op_entry(b, tb, p, j);
          return 0.9 * sum - 0.4 * c(i, j);
        });
        blas::gemmt<double>(fill, ta, tb, n, k, 0.9, a.data.data(), a.ld, b.data.data(), b.ld, -0.4,
                            c.data.data(), c.ld);
        expect_same_storage(c, expected, double_tolerance);
      }
    }
  }
}

TEST(BlasTest, ScaleTransposeInPlaceRewritesWithNewLeadingDimension) {
  struct transposition_case {
    transpose t;
    int rows;
    int cols;
    int lda;
    int ldb;
  };
  // Cases: 3x5 with lda 4 into ldb 7; 5x2 with lda 6 into ldb 3; and an untransposed 3x4 with
  // equal leading dimensions.
  for (const transposition_case c : {transposition_case{transpose::transpose, 3, 5, 4, 7},
                                     transposition_case{transpose::transpose, 5, 2, 6, 3},
                                     transposition_case{transpose::none, 3, 4, 5, 5}}) {
    SCOPED_TRACE(testing::Message()
                 << c.rows << "x" << c.cols << " lda " << c.lda << " ldb " << c.ldb);
    const int result_rows = transposed(c.t) ? c.cols : c.rows;
    const int result_cols = transposed(c.t) ? c.rows : c.cols;
    // One buffer must hold both layouts. For 3x5 with lda 4 and ldb 7 this is max(4*5, 7*3) = 21;
    // for 5x2 with lda 6 and ldb 3 it is max(12, 15) = 15.
    const std::size_t storage = std::max(static_cast<std::size_t>(c.lda * c.cols),
                                         static_cast<std::size_t>(c.ldb * result_cols));
    const strided_matrix<double> source = random_strided_matrix<double>(c.rows, c.cols, c.lda, 25);
    std::vector<double> buffer(storage, 0.0);
    // The source storage goes to the front of the zeroed buffer, which the routine then rewrites
    // in place.
    std::copy(source.data.begin(), source.data.end(), buffer.begin());

    blas::scale_transpose_in_place<double>(c.t, c.rows, c.cols, -2.0, buffer.data(), c.lda, c.ldb);
    for (int j = 0; j < result_cols; ++j) {
      for (int i = 0; i < result_rows; ++i) {
        // The exact comparison is valid because multiplying by -2.0 only changes the sign and
        // exponent, barring overflow.
        EXPECT_EQ(buffer[static_cast<std::size_t>(i + j * c.ldb)],
                  -2.0 * op_entry(source, c.t, i, j))
            << "(" << i << ", " << j << ")";
      }
    }
  }
}

TEST(BlasTest, SinglePrecisionTwins) {
  // Single precision runs one combination per routine, with float_tolerance.
  check_gemv<float>(transpose::transpose, float_tolerance);
  check_gemm<float>(transpose::transpose, transpose::none, float_tolerance);
  check_symv<float>(fill_mode::lower, float_tolerance);
  check_trsv_and_trmv<float>(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit,
                             float_tolerance);
}

TEST(BlasDeathTest, ReservedDiagonalFillTerminates) {
  // The threadsafe style starts a fresh process to run each death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const strided_matrix<double> a =
      triangular_operand<double>(2, fill_mode::lower, diagonal_fill::non_unit, 26);
  // x serves both as a 2-vector with increment 1 and as a 2x1 matrix with leading dimension 2.
  std::vector<double> x{1.0, 2.0};
  const std::vector<std::pair<const char*, std::function<void()>>> calls{
      {"trsv",
       [&] {
         blas::trsv<double>(fill_mode::lower, transpose::none, diagonal_fill::reserved, 2,
                            a.data.data(), a.ld, x.data(), 1);
       }},
      {"trsm",
       [&] {
         blas::trsm<double>(side::left, fill_mode::lower, transpose::none, diagonal_fill::reserved,
                            2, 1, 1.0, a.data.data(), a.ld, x.data(), 2);
       }},
      {"trmv",
       [&] {
         blas::trmv<double>(fill_mode::lower, transpose::none, diagonal_fill::reserved, 2,
                            a.data.data(), a.ld, x.data(), 1);
       }},
      {"trmm",
       [&] {
         blas::trmm<double>(side::left, fill_mode::lower, transpose::none, diagonal_fill::reserved,
                            2, 1, 1.0, a.data.data(), a.ld, x.data(), 2);
       }},
  };
  for (const auto& [name, call] : calls) {
    // Each call must die with SIGABRT. The empty pattern accepts any stderr output, and name tags
    // the failing routine.
    EXPECT_EXIT(call(), testing::KilledBySignal(SIGABRT), "") << name;
  }
}

}  // namespace

namespace {

// An empty matrix stored with leading dimension 0 is legal for the wrappers:
// the library's argument check (which prints, or raises through a handler
// another module installed) is never reached.
TEST(BlasEmptyMatrices, LeadingDimensionZeroIsAccepted) {
  double x[1] = {1.0};
  double y[1] = {7.0};
  // With zero sizes no entry of A or C is touched, so null pointers and ld 0 stand in for them.
  const double* none = nullptr;
  double* nowhere = nullptr;
  // Stderr is captured to show that nothing was printed.
  testing::internal::CaptureStderr();
  quarn::blas::gemv(quarn::transpose::none, 0, 1, 1.0, none, 0, x, 1, 0.0, y, 1);
  quarn::blas::trsv(quarn::fill_mode::lower, quarn::transpose::none, quarn::diagonal_fill::non_unit,
                    0, none, 0, y, 1);
  quarn::blas::gemm(quarn::transpose::none, quarn::transpose::none, 0, 0, 0, 1.0, none, 0, none, 0,
                    0.0, nowhere, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // trsv with n = 0 must leave y unchanged.
  EXPECT_EQ(y[0], 7.0);
  // potrf on an empty matrix returns info 0.
  EXPECT_EQ(quarn::lapack::potrf(quarn::fill_mode::lower, 0, nowhere, 0), 0);
}

// An empty inner dimension still means y := beta y (the libraries return at
// once and would leave y as it was); with beta 0 a NaN in y does not survive.
TEST(BlasEmptyMatrices, GemvWithNoInnerTermsScalesY) {
  const double* none = nullptr;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct empty_case {
    quarn::transpose trans;
    int m, n;
  };
  // Both cases give y three entries: length m = 3 without transpose, and length n = 3 under
  // transpose.
  for (const empty_case c :
       {empty_case{quarn::transpose::none, 3, 0}, empty_case{quarn::transpose::transpose, 0, 3}}) {
    // The entries sit at indices 0, 2 and 4; the odd indices are gaps between them.
    std::vector<double> y{nan, nan, 7.0, nan, 5.0, nan};  // stride 2 over 3 entries
    // With beta 0, y must be set to zero rather than multiplied, since 0 * NaN is NaN.
    quarn::blas::gemv(c.trans, c.m, c.n, 1.0, none, 0, none, 1, 0.0, y.data() + 0, 2);
    EXPECT_EQ(y[0], 0.0);
    EXPECT_EQ(y[2], 0.0);
    EXPECT_EQ(y[4], 0.0);
    // The gap between entries must stay as it was.
    EXPECT_TRUE(std::isnan(y[1]));
    std::vector<double> z{1.0, 2.0, 3.0};
    // Here beta is 2.0 with no inner terms, so each entry is doubled: {1, 2, 3} becomes {2, 4, 6}.
    quarn::blas::gemv(c.trans, c.m, c.n, 1.0, none, 0, none, 1, 2.0, z.data(), 1);
    EXPECT_EQ(z, (std::vector<double>{2.0, 4.0, 6.0}));
  }
}

}  // namespace
