#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/platform/triangular_product.h"

namespace {

using quarn::platform::gemmt;

// Column-major storage with a leading dimension possibly larger than `rows`.
template <typename T>
struct column_major {
  int rows = 0;
  int cols = 0;
  int ld = 1;
  std::vector<T> data;

  column_major(int row_count, int col_count, int padding, T fill)
      : rows(row_count),
        cols(col_count),
        ld(std::max(1, row_count + padding)),
        data(static_cast<std::size_t>(ld) * static_cast<std::size_t>(std::max(1, col_count)),
             fill) {}

  T& at(int i, int j) {
    return data[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * ld];
  }
  T at(int i, int j) const {
    return data[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * ld];
  }
};

template <typename T>
constexpr T quiet_nan = std::numeric_limits<T>::quiet_NaN();

// Small integers keep every product and partial sum exactly representable in
// float as well, so results can be compared for exact equality regardless of
// the summation order inside gemm.
template <typename T>
void fill_small_integers(column_major<T>& m, std::mt19937& rng) {
  std::uniform_int_distribution<int> value(-4, 4);
  for (int j = 0; j < m.cols; ++j)
    for (int i = 0; i < m.rows; ++i) m.at(i, j) = static_cast<T>(value(rng));
}

template <typename T>
void fill_uniform(column_major<T>& m, std::mt19937& rng) {
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int j = 0; j < m.cols; ++j)
    for (int i = 0; i < m.rows; ++i) m.at(i, j) = static_cast<T>(value(rng));
}

bool transposed(CBLAS_TRANSPOSE t) { return t == CblasTrans || t == CblasConjTrans; }

bool in_triangle(CBLAS_UPLO fill, int i, int j) { return fill == CblasLower ? i >= j : i <= j; }

const char* name(CBLAS_UPLO fill) { return fill == CblasLower ? "lower" : "upper"; }
const char* name(CBLAS_TRANSPOSE t) { return transposed(t) ? "T" : "N"; }

// Stored operands: A is n x k (k x n when transposed), B is k x n (n x k).
// Padding rows are NaN so that reading outside the logical matrix shows up.
template <typename T>
column_major<T> make_operand(bool is_transposed, int op_rows, int op_cols, int padding) {
  return is_transposed ? column_major<T>(op_cols, op_rows, padding, quiet_nan<T>)
                       : column_major<T>(op_rows, op_cols, padding, quiet_nan<T>);
}

template <typename T>
double op_entry(const column_major<T>& m, bool is_transposed, int i, int j) {
  return static_cast<double>(is_transposed ? m.at(j, i) : m.at(i, j));
}

// Full dense alpha * op(A) * op(B) + beta * C by a naive triple loop in double.
template <typename T>
std::vector<double> naive_product(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int n, int k,
                                  double alpha, const column_major<T>& a, const column_major<T>& b,
                                  double beta, const column_major<T>& c) {
  std::vector<double> result(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      double sum = 0;
      for (int p = 0; p < k; ++p)
        sum += op_entry(a, transposed(ta), i, p) * op_entry(b, transposed(tb), p, j);
      double value = alpha * sum;
      if (beta != 0) value += beta * static_cast<double>(c.at(i, j));
      result[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n] = value;
    }
  }
  return result;
}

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

// Shapes cover the single-block path, exactly one element past it, several
// blocks with a ragged last one, n != k both ways, and empty sizes.
const std::vector<gemmt_shape> shapes = {
    {1, 1, 0, 0, 0},   {6, 3, 2, 1, 3},     {3, 9, 1, 4, 2}, {40, 40, 0, 0, 0}, {129, 5, 3, 2, 1},
    {300, 7, 5, 3, 4}, {260, 130, 1, 1, 1}, {0, 4, 0, 0, 0}, {5, 0, 2, 0, 1},   {0, 0, 0, 0, 0},
};

// Dyadic values keep exactness; beta == 0 runs with NaN in C.
const std::vector<gemmt_scalars> scalars = {
    {1.0, 0.0}, {1.5, -0.5}, {-2.0, 1.0}, {0.5, 0.25}, {0.0, 2.0}, {0.0, 0.0},
};

const CBLAS_UPLO fills[] = {CblasUpper, CblasLower};
const CBLAS_TRANSPOSE plain_transposes[] = {CblasNoTrans, CblasTrans};

template <typename T>
constexpr T untouched_sentinel = static_cast<T>(-98765.25);

template <typename T>
bool same_bytes(T x, T y) {
  return std::memcmp(&x, &y, sizeof(T)) == 0;
}

// C with the target triangle set to small integers (NaN when beta == 0) and
// everything else, padding rows included, set to a sentinel.
template <typename T>
column_major<T> make_output(CBLAS_UPLO fill, int n, int padding, double beta, std::mt19937& rng) {
  column_major<T> c(n, n, padding, untouched_sentinel<T>);
  std::uniform_int_distribution<int> value(-8, 8);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      if (in_triangle(fill, i, j))
        c.at(i, j) = beta == 0 ? quiet_nan<T> : static_cast<T>(value(rng));
  return c;
}

// Compares the triangle against `expected` within `tolerance` (0 = exact) and
// every other stored element byte for byte against the original.
template <typename T>
void expect_triangle_result(CBLAS_UPLO fill, int n, const column_major<T>& before,
                            const column_major<T>& after, const std::vector<double>& expected,
                            double tolerance) {
  int mismatches = 0;
  for (int j = 0; j < std::max(1, n); ++j) {
    for (int i = 0; i < after.ld; ++i) {
      if (j < n && i < n && in_triangle(fill, i, j)) {
        const double want = expected[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n];
        const double got = after.at(i, j);
        const bool ok = tolerance == 0 ? got == want : std::abs(got - want) <= tolerance;
        if (!ok && ++mismatches <= 5)
          ADD_FAILURE() << "C(" << i << "," << j << ") = " << got << ", want " << want;
      } else if (!same_bytes(before.at(i, j), after.at(i, j)) && ++mismatches <= 5) {
        ADD_FAILURE() << "element (" << i << "," << j << ") outside the triangle was modified";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

template <typename T>
class PlatformGemmtTest : public ::testing::Test {};

using value_types = ::testing::Types<double, float>;
TYPED_TEST_SUITE(PlatformGemmtTest, value_types);

TYPED_TEST(PlatformGemmtTest, MatchesNaiveProductExactlyOnIntegerData) {
  using T = TypeParam;
  std::mt19937 rng(20240601);
  for (const gemmt_shape& shape : shapes) {
    for (const gemmt_scalars& s : scalars) {
      for (CBLAS_UPLO fill : fills) {
        for (CBLAS_TRANSPOSE ta : plain_transposes) {
          for (CBLAS_TRANSPOSE tb : plain_transposes) {
            SCOPED_TRACE("n=" + std::to_string(shape.n) + " k=" + std::to_string(shape.k) +
                         " alpha=" + std::to_string(s.alpha) + " beta=" + std::to_string(s.beta) +
                         " " + name(fill) + " " + name(ta) + name(tb));
            auto a = make_operand<T>(transposed(ta), shape.n, shape.k, shape.lda_padding);
            auto b = make_operand<T>(transposed(tb), shape.k, shape.n, shape.ldb_padding);
            fill_small_integers(a, rng);
            fill_small_integers(b, rng);
            const auto before = make_output<T>(fill, shape.n, shape.ldc_padding, s.beta, rng);
            auto c = before;
            const auto expected =
                naive_product(ta, tb, shape.n, shape.k, s.alpha, a, b, s.beta, before);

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
        auto before = make_output<T>(fill, n, 1, 1.0, rng);
        auto c = before;
        const auto expected = naive_product(ta, tb, n, k, 0.7, a, b, -1.3, before);

        gemmt(fill, ta, tb, n, k, static_cast<T>(0.7), a.data.data(), a.ld, b.data.data(), b.ld,
              static_cast<T>(-1.3), c.data.data(), c.ld);

        expect_triangle_result(fill, n, before, c, expected, tolerance);
      }
    }
  }
}

TYPED_TEST(PlatformGemmtTest, ConjugatingVariantsMatchPlainOnes) {
  using T = TypeParam;
  const int n = 150;
  const int k = 11;
  std::mt19937 rng(5);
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
    EXPECT_EQ(
        0, std::memcmp(plain.data.data(), conjugating.data.data(), plain.data.size() * sizeof(T)));
  }
}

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
    std::vector<T> c(static_cast<std::size_t>(n) * n, untouched_sentinel<T>);
    EXPECT_THROW(
        gemmt(call.fill, call.ta, call.tb, call.n, call.k, T(1), call.null_a ? nullptr : a.data(),
              call.lda, b.data(), call.ldb, T(1), call.null_c ? nullptr : c.data(), call.ldc),
        std::invalid_argument);
    for (T value : c) EXPECT_TRUE(same_bytes(value, untouched_sentinel<T>));
  }
}

}  // namespace
