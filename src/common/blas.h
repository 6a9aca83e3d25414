#pragma once

// Thin column-major forwarders over CBLAS. Sizes, leading dimensions and
// increments are 32-bit; every dimension must stay below 2^31 (a caller
// narrows with library_size, or passes views, which do). Each raw wrapper
// exists for double and float data; scalars take the precision of the data.

#include <type_traits>

#include "common/linear_algebra_types.h"
#include "n_array/n_array.h"

namespace quarn::blas {

// Scalars follow the element type of the matrices rather than deducing it.
template <class T>
using scalar = std::type_identity_t<T>;

template <class T>
void gemv(transpose trans, int m, int n, scalar<T> alpha, const T* a, int lda, const T* x, int incx,
          scalar<T> beta, T* y, int incy);
template <class T>
void gemm(transpose trans_a, transpose trans_b, int m, int n, int k, scalar<T> alpha, const T* a,
          int lda, const T* b, int ldb, scalar<T> beta, T* c, int ldc);
template <class T>
void symv(fill_mode fill, int n, scalar<T> alpha, const T* a, int lda, const T* x, int incx,
          scalar<T> beta, T* y, int incy);
template <class T>
void symm(side s, fill_mode fill, int m, int n, scalar<T> alpha, const T* a, int lda, const T* b,
          int ldb, scalar<T> beta, T* c, int ldc);
template <class T>
void trsv(fill_mode fill, transpose trans, diagonal_fill diag, int n, const T* a, int lda, T* x,
          int incx);
template <class T>
void trsm(side s, fill_mode fill, transpose trans, diagonal_fill diag, int m, int n,
          scalar<T> alpha, const T* a, int lda, T* b, int ldb);
template <class T>
void trmv(fill_mode fill, transpose trans, diagonal_fill diag, int n, const T* a, int lda, T* x,
          int incx);
template <class T>
void trmm(side s, fill_mode fill, transpose trans, diagonal_fill diag, int m, int n,
          scalar<T> alpha, const T* a, int lda, T* b, int ldb);
template <class T>
void syr(fill_mode fill, int n, scalar<T> alpha, const T* x, int incx, T* a, int lda);
template <class T>
void syrk(fill_mode fill, transpose trans, int n, int k, scalar<T> alpha, const T* a, int lda,
          scalar<T> beta, T* c, int ldc);
template <class T>
void syr2k(fill_mode fill, transpose trans, int n, int k, scalar<T> alpha, const T* a, int lda,
           const T* b, int ldb, scalar<T> beta, T* c, int ldc);
// Only the triangle of C named by fill of C := alpha op(A) op(B) + beta C.
template <class T>
void gemmt(fill_mode fill, transpose trans_a, transpose trans_b, int n, int k, scalar<T> alpha,
           const T* a, int lda, const T* b, int ldb, scalar<T> beta, T* c, int ldc);
// Replaces the rows x cols matrix held with leading dimension lda by
// alpha op(matrix), stored with leading dimension ldb in the same buffer.
template <class T>
void scale_transpose_in_place(transpose trans, int rows, int cols, scalar<T> alpha, T* matrix,
                              int lda, int ldb);

// The same routines on views of doubles, which give the sizes: a matrix is
// column-major with its row count as leading dimension, a vector has
// increment 1, and every size is narrowed by library_size. Each forms the
// raw call above with the arguments a call site would spell out. Products
// take their shape from the output and the inner dimension from op(A).
using const_vector_view = n_array_view<const double, 1>;
using vector_view = n_array_view<double, 1>;
using const_matrix_view = n_array_view<const double, 2>;
using matrix_view = n_array_view<double, 2>;

// y := alpha op(A) x + beta y.
void gemv(transpose trans, double alpha, const_matrix_view a, const_vector_view x, double beta,
          vector_view y);
// C := alpha op(A) op(B) + beta C.
void gemm(transpose trans_a, transpose trans_b, double alpha, const_matrix_view a,
          const_matrix_view b, double beta, matrix_view c);
// y := alpha A x + beta y, A symmetric in its `fill` triangle.
void symv(fill_mode fill, double alpha, const_matrix_view a, const_vector_view x, double beta,
          vector_view y);
// C := alpha A B + beta C (left) or alpha B A + beta C (right).
void symm(side s, fill_mode fill, double alpha, const_matrix_view a, const_matrix_view b,
          double beta, matrix_view c);
// x := op(A)^-1 x and x := op(A) x.
void trsv(fill_mode fill, transpose trans, diagonal_fill diag, const_matrix_view a, vector_view x);
void trmv(fill_mode fill, transpose trans, diagonal_fill diag, const_matrix_view a, vector_view x);
// B := alpha op(A)^-1 B and B := alpha op(A) B (left), or B op(A) on the right.
void trsm(side s, fill_mode fill, transpose trans, diagonal_fill diag, double alpha,
          const_matrix_view a, matrix_view b);
void trmm(side s, fill_mode fill, transpose trans, diagonal_fill diag, double alpha,
          const_matrix_view a, matrix_view b);
// A := alpha x x^T + A.
void syr(fill_mode fill, double alpha, const_vector_view x, matrix_view a);
// C := alpha op(A) op(A)^T + beta C.
void syrk(fill_mode fill, transpose trans, double alpha, const_matrix_view a, double beta,
          matrix_view c);
// C := alpha (op(A) op(B)^T + op(B) op(A)^T) + beta C.
void syr2k(fill_mode fill, transpose trans, double alpha, const_matrix_view a, const_matrix_view b,
           double beta, matrix_view c);
void gemmt(fill_mode fill, transpose trans_a, transpose trans_b, double alpha, const_matrix_view a,
           const_matrix_view b, double beta, matrix_view c);
// Replaces the matrix by alpha times its transpose, held in the same buffer
// with the transpose's row count as leading dimension; returns that view.
matrix_view transpose_in_place(double alpha, matrix_view matrix);

}  // namespace quarn::blas
