#pragma once

// Thin column-major forwarders over LAPACKE, for double and float data. Each
// returns the library's info code unchanged: 0 success, negative for an
// illegal argument, positive for a numerical failure. For potrf that is the
// order k of the first leading minor that is not positive definite, with the
// factor of the first k - 1 columns left in place; a NaN pivot reports its
// position too.

#include "common/linear_algebra_types.h"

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

}  // namespace quarn::lapack
