/*
 * Wraps the LAPACKE routines for float and double, always in column-major order. Enum arguments
 * become LAPACK's option letters, and the routines<T> table picks the single- or double-precision
 * LAPACKE function for each template. Every wrapper calls initialize first, so LAPACKE's NaN scan
 * of inputs is off before any routine runs, whatever order callers use. The n_array_view overloads
 * take sizes from the view and use its row count as the leading dimension, so those views must be
 * contiguous column-major. potrf adds a check of the factor's diagonal after the call.
 */
#include "common/lapack.h"

#include <lapacke.h>

#include <cmath>
#include <exception>

namespace quarn::lapack {
namespace {

// The enumerator's value indexes the string, so the enum's order must stay in step with these
// letters; a value beyond the string reads past it.
char to_lapack(transpose trans) { return "NTC"[static_cast<int>(trans)]; }
char to_lapack(fill_mode fill) { return fill == fill_mode::upper ? 'U' : 'L'; }
char to_lapack(side s) { return s == side::left ? 'L' : 'R'; }
// Indexed by the enumerator's value like the transpose letters, so the two orders must match.
char to_lapack(svd_job job) { return "ASON"[static_cast<int>(job)]; }
char to_lapack(diagonal_fill diag) {
  // The reserved value has no LAPACK letter, so it ends the program rather than reaching a
  // routine.
  if (diag == diagonal_fill::reserved) std::terminate();
  return diag == diagonal_fill::unit ? 'U' : 'N';
}

template <class T>
struct routines;

template <>
struct routines<double> {
  static constexpr auto potrf = LAPACKE_dpotrf;
  static constexpr auto potri = LAPACKE_dpotri;
  static constexpr auto trtri = LAPACKE_dtrtri;
  static constexpr auto geqrf = LAPACKE_dgeqrf;
  static constexpr auto ormqr = LAPACKE_dormqr;
  static constexpr auto gesdd = LAPACKE_dgesdd;
  static constexpr auto syev = LAPACKE_dsyev;
};

template <>
struct routines<float> {
  static constexpr auto potrf = LAPACKE_spotrf;
  static constexpr auto potri = LAPACKE_spotri;
  static constexpr auto trtri = LAPACKE_strtri;
  static constexpr auto geqrf = LAPACKE_sgeqrf;
  static constexpr auto ormqr = LAPACKE_sormqr;
  static constexpr auto gesdd = LAPACKE_sgesdd;
  static constexpr auto syev = LAPACKE_ssyev;
};

}  // namespace

void initialize() {
  // A function-local static runs its initializer once, even with concurrent first calls, so the
  // setting is made exactly once.
  static const bool initialized = [] {
    LAPACKE_set_nancheck(0);
    return true;
  }();
  (void)initialized;
}

template <class T>
int potrf(fill_mode fill, int n, T* a, int lda) {
  initialize();
  const int info =
      routines<T>::potrf(LAPACK_COL_MAJOR, to_lapack(fill), n, a, leading_dimension(lda));
  if (info != 0) return info;
  // Some LAPACK builds accept a NaN pivot as success; report its position as
  // a failed pivot, as reference LAPACK does, so callers see the failure.
  for (int i = 0; i < n; ++i) {
    // i is widened to long so i * lda cannot overflow int on large matrices; the position returned
    // is 1-based like LAPACK's info, so a NaN at diagonal index 2 gives 3.
    if (std::isnan(a[i + static_cast<long>(i) * lda])) return i + 1;
  }
  return 0;
}

template <class T>
int potri(fill_mode fill, int n, T* a, int lda) {
  initialize();
  return routines<T>::potri(LAPACK_COL_MAJOR, to_lapack(fill), n, a, leading_dimension(lda));
}

template <class T>
int trtri(fill_mode fill, diagonal_fill diag, int n, T* a, int lda) {
  initialize();
  return routines<T>::trtri(LAPACK_COL_MAJOR, to_lapack(fill), to_lapack(diag), n, a,
                            leading_dimension(lda));
}

template <class T>
int geqrf(int m, int n, T* a, int lda, T* tau) {
  initialize();
  return routines<T>::geqrf(LAPACK_COL_MAJOR, m, n, a, leading_dimension(lda), tau);
}

template <class T>
int ormqr(side s, transpose trans, int m, int n, int k, const T* a, int lda, const T* tau, T* c,
          int ldc) {
  initialize();
  return routines<T>::ormqr(LAPACK_COL_MAJOR, to_lapack(s), to_lapack(trans), m, n, k, a,
                            leading_dimension(lda), tau, c, leading_dimension(ldc));
}

template <class T>
int gesdd(svd_job job, int m, int n, T* a, int lda, T* s, T* u, int ldu, T* vt, int ldvt) {
  initialize();
  return routines<T>::gesdd(LAPACK_COL_MAJOR, to_lapack(job), m, n, a, leading_dimension(lda), s, u,
                            leading_dimension(ldu), vt, leading_dimension(ldvt));
}

template <class T>
int syev(fill_mode fill, int n, T* a, int lda, T* w) {
  initialize();
  // 'V' asks for eigenvectors as well, so a is overwritten by them and w receives the eigenvalues.
  return routines<T>::syev(LAPACK_COL_MAJOR, 'V', to_lapack(fill), n, a, leading_dimension(lda), w);
}

// The two precisions every wrapper exists for.
template int potrf<double>(fill_mode, int, double*, int);
template int potri<double>(fill_mode, int, double*, int);
template int trtri<double>(fill_mode, diagonal_fill, int, double*, int);
template int geqrf<double>(int, int, double*, int, double*);
template int ormqr<double>(side, transpose, int, int, int, const double*, int, const double*,
                           double*, int);
template int gesdd<double>(svd_job, int, int, double*, int, double*, double*, int, double*, int);
template int syev<double>(fill_mode, int, double*, int, double*);
template int potrf<float>(fill_mode, int, float*, int);
template int potri<float>(fill_mode, int, float*, int);
template int trtri<float>(fill_mode, diagonal_fill, int, float*, int);
template int geqrf<float>(int, int, float*, int, float*);
template int ormqr<float>(side, transpose, int, int, int, const float*, int, const float*, float*,
                          int);
template int gesdd<float>(svd_job, int, int, float*, int, float*, float*, int, float*, int);
template int syev<float>(fill_mode, int, float*, int, float*);

int potrf(fill_mode fill, n_array_view<double, 2> a) {
  // Only the row count is passed as n, so the view is taken to be square.
  return potrf<double>(fill, library_size(a.rows()), a.data(), leading_dimension(a.rows()));
}

int potri(fill_mode fill, n_array_view<double, 2> a) {
  return potri<double>(fill, library_size(a.rows()), a.data(), leading_dimension(a.rows()));
}

int geqrf(n_array_view<double, 2> a, n_array_view<double, 1> tau) {
  // geqrf writes min(m, n) scalars to tau, so tau must hold at least that many.
  return geqrf<double>(library_size(a.rows()), library_size(a.cols()), a.data(),
                       leading_dimension(a.rows()), tau.data());
}

int ormqr(side s, transpose trans, n_array_view<const double, 2> a,
          n_array_view<const double, 1> tau, n_array_view<double, 2> c) {
  // k, the number of reflectors applied, is a's column count, and a's leading dimension is its row
  // count.
  return ormqr<double>(s, trans, library_size(c.rows()), library_size(c.cols()),
                       library_size(a.cols()), a.data(), leading_dimension(a.rows()), tau.data(),
                       c.data(), leading_dimension(c.rows()));
}

int gesdd(svd_job job, n_array_view<double, 2> a, n_array_view<double, 1> s,
          n_array_view<double, 2> u, n_array_view<double, 2> vt) {
  // Each array's leading dimension is its own row count; the shapes u and vt need depend on the
  // job.
  return gesdd<double>(job, library_size(a.rows()), library_size(a.cols()), a.data(),
                       leading_dimension(a.rows()), s.data(), u.data(), leading_dimension(u.rows()),
                       vt.data(), leading_dimension(vt.rows()));
}

int syev(fill_mode fill, n_array_view<double, 2> a, n_array_view<double, 1> w) {
  return syev<double>(fill, library_size(a.rows()), a.data(), leading_dimension(a.rows()),
                      w.data());
}

}  // namespace quarn::lapack
