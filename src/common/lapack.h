#pragma once

// Thin column-major forwarders over LAPACKE, for double and float data. Each
// returns the library's info code unchanged: 0 success, negative for an
// illegal argument, positive for a numerical failure. For potrf that is the
// order k of the first leading minor that is not positive definite, with the
// factor of the first k - 1 columns left in place; a NaN pivot reports its
// position too.

#include "common/linear_algebra_types.h"
#include "n_array/n_array.h"

namespace quarn::lapack {

// Switches LAPACKE's scan of input matrices for NaN off, once per process;
// every wrapper calls it first.
void initialize();

template <class T>
int potrf(fill_mode fill, int n, T* a, int lda);
template <class T>
int potri(fill_mode fill, int n, T* a, int lda);
template <class T>
int trtri(fill_mode fill, diagonal_fill diag, int n, T* a, int lda);
template <class T>
int geqrf(int m, int n, T* a, int lda, T* tau);
template <class T>
int ormqr(side s, transpose trans, int m, int n, int k, const T* a, int lda, const T* tau, T* c,
          int ldc);
template <class T>
int gesdd(svd_job job, int m, int n, T* a, int lda, T* s, T* u, int ldu, T* vt, int ldvt);
// The eigenvalues of the symmetric matrix whose `fill` triangle a holds, in
// ascending order into w, and the orthonormal eigenvectors in a's columns.
template <class T>
int syev(fill_mode fill, int n, T* a, int lda, T* w);

// The same routines on views of doubles, which give the sizes: a matrix is
// column-major with its row count as leading dimension, and every size is
// narrowed by library_size.
int potrf(fill_mode fill, n_array_view<double, 2> a);
int potri(fill_mode fill, n_array_view<double, 2> a);
// Factors the m x n matrix a, with min(m, n) entries of tau.
int geqrf(n_array_view<double, 2> a, n_array_view<double, 1> tau);
// C := op(Q) C or C op(Q), Q held as the k reflectors in the columns of a.
int ormqr(side s, transpose trans, n_array_view<const double, 2> a,
          n_array_view<const double, 1> tau, n_array_view<double, 2> c);
// a = U diag(s) V^T for an m x n matrix a, which is overwritten.
int gesdd(svd_job job, n_array_view<double, 2> a, n_array_view<double, 1> s,
          n_array_view<double, 2> u, n_array_view<double, 2> vt);
int syev(fill_mode fill, n_array_view<double, 2> a, n_array_view<double, 1> w);

}  // namespace quarn::lapack
