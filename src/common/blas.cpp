/*
 * Forwards column-major BLAS operations to CBLAS for double and float data. Each raw template
 * converts the library's enums with the to_cblas overloads and passes every leading dimension
 * through leading_dimension. It then calls the routine picked from routines<T>, always with
 * column-major order. gemv handles an empty inner dimension itself, and gemmt goes to
 * platform::gemmt instead of CBLAS. The view overloads take sizes and leading dimensions from
 * n_array views and call the double instantiations. Those instantiations are listed here because
 * the templates are defined only in this file.
 */
#include "common/blas.h"

#include <cblas.h>

#include <exception>

#include "common/platform/triangular_product.h"

namespace quarn::blas {
namespace {

// Maps by arithmetic: the transpose value is added to 111, so reordering the transpose enumerators
// changes which CBLAS operation is requested.
CBLAS_TRANSPOSE to_cblas(transpose trans) {
  return static_cast<CBLAS_TRANSPOSE>(111 + static_cast<int>(trans));
}

// Any value other than upper maps to lower.
CBLAS_UPLO to_cblas(fill_mode fill) { return fill == fill_mode::upper ? CblasUpper : CblasLower; }

// Any value other than left maps to right.
CBLAS_SIDE to_cblas(side s) { return s == side::left ? CblasLeft : CblasRight; }

CBLAS_DIAG to_cblas(diagonal_fill diag) {
  // reserved has no CBLAS counterpart, so the process stops instead of passing an unmatched value.
  if (diag == diagonal_fill::reserved) std::terminate();
  return diag == diagonal_fill::unit ? CblasUnit : CblasNonUnit;
}

// Every CBLAS call here gets this order, matching views whose leading dimension is the row count.
constexpr CBLAS_ORDER column_major = CblasColMajor;

// The CBLAS routine of each precision, so that one forwarder serves both.
template <class T>
struct routines;

// Each member is a pointer to a CBLAS function, so a forwarder writes one call,
// routines<T>::name(...), that serves both precisions.
template <>
struct routines<double> {
  static constexpr auto gemv = cblas_dgemv;
  static constexpr auto gemm = cblas_dgemm;
  static constexpr auto symv = cblas_dsymv;
  static constexpr auto symm = cblas_dsymm;
  static constexpr auto trsv = cblas_dtrsv;
  static constexpr auto trsm = cblas_dtrsm;
  static constexpr auto trmv = cblas_dtrmv;
  static constexpr auto trmm = cblas_dtrmm;
  static constexpr auto syr = cblas_dsyr;
  static constexpr auto syrk = cblas_dsyrk;
  static constexpr auto syr2k = cblas_dsyr2k;
  static constexpr auto imatcopy = cblas_dimatcopy;
};

// The same members for single precision; both specializations must keep the same names.
template <>
struct routines<float> {
  static constexpr auto gemv = cblas_sgemv;
  static constexpr auto gemm = cblas_sgemm;
  static constexpr auto symv = cblas_ssymv;
  static constexpr auto symm = cblas_ssymm;
  static constexpr auto trsv = cblas_strsv;
  static constexpr auto trsm = cblas_strsm;
  static constexpr auto trmv = cblas_strmv;
  static constexpr auto trmm = cblas_strmm;
  static constexpr auto syr = cblas_ssyr;
  static constexpr auto syrk = cblas_ssyrk;
  static constexpr auto syr2k = cblas_ssyr2k;
  static constexpr auto imatcopy = cblas_simatcopy;
};

// y := beta y over `length` entries, without reading y when beta is 0.
template <class T>
void scale_vector(int length, T beta, T* y, int incy) {
  // Uses the absolute increment. With a negative incy, BLAS visits the same entries from the far
  // end, and every entry gets the same factor, so the order does not matter.
  const long stride = incy < 0 ? -static_cast<long>(incy) : incy;
  // With beta 0 this writes 0 without reading, so a y holding NaN ends as zeros; with beta 2, an
  // entry of 3 becomes 6.
  for (long i = 0; i < length; ++i) y[i * stride] = beta == T{0} ? T{0} : beta * y[i * stride];
}

// The inner dimension of op(A).
int inner_size(transpose trans, const_matrix_view a) {
  // Example: with no transpose, a 3x5 A gives 5, its column count; with a transpose, a 5x3 A gives
  // 5, its row count.
  return library_size(trans == transpose::none ? a.cols() : a.rows());
}

}  // namespace

template <class T>
void gemv(transpose trans, int m, int n, scalar<T> alpha, const T* a, int lda, const T* x, int incx,
          scalar<T> beta, T* y, int incy) {
  // The libraries return at once for an empty product, leaving y unscaled;
  // y := beta y is what the product means (and with beta 0, y is not read).
  const bool transposed = trans != transpose::none;
  // The inner dimension is n without transpose and m with one, and y then has m or n entries.
  // Example: trans none, m 3, n 0 scales y's 3 entries by beta and skips the library.
  if ((transposed ? m : n) == 0) {
    scale_vector(transposed ? n : m, beta, y, incy);
    return;
  }
  routines<T>::gemv(column_major, to_cblas(trans), m, n, alpha, a, leading_dimension(lda), x, incx,
                    beta, y, incy);
}

template <class T>
void gemm(transpose trans_a, transpose trans_b, int m, int n, int k, scalar<T> alpha, const T* a,
          int lda, const T* b, int ldb, scalar<T> beta, T* c, int ldc) {
  // Forwarded as given, with no special case for k 0 as gemv has.
  routines<T>::gemm(column_major, to_cblas(trans_a), to_cblas(trans_b), m, n, k, alpha, a,
                    leading_dimension(lda), b, leading_dimension(ldb), beta, c,
                    leading_dimension(ldc));
}

template <class T>
void symv(fill_mode fill, int n, scalar<T> alpha, const T* a, int lda, const T* x, int incx,
          scalar<T> beta, T* y, int incy) {
  routines<T>::symv(column_major, to_cblas(fill), n, alpha, a, leading_dimension(lda), x, incx,
                    beta, y, incy);
}

template <class T>
void symm(side s, fill_mode fill, int m, int n, scalar<T> alpha, const T* a, int lda, const T* b,
          int ldb, scalar<T> beta, T* c, int ldc) {
  routines<T>::symm(column_major, to_cblas(s), to_cblas(fill), m, n, alpha, a,
                    leading_dimension(lda), b, leading_dimension(ldb), beta, c,
                    leading_dimension(ldc));
}

template <class T>
void trsv(fill_mode fill, transpose trans, diagonal_fill diag, int n, const T* a, int lda, T* x,
          int incx) {
  // No scaling factor: x is overwritten with the solution in place.
  routines<T>::trsv(column_major, to_cblas(fill), to_cblas(trans), to_cblas(diag), n, a,
                    leading_dimension(lda), x, incx);
}

template <class T>
void trsm(side s, fill_mode fill, transpose trans, diagonal_fill diag, int m, int n,
          scalar<T> alpha, const T* a, int lda, T* b, int ldb) {
  routines<T>::trsm(column_major, to_cblas(s), to_cblas(fill), to_cblas(trans), to_cblas(diag), m,
                    n, alpha, a, leading_dimension(lda), b, leading_dimension(ldb));
}

template <class T>
void trmv(fill_mode fill, transpose trans, diagonal_fill diag, int n, const T* a, int lda, T* x,
          int incx) {
  routines<T>::trmv(column_major, to_cblas(fill), to_cblas(trans), to_cblas(diag), n, a,
                    leading_dimension(lda), x, incx);
}

template <class T>
void trmm(side s, fill_mode fill, transpose trans, diagonal_fill diag, int m, int n,
          scalar<T> alpha, const T* a, int lda, T* b, int ldb) {
  routines<T>::trmm(column_major, to_cblas(s), to_cblas(fill), to_cblas(trans), to_cblas(diag), m,
                    n, alpha, a, leading_dimension(lda), b, leading_dimension(ldb));
}

template <class T>
void syr(fill_mode fill, int n, scalar<T> alpha, const T* x, int incx, T* a, int lda) {
  // No beta: x x^T times alpha is added to the fill triangle of A.
  routines<T>::syr(column_major, to_cblas(fill), n, alpha, x, incx, a, leading_dimension(lda));
}

template <class T>
void syrk(fill_mode fill, transpose trans, int n, int k, scalar<T> alpha, const T* a, int lda,
          scalar<T> beta, T* c, int ldc) {
  routines<T>::syrk(column_major, to_cblas(fill), to_cblas(trans), n, k, alpha, a,
                    leading_dimension(lda), beta, c, leading_dimension(ldc));
}

template <class T>
void syr2k(fill_mode fill, transpose trans, int n, int k, scalar<T> alpha, const T* a, int lda,
           const T* b, int ldb, scalar<T> beta, T* c, int ldc) {
  routines<T>::syr2k(column_major, to_cblas(fill), to_cblas(trans), n, k, alpha, a,
                     leading_dimension(lda), b, leading_dimension(ldb), beta, c,
                     leading_dimension(ldc));
}

template <class T>
void gemmt(fill_mode fill, transpose trans_a, transpose trans_b, int n, int k, scalar<T> alpha,
           const T* a, int lda, const T* b, int ldb, scalar<T> beta, T* c, int ldc) {
  // Converts the enums as the CBLAS forwarders do, but hands them with the leading dimensions to
  // the platform routine.
  platform::gemmt(to_cblas(fill), to_cblas(trans_a), to_cblas(trans_b), n, k, alpha, a,
                  leading_dimension(lda), b, leading_dimension(ldb), beta, c,
                  leading_dimension(ldc));
}

template <class T>
void scale_transpose_in_place(transpose trans, int rows, int cols, scalar<T> alpha, T* matrix,
                              int lda, int ldb) {
  // rows and cols describe the matrix before op; ldb must cover op(matrix)'s row count, which is
  // cols for a transpose.
  routines<T>::imatcopy(column_major, to_cblas(trans), rows, cols, alpha, matrix,
                        leading_dimension(lda), leading_dimension(ldb));
}

// The two precisions every wrapper exists for.
template void gemv<double>(transpose, int, int, double, const double*, int, const double*, int,
                           double, double*, int);
// Each raw template is defined only in this file, so a precision or routine missing from this list
// fails at link time for its callers.
template void gemm<double>(transpose, transpose, int, int, int, double, const double*, int,
                           const double*, int, double, double*, int);
template void symv<double>(fill_mode, int, double, const double*, int, const double*, int, double,
                           double*, int);
template void symm<double>(side, fill_mode, int, int, double, const double*, int, const double*,
                           int, double, double*, int);
template void trsv<double>(fill_mode, transpose, diagonal_fill, int, const double*, int, double*,
                           int);
template void trsm<double>(side, fill_mode, transpose, diagonal_fill, int, int, double,
                           const double*, int, double*, int);
template void trmv<double>(fill_mode, transpose, diagonal_fill, int, const double*, int, double*,
                           int);
template void trmm<double>(side, fill_mode, transpose, diagonal_fill, int, int, double,
                           const double*, int, double*, int);
template void syr<double>(fill_mode, int, double, const double*, int, double*, int);
template void syrk<double>(fill_mode, transpose, int, int, double, const double*, int, double,
                           double*, int);
template void syr2k<double>(fill_mode, transpose, int, int, double, const double*, int,
                            const double*, int, double, double*, int);
template void gemmt<double>(fill_mode, transpose, transpose, int, int, double, const double*, int,
                            const double*, int, double, double*, int);
template void scale_transpose_in_place<double>(transpose, int, int, double, double*, int, int);
// The single-precision set mirrors the double list one for one.
template void gemv<float>(transpose, int, int, float, const float*, int, const float*, int, float,
                          float*, int);
template void gemm<float>(transpose, transpose, int, int, int, float, const float*, int,
                          const float*, int, float, float*, int);
template void symv<float>(fill_mode, int, float, const float*, int, const float*, int, float,
                          float*, int);
template void symm<float>(side, fill_mode, int, int, float, const float*, int, const float*, int,
                          float, float*, int);
template void trsv<float>(fill_mode, transpose, diagonal_fill, int, const float*, int, float*, int);
template void trsm<float>(side, fill_mode, transpose, diagonal_fill, int, int, float, const float*,
                          int, float*, int);
template void trmv<float>(fill_mode, transpose, diagonal_fill, int, const float*, int, float*, int);
template void trmm<float>(side, fill_mode, transpose, diagonal_fill, int, int, float, const float*,
                          int, float*, int);
template void syr<float>(fill_mode, int, float, const float*, int, float*, int);
template void syrk<float>(fill_mode, transpose, int, int, float, const float*, int, float, float*,
                          int);
template void syr2k<float>(fill_mode, transpose, int, int, float, const float*, int, const float*,
                           int, float, float*, int);
template void gemmt<float>(fill_mode, transpose, transpose, int, int, float, const float*, int,
                           const float*, int, float, float*, int);
template void scale_transpose_in_place<float>(transpose, int, int, float, float*, int, int);

void gemv(transpose trans, double alpha, const_matrix_view a, const_vector_view x, double beta,
          vector_view y) {
  // m and n are A's own rows and columns whatever trans is, as BLAS expects; x and y must already
  // match op(A), since their lengths are not passed.
  gemv<double>(trans, library_size(a.rows()), library_size(a.cols()), alpha, a.data(),
               leading_dimension(a.rows()), x.data(), 1, beta, y.data(), 1);
}

void gemm(transpose trans_a, transpose trans_b, double alpha, const_matrix_view a,
          const_matrix_view b, double beta, matrix_view c) {
  // m and n come from C and k from op(A). Example: C is 4x2 and trans_a transposes a 5x4 A, so k
  // is 5; B contributes only its row count as leading dimension.
  gemm<double>(trans_a, trans_b, library_size(c.rows()), library_size(c.cols()),
               inner_size(trans_a, a), alpha, a.data(), leading_dimension(a.rows()), b.data(),
               leading_dimension(b.rows()), beta, c.data(), leading_dimension(c.rows()));
}

void symv(fill_mode fill, double alpha, const_matrix_view a, const_vector_view x, double beta,
          vector_view y) {
  // n is A's row count, and x and y must each hold n entries.
  symv<double>(fill, library_size(a.rows()), alpha, a.data(), leading_dimension(a.rows()), x.data(),
               1, beta, y.data(), 1);
}

void symm(side s, fill_mode fill, double alpha, const_matrix_view a, const_matrix_view b,
          double beta, matrix_view c) {
  // m and n come from C; A must be m x m on the left or n x n on the right, and only its row count
  // is read.
  symm<double>(s, fill, library_size(c.rows()), library_size(c.cols()), alpha, a.data(),
               leading_dimension(a.rows()), b.data(), leading_dimension(b.rows()), beta, c.data(),
               leading_dimension(c.rows()));
}

void trsv(fill_mode fill, transpose trans, diagonal_fill diag, const_matrix_view a, vector_view x) {
  // n is A's row count, and x must hold n entries, which are overwritten with the solution.
  trsv<double>(fill, trans, diag, library_size(a.rows()), a.data(), leading_dimension(a.rows()),
               x.data(), 1);
}

void trmv(fill_mode fill, transpose trans, diagonal_fill diag, const_matrix_view a, vector_view x) {
  // Same sizing as trsv; x is overwritten with op(A) x.
  trmv<double>(fill, trans, diag, library_size(a.rows()), a.data(), leading_dimension(a.rows()),
               x.data(), 1);
}

void trsm(side s, fill_mode fill, transpose trans, diagonal_fill diag, double alpha,
          const_matrix_view a, matrix_view b) {
  // m and n come from B, which is overwritten with the result; A's size follows from side.
  trsm<double>(s, fill, trans, diag, library_size(b.rows()), library_size(b.cols()), alpha,
               a.data(), leading_dimension(a.rows()), b.data(), leading_dimension(b.rows()));
}

void trmm(side s, fill_mode fill, transpose trans, diagonal_fill diag, double alpha,
          const_matrix_view a, matrix_view b) {
  // Same sizing as trsm; B is overwritten with the product.
  trmm<double>(s, fill, trans, diag, library_size(b.rows()), library_size(b.cols()), alpha,
               a.data(), leading_dimension(a.rows()), b.data(), leading_dimension(b.rows()));
}

void syr(fill_mode fill, double alpha, const_vector_view x, matrix_view a) {
  // n is A's row count, and x must hold n entries.
  syr<double>(fill, library_size(a.rows()), alpha, x.data(), 1, a.data(),
              leading_dimension(a.rows()));
}

void syrk(fill_mode fill, transpose trans, double alpha, const_matrix_view a, double beta,
          matrix_view c) {
  // n is C's row count and k the inner size. Example: trans none and a 6x3 A give a 6x6 C and k 3.
  syrk<double>(fill, trans, library_size(c.rows()), inner_size(trans, a), alpha, a.data(),
               leading_dimension(a.rows()), beta, c.data(), leading_dimension(c.rows()));
}

void syr2k(fill_mode fill, transpose trans, double alpha, const_matrix_view a, const_matrix_view b,
           double beta, matrix_view c) {
  // k comes from A alone, so B must have A's shape.
  syr2k<double>(fill, trans, library_size(c.rows()), inner_size(trans, a), alpha, a.data(),
                leading_dimension(a.rows()), b.data(), leading_dimension(b.rows()), beta, c.data(),
                leading_dimension(c.rows()));
}

void gemmt(fill_mode fill, transpose trans_a, transpose trans_b, double alpha, const_matrix_view a,
           const_matrix_view b, double beta, matrix_view c) {
  // C is taken as square, n x n from its row count, with k from op(A).
  gemmt<double>(fill, trans_a, trans_b, library_size(c.rows()), inner_size(trans_a, a), alpha,
                a.data(), leading_dimension(a.rows()), b.data(), leading_dimension(b.rows()), beta,
                c.data(), leading_dimension(c.rows()));
}

matrix_view transpose_in_place(double alpha, matrix_view matrix) {
  // lda is the row count before and ldb the column count, because the transpose has cols rows.
  // Example: a 2x3 matrix with leading dimension 2 becomes 3x2 with leading dimension 3, in the
  // same 6 doubles.
  scale_transpose_in_place<double>(
      transpose::transpose, library_size(matrix.rows()), library_size(matrix.cols()), alpha,
      matrix.data(), leading_dimension(matrix.rows()), leading_dimension(matrix.cols()));
  // The returned view covers the same buffer with its extents swapped; the original view no longer
  // describes the data.
  return {matrix.data(), matrix.cols(), matrix.rows()};
}

}  // namespace quarn::blas
