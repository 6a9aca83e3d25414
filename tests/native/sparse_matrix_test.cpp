/*
 * Checks how sparse_matrix owns its library handle and value arrays. An all-zero pattern still
 * gets a handle and its product reduces to beta times C. Move construction and move assignment
 * hand the handle and buffers over and leave the source empty, assignment replaces the earlier
 * matrix, and a matrix built on scratch-allocator arrays must keep working once that allocator is
 * gone. expect_multiplies_as is the shared check that a matrix still equals its dense source, and
 * a death test requires a malformed structure to panic.
 */
#include "common/sparse_matrix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/scoped_allocator.h"
#include "common/sparse_matrix_operation.h"
#include "test_support/sparse_fixture.h"

namespace {

using quarn::diagonal_fill;
using quarn::fill_mode;
using quarn::matrix_type;
using quarn::n_array;
using quarn::sparse_matrix;
using quarn::transpose;
using quarn::test_support::random_sparse_pattern;
using quarn::test_support::strided_matrix;
using quarn::test_support::to_sparse;

// Outputs start as NaN so any entry the product leaves unwritten fails; with beta 0 the product
// must not read C, since 0 times NaN stays NaN.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(SparseMatrixTest, MatrixWithoutEntriesMultipliesToScaledOutput) {
  const strided_matrix<double> zeros{3, 2, 3, std::vector<double>(6, 0.0)};
  const sparse_matrix a = to_sparse(zeros);
  // to_sparse keeps no explicit zeros, yet a handle must still exist.
  ASSERT_EQ(a.values().size(), 0);
  ASSERT_NE(a.handle().get(), nullptr);
  const std::vector<double> b{1.0, 2.0, 3.0, 4.0};

  std::vector<double> c(6, nan);
  quarn::sparse_matrix_matrix_multiply(transpose::none, a.handle(), matrix_type::general,
                                       fill_mode::lower, diagonal_fill::non_unit, b.data(), 1.0,
                                       0.0, 2, 2, c.data(), 3);
  EXPECT_THAT(c, testing::Each(0.0));

  // With no entries and beta -2, C is just scaled: 1 through 6 become -2 through -12.
  std::vector<double> scaled{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  quarn::sparse_matrix_matrix_multiply(transpose::none, a.handle(), matrix_type::general,
                                       fill_mode::lower, diagonal_fill::non_unit, b.data(), 1.0,
                                       -2.0, 2, 2, scaled.data(), 3);
  EXPECT_THAT(scaled, testing::ElementsAre(-2.0, -4.0, -6.0, -8.0, -10.0, -12.0));
}

// op(A) B with B the identity gives op(A) itself: a compact check that a
// matrix still multiplies as the one it was built from.
void expect_multiplies_as(const sparse_matrix& a, const strided_matrix<double>& dense) {
  // C is written with leading dimension rows, so the exact comparison needs dense.data to hold
  // rows times cols values stored column by column; each entry is one value times 1 plus zeros, so
  // no rounding occurs.
  const std::int64_t n = dense.cols;
  std::vector<double> identity(static_cast<std::size_t>(n * n), 0.0);
  for (std::int64_t i = 0; i < n; ++i) identity[static_cast<std::size_t>(i + i * n)] = 1.0;
  std::vector<double> c(dense.data.size(), nan);
  quarn::sparse_matrix_matrix_multiply(transpose::none, a.handle(), matrix_type::general,
                                       fill_mode::lower, diagonal_fill::non_unit, identity.data(),
                                       1.0, 0.0, n, n, c.data(), dense.rows);
  EXPECT_EQ(c, dense.data);
}

TEST(SparseMatrixTest, MoveConstructionHandsOverHandleAndBuffers) {
  const strided_matrix<double> dense = random_sparse_pattern(4, 5, 21);
  sparse_matrix moved;
  {
    sparse_matrix source = to_sparse(dense);
    const double* values = source.values().data();
    const auto* library_matrix = source.handle().get();
    sparse_matrix target{std::move(source)};
    EXPECT_EQ(target.values().data(), values);
    EXPECT_EQ(target.handle().get(), library_matrix);
    // An empty handle makes the source's destruction a no-op.
    EXPECT_EQ(source.handle().get(), nullptr);
    EXPECT_EQ(source.values().size(), 0);
    // The handle is passed on again before target is destroyed, so it must survive both inner
    // objects.
    moved = std::move(target);
  }
  EXPECT_EQ(moved.rows(), 4);
  EXPECT_EQ(moved.cols(), 5);
  expect_multiplies_as(moved, dense);
}

TEST(SparseMatrixTest, MoveAssignmentReplacesPreviousMatrix) {
  const strided_matrix<double> first = random_sparse_pattern(3, 3, 1);
  const strided_matrix<double> second = random_sparse_pattern(4, 2, 2);
  sparse_matrix target = to_sparse(first);
  // The earlier 3x3 matrix is released here; the new shape and products must be the 4x2 ones.
  target = to_sparse(second);
  EXPECT_EQ(target.rows(), 4);
  EXPECT_EQ(target.cols(), 2);
  expect_multiplies_as(target, second);
}

TEST(SparseMatrixTest, MoveAssignmentFromScratchArraysOutlivesTheScratch) {
  const strided_matrix<double> dense = random_sparse_pattern(5, 4, 33);
  sparse_matrix target;
  {
    quarn::scoped_allocator allocator;
    sparse_matrix scratch = to_sparse(dense, &allocator);
    // target outlives the allocator that provided the scratch arrays.
    target = std::move(scratch);
  }
  // Overwrite the released scratch: a handle still reading the scratch
  // arrays would now see a matrix without entries.
  {
    quarn::scoped_allocator allocator;
    n_array<double, 1> overwrite{4096, &allocator};
    for (double& v : overwrite) v = 0.0;
    expect_multiplies_as(target, dense);
  }
}

TEST(SparseMatrixDeathTest, MalformedStructureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Column index 5 lies outside a matrix of 2 columns.
  const std::vector<double> values{1.0};
  const std::vector<std::int64_t> columns{5};
  const std::vector<std::int64_t> offsets{0, 1};
  // The handle constructor checks the structure and panics with the library status rather than
  // returning a matrix.
  EXPECT_DEATH(quarn::sparse_matrix_handle(1, 2, values, columns, offsets),
               testing::EndsWith("src/common/sparse_matrix_handle.cpp:49 panic: failed to "
                                 "construct sparse matrix: rcode 3"));
}

}  // namespace
