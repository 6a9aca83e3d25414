/*
 * Checks the row-blocked dense kernels of the linear linked regression against long double
 * reference sums. The kernels covered are the weighted Gram update, the Gram update fused with the
 * product X^T v, the quadratic forms of rows, the whitened squared norms of rows, and the products
 * X A and X^T B. Small table-driven cases vary the buffer height, the weight signs and beta. Tall
 * matrices force the passes to split rows into several ranges, and those results are also checked
 * against thread count through expect_independent_of_threads. The caller owns the block buffer and
 * sizes it, either by hand or with row_block_size.
 */
#include "model/linear_linked_regression/detail/dense_products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_support/blas_thread_settings.h"
#include "test_support/random_arrays.h"

namespace {

using quarn::n_array;
using quarn::model::linear_linked_regression_detail::for_each_row_range;
using quarn::model::linear_linked_regression_detail::forms_of_rows;
using quarn::model::linear_linked_regression_detail::halve_lower_triangle;
using quarn::model::linear_linked_regression_detail::multiply_rows;
using quarn::model::linear_linked_regression_detail::multiply_transposed;
using quarn::model::linear_linked_regression_detail::row_block_size;
using quarn::model::linear_linked_regression_detail::row_range;
using quarn::model::linear_linked_regression_detail::row_range_count;
using quarn::model::linear_linked_regression_detail::weighted_gram;
using quarn::model::linear_linked_regression_detail::weighted_gram_and_product;
using quarn::model::linear_linked_regression_detail::whitened_squared_norms;
using quarn::test_support::expect_independent_of_threads;
using quarn::test_support::random_normal_matrix;
using quarn::test_support::random_normal_vector;

// Chooses how weights_for shapes the random weights: nonnegative weights take absolute values and
// include one exact zero, mixed weights keep the random signs, and zero weights clear every entry.
enum class weight_signs { nonnegative, mixed, zero };

// One table row: the matrix shape, the height of the scratch buffer, the kind of weights and the
// beta that scales the old lower triangle before the new sums are added.
struct product_case {
  const char* name;
  std::int64_t n;
  std::int64_t p;
  // Thirty rows over a 7-row buffer give 30 = 4 * 7 + 2, so a short last block is exercised; a
  // height above n, as in the 64-row case, must also work.
  std::int64_t block_rows;  // fewer than n: the rows are taken in several blocks
  weight_signs signs;
  // With beta 0 the old output is discarded; other values such as 0.5 or -2 check that the new sum
  // is added to beta times the old entry.
  double beta;
};

// Every case has at least two rows, so weights_for may write d[1].
const product_case product_cases[]{
    {"one block, nonnegative weights", 30, 4, 30, weight_signs::nonnegative, 0.0},
    {"blocks of 7 rows, nonnegative weights, accumulated", 30, 4, 7, weight_signs::nonnegative,
     0.5},
    {"one block, mixed signs", 30, 5, 64, weight_signs::mixed, 0.0},
    {"blocks of 4 rows, mixed signs, accumulated", 23, 5, 4, weight_signs::mixed, -2.0},
    {"single rows", 5, 3, 1, weight_signs::mixed, 1.0},
    {"every weight zero", 12, 3, 5, weight_signs::zero, 0.5},
};

// Only c.n and c.signs are read, and the seed is fixed, so equal n gives equal raw weights across
// tests.
n_array<double, 1> weights_for(const product_case& c) {
  n_array<double, 1> d = random_normal_vector(c.n, 7);
  if (c.signs == weight_signs::zero) {
    for (double& e : d) e = 0.0;
  } else if (c.signs == weight_signs::nonnegative) {
    for (double& e : d) e = std::fabs(e);
    // One exact zero weight, so a zero inside otherwise positive weights is covered.
    d[1] = 0.0;
  }
  return d;
}

TEST(WeightedGram, LowerTriangleIsTheWeightedCrossProductPlusBetaTimesTheOld) {
  for (const product_case& c : product_cases) {
    SCOPED_TRACE(c.name);
    const n_array<double, 2> x = random_normal_matrix(c.n, c.p, 3);
    const n_array<double, 1> d = weights_for(c);
    const n_array<double, 2> old = random_normal_matrix(c.p, c.p, 5);
    n_array<double, 2> out = old;
    // The buffer has block_rows rows and p columns; weighted_gram writes its per-block scratch
    // there.
    n_array<double, 2> block{c.block_rows, c.p};
    weighted_gram(x, d, block, c.beta, out);
    for (std::int64_t b = 0; b < c.p; ++b) {
      for (std::int64_t a = b; a < c.p; ++a) {
        // The reference accumulates in long double, starting from beta times the old entry, which
        // is the update expected of weighted_gram.
        long double expected = c.beta * static_cast<long double>(old(a, b));
        for (std::int64_t i = 0; i < c.n; ++i) expected += d[i] * x(i, a) * x(i, b);
        // The tolerance grows with n: with 30 rows it is 3e-12.
        EXPECT_NEAR(out(a, b), static_cast<double>(expected), 1e-13 * c.n) << a << ", " << b;
      }
      // The upper triangle is left alone.
      for (std::int64_t a = 0; a < b; ++a) EXPECT_EQ(out(a, b), old(a, b));
    }
  }
}

// A NaN weight must not vanish into a square root or a sign test.
TEST(WeightedGram, NaNWeightReachesTheResult) {
  // All weights are 1 except the NaN at row 4, and the 2-row buffer puts that row in the third of
  // three blocks, so the NaN must survive being carried across blocks.
  const n_array<double, 2> x = random_normal_matrix(6, 2, 3);
  n_array<double, 1> d{6};
  for (double& e : d) e = 1.0;
  d[4] = std::numeric_limits<double>::quiet_NaN();
  n_array<double, 2> out{2, 2};
  n_array<double, 2> block{2, 2};
  weighted_gram(x, d, block, 0.0, out);
  EXPECT_TRUE(std::isnan(out(0, 0)));
  EXPECT_TRUE(std::isnan(out(1, 0)));
}

// With zero rows no block is ever filled, so only the beta step touches out.
TEST(WeightedGram, WithoutRowsTheResultIsBetaTimesTheOld) {
  n_array<double, 2> block{1, 2};
  for (const double beta : {0.0, 0.5}) {
    n_array<double, 2> out{2, 2};
    // A NaN seeded in the old diagonal separates clearing from multiplying: 0 * NaN is NaN, so
    // beta 0 must overwrite the entry.
    out(0, 0) = std::numeric_limits<double>::quiet_NaN();
    out(1, 0) = 3.0;
    out(1, 1) = 4.0;
    // Zero rows and zero weights; the 1-row buffer is never filled.
    weighted_gram(n_array<double, 2>{std::int64_t{0}, 2}, n_array<double, 1>{std::int64_t{0}},
                  block, beta, out);
    if (beta == 0.0) {
      EXPECT_EQ(out(0, 0), 0.0);  // beta 0 clears, NaN included
    } else {
      EXPECT_TRUE(std::isnan(out(0, 0)));
    }
    // Exact equality holds because 3 * 0.5 and 4 * 0.5 are exact in double.
    EXPECT_EQ(out(1, 0), 3.0 * beta);
    EXPECT_EQ(out(1, 1), 4.0 * beta);
  }
}

// The Gram product is the one weighted_gram gives, and the product X^T v is
// the plain sum, in one block or several, with a weight that is not finite
// and without rows.
TEST(WeightedGram, GramAndProductOfTheTransposeInOnePass) {
  // The table gains a zero-row case to check that the fused pass also handles an empty matrix.
  std::vector<product_case> cases(std::begin(product_cases), std::end(product_cases));
  cases.push_back({"no rows", 0, 3, 1, weight_signs::mixed, 0.5});
  for (const product_case& c : cases) {
    for (const bool nan_weight : {false, true}) {
      // A NaN needs a row to sit in: with n 0, d[c.n / 2] would index an empty array.
      if (nan_weight && c.n == 0) continue;
      SCOPED_TRACE(std::string{c.name} + (nan_weight ? ", a NaN weight" : ""));
      const n_array<double, 2> x = random_normal_matrix(c.n, c.p, 3);
      n_array<double, 1> d = weights_for(c);
      // Row n / 2, for example row 15 of 30, makes the NaN land mid-matrix.
      if (nan_weight) d[c.n / 2] = std::numeric_limits<double>::quiet_NaN();
      const n_array<double, 1> v = random_normal_vector(c.n, 9);
      const n_array<double, 2> old = random_normal_matrix(c.p, c.p, 5);
      n_array<double, 2> expected_gram = old;
      // The zero-row case still needs a buffer with at least one row.
      n_array<double, 2> block{std::max<std::int64_t>(c.block_rows, 1), c.p};
      weighted_gram(x, d, block, c.beta, expected_gram);
      n_array<double, 2> gram = old;
      n_array<double, 1> product{c.p};
      // The same old matrix and buffer as the weighted_gram call, so the two Gram results must
      // agree bit for bit.
      weighted_gram_and_product(x, d, v, block, c.beta, gram, product);
      for (std::int64_t b = 0; b < c.p; ++b) {
        for (std::int64_t a = 0; a < c.p; ++a) {
          // Both triangles are compared, so the upper one must stay at its old values here as
          // well. NaN entries are matched with isnan because NaN never compares equal.
          if (std::isnan(expected_gram(a, b))) {
            EXPECT_TRUE(std::isnan(gram(a, b))) << a << ", " << b;
          } else {
            EXPECT_EQ(gram(a, b), expected_gram(a, b)) << a << ", " << b;
          }
        }
        // The reference for X^T v uses neither d nor beta: the product must be a fresh unweighted
        // sum, not accumulated into product.
        long double expected = 0.0L;
        for (std::int64_t i = 0; i < c.n; ++i) expected += x(i, b) * v[i];
        // The + 1 keeps a nonzero tolerance in the zero-row case, where both sides must be 0.
        EXPECT_NEAR(product[b], static_cast<double>(expected), 1e-13 * (c.n + 1)) << b;
      }
    }
  }
}

// out_i = scale x_i^T M x_i for every row of x, as the derivatives form
// them: the halved triangle of M, then the forms of each range of rows.
void forms_of_every_row(const n_array<double, 2>& x, const n_array<double, 2>& m, double scale,
                        n_array<double, 2>& block, n_array<double, 1>& out) {
  // halved takes the shape of m; the forms are computed from halve_lower_triangle's result, not
  // from m directly.
  n_array<double, 2> halved{m.rows(), m.cols()};
  halve_lower_triangle(m, halved);
  // The row count, column count, number of ranges and caller's buffer drive the iteration. Each
  // callback gets one row range and its piece of the buffer, and forms_of_rows writes that range's
  // entries of out.
  for_each_row_range(x.rows(), x.cols(), row_range_count(x.rows(), x.cols()), block,
                     [&](const row_range& range, quarn::n_array_view<double, 2> piece) {
                       forms_of_rows(x, halved, scale, range, piece, out);
                     });
}

TEST(QuadraticForms, EveryRowsFormWithTheSymmetricMatrix) {
  for (const product_case& c : product_cases) {
    SCOPED_TRACE(c.name);
    const n_array<double, 2> x = random_normal_matrix(c.n, c.p, 11);
    // Only the lower triangle is read: the upper one holds noise.
    const n_array<double, 2> m = random_normal_matrix(c.p, c.p, 13);
    n_array<double, 2> block{c.block_rows, c.p};
    n_array<double, 1> out{c.n};
    // The negative scale checks that the sign is applied to each form.
    forms_of_every_row(x, m, -1.5, block, out);
    for (std::int64_t i = 0; i < c.n; ++i) {
      long double expected = 0.0L;
      for (std::int64_t b = 0; b < c.p; ++b) {
        for (std::int64_t a = 0; a < c.p; ++a) {
          // m(max(a, b), min(a, b)) reads M as the symmetric matrix held in its lower triangle.
          expected += x(i, a) * m(std::max(a, b), std::min(a, b)) * x(i, b);
        }
      }
      EXPECT_NEAR(out[i], static_cast<double>(-1.5L * expected), 1e-12) << i;
    }
  }
}

// Tall enough for the passes to split the rows into ranges.
constexpr std::int64_t tall_rows = 20000;
// With 20000 rows and 40 columns, row_range_count must return more than 1, which the next test
// asserts before relying on it.
constexpr std::int64_t tall_cols = 40;

// Copies every entry in storage order, so a matrix result can be handed to
// expect_independent_of_threads as a vector.
n_array<double, 1> flattened(const n_array<double, 2>& m) {
  n_array<double, 1> out{m.size()};
  std::copy(m.data(), m.data() + m.size(), out.begin());
  return out;
}

TEST(RowRanges, TallPassesAgreeWithPlainSumsWhateverTheThreads) {
  // Without several ranges the tall tests would only repeat the one-range path.
  ASSERT_GT(row_range_count(tall_rows, tall_cols), 1);
  const n_array<double, 2> x = random_normal_matrix(tall_rows, tall_cols, 17);
  for (const weight_signs signs : {weight_signs::nonnegative, weight_signs::mixed}) {
    SCOPED_TRACE(signs == weight_signs::mixed ? "mixed signs" : "nonnegative");
    // The descriptor's block_rows and beta fields do not matter here, because weights_for reads
    // only n and signs.
    const n_array<double, 1> d = weights_for({"tall", tall_rows, tall_cols, tall_rows, signs, 0.5});
    const n_array<double, 2> old = random_normal_matrix(tall_cols, tall_cols, 5);
    // Each call copies old into a fresh output, so repeated runs start from the same state and can
    // be compared.
    const auto gram = [&] {
      n_array<double, 2> out = old;
      // The buffer height comes from row_block_size, as a caller outside the tests would size it.
      n_array<double, 2> block{row_block_size(tall_rows, tall_cols), tall_cols};
      weighted_gram(x, d, block, 0.5, out);
      return out;
    };
    const n_array<double, 2> out = gram();
    for (std::int64_t b = 0; b < tall_cols; ++b) {
      for (std::int64_t a = b; a < tall_cols; ++a) {
        long double expected = 0.5L * old(a, b);
        for (std::int64_t i = 0; i < tall_rows; ++i) expected += d[i] * x(i, a) * x(i, b);
        // A 1e-10 absolute tolerance covers 20000-term sums of products of normal values.
        ASSERT_NEAR(out(a, b), static_cast<double>(expected), 1e-10) << a << ", " << b;
      }
      for (std::int64_t a = 0; a < b; ++a) ASSERT_EQ(out(a, b), old(a, b));
    }
    // Each thread setting reruns gram() from old.
    expect_independent_of_threads([&] { return flattened(gram()); });

    // The Gram and X^T v in one pass: the same Gram, the plain sum.
    const n_array<double, 1> v = random_normal_vector(tall_rows, 21);
    // Concatenates the p * p Gram and the p entries of X^T v into one vector, so a single call
    // checks both against thread count.
    const auto gram_and_product = [&] {
      n_array<double, 2> gram_out = old;
      n_array<double, 1> product{tall_cols};
      n_array<double, 2> block{row_block_size(tall_rows, tall_cols), tall_cols};
      weighted_gram_and_product(x, d, v, block, 0.5, gram_out, product);
      n_array<double, 1> both{out.size() + tall_cols};
      std::copy(gram_out.data(), gram_out.data() + gram_out.size(), both.begin());
      std::copy(product.begin(), product.end(), both.begin() + gram_out.size());
      return both;
    };
    const n_array<double, 1> both = gram_and_product();
    // The fused Gram must match the standalone weighted_gram result exactly, entry by entry in
    // storage order.
    for (std::int64_t e = 0; e < out.size(); ++e) ASSERT_EQ(both[e], out.data()[e]) << e;
    for (std::int64_t b = 0; b < tall_cols; ++b) {
      long double expected = 0.0L;
      for (std::int64_t i = 0; i < tall_rows; ++i) expected += x(i, b) * v[i];
      ASSERT_NEAR(both[out.size() + b], static_cast<double>(expected), 1e-10) << b;
    }
    expect_independent_of_threads(gram_and_product);
  }
}

TEST(RowRanges, TallFormsAndWhitenedNormsAgreeWithPlainSums) {
  const n_array<double, 2> x = random_normal_matrix(tall_rows, tall_cols, 19);
  n_array<double, 2> m = random_normal_matrix(tall_cols, tall_cols, 23);
  // A well-conditioned lower triangular factor.
  for (std::int64_t j = 0; j < tall_cols; ++j) {
    // The entries above the diagonal are zeroed and the diagonal is at least 4. Neither reference
    // loop reads above the diagonal.
    for (std::int64_t i = 0; i < j; ++i) m(i, j) = 0.0;
    m(j, j) = 4.0 + std::fabs(m(j, j));
  }
  const auto forms = [&] {
    n_array<double, 2> block{row_block_size(tall_rows, tall_cols), tall_cols};
    n_array<double, 1> out{tall_rows};
    forms_of_every_row(x, m, 2.0, block, out);
    return out;
  };
  const auto norms_of_rows = [&] {
    n_array<double, 2> block{row_block_size(tall_rows, tall_cols), tall_cols};
    n_array<double, 1> norms{tall_rows};
    whitened_squared_norms(x, m, block, norms);
    return norms;
  };
  const n_array<double, 1> q = forms();
  const n_array<double, 1> norms = norms_of_rows();
  // Checking every 97th row, 207 rows in all, keeps the long double reference loops cheap.
  for (std::int64_t i = 0; i < tall_rows; i += 97) {
    long double expected = 0.0L;
    for (std::int64_t b = 0; b < tall_cols; ++b) {
      for (std::int64_t a = 0; a < tall_cols; ++a) {
        expected += x(i, a) * m(std::max(a, b), std::min(a, b)) * x(i, b);
      }
    }
    // A relative tolerance of 1e-9 plus 1e-12 absolute, since the forms with scale 2 can be large
    // or near zero.
    ASSERT_NEAR(q[i], static_cast<double>(2.0L * expected), 1e-9 * std::fabs(expected) + 1e-12);
    // |z|^2 with L z = x_i, by forward substitution.
    long double z[tall_cols];
    long double norm = 0.0L;
    for (std::int64_t a = 0; a < tall_cols; ++a) {
      long double rest = x(i, a);
      for (std::int64_t b = 0; b < a; ++b) rest -= m(a, b) * z[b];
      // The division by m(a, a) is bounded because the diagonal is at least 4.
      z[a] = rest / m(a, a);
      norm += z[a] * z[a];
    }
    // The norm is a sum of squares and so nonnegative, which makes the bound purely relative.
    ASSERT_NEAR(norms[i], static_cast<double>(norm), 1e-13 * static_cast<double>(norm)) << i;
  }
  expect_independent_of_threads(forms);
  expect_independent_of_threads(norms_of_rows);
}

// One column, a few (each range of rows has a partial), and more columns than
// ranges (each range takes some columns over every row).
TEST(RowRanges, TallProductsAgreeWithPlainSums) {
  // Seed 29 gives a design independent of the earlier tall tests.
  const n_array<double, 2> x = random_normal_matrix(tall_rows, tall_cols, 29);
  // m is the number of columns of A and B, with values 1, 3 and 20.
  for (const std::int64_t m : {std::int64_t{1}, std::int64_t{3}, std::int64_t{20}}) {
    SCOPED_TRACE(m);
    const n_array<double, 2> a = random_normal_matrix(tall_cols, m, 31);
    const n_array<double, 2> b = random_normal_matrix(tall_rows, m, 37);
    // X A has one row per row of X.
    const auto rows = [&] {
      n_array<double, 2> out{tall_rows, m};
      multiply_rows(x, a, out);
      return out;
    };
    // X^T B has one row per column of X and sums over all 20000 rows, hence its looser 1e-10
    // bound.
    const auto transposed = [&] {
      n_array<double, 2> out{tall_cols, m};
      multiply_transposed(x, b, out);
      return out;
    };
    const n_array<double, 2> xa = rows();
    const n_array<double, 2> xb = transposed();
    for (std::int64_t c = 0; c < m; ++c) {
      // Every 13th row is enough for X A, whose entries are 40-term sums held to 1e-12.
      for (std::int64_t i = 0; i < tall_rows; i += 13) {
        long double expected = 0.0L;
        for (std::int64_t j = 0; j < tall_cols; ++j) expected += x(i, j) * a(j, c);
        ASSERT_NEAR(xa(i, c), static_cast<double>(expected), 1e-12) << i;
      }
      for (std::int64_t j = 0; j < tall_cols; ++j) {
        long double expected = 0.0L;
        for (std::int64_t i = 0; i < tall_rows; ++i) expected += x(i, j) * b(i, c);
        ASSERT_NEAR(xb(j, c), static_cast<double>(expected), 1e-10) << j;
      }
    }
    // Only the transposed product is checked against thread count, since its sums over rows are
    // the ones split across ranges.
    expect_independent_of_threads([&] { return flattened(transposed()); });
  }
}

// A buffer always has a row, and never more rows than the matrix.
TEST(RowBlockSize, StaysBetweenOneRowAndAllRows) {
  // 569 rows by 31 columns fit one buffer.
  EXPECT_EQ(row_block_size(569, 31), 569);
  // 200000 rows by 101 columns need more than one block.
  EXPECT_LT(row_block_size(200000, 101), 200000);
  // With no rows the size is still 1, so the buffer can be allocated.
  EXPECT_EQ(row_block_size(0, 10), 1);
  // When even one row is over budget, the size stays at 1.
  EXPECT_EQ(row_block_size(5, std::int64_t{1} << 30), 1);
}

}  // namespace
