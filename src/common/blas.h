#pragma once

// Thin column-major forwarders over CBLAS. Sizes, leading dimensions and
// increments are 32-bit; every dimension must stay below 2^31. Each wrapper
// exists for double and float data; scalars take the precision of the data.

#include <type_traits>

#include "common/linear_algebra_types.h"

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

}  // namespace quarn::blas
