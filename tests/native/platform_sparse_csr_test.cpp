/*
 * Tests quarn's CSR sparse-matrix wrapper for double and float: creation over caller arrays, dense
 * and vector multiplies with op none, transpose or conjugate transpose, and rejection of
 * unsupported or malformed input. csr_fixture keeps a dense column-major copy beside the CSR
 * arrays, random_csr fills both from one random draw, and expected_product runs a naive loop over
 * the dense copy. Integer data keeps every result exact, so outputs are compared exactly. Output
 * padding holds sentinel bytes that must survive, and input padding holds NaN, so any read or
 * write outside the logical block shows in the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/platform/sparse_csr.h"
#include "test_support/strided_matrix.h"

namespace {

namespace platform = quarn::platform;
namespace status = quarn::platform::sparse_status;
namespace operation = quarn::platform::sparse_operation;
using platform::sparse_descriptor;
using quarn::test_support::expect_result_and_rest_untouched;
using quarn::test_support::fill_small_integers;
using quarn::test_support::filled_strided_matrix;
using quarn::test_support::naive_product;
using quarn::test_support::quiet_nan;
using quarn::test_support::same_bytes;
using quarn::test_support::strided_matrix;
using quarn::test_support::untouched_sentinel;

// The descriptor for every multiply expected to succeed; the symmetric, triangular and
// unknown-type descriptors below are the ones rejected.
constexpr sparse_descriptor general{platform::sparse_matrix_type::general,
                                    platform::sparse_fill_mode::lower,
                                    platform::sparse_diagonal::non_unit};
constexpr int column_major = platform::sparse_layout::column_major;

// double maps to csr_matrix and any other T to csr_matrix_f, so the float run uses the
// single-precision handle.
template <typename T>
using matrix_type =
    std::conditional_t<std::is_same_v<T, double>, platform::csr_matrix, platform::csr_matrix_f>;

template <typename Matrix>
struct matrix_deleter {
  // Lets unique_ptr release a matrix through platform::destroy.
  void operator()(Matrix* m) const { platform::destroy(m); }
};

template <typename T>
using matrix_handle = std::unique_ptr<matrix_type<T>, matrix_deleter<matrix_type<T>>>;

// A sparse matrix held both densely (the reference) and as CSR arrays. Rows
// are stored out of column order and separated by gaps of junk entries (NaN
// values, out-of-range columns) that only a correct row_start / row_end walk
// skips.
template <typename T>
struct csr_fixture {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  // Same values as the stored entries, with zeros elsewhere. Entry (i, j) is at i + j * rows.
  std::vector<double> dense;  // column-major rows x cols
  // Row r owns entries row_start[r] up to but not including row_end[r] of column_index and values.
  // Anything between one row's end and the next row's start is junk.
  std::vector<std::int64_t> row_start;
  std::vector<std::int64_t> row_end;
  std::vector<std::int64_t> column_index;
  std::vector<T> values;

  double at(std::int64_t i, std::int64_t j) const {
    return dense[static_cast<std::size_t>(i + j * rows)];
  }

  // The created matrix reads these vectors when it multiplies, so the fixture must outlive the
  // handle. EXPECT_EQ is used because gtest's ASSERT macros cannot appear in a function that
  // returns a value.
  matrix_handle<T> create() const {
    matrix_type<T>* raw = nullptr;
    const int result = platform::create_csr(&raw, rows, cols, row_start.data(), row_end.data(),
                                            column_index.data(), values.data());
    EXPECT_EQ(result, status::success);
    return matrix_handle<T>(raw);
  }
};

template <typename T>
csr_fixture<T> random_csr(std::int64_t rows, std::int64_t cols, double density, std::mt19937& rng) {
  csr_fixture<T> m;
  m.rows = rows;
  m.cols = cols;
  m.dense.assign(static_cast<std::size_t>(rows * cols), 0.0);
  std::bernoulli_distribution stored(density);
  std::uniform_int_distribution<int> value(-5, 5);
  std::uniform_int_distribution<int> gap(0, 2);
  for (std::int64_t r = 0; r < rows; ++r) {
    // Zero to two junk entries before each row, with out-of-range column cols + 7 and a NaN value.
    // Reading one would index outside the dense block or turn a result into NaN.
    for (int g = gap(rng); g > 0; --g) {
      m.column_index.push_back(cols + 7);
      m.values.push_back(quiet_nan<T>);
    }
    std::vector<std::int64_t> columns;
    // Each column is kept with probability density, then shuffled so stored columns are not in
    // order.
    for (std::int64_t c = 0; c < cols; ++c)
      if (stored(rng)) columns.push_back(c);
    std::shuffle(columns.begin(), columns.end(), rng);
    // Recorded after the junk, so the junk falls in the gap between rows.
    m.row_start.push_back(static_cast<std::int64_t>(m.column_index.size()));
    for (std::int64_t c : columns) {
      const int v = value(rng);
      // A drawn 0 is still stored in CSR; it matches the dense 0 and tests explicit zeros.
      m.dense[static_cast<std::size_t>(r + c * rows)] = v;
      m.column_index.push_back(c);
      m.values.push_back(static_cast<T>(v));
    }
    m.row_end.push_back(static_cast<std::int64_t>(m.column_index.size()));
  }
  return m;
}

// Conjugate transpose counts as a transpose; for real values the two give the same product.
bool is_transposed(int op) { return op != operation::none; }

// alpha * op(A) * B + beta * C by a naive loop over the dense copy of A.
template <typename T>
std::vector<double> expected_product(int op, double alpha, const csr_fixture<T>& a,
                                     const strided_matrix<T>& b, double beta,
                                     const strided_matrix<T>& c) {
  const bool t = is_transposed(op);
  // op_a(i, p) is element (i, p) of op(A). For example, for a transposed 7 x 5 A, C has 5 rows and
  // the inner sum runs over p < 7 using a.at(p, i).
  const auto op_a = [&](int i, int p) { return t ? a.at(p, i) : a.at(i, p); };
  const auto entry_of_b = [&](int p, int j) { return static_cast<double>(b(p, j)); };
  return naive_product(c.rows, c.cols, static_cast<int>(t ? a.rows : a.cols), alpha, op_a,
                       entry_of_b, beta, c);
}

// Exact comparison inside the logical block (integer data keeps every value
// representable); padding rows must keep their sentinel bytes.
template <typename T>
void expect_block(const strided_matrix<T>& before, const strided_matrix<T>& after,
                  const std::vector<double>& expected) {
  // A tolerance of 0 requires exact values for rows below after.rows. Rows from there up to the
  // leading dimension are padding and must keep the bytes of before.
  expect_result_and_rest_untouched(before, after, expected, 0.0,
                                   [&](int i, int) { return i < after.rows; });
}

template <typename T>
bool all_bytes_equal(const std::vector<T>& data, T value) {
  // Compares bytes, so NaN sentinels can match and +0.0 is told apart from -0.0.
  return std::all_of(data.begin(), data.end(), [&](T x) { return same_bytes(x, value); });
}

struct dense_case {
  // rows and cols are A's shape; columns is the width of B and C. The paddings are extra rows
  // added to B's and C's leading dimensions.
  std::int64_t rows;
  std::int64_t cols;
  std::int64_t columns;
  std::int64_t ldb_padding;
  std::int64_t ldc_padding;
};

struct scalar_case {
  double alpha;
  double beta;
};

// Includes a 1 x 1 matrix, a single column, a single row, and empty shapes 0 x 4 and 4 x 0.
const std::vector<dense_case> dense_cases = {
    {7, 5, 3, 0, 0},  {5, 9, 4, 2, 3},  {1, 1, 1, 0, 0}, {30, 20, 6, 4, 1},
    {50, 1, 2, 1, 2}, {1, 40, 3, 0, 5}, {0, 4, 3, 1, 1}, {4, 0, 3, 1, 1},
};

// beta == 0 runs with NaN in C.
const std::vector<scalar_case> scalar_cases = {
    {1.0, 0.0}, {2.0, -1.0}, {-0.5, 0.25}, {1.0, 1.0}, {0.0, 2.0}, {0.0, 0.0},
};

const int operations[] = {operation::none, operation::transpose, operation::conjugate_transpose};

template <typename T>
class PlatformSparseCsrTest : public ::testing::Test {};

using value_types = ::testing::Types<double, float>;
// Every typed test runs once with double and once with float.
TYPED_TEST_SUITE(PlatformSparseCsrTest, value_types);

TYPED_TEST(PlatformSparseCsrTest, DenseMultiplyMatchesNaiveProduct) {
  using T = TypeParam;
  // A fixed seed makes each failing case reproducible.
  std::mt19937 rng(424242);
  for (const dense_case& shape : dense_cases) {
    const auto a = random_csr<T>(shape.rows, shape.cols, 0.3, rng);
    const auto handle = a.create();
    for (int op : operations) {
      for (const scalar_case& s : scalar_cases) {
        SCOPED_TRACE("rows=" + std::to_string(shape.rows) + " cols=" + std::to_string(shape.cols) +
                     " columns=" + std::to_string(shape.columns) + " op=" + std::to_string(op) +
                     " alpha=" + std::to_string(s.alpha) + " beta=" + std::to_string(s.beta));
        const bool t = is_transposed(op);
        // B padding is NaN so reads outside the logical block poison the result.
        auto b = filled_strided_matrix<T>(t ? shape.rows : shape.cols, shape.columns,
                                          shape.ldb_padding, quiet_nan<T>);
        // Only the logical block is filled with small integers; padding stays NaN.
        fill_small_integers(b, 6, rng);
        // C has op(A)'s row count and sentinel padding; it is copied before the call so the
        // untouched state stays available for comparison.
        auto before = filled_strided_matrix<T>(t ? shape.cols : shape.rows, shape.columns,
                                               shape.ldc_padding, untouched_sentinel<T>);
        // With beta 0, C's old contents are NaN, so any use of them (0 * NaN is NaN) would poison
        // the result.
        if (s.beta == 0) {
          for (int j = 0; j < before.cols; ++j)
            for (int i = 0; i < before.rows; ++i) before(i, j) = quiet_nan<T>;
        } else {
          fill_small_integers(before, 6, rng);
        }
        strided_matrix<T> c = before;
        // Built from before, so the expected values use C's old contents rather than the result of
        // the call.
        const auto expected = expected_product(op, s.alpha, a, b, s.beta, before);

        // alpha and beta such as -0.5 and 0.25 are exact in float, so the cast loses nothing.
        ASSERT_EQ(platform::multiply_dense(op, static_cast<T>(s.alpha), handle.get(), general,
                                           column_major, b.data.data(), shape.columns, b.ld,
                                           static_cast<T>(s.beta), c.data.data(), c.ld),
                  status::success);
        expect_block(before, c, expected);
      }
    }
  }
}

TYPED_TEST(PlatformSparseCsrTest, VectorMultiplyMatchesNaiveProduct) {
  using T = TypeParam;
  std::mt19937 rng(99);
  const auto a = random_csr<T>(13, 8, 0.4, rng);
  const auto handle = a.create();
  for (int op : operations) {
    for (const scalar_case& s : scalar_cases) {
      SCOPED_TRACE("op=" + std::to_string(op) + " alpha=" + std::to_string(s.alpha) +
                   " beta=" + std::to_string(s.beta));
      const bool t = is_transposed(op);
      // A single column with no padding makes x a contiguous vector of op(A)'s column count.
      auto x = filled_strided_matrix<T>(t ? a.rows : a.cols, 1, 0, T(0));
      fill_small_integers(x, 6, rng);
      // y keeps NaN when beta is 0; otherwise it gets integers that beta must scale.
      auto before = filled_strided_matrix<T>(t ? a.cols : a.rows, 1, 0, quiet_nan<T>);
      if (s.beta != 0) fill_small_integers(before, 6, rng);
      strided_matrix<T> y = before;
      const auto expected = expected_product(op, s.alpha, a, x, s.beta, before);

      ASSERT_EQ(platform::multiply_vector(op, static_cast<T>(s.alpha), handle.get(), general,
                                          x.data.data(), static_cast<T>(s.beta), y.data.data()),
                status::success);
      expect_block(before, y, expected);
    }
  }
}

TYPED_TEST(PlatformSparseCsrTest, EmptyMatrixGivesScaledOutput) {
  using T = TypeParam;
  const std::int64_t rows = 4;
  const std::int64_t cols = 3;
  // Equal start and end for every row: each of the 4 rows is empty.
  const std::vector<std::int64_t> offsets(rows, 0);
  matrix_type<T>* raw = nullptr;
  // No stored entries: column_index and values may be null.
  ASSERT_EQ(platform::create_csr(&raw, rows, cols, offsets.data(), offsets.data(), nullptr,
                                 static_cast<const T*>(nullptr)),
            status::success);
  const matrix_handle<T> handle(raw);
  const std::int64_t columns = 2;
  for (int op : operations) {
    SCOPED_TRACE("op=" + std::to_string(op));
    const bool t = is_transposed(op);
    const std::int64_t b_rows = t ? rows : cols;
    const std::int64_t c_rows = t ? cols : rows;
    const std::vector<T> b(static_cast<std::size_t>(b_rows * columns), T(3));

    // With beta 0 and no stored entries, every NaN must become exactly +0.0, which the byte
    // comparison checks.
    std::vector<T> zeroed(static_cast<std::size_t>(c_rows * columns), quiet_nan<T>);
    ASSERT_EQ(platform::multiply_dense(op, T(1), handle.get(), general, column_major, b.data(),
                                       columns, b_rows, T(0), zeroed.data(), c_rows),
              status::success);
    EXPECT_TRUE(all_bytes_equal(zeroed, T(0)));

    // C is 1, 2, 3, ...; A adds nothing, so with beta 2 entry i must become 2 * (i + 1), for
    // example 3 becomes 6.
    std::vector<T> scaled(static_cast<std::size_t>(c_rows * columns));
    std::iota(scaled.begin(), scaled.end(), T(1));
    ASSERT_EQ(platform::multiply_dense(op, T(1), handle.get(), general, column_major, b.data(),
                                       columns, b_rows, T(2), scaled.data(), c_rows),
              status::success);
    for (std::size_t i = 0; i < scaled.size(); ++i) EXPECT_EQ(scaled[i], T(2) * T(i + 1));
  }
}

// Changing values[1] after creation changes the next product from (1, 2) to (1, 5), so the handle
// refers to the caller's arrays instead of a copy.
TYPED_TEST(PlatformSparseCsrTest, MultiplyReadsCallerArraysAtCallTime) {
  using T = TypeParam;
  // [[1 0], [0 2]] stored over caller arrays that are changed after creation.
  const std::vector<std::int64_t> row_start = {0, 1};
  const std::vector<std::int64_t> row_end = {1, 2};
  const std::vector<std::int64_t> column_index = {0, 1};
  std::vector<T> values = {T(1), T(2)};
  matrix_type<T>* raw = nullptr;
  ASSERT_EQ(platform::create_csr(&raw, 2, 2, row_start.data(), row_end.data(), column_index.data(),
                                 values.data()),
            status::success);
  const matrix_handle<T> handle(raw);
  const std::vector<T> x = {T(1), T(1)};
  std::vector<T> y(2);

  ASSERT_EQ(platform::multiply_vector(operation::none, T(1), handle.get(), general, x.data(), T(0),
                                      y.data()),
            status::success);
  EXPECT_EQ(y, (std::vector<T>{T(1), T(2)}));

  values[1] = T(5);
  ASSERT_EQ(platform::multiply_vector(operation::none, T(1), handle.get(), general, x.data(), T(0),
                                      y.data()),
            status::success);
  EXPECT_EQ(y, (std::vector<T>{T(1), T(5)}));
}

TYPED_TEST(PlatformSparseCsrTest, RejectsUnsupportedAndInvalidMultiplies) {
  using T = TypeParam;
  std::mt19937 rng(3);
  const auto a = random_csr<T>(6, 4, 0.5, rng);
  const auto handle = a.create();
  const std::int64_t columns = 2;
  // Six rows of ones, enough for B in both orientations of the 6 x 4 A, and for x in the vector
  // calls.
  const std::vector<T> b(static_cast<std::size_t>(6 * columns), T(1));

  struct bad_call {
    const char* what;
    int expected_status;
    int op;
    sparse_descriptor descr;
    int layout;
    std::int64_t columns;
    std::int64_t ldb;
    std::int64_t ldc;
    bool null_a;
    bool null_b;
    bool null_c;
  };
  const sparse_descriptor symmetric{platform::sparse_matrix_type::symmetric,
                                    platform::sparse_fill_mode::upper,
                                    platform::sparse_diagonal::non_unit};
  const sparse_descriptor triangular{platform::sparse_matrix_type::triangular,
                                     platform::sparse_fill_mode::lower,
                                     platform::sparse_diagonal::unit};
  const sparse_descriptor unknown_type{99, platform::sparse_fill_mode::lower,
                                       platform::sparse_diagonal::non_unit};
  // A layout other than column_major, which multiply_dense reports as not supported.
  const int row_major = 101;
  // op none: B is 4 x columns, C is 6 x columns.
  const bad_call calls[] = {
      {"symmetric", status::not_supported, operation::none, symmetric, column_major, columns, 4, 6,
       false, false, false},
      {"triangular", status::not_supported, operation::none, triangular, column_major, columns, 4,
       6, false, false, false},
      {"row-major layout", status::not_supported, operation::none, general, row_major, columns, 4,
       6, false, false, false},
      {"unknown type", status::invalid_argument, operation::none, unknown_type, column_major,
       columns, 4, 6, false, false, false},
      {"unknown operation", status::invalid_argument, 13, general, column_major, columns, 4, 6,
       false, false, false},
      {"null matrix", status::invalid_argument, operation::none, general, column_major, columns, 4,
       6, true, false, false},
      {"null b", status::invalid_argument, operation::none, general, column_major, columns, 4, 6,
       false, true, false},
      {"null c", status::invalid_argument, operation::none, general, column_major, columns, 4, 6,
       false, false, true},
      {"negative columns", status::invalid_argument, operation::none, general, column_major, -1, 4,
       6, false, false, false},
      {"ldb below cols", status::invalid_argument, operation::none, general, column_major, columns,
       3, 6, false, false, false},
      {"ldc below rows", status::invalid_argument, operation::none, general, column_major, columns,
       4, 5, false, false, false},
      {"ldb below rows when transposed", status::invalid_argument, operation::transpose, general,
       column_major, columns, 5, 6, false, false, false},
      {"ldc below cols when transposed", status::invalid_argument, operation::transpose, general,
       column_major, columns, 6, 3, false, false, false},
  };
  // Each call gets a fresh sentinel-filled C.
  for (const bad_call& call : calls) {
    SCOPED_TRACE(call.what);
    std::vector<T> c(static_cast<std::size_t>(6 * columns), untouched_sentinel<T>);
    const int result =
        platform::multiply_dense(call.op, T(1), call.null_a ? nullptr : handle.get(), call.descr,
                                 call.layout, call.null_b ? nullptr : b.data(), call.columns,
                                 call.ldb, T(0), call.null_c ? nullptr : c.data(), call.ldc);
    EXPECT_NE(result, status::success);
    EXPECT_EQ(result, call.expected_status);
    // C must stay byte-identical, so every rejection happens before anything is written.
    EXPECT_TRUE(all_bytes_equal(c, untouched_sentinel<T>));
  }

  std::vector<T> y(6, untouched_sentinel<T>);
  // The vector multiply rejects the same descriptor types, and y stays untouched too.
  EXPECT_EQ(platform::multiply_vector(operation::none, T(1), handle.get(), symmetric, b.data(),
                                      T(0), y.data()),
            status::not_supported);
  EXPECT_EQ(platform::multiply_vector(operation::none, T(1), handle.get(), triangular, b.data(),
                                      T(0), y.data()),
            status::not_supported);
  EXPECT_TRUE(all_bytes_equal(y, untouched_sentinel<T>));
}

TYPED_TEST(PlatformSparseCsrTest, CreateRejectsMalformedStructure) {
  using T = TypeParam;
  // A valid 2 x 3 matrix, then one field broken per case.
  struct structure {
    const char* what;
    std::int64_t rows;
    std::int64_t cols;
    std::vector<std::int64_t> row_start;
    std::vector<std::int64_t> row_end;
    std::vector<std::int64_t> column_index;
    bool null_row_pointers;
    bool null_entries;
  };
  // The valid base has row 0 holding column 0 and row 1 holding column 2. "row end before row
  // start" gives row 1 start 2 but end 1, and "column index past cols" uses 3 for a 3-column
  // matrix.
  const std::vector<structure> cases = {
      {"negative rows", -1, 3, {0, 1}, {1, 2}, {0, 2}, false, false},
      {"negative cols", 2, -1, {0, 1}, {1, 2}, {0, 2}, false, false},
      {"column index past cols", 2, 3, {0, 1}, {1, 2}, {0, 3}, false, false},
      {"negative column index", 2, 3, {0, 1}, {1, 2}, {-1, 2}, false, false},
      {"row end before row start", 2, 3, {0, 2}, {1, 1}, {0, 2}, false, false},
      {"negative row start", 2, 3, {-1, 1}, {1, 2}, {0, 2}, false, false},
      {"null row offsets", 2, 3, {0, 1}, {1, 2}, {0, 2}, true, false},
      {"null entries with stored entries", 2, 3, {0, 1}, {1, 2}, {0, 2}, false, true},
  };
  const std::vector<T> values = {T(1), T(2)};
  // A live matrix whose address stands in for a stale value in *out.
  std::mt19937 rng(1);
  // Density 1.0 gives a 1 x 1 matrix with one stored entry. Its live address preloads out, so the
  // test can see create_csr overwrite it with nullptr on failure.
  const auto stale_source = random_csr<T>(1, 1, 1.0, rng);
  const auto stale = stale_source.create();
  for (const structure& s : cases) {
    SCOPED_TRACE(s.what);
    matrix_type<T>* out = stale.get();
    const int result = platform::create_csr(
        &out, s.rows, s.cols, s.null_row_pointers ? nullptr : s.row_start.data(),
        s.null_row_pointers ? nullptr : s.row_end.data(),
        s.null_entries ? nullptr : s.column_index.data(), s.null_entries ? nullptr : values.data());
    EXPECT_EQ(result, status::invalid_argument);
    // A failed creation must reset the output, not leave the earlier value there.
    EXPECT_EQ(out, nullptr);
  }
  const std::int64_t offsets[] = {0, 0};
  // A null output pointer is itself an invalid argument, even for a matrix with no entries.
  EXPECT_EQ(platform::create_csr(static_cast<matrix_type<T>**>(nullptr), 2, 3, offsets, offsets,
                                 nullptr, static_cast<const T*>(nullptr)),
            status::invalid_argument);
}

TEST(PlatformSparseCsr, DestroyOfNullIsANoOpSuccess) {
  // Destroying a null matrix reports success for both precisions.
  EXPECT_EQ(platform::destroy(static_cast<platform::csr_matrix*>(nullptr)), status::success);
  EXPECT_EQ(platform::destroy(static_cast<platform::csr_matrix_f*>(nullptr)), status::success);
}

TEST(PlatformSparseCsr, DescriptorCodesKeepTheirFixedValues) {
  // Callers pass these numbers through from elsewhere; a changed value would
  // silently select another behaviour.
  EXPECT_EQ(platform::sparse_matrix_type::general, 20);
  EXPECT_EQ(platform::sparse_matrix_type::symmetric, 21);
  EXPECT_EQ(platform::sparse_matrix_type::triangular, 23);
  EXPECT_EQ(platform::sparse_fill_mode::lower, 40);
  EXPECT_EQ(platform::sparse_fill_mode::upper, 41);
  EXPECT_EQ(platform::sparse_diagonal::non_unit, 50);
  EXPECT_EQ(platform::sparse_diagonal::unit, 51);
  EXPECT_EQ(operation::none, 10);
  EXPECT_EQ(operation::transpose, 11);
  EXPECT_EQ(operation::conjugate_transpose, 12);
  EXPECT_EQ(platform::sparse_layout::column_major, 102);
  EXPECT_EQ(status::success, 0);
}

}  // namespace
