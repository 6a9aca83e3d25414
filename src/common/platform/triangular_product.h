#pragma once

// Triangular-output matrix product over plain CBLAS.
//
// OpenBLAS has no gemmt, so this computes it from ?gemm calls: C is split into
// column blocks; the rectangular part of each block column that lies wholly
// inside the requested triangle goes straight into C through one gemm, and the
// square diagonal block is formed a panel of columns at a time in a fixed
// buffer on the stack, of which only the triangle is merged into C. The cost
// is about half a full product, and nothing is allocated.

#include <cblas.h>

namespace quarn::platform {

// C := alpha * op(A) * op(B) + beta * C, column-major, restricted to the
// triangle of the n x n matrix C selected by `fill` (diagonal included).
//
// op(A) is n x k and op(B) is k x n. CblasConjTrans behaves as CblasTrans and
// CblasConjNoTrans as CblasNoTrans (real data).
//
// Guarantees:
//  - entries of C outside the triangle are never read or written;
//  - with beta == 0, C is never read (it may hold NaN) and the triangle
//    receives alpha * op(A) * op(B);
//  - with k == 0 or alpha == 0, A and B are not read and the triangle becomes
//    beta * C (zeros when beta == 0).
//
// Leading dimensions follow BLAS rules and are checked even for empty sizes:
// lda >= max(1, rows of A as stored), ldb likewise, ldc >= max(1, n).
// Invalid arguments (negative sizes, leading dimension too small, unknown
// enum value, null pointer for an operand that would be accessed) throw
// std::invalid_argument before anything is written.
void gemmt(CBLAS_UPLO fill, CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int n, int k,
           double alpha, const double* a, int lda, const double* b, int ldb, double beta, double* c,
           int ldc);

void gemmt(CBLAS_UPLO fill, CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int n, int k,
           float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
           int ldc);

}  // namespace quarn::platform
