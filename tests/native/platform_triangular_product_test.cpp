/*
 * Tests gemmt, which writes only the upper or lower triangle of an n x n C with alpha op(A) op(B)
 * + beta C. Each case stores the operands with NaN padding and fills every entry of C outside the
 * target triangle with a sentinel. It then runs gemmt, compares the triangle with naive_product,
 * and requires every other stored byte to be unchanged. The suite runs for double and float and
 * covers exact integer data, random real data within a tolerance, conjugating transposes on real
 * types, and invalid arguments that must throw std::invalid_argument without writing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/platform/triangular_product.h"
#include "test_support/strided_matrix.h"

namespace {

using quarn::platform::gemmt;
using quarn::test_support::expect_result_and_rest_untouched;
using quarn::test_support::fill_small_integers;
using quarn::test_support::fill_uniform;
using quarn::test_support::filled_strided_matrix;
using quarn::test_support::naive_product;
using quarn::test_support::quiet_nan;
using quarn::test_support::same_bytes;
using quarn::test_support::strided_matrix;
using quarn::test_support::untouched_sentinel;

// ConjTrans counts as transposed because conjugating a real value leaves it unchanged.
bool transposed(CBLAS_TRANSPOSE t) { return t == CblasTrans || t == CblasConjTrans; }

// The diagonal belongs to both triangles: (2, 1) is only in the lower triangle, (1, 2) only in the
// upper, and (1, 1) in both.
bool in_triangle(CBLAS_UPLO fill, int i, int j) { return fill == CblasLower ? i >= j : i <= j; }

const char* name(CBLAS_UPLO fill) { return fill == CblasLower ? "lower" : "upper"; }
// ConjTrans also prints as "T", so trace labels do not tell it apart from Trans.
const char* name(CBLAS_TRANSPOSE t) { return transposed(t) ? "T" : "N"; }

// Stored operands: A is n x k (k x n when transposed), B is k x n (n x k).
// Padding rows are NaN so that reading outside the logical matrix shows up.
template <typename T>
strided_matrix<T> make_operand(bool is_transposed, int op_rows, int op_cols, int padding) {
  // The stored shape is swapped when transposed, so op(M) is always op_rows x op_cols. For
  // example, with n = 6 and k = 3, a transposed A is stored as 3 x 6. The padding argument is
  // passed through unchanged.
  return is_transposed ? filled_strided_matrix<T>(op_cols, op_rows, padding, quiet_nan<T>)
                       : filled_strided_matrix<T>(op_rows, op_cols, padding, quiet_nan<T>);
}

// Entry (i, j) of op(M) as a function of (i, j).
template <typename T>
auto op_entries(const strided_matrix<T>& m, CBLAS_TRANSPOSE t) {
  // The lambda holds m by reference, so the matrix must outlive it. Here each lambda is used only
  // inside the naive_product call that creates it. Converting to double makes the reference
  // product use double arithmetic even when T is float.
  return [&m, is_transposed = transposed(t)](int i, int j) {
    return static_cast<double>(is_transposed ? m(j, i) : m(i, j));
  };
}

// n is the order of C and k is the inner dimension. The three paddings apply to the storage of A,
// B and C.
struct gemmt_shape {
  int n;
  int k;
  int lda_padding;
  int ldb_padding;
  int ldc_padding;
};

struct gemmt_scalars {
  double alpha;
  double beta;
};

// Shapes cover the single-block path (in one panel, and in several with a
// ragged last one), exactly one element past it, several blocks with a ragged
// last one, n != k both ways, and empty sizes.
const std::vector<gemmt_shape> shapes = {
    {1, 1, 0, 0, 0},   {6, 3, 2, 1, 3},   {3, 9, 1, 4, 2},   {40, 40, 0, 0, 0},
    {100, 9, 2, 1, 3}, {129, 5, 3, 2, 1}, {300, 7, 5, 3, 4}, {260, 130, 1, 1, 1},
    {0, 4, 0, 0, 0},   {5, 0, 2, 0, 1},   {0, 0, 0, 0, 0},
};

// Dyadic values keep exactness; beta == 0 runs with NaN in C.
const std::vector<gemmt_scalars> scalars = {
    {1.0, 0.0}, {1.5, -0.5}, {-2.0, 1.0}, {0.5, 0.25}, {0.0, 2.0}, {0.0, 0.0},
};

// Only the plain transposes are looped over; the conjugating ones have their own test.
const CBLAS_UPLO fills[] = {CblasUpper, CblasLower};
const CBLAS_TRANSPOSE plain_transposes[] = {CblasNoTrans, CblasTrans};

// C with the target triangle set to small integers (NaN when beta == 0) and
// everything else, padding rows included, set to a sentinel.
template <typename T>
strided_matrix<T> make_output(CBLAS_UPLO fill, int n, int padding, double beta, std::mt19937& rng) {
  // Every element starts as the sentinel, and the triangle is overwritten afterwards. Entries
  // outside the triangle, including padding rows, therefore stay sentinels that gemmt must not
  // touch.
  strided_matrix<T> c = filled_strided_matrix<T>(n, n, padding, untouched_sentinel<T>);
  std::uniform_int_distribution<int> value(-8, 8);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      if (in_triangle(fill, i, j)) c(i, j) = beta == 0 ? quiet_nan<T> : static_cast<T>(value(rng));
  return c;
}

// Compares the triangle against `expected` within `tolerance` (0 = exact) and
// every other stored element byte for byte against the original.
template <typename T>
void expect_triangle_result(CBLAS_UPLO fill, int n, const strided_matrix<T>& before,
                            const strided_matrix<T>& after, const std::vector<double>& expected,
                            double tolerance) {
  expect_result_and_rest_untouched(before, after, expected, tolerance, [&](int i, int j) {
    // Padding rows have i >= n, so the predicate excludes them, and they are compared byte for
    // byte like the other triangle.
    return j < n && i < n && in_triangle(fill, i, j);
  });
}

// The fixture is empty; it only carries the value type for the typed tests.
template <typename T>
class PlatformGemmtTest : public ::testing::Test {};

using value_types = ::testing::Types<double, float>;
TYPED_TEST_SUITE(PlatformGemmtTest, value_types);

// Small integer entries and dyadic scalars let the comparison below use tolerance 0 across every
// shape, scalar pair, fill and transpose combination.
TYPED_TEST(PlatformGemmtTest, MatchesNaiveProductExactlyOnIntegerData) {
  using T = TypeParam;
  // A fixed seed makes any failing combination reproducible.
  std::mt19937 rng(20240601);
  for (const gemmt_shape& shape : shapes) {
    for (const gemmt_scalars& s : scalars) {
      for (CBLAS_UPLO fill : fills) {
        for (CBLAS_TRANSPOSE ta : plain_transposes) {
          for (CBLAS_TRANSPOSE tb : plain_transposes) {
            SCOPED_TRACE("n=" + std::to_string(shape.n) + " k=" + std::to_string(shape.k) +
                         " alpha=" + std::to_string(s.alpha) + " beta=" + std::to_string(s.beta) +
                         " " + name(fill) + " " + name(ta) + name(tb));
            // op(A) is n x k and op(B) is k x n, so the product is n x n.
            auto a = make_operand<T>(transposed(ta), shape.n, shape.k, shape.lda_padding);
            auto b = make_operand<T>(transposed(tb), shape.k, shape.n, shape.ldb_padding);
            fill_small_integers(a, 4, rng);
            fill_small_integers(b, 4, rng);
            // before stays const as the reference for untouched bytes, and gemmt writes only into
            // the copy c.
            const auto before = make_output<T>(fill, shape.n, shape.ldc_padding, s.beta, rng);
            auto c = before;
            const auto expected =
                naive_product(shape.n, shape.n, shape.k, s.alpha, op_entries(a, ta),
                              op_entries(b, tb), s.beta, before);

            // Casting alpha and beta to T is exact because every scalar in the list is dyadic.
            gemmt(fill, ta, tb, shape.n, shape.k, static_cast<T>(s.alpha), a.data.data(), a.ld,
                  b.data.data(), b.ld, static_cast<T>(s.beta), c.data.data(), c.ld);

            expect_triangle_result(fill, shape.n, before, c, expected, 0.0);
          }
        }
      }
    }
  }
}

TYPED_TEST(PlatformGemmtTest, MatchesNaiveProductOnRealData) {
  using T = TypeParam;
  // float accumulates k rounding errors of order 6e-8 on terms of order 1.
  const double tolerance = std::is_same_v<T, float> ? 2e-4 : 1e-12;
  // n = 300 with k = 50 goes through the several-block path with real-valued data.
  const int n = 300;
  const int k = 50;
  std::mt19937 rng(77);
  for (CBLAS_UPLO fill : fills) {
    for (CBLAS_TRANSPOSE ta : plain_transposes) {
      for (CBLAS_TRANSPOSE tb : plain_transposes) {
        SCOPED_TRACE(std::string(name(fill)) + " " + name(ta) + name(tb));
        auto a = make_operand<T>(transposed(ta), n, k, 3);
        auto b = make_operand<T>(transposed(tb), k, n, 2);
        fill_uniform(a, rng);
        fill_uniform(b, rng);
        // The triangle of C holds integers here because beta is non-zero, and C has one padding
        // row.
        auto before = make_output<T>(fill, n, 1, 1.0, rng);
        auto c = before;
        // The reference uses 0.7 and -1.3 in double, while gemmt gets them rounded to T. For
        // float, the tolerance absorbs that rounding along with the accumulation error.
        const auto expected =
            naive_product(n, n, k, 0.7, op_entries(a, ta), op_entries(b, tb), -1.3, before);

        gemmt(fill, ta, tb, n, k, static_cast<T>(0.7), a.data.data(), a.ld, b.data.data(), b.ld,
              static_cast<T>(-1.3), c.data.data(), c.ld);

        expect_triangle_result(fill, n, before, c, expected, tolerance);
      }
    }
  }
}

// For real T, the conjugating transposes must give results bit-identical to Trans and NoTrans on
// the same inputs.
TYPED_TEST(PlatformGemmtTest, ConjugatingVariantsMatchPlainOnes) {
  using T = TypeParam;
  const int n = 150;
  const int k = 11;
  std::mt19937 rng(5);
  // A is stored transposed to match CblasTrans in both calls, and B is stored plain to match
  // NoTrans.
  auto a = make_operand<T>(true, n, k, 1);
  auto b = make_operand<T>(false, k, n, 2);
  fill_uniform(a, rng);
  fill_uniform(b, rng);
  for (CBLAS_UPLO fill : fills) {
    SCOPED_TRACE(name(fill));
    const auto before = make_output<T>(fill, n, 0, 1.0, rng);
    auto plain = before;
    auto conjugating = before;
    gemmt(fill, CblasTrans, CblasNoTrans, n, k, T(1.25), a.data.data(), a.ld, b.data.data(), b.ld,
          T(0.5), plain.data.data(), plain.ld);
    gemmt(fill, CblasConjTrans, CblasConjNoTrans, n, k, T(1.25), a.data.data(), a.ld, b.data.data(),
          b.ld, T(0.5), conjugating.data.data(), conjugating.ld);
    // memcmp compares raw bytes, so any difference in signed zero or NaN pattern fails as well.
    EXPECT_EQ(
        0, std::memcmp(plain.data.data(), conjugating.data.data(), plain.data.size() * sizeof(T)));
  }
}

// Each row changes one argument of a valid call (n = 4, k = 3, lda = n, ldb = k, ldc = n). The
// call must throw std::invalid_argument and leave every element of C as the sentinel.
TYPED_TEST(PlatformGemmtTest, RejectsInvalidArgumentsWithoutWriting) {
  using T = TypeParam;
  const int n = 4;
  const int k = 3;
  std::vector<T> a(static_cast<std::size_t>(n) * k, T(1));
  std::vector<T> b(static_cast<std::size_t>(n) * k, T(1));
  struct bad_call {
    const char* what;
    CBLAS_UPLO fill;
    CBLAS_TRANSPOSE ta;
    CBLAS_TRANSPOSE tb;
    int n;
    int k;
    int lda;
    int ldb;
    int ldc;
    bool null_a;
    bool null_c;
  };
  // In "lda below k when transposed", A is stored k x n, so lda must be at least k = 3, and 2 is
  // rejected. Value 0 is not one of the standard CBLAS enumerators.
  const bad_call calls[] = {
      {"negative n", CblasLower, CblasNoTrans, CblasNoTrans, -1, k, n, k, n, false, false},
      {"negative k", CblasLower, CblasNoTrans, CblasNoTrans, n, -1, n, k, n, false, false},
      {"lda below n", CblasLower, CblasNoTrans, CblasNoTrans, n, k, n - 1, k, n, false, false},
      {"lda below k when transposed", CblasUpper, CblasTrans, CblasNoTrans, n, k, k - 1, k, n,
       false, false},
      {"ldb below k", CblasUpper, CblasNoTrans, CblasNoTrans, n, k, n, k - 1, n, false, false},
      {"ldb below n when transposed", CblasUpper, CblasNoTrans, CblasTrans, n, k, n, n - 1, n,
       false, false},
      {"ldc below n", CblasLower, CblasNoTrans, CblasNoTrans, n, k, n, k, n - 1, false, false},
      {"invalid fill", static_cast<CBLAS_UPLO>(0), CblasNoTrans, CblasNoTrans, n, k, n, k, n, false,
       false},
      {"invalid transpose", CblasLower, static_cast<CBLAS_TRANSPOSE>(0), CblasNoTrans, n, k, n, k,
       n, false, false},
      {"null a", CblasLower, CblasNoTrans, CblasNoTrans, n, k, n, k, n, true, false},
      {"null c", CblasLower, CblasNoTrans, CblasNoTrans, n, k, n, k, n, false, true},
  };
  for (const bad_call& call : calls) {
    SCOPED_TRACE(call.what);
    // C is rebuilt for each call, so a write made by one call cannot hide or affect another.
    std::vector<T> c(static_cast<std::size_t>(n) * n, untouched_sentinel<T>);
    EXPECT_THROW(
        gemmt(call.fill, call.ta, call.tb, call.n, call.k, T(1), call.null_a ? nullptr : a.data(),
              call.lda, b.data(), call.ldb, T(1), call.null_c ? nullptr : c.data(), call.ldc),
        std::invalid_argument);
    // same_bytes compares bit patterns, so the check holds whatever the sentinel is, NaN included.
    for (T value : c) EXPECT_TRUE(same_bytes(value, untouched_sentinel<T>));
  }
}

}  // namespace
