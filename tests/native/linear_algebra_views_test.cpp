// The BLAS and LAPACK forms that take views make the raw call they stand
// for: the same bits on the same data, for every shape rule (the output's
// shape, the inner dimension of op(A), the side of a one-sided product).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "common/blas.h"
#include "common/lapack.h"
#include "n_array/n_array.h"

namespace {

namespace blas = quarn::blas;
namespace lapack = quarn::lapack;
using quarn::diagonal_fill;
using quarn::fill_mode;
using quarn::n_array;
using quarn::side;
using quarn::svd_job;
using quarn::transpose;

// Short names for the enum values the cases pass.
constexpr transpose none = transpose::none;
constexpr transpose trans = transpose::transpose;
constexpr fill_mode lower = fill_mode::lower;
constexpr diagonal_fill non_unit = diagonal_fill::non_unit;

// rows x cols values in [-1, 1), with `diagonal` added on the diagonal so
// that a square one is well conditioned as a triangle or a Gram matrix.
n_array<double, 2> random_matrix(std::int64_t rows, std::int64_t cols, unsigned seed,
                                 double diagonal = 0.0) {
  // A fixed seed gives the same values on every call, so both runs of a case build identical
  // operands.
  std::mt19937 generator{seed};
  std::uniform_real_distribution<double> uniform{-1.0, 1.0};
  n_array<double, 2> m{rows, cols};
  for (std::int64_t j = 0; j < cols; ++j) {
    // The matrix is filled column by column, which the raw calls read with the row count as
    // leading dimension.
    for (std::int64_t i = 0; i < rows; ++i) m(i, j) = uniform(generator) + (i == j ? diagonal : 0);
  }
  return m;
}

n_array<double, 1> random_vector(std::int64_t size, unsigned seed) {
  // Reuses the matrix generator with a single column, so a vector and a size x 1 matrix made with
  // the same seed hold the same values.
  const n_array<double, 2> m = random_matrix(size, 1, seed);
  n_array<double, 1> v{size};
  for (std::int64_t i = 0; i < size; ++i) v[i] = m(i, 0);
  return v;
}

// Copies all size() entries from data(), so every stored entry takes part in the comparison,
// including a triangle the call is not asked to touch.
std::vector<double> values(const n_array<double, 2>& m) { return {m.data(), m.data() + m.size()}; }
std::vector<double> values(const n_array<double, 1>& v) { return {v.begin(), v.end()}; }

// A call made both ways on fresh copies of the same operands: what the view
// form leaves in its output against what the raw form leaves.
struct view_case {
  const char* name;
  // run(false) makes the raw call and run(true) the view call. Each run builds its operands anew,
  // so the two results can be compared directly.
  std::function<std::vector<double>(bool views)> run;
};

// Narrows a 64-bit n_array extent to the int that the raw interface takes; every extent here is at
// most 5.
int size(std::int64_t n) { return static_cast<int>(n); }

std::vector<view_case> blas_cases() {
  std::vector<view_case> cases;
  // Every case is added once for each transpose of A, so the view form must derive the same
  // dimensions from either storage.
  for (const transpose t : {none, trans}) {
    cases.push_back({"gemv", [t](bool views) {
                       const auto a = random_matrix(5, 3, 1);
                       // A is stored 5 x 3, so with transpose op(A) is 3 x 5 and x and y swap
                       // lengths. The raw call still gets m = 5 and n = 3 from the stored shape.
                       const auto x = random_vector(t == none ? 3 : 5, 2);
                       auto y = random_vector(t == none ? 5 : 3, 3);
                       if (views) {
                         blas::gemv(t, 1.5, a, x, 0.5, y);
                       } else {
                         blas::gemv<double>(t, 5, 3, 1.5, a.data(), 5, x.data(), 1, 0.5, y.data(),
                                            1);
                       }
                       return values(y);
                     }});
    for (const transpose u : {none, trans}) {
      cases.push_back({"gemm", [t, u](bool views) {
                         // A and B are stored so that op(A) is always 5 x 4 and op(B) is always 4
                         // x 3. The raw call passes m = 5, n = 3 and k = 4, with each stored row
                         // count as leading dimension.
                         const auto a = t == none ? random_matrix(5, 4, 4) : random_matrix(4, 5, 4);
                         const auto b = u == none ? random_matrix(4, 3, 5) : random_matrix(3, 4, 5);
                         auto c = random_matrix(5, 3, 6);
                         if (views) {
                           blas::gemm(t, u, -1.0, a, b, 0.5, c);
                         } else {
                           blas::gemm<double>(t, u, 5, 3, 4, -1.0, a.data(), size(a.rows()),
                                              b.data(), size(b.rows()), 0.5, c.data(), 5);
                         }
                         return values(c);
                       }});
      cases.push_back({"gemmt", [t, u](bool views) {
                         // Only the lower triangle of the 4 x 4 C receives op(A) op(B), with inner
                         // dimension 3, which the view form must read from op(A).
                         const auto a = t == none ? random_matrix(4, 3, 7) : random_matrix(3, 4, 7);
                         const auto b = u == none ? random_matrix(3, 4, 8) : random_matrix(4, 3, 8);
                         auto c = random_matrix(4, 4, 9);
                         if (views) {
                           blas::gemmt(lower, t, u, 2.0, a, b, 1.0, c);
                         } else {
                           blas::gemmt<double>(lower, t, u, 4, 3, 2.0, a.data(), size(a.rows()),
                                               b.data(), size(b.rows()), 1.0, c.data(), 4);
                         }
                         return values(c);
                       }});
    }
    cases.push_back({"syrk", [t](bool views) {
                       // op(A) is 4 x 3 whichever way A is stored, so the raw call gets n = 4 and
                       // k = 3.
                       const auto a = t == none ? random_matrix(4, 3, 10) : random_matrix(3, 4, 10);
                       auto c = random_matrix(4, 4, 11);
                       if (views) {
                         blas::syrk(lower, t, -0.5, a, 1.0, c);
                       } else {
                         blas::syrk<double>(lower, t, 4, 3, -0.5, a.data(), size(a.rows()), 1.0,
                                            c.data(), 4);
                       }
                       return values(c);
                     }});
    cases.push_back({"syr2k", [t](bool views) {
                       const auto a = t == none ? random_matrix(4, 3, 12) : random_matrix(3, 4, 12);
                       const auto b = t == none ? random_matrix(4, 3, 13) : random_matrix(3, 4, 13);
                       auto c = random_matrix(4, 4, 14);
                       if (views) {
                         // With beta 0 the prior contents of C's lower triangle are replaced, not
                         // scaled.
                         blas::syr2k(lower, t, 1.0, a, b, 0.0, c);
                       } else {
                         blas::syr2k<double>(lower, t, 4, 3, 1.0, a.data(), size(a.rows()),
                                             b.data(), size(b.rows()), 0.0, c.data(), 4);
                       }
                       return values(c);
                     }});
    cases.push_back({"trsv and trmv", [t](bool views) {
                       // Solves with the lower triangle, then multiplies by the upper triangle of
                       // the same A; the added 3.0 keeps both triangles well conditioned.
                       const auto a = random_matrix(4, 4, 15, 3.0);
                       auto x = random_vector(4, 16);
                       if (views) {
                         blas::trsv(lower, t, non_unit, a, x);
                         blas::trmv(fill_mode::upper, t, non_unit, a, x);
                       } else {
                         blas::trsv<double>(lower, t, non_unit, 4, a.data(), 4, x.data(), 1);
                         blas::trmv<double>(fill_mode::upper, t, non_unit, 4, a.data(), 4, x.data(),
                                            1);
                       }
                       return values(x);
                     }});
    for (const side s : {side::left, side::right}) {
      cases.push_back({"trsm and trmm", [t, s](bool views) {
                         // A is 5 x 5 when it multiplies the 5 x 3 B from the left, and 3 x 3 when
                         // it multiplies from the right.
                         const std::int64_t order = s == side::left ? 5 : 3;
                         const auto a = random_matrix(order, order, 17, 3.0);
                         auto b = random_matrix(5, 3, 18);
                         if (views) {
                           blas::trsm(s, lower, t, non_unit, 2.0, a, b);
                           blas::trmm(s, fill_mode::upper, t, non_unit, 0.5, a, b);
                         } else {
                           blas::trsm<double>(s, lower, t, non_unit, 5, 3, 2.0, a.data(),
                                              size(order), b.data(), 5);
                           blas::trmm<double>(s, fill_mode::upper, t, non_unit, 5, 3, 0.5, a.data(),
                                              size(order), b.data(), 5);
                         }
                         return values(b);
                       }});
    }
  }
  for (const side s : {side::left, side::right}) {
    cases.push_back({"symm", [s](bool views) {
                       // The symmetric A takes the order of the side it multiplies from: 5 on the
                       // left, 3 on the right. Only its lower triangle is named.
                       const std::int64_t order = s == side::left ? 5 : 3;
                       const auto a = random_matrix(order, order, 19);
                       const auto b = random_matrix(5, 3, 20);
                       auto c = random_matrix(5, 3, 21);
                       if (views) {
                         blas::symm(s, lower, 1.0, a, b, -1.0, c);
                       } else {
                         blas::symm<double>(s, lower, 5, 3, 1.0, a.data(), size(order), b.data(), 5,
                                            -1.0, c.data(), 5);
                       }
                       return values(c);
                     }});
  }
  cases.push_back({"symv", [](bool views) {
                     const auto a = random_matrix(4, 4, 22);
                     const auto x = random_vector(4, 23);
                     auto y = random_vector(4, 24);
                     if (views) {
                       blas::symv(lower, 2.0, a, x, 1.0, y);
                     } else {
                       blas::symv<double>(lower, 4, 2.0, a.data(), 4, x.data(), 1, 1.0, y.data(),
                                          1);
                     }
                     return values(y);
                   }});
  cases.push_back({"syr", [](bool views) {
                     const auto x = random_vector(4, 25);
                     auto a = random_matrix(4, 4, 26);
                     if (views) {
                       // Rank-one update, with -x x^T, of the lower triangle of the 4 x 4 A.
                       blas::syr(lower, -1.0, x, a);
                     } else {
                       blas::syr<double>(lower, 4, -1.0, x.data(), 1, a.data(), 4);
                     }
                     return values(a);
                   }});
  cases.push_back({"transpose in place", [](bool views) {
                     auto m = random_matrix(5, 3, 27);
                     if (views) {
                       // The view form must return a 3 x 5 view over the storage of m. Both forms
                       // are then compared through m's storage after the scaled transpose by -2.
                       const auto transposed = blas::transpose_in_place(-2.0, m);
                       EXPECT_EQ(transposed.data(), m.data());
                       EXPECT_EQ(transposed.rows(), 3);
                       EXPECT_EQ(transposed.cols(), 5);
                     } else {
                       blas::scale_transpose_in_place<double>(trans, 5, 3, -2.0, m.data(), 5, 3);
                     }
                     return values(m);
                   }});
  return cases;
}

// The info code first, then the outputs.
std::vector<double> with_info(int info, const std::vector<std::vector<double>>& outputs) {
  // The info code goes first, so a difference in the returned code fails the comparison as surely
  // as a difference in the outputs.
  std::vector<double> all{static_cast<double>(info)};
  for (const auto& output : outputs) all.insert(all.end(), output.begin(), output.end());
  return all;
}

std::vector<view_case> lapack_cases() {
  std::vector<view_case> cases;
  cases.push_back({"potrf and potri", [](bool views) {
                     auto a = random_matrix(4, 4, 30, 4.0);
                     const int factored = views ? lapack::potrf(lower, a)
                                                : lapack::potrf<double>(lower, 4, a.data(), 4);
                     const int inverted = views ? lapack::potri(lower, a)
                                                : lapack::potri<double>(lower, 4, a.data(), 4);
                     // Folds both codes into one number as factored + 10 × inverted; for example,
                     // potrf 0 and potri 2 give 20.
                     return with_info(factored + 10 * inverted, {values(a)});
                   }});
  for (const side s : {side::left, side::right}) {
    for (const transpose t : {none, trans}) {
      cases.push_back(
          {"geqrf and ormqr", [s, t](bool views) {
             // A holds two reflectors of length 5 when Q applies to the 5 x 3 C from the left, and
             // of length 3 when it applies from the right.
             const std::int64_t order = s == side::left ? 5 : 3;
             auto a = random_matrix(order, 2, 31);
             n_array<double, 1> tau{2};
             auto c = random_matrix(5, 3, 32);
             const int factored =
                 views ? lapack::geqrf(a, tau)
                       : lapack::geqrf<double>(size(order), 2, a.data(), size(order), tau.data());
             const int applied = views ? lapack::ormqr(s, t, a, tau, c)
                                       : lapack::ormqr<double>(s, t, 5, 3, 2, a.data(), size(order),
                                                               tau.data(), c.data(), 5);
             // a and tau are compared too, since geqrf writes R and the reflectors into them.
             return with_info(factored + 10 * applied, {values(a), values(tau), values(c)});
           }});
    }
  }
  cases.push_back({"gesdd", [](bool views) {
                     auto a = random_matrix(5, 3, 33);
                     n_array<double, 1> s{3};
                     // With the full job, u is 5 x 5 and vt is 3 x 3 for the 5 x 3 A.
                     n_array<double, 2> u{5, 5};
                     n_array<double, 2> vt{3, 3};
                     const int info =
                         views ? lapack::gesdd(svd_job::all, a, s, u, vt)
                               : lapack::gesdd<double>(svd_job::all, 5, 3, a.data(), 5, s.data(),
                                                       u.data(), 5, vt.data(), 3);
                     return with_info(info, {values(s), values(u), values(vt)});
                   }});
  cases.push_back({"syev", [](bool views) {
                     auto a = random_matrix(4, 4, 34);
                     n_array<double, 1> w{4};
                     const int info = views ? lapack::syev(lower, a, w)
                                            : lapack::syev<double>(lower, 4, a.data(), 4, w.data());
                     return with_info(info, {values(a), values(w)});
                   }});
  return cases;
}

TEST(LinearAlgebraViews, ViewFormsMakeTheRawCalls) {
  for (const std::vector<view_case>& cases : {blas_cases(), lapack_cases()}) {
    for (const view_case& c : cases) {
      SCOPED_TRACE(c.name);
      // The raw form runs first. The non-empty check keeps an empty result from matching
      // trivially, and the equality below allows no tolerance.
      const std::vector<double> raw = c.run(false);
      ASSERT_FALSE(raw.empty());
      EXPECT_EQ(c.run(true), raw);
    }
  }
}

TEST(LinearAlgebraViews, SizesNarrowBelowTwoToTheThirtyFirst) {
  constexpr std::int64_t limit = std::int64_t{1} << 31;
  // The largest size that fits a 32-bit int passes through unchanged, and a leading dimension of 0
  // becomes 1, the least value BLAS and LAPACK accept.
  EXPECT_EQ(quarn::library_size(limit - 1), 2147483647);
  EXPECT_EQ(quarn::leading_dimension(0), 1);
  EXPECT_EQ(quarn::leading_dimension(limit - 1), 2147483647);
}

TEST(LinearAlgebraViewsDeathTest, SizeAtTwoToTheThirtyFirstIsABrokenInvariant) {
  // The threadsafe style runs each death statement in a freshly started process, which keeps the
  // check independent of this process's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::int64_t limit = std::int64_t{1} << 31;
  const char* message = "panic: size beyond the 32-bit arguments of BLAS and LAPACK";
  EXPECT_DEATH(quarn::library_size(limit), message);
  EXPECT_DEATH(quarn::leading_dimension(limit), message);
  // A view whose size does not fit panics before the library is called.
  const n_array<double, 2> a{1, 1};
  const n_array<double, 1> x{1};
  n_array<double, 1> y{1};
  // A 1 x 2^31 view over a single element: its column count alone must set off the panic in gemv.
  const quarn::n_array_view<const double, 2> too_wide{a.data(), 1, limit};
  EXPECT_DEATH(blas::gemv(trans, 1.0, too_wide, x, 0.0, y), message);
}

}  // namespace
