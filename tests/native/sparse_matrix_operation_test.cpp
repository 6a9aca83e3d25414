/*
 * Checks the sparse multiply wrappers against a dense reference. A random sparse pattern becomes a
 * sparse_matrix, the wrapper computes the product in place, and the result is compared entry by
 * entry with reference_product over the whole output buffer. A parameter table runs both the
 * matrix and the vector product under each transpose setting with several alpha and beta pairs. A
 * second table fixes how make_matrix_descriptor maps type, fill and diagonal onto library codes.
 * Death tests require values outside that table, and products on non-general descriptors, to end
 * the process with a panic message, and a last test repeats the products in single precision.
 */
#include "common/sparse_matrix_operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_support/sparse_fixture.h"

namespace {

using quarn::diagonal_fill;
using quarn::fill_mode;
using quarn::matrix_type;
using quarn::sparse_matrix;
using quarn::transpose;
using quarn::test_support::random_sparse_pattern;
using quarn::test_support::random_values;
using quarn::test_support::reference_product;
using quarn::test_support::strided_matrix;
using quarn::test_support::to_sparse;

// One parameter set for the product tests: which op(A) to apply and the scalars of C = alpha op(A)
// B + beta C.
struct product_case {
  transpose operation;
  double alpha;
  double beta;
};

class SparseMatrixProductTest : public testing::TestWithParam<product_case> {};

// Shapes follow op(A): with the 6x4 pattern and no transpose, B has 4 rows and C has 6; with
// either transpose they swap to 6 and 4.
TEST_P(SparseMatrixProductTest, MatchesDenseProduct) {
  const auto [operation, alpha, beta] = GetParam();
  const strided_matrix<double> dense = random_sparse_pattern(6, 4, 7);
  const sparse_matrix a = to_sparse(dense);
  // conjugate_transpose counts as transposed because the reference only takes a flag; for real
  // values the conjugate transpose equals the transpose.
  const bool transposed = operation != transpose::none;
  const std::int64_t b_rows = transposed ? dense.rows : dense.cols;
  const std::int64_t c_rows = transposed ? dense.cols : dense.rows;
  const std::int64_t columns = 3;
  // Leading dimensions beyond the row counts; the padding must stay untouched.
  const std::int64_t ldb = b_rows + 2;
  // Without transpose, c_rows is 6 and ldc is 9, so C holds 27 values with 3 padding entries after
  // each of the 3 columns; the final loop runs over all of them.
  const std::int64_t ldc = c_rows + 3;
  // Different seeds keep B and C apart, and a random starting C makes the beta term visible in the
  // result.
  const std::vector<double> b = random_values(static_cast<std::size_t>(ldb * columns), 11);
  std::vector<double> c = random_values(static_cast<std::size_t>(ldc * columns), 13);
  // The expected values are taken before the call because the multiply overwrites c in place.
  const std::vector<double> expected =
      reference_product(dense, transposed, b, ldb, c, ldc, columns, alpha, beta);

  // For a general matrix the fill and diagonal arguments are ignored, as the descriptor table
  // below shows.
  quarn::sparse_matrix_matrix_multiply(operation, a.handle(), matrix_type::general,
                                       fill_mode::lower, diagonal_fill::non_unit, b.data(), alpha,
                                       beta, columns, ldb, c.data(), ldc);
  for (std::size_t k = 0; k < c.size(); ++k) EXPECT_NEAR(c[k], expected[k], 1e-14) << "at " << k;
}

// The vector form is the one-column case with no padding: the reference gets leading dimensions
// equal to the vector sizes and a single column.
TEST_P(SparseMatrixProductTest, VectorProductMatchesDenseProduct) {
  const auto [operation, alpha, beta] = GetParam();
  const strided_matrix<double> dense = random_sparse_pattern(5, 7, 3);
  const sparse_matrix a = to_sparse(dense);
  const bool transposed = operation != transpose::none;
  const std::int64_t x_size = transposed ? dense.rows : dense.cols;
  const std::int64_t y_size = transposed ? dense.cols : dense.rows;
  const std::vector<double> x = random_values(static_cast<std::size_t>(x_size), 5);
  std::vector<double> y = random_values(static_cast<std::size_t>(y_size), 9);
  const std::vector<double> expected =
      reference_product(dense, transposed, x, x_size, y, y_size, 1, alpha, beta);

  // No sizes are passed; the lengths of x and y follow from the handle's dimensions and op(A).
  quarn::sparse_matrix_vector_multiply(operation, a.handle(), matrix_type::general,
                                       fill_mode::lower, diagonal_fill::non_unit, x.data(), alpha,
                                       beta, y.data());
  for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], expected[k], 1e-14) << "at " << k;
}

// The five cases cover each transpose value, with beta zero and nonzero, so both overwriting and
// accumulating into C are checked.
INSTANTIATE_TEST_SUITE_P(OperationsAndScalars, SparseMatrixProductTest,
                         testing::Values(product_case{transpose::none, 1.0, 0.0},
                                         product_case{transpose::none, -0.5, 2.0},
                                         product_case{transpose::transpose, 1.5, 0.0},
                                         product_case{transpose::transpose, 2.0, -1.0},
                                         product_case{transpose::conjugate_transpose, 0.75, 0.5}));

// Inputs to make_matrix_descriptor and the codes each descriptor field must then hold.
struct descriptor_case {
  matrix_type type;
  fill_mode fill;
  diagonal_fill diagonal;
  int type_code;
  int fill_code;
  int diagonal_code;
};

class MatrixDescriptorTest : public testing::TestWithParam<descriptor_case> {};

TEST_P(MatrixDescriptorTest, TranslatesToLibraryCodes) {
  const descriptor_case c = GetParam();
  const quarn::platform::sparse_descriptor descriptor =
      quarn::make_matrix_descriptor(c.type, c.fill, c.diagonal);
  EXPECT_EQ(descriptor.type, c.type_code);
  EXPECT_EQ(descriptor.fill_mode, c.fill_code);
  EXPECT_EQ(descriptor.diagonal, c.diagonal_code);
}

// The table shows that for symmetric and triangular matrices lower gives fill code 40 and any
// other fill value gives 41, while a general matrix always yields 0 for both fill and diagonal.
INSTANTIATE_TEST_SUITE_P(
    Table, MatrixDescriptorTest,
    testing::Values(
        descriptor_case{matrix_type::general, fill_mode::lower, diagonal_fill::non_unit, 20, 0, 0},
        // A general matrix looks at neither fill nor diagonal, not even a reserved one.
        descriptor_case{matrix_type::general, fill_mode::upper, diagonal_fill::reserved, 20, 0, 0},
        descriptor_case{matrix_type::symmetric, fill_mode::lower, diagonal_fill::non_unit, 21, 40,
                        50},
        descriptor_case{matrix_type::symmetric, fill_mode::upper, diagonal_fill::unit, 21, 41, 51},
        // Only fill_mode 1 means lower here.
        descriptor_case{matrix_type::symmetric, static_cast<fill_mode>(2), diagonal_fill::non_unit,
                        21, 41, 50},
        descriptor_case{matrix_type::triangular, fill_mode::lower, diagonal_fill::unit, 23, 40, 51},
        descriptor_case{matrix_type::triangular, fill_mode::upper, diagonal_fill::non_unit, 23, 41,
                        50}));

// Only the tail of the panic message, from the source path on, is matched, so the panic must
// report the offending value as a plain integer, negative values included.
TEST(SparseMatrixOperationDeathTest, RejectsDescriptorsOutsideTheTable) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary
  // rather than a plain fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A reserved diagonal is rejected for a symmetric matrix, although the general case in the table
  // accepts it.
  EXPECT_DEATH(quarn::make_matrix_descriptor(matrix_type::symmetric, fill_mode::lower,
                                             diagonal_fill::reserved),
               testing::EndsWith(
                   "src/common/sparse_matrix_operation.cpp:44 panic: unsupported diagonal fill 2"));
  EXPECT_DEATH(quarn::make_matrix_descriptor(matrix_type::triangular, fill_mode::lower,
                                             static_cast<diagonal_fill>(-1)),
               testing::EndsWith("src/common/sparse_matrix_operation.cpp:44 panic: unsupported "
                                 "diagonal fill -1"));
  // Matrix types beyond the enumerators, on either side, fail in the type translation before fill
  // or diagonal are looked at.
  EXPECT_DEATH(quarn::make_matrix_descriptor(static_cast<matrix_type>(3), fill_mode::lower,
                                             diagonal_fill::non_unit),
               testing::EndsWith(
                   "src/common/sparse_matrix_operation.cpp:26 panic: unsupported matrix_type 3"));
  EXPECT_DEATH(quarn::make_matrix_descriptor(static_cast<matrix_type>(-4), fill_mode::lower,
                                             diagonal_fill::non_unit),
               testing::EndsWith(
                   "src/common/sparse_matrix_operation.cpp:26 panic: unsupported matrix_type -4"));
}

// The kernel multiplies general matrices only; its refusal is fatal.
TEST(SparseMatrixOperationDeathTest, FailedProductIsFatal) {
  // The symmetric and triangular descriptors here pass translation; it is the library multiply
  // that refuses them, and each wrapper turns the returned status into a panic.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A 3x3 matrix with one column, so B and C each need exactly 3 values and leading dimension 3.
  const sparse_matrix a = to_sparse(random_sparse_pattern(3, 3, 4));
  std::vector<double> b(3, 1.0);
  std::vector<double> c(3, 0.0);
  EXPECT_DEATH(quarn::sparse_matrix_matrix_multiply(
                   transpose::none, a.handle(), matrix_type::symmetric, fill_mode::lower,
                   diagonal_fill::non_unit, b.data(), 1.0, 0.0, 1, 3, c.data(), 3),
               testing::EndsWith("src/common/sparse_matrix_operation.cpp:144 panic: sparse "
                                 "matrix-matrix multiply failed: rcode 6"));
  EXPECT_DEATH(quarn::sparse_matrix_vector_multiply(
                   transpose::none, a.handle(), matrix_type::triangular, fill_mode::lower,
                   diagonal_fill::unit, b.data(), 1.0, 0.0, c.data()),
               testing::EndsWith("src/common/sparse_matrix_operation.cpp:110 panic: sparse "
                                 "matrix-vector multiply failed: rcode 6"));
}

// A float handle built straight from CSR arrays must give the same products as the double
// reference, within a tolerance that allows for float rounding.
TEST(SparseMatrixOperationTest, SinglePrecisionProductsMatchDenseProduct) {
  const strided_matrix<double> dense = random_sparse_pattern(4, 3, 17);
  const auto csr = quarn::test_support::csr_arrays_of<float>(dense);
  const quarn::sparse_matrix_handle_f a{dense.rows, dense.cols, csr.values, csr.column_indices,
                                        csr.row_offsets};

  const std::vector<double> b = random_values(static_cast<std::size_t>(dense.rows * 2), 19);
  const std::vector<double> c0 = random_values(static_cast<std::size_t>(dense.cols * 2), 23);
  // With the 4x3 pattern transposed, B has 4 rows and C has 3, two columns each and no padding;
  // 0.5 and 2.0 are exact in float, so the reference uses the same scalars.
  const std::vector<double> expected =
      reference_product(dense, true, b, dense.rows, c0, dense.cols, 2, 0.5f, 2.0f);
  // The inputs are rounded to float only after the reference was computed from the double values.
  const std::vector<float> b_float(b.begin(), b.end());
  std::vector<float> c(c0.begin(), c0.end());
  quarn::sparse_matrix_matrix_multiply(transpose::transpose, a, matrix_type::general,
                                       fill_mode::lower, diagonal_fill::non_unit, b_float.data(),
                                       0.5f, 2.0f, 2, dense.rows, c.data(), dense.cols);
  for (std::size_t k = 0; k < c.size(); ++k) EXPECT_NEAR(c[k], expected[k], 1e-5) << "at " << k;

  // The vector case takes the first 3 values of b as x and the first 4 values of c0 as the
  // starting y, matching the untransposed 4x3 shape.
  const std::vector<double> y_expected =
      reference_product(dense, false, b, dense.cols, c0, dense.rows, 1, -1.0f, 0.25f);
  std::vector<float> y(c0.begin(), c0.begin() + dense.rows);
  quarn::sparse_matrix_vector_multiply(transpose::none, a, matrix_type::general, fill_mode::lower,
                                       diagonal_fill::non_unit, b_float.data(), -1.0f, 0.25f,
                                       y.data());
  for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], y_expected[k], 1e-5) << "at " << k;
}

}  // namespace
