#include "model/linear_linked_regression/detail/aloocv_derivatives.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory_resource>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/numerics.h"
#include "common/scratch_memory.h"
#include "common/sparse_matrix.h"
#include "common/sparse_matrix_operation.h"
#include "model/linear_linked_regression/detail/dense_products.h"
#include "model/linear_linked_regression/detail/finiteness.h"
#include "model/linear_linked_regression/detail/loss_objective.h"

namespace quarn::model::linear_linked_regression_detail {

namespace {

using vector_view = n_array_view<double, 1>;
using matrix_view = n_array_view<double, 2>;
using const_matrix_view = n_array_view<const double, 2>;

vector_view zeroed_vector(std::pmr::memory_resource& scratch, std::int64_t size) {
  const auto v = scratch_vector<double>(scratch, size);
  std::fill(v.begin(), v.end(), 0.0);
  return v;
}

matrix_view zeroed_matrix(std::pmr::memory_resource& scratch, std::int64_t rows,
                          std::int64_t cols) {
  return {zeroed_vector(scratch, element_count(rows, cols)).data(), rows, cols};
}

// A sparse derivative of the regularizer with the status that says whether
// it is identically zero.
struct sparse_term {
  sparse_matrix matrix;
  bool zero = true;
};

// A diagonal derivative of the regularizer, empty when identically zero.
struct diagonal_term {
  vector_view values;
  bool zero = true;
};

// The regularizer's derivatives at (theta, w) that enter the implicit
// derivatives of the fit.
struct regularizer_terms {
  sparse_term gradient_jacobian;          // G, K x p
  sparse_term gradient_hessian;           // G2, P x p
  sparse_term hessian_jacobian;           // D, K x p
  sparse_term hessian_hessian;            // D2, P x p
  diagonal_term third_derivative;         // r3
  sparse_term third_derivative_jacobian;  // T, K x p
  diagonal_term fourth_derivative;        // r4
};

using sparse_operation = regularizer_status (regularizer::*)(regularizer::hyperparameter_view,
                                                             regularizer::weight_view,
                                                             sparse_matrix&) const;
using diagonal_operation = regularizer_status (regularizer::*)(regularizer::hyperparameter_view,
                                                               regularizer::weight_view,
                                                               regularizer::output_view) const;

// Each returns false when the derivative is undefined.
bool take(const regularizer& r, sparse_operation operation, const aloocv_derivative_inputs& in,
          sparse_term& term) {
  const regularizer_status status = (r.*operation)(in.hyperparameters, in.weights, term.matrix);
  term.zero = status == regularizer_status::zero;
  return status != regularizer_status::undefined;
}

bool take(std::pmr::memory_resource& scratch, const regularizer& r, diagonal_operation operation,
          const aloocv_derivative_inputs& in, diagonal_term& term) {
  term.values = scratch_vector<double>(scratch, in.weights.size());
  const regularizer_status status = (r.*operation)(in.hyperparameters, in.weights, term.values);
  term.zero = status == regularizer_status::zero;
  return status != regularizer_status::undefined;
}

bool compute_regularizer_terms(std::pmr::memory_resource& scratch, const regularizer& r,
                               const aloocv_derivative_inputs& in, regularizer_terms& out) {
  return take(r, &regularizer::compute_gradient_hyperparameter_jacobian, in,
              out.gradient_jacobian) &&
         take(r, &regularizer::compute_gradient_hyperparameter_hessian, in, out.gradient_hessian) &&
         take(r, &regularizer::compute_hessian_hyperparameter_jacobian, in, out.hessian_jacobian) &&
         take(r, &regularizer::compute_hessian_hyperparameter_hessian, in, out.hessian_hessian) &&
         take(scratch, r, &regularizer::compute_third_derivative, in, out.third_derivative) &&
         take(r, &regularizer::compute_third_derivative_hyperparameter_jacobian, in,
              out.third_derivative_jacobian) &&
         take(scratch, r, &regularizer::compute_fourth_derivative, in, out.fourth_derivative);
}

// Calls visit(variable, value) for every stored entry of row `row`.
template <class Visit>
void for_each_in_row(const sparse_matrix& matrix, std::int64_t row, Visit&& visit) {
  const auto offsets = matrix.row_offsets();
  const auto columns = matrix.column_indices();
  const auto values = matrix.values();
  for (std::int64_t e = offsets[row]; e < offsets[row + 1]; ++e) visit(columns[e], values[e]);
}

// Subtracts, for every pair (k, l), S_k o A_l + S_l o A_k from column kl of
// out (p x P), S being a sparse K x p derivative and A a dense p x K matrix;
// for k = l both terms are taken.
void subtract_symmetrized_products(const sparse_matrix& s, const_matrix_view a, matrix_view out) {
  const std::int64_t count = s.rows();
  for (std::int64_t k = 0; k < count; ++k) {
    for_each_in_row(s, k, [&](std::int64_t v, double value) {
      for (std::int64_t l = 0; l < count; ++l) {
        const double factor = l == k ? 2.0 : 1.0;
        out(v, packed_pair_index(std::min(k, l), std::max(k, l), count)) -=
            factor * value * a(v, l);
      }
    });
  }
}

// Adds the same symmetrized products for the single pair (k, l) to the
// diagonal `out` (p).
void add_pair_products(const sparse_matrix& s, const_matrix_view a, std::int64_t k, std::int64_t l,
                       vector_view out) {
  for_each_in_row(s, k, [&](std::int64_t v, double value) { out[v] += value * a(v, l); });
  for_each_in_row(s, l, [&](std::int64_t v, double value) { out[v] += value * a(v, k); });
}

void add_row(const sparse_matrix& s, std::int64_t row, double factor, vector_view out) {
  for_each_in_row(s, row, [&](std::int64_t v, double value) { out[v] += factor * value; });
}

void add_to_diagonal(n_array_view<const double, 1> diagonal, matrix_view matrix) {
  for (std::int64_t j = 0; j < diagonal.size(); ++j) matrix(j, j) += diagonal[j];
}

// The partial products of the first pass over the rows take at most this
// many doubles (64 MiB); with many hyperparameters the rows are split into
// fewer ranges.
constexpr std::int64_t most_partial_doubles = std::int64_t{1} << 23;

// A p x p block of a stack of square matrices.
matrix_view block(matrix_view stack, std::int64_t index) {
  const std::int64_t p = stack.rows();
  return {stack.data() + index * p * p, p, p};
}

// sum over a, b of a(a, b) b(a, b).
double frobenius_product(const_matrix_view a, const_matrix_view b) {
  double sum = 0.0;
  for (std::int64_t e = 0; e < a.size(); ++e) sum += a.data()[e] * b.data()[e];
  return sum;
}

}  // namespace

bool compute_loss_terms(const linear_loss_link& loss_link, n_array_view<const double, 1> y,
                        n_array_view<const double, 1> eta, n_array_view<const double, 1> loo_eta,
                        aloocv_derivative_terms& terms) {
  return compute_pointwise(loss_link, &linear_loss_link::compute_loss_third_derivative, y, eta,
                           terms.loss_third_derivative) &&
         compute_pointwise(loss_link, &linear_loss_link::compute_loss_fourth_derivative, y, eta,
                           terms.loss_fourth_derivative) &&
         compute_pointwise(loss_link, &linear_loss_link::compute_loss_derivative, y, loo_eta,
                           terms.loo_loss_derivative) &&
         compute_pointwise(loss_link, &linear_loss_link::compute_loss_second_derivative, y, loo_eta,
                           terms.loo_loss_second_derivative);
}

assembly_coefficients compute_assembly_coefficients(std::pmr::memory_resource& scratch,
                                                    const aloocv_derivative_terms& terms) {
  const std::int64_t n = terms.leverages.size();
  const assembly_coefficients out{
      scratch_vector<double>(scratch, n), scratch_vector<double>(scratch, n),
      scratch_vector<double>(scratch, n), scratch_vector<double>(scratch, n),
      scratch_vector<double>(scratch, n)};
  for (std::int64_t i = 0; i < n; ++i) {
    const double h = terms.leverages[i];
    const double l1 = terms.loss_derivative[i];
    const double l2 = terms.loss_second_derivative[i];
    const double l3 = terms.loss_third_derivative[i];
    const double l4 = terms.loss_fourth_derivative[i];
    const double loo_l1 = terms.loo_loss_derivative[i];
    const double loo_l2 = terms.loo_loss_second_derivative[i];
    const double q = 1.0 - l2 * h;
    const double q2 = q * q;
    const double q3 = q2 * q;
    const double a = 1.0 + l2 * h / q + l1 * l3 * h * h / q2;
    const double b = l1 / q2;
    const double c_ee =
        (h * l3 + h * h * (l2 * l3 + l1 * l4)) / q2 + 2.0 * l1 * l3 * l3 * h * h * h / q3;
    const double c_eh = l2 / q2 + 2.0 * l1 * l3 * h / q3;
    const double c_hh = 2.0 * l1 * l2 / q3;
    out.along_predictor[i] = loo_l1 * a;
    out.along_leverage[i] = loo_l1 * b;
    out.c1[i] = loo_l2 * a * a + loo_l1 * c_ee;
    out.c2[i] = loo_l2 * a * b + loo_l1 * c_eh;
    out.c3[i] = loo_l2 * b * b + loo_l1 * c_hh;
  }
  return out;
}

bool assemble(std::pmr::memory_resource& scratch, const aloocv_derivative_terms& terms,
              const assembly_coefficients& c, n_array_view<const double, 1> leverage_curvature,
              gradient_view gradient, hessian_view hessian) {
  const std::int64_t n = terms.leverages.size();
  const std::int64_t count = gradient.size();
  if (count == 0) return true;
  const std::int64_t pairs = packed_pair_count(count);
  const auto e = terms.predictor_jacobian;
  const auto dh = terms.leverage_jacobian;
  blas::gemv(transpose::transpose, 1.0, e, c.along_predictor, 0.0, gradient);
  blas::gemv(transpose::transpose, 1.0, dh, c.along_leverage, 1.0, gradient);

  const auto scaled = scratch_matrix<double>(scratch, n, count);
  const auto scale_rows = [&](n_array_view<const double, 2> m, n_array_view<const double, 1> d) {
    for (std::int64_t k = 0; k < count; ++k) {
      for (std::int64_t i = 0; i < n; ++i) scaled(i, k) = d[i] * m(i, k);
    }
    return scaled;
  };
  const auto add_packed = [&](n_array_view<const double, 1> packed) {
    for (std::int64_t k = 0; k < count; ++k) {
      for (std::int64_t l = k; l < count; ++l)
        hessian(l, k) += packed[packed_pair_index(k, l, count)];
    }
  };
  const auto predictor_curvature = scratch_vector<double>(scratch, pairs);
  blas::gemv(transpose::transpose, 1.0, terms.predictor_hessian, c.along_predictor, 0.0,
             predictor_curvature);

  blas::gemmt(fill_mode::lower, transpose::transpose, transpose::none, 1.0, e, scale_rows(e, c.c1),
              0.0, hessian);
  add_packed(predictor_curvature);
  blas::syr2k(fill_mode::lower, transpose::transpose, 1.0, e, scale_rows(dh, c.c2), 1.0, hessian);
  blas::gemmt(fill_mode::lower, transpose::transpose, transpose::none, 1.0, dh,
              scale_rows(dh, c.c3), 1.0, hessian);
  add_packed(leverage_curvature);
  return all_finite(gradient) && lower_triangle_finite(hessian);
}

namespace {

// The implicit derivatives of the fit, p variables and K hyperparameters.
// Every array comes from `scratch`; `block` (at least one row, p columns)
// receives the rows of the weighted products where the rows are one range.
//
// Every per-point derivative comes from two passes over the rows of X, each
// split into ranges of rows worked on side by side (dense_products.h). The
// first forms E = X W, the weighted products of the rows that make the
// derivatives of the inner Hessian and the leverages' curvature, and the
// right-hand sides of d2w; the second the quadratic forms that give the
// leverages' derivatives, and d2eta = X d2w.
class derivative_builder {
 public:
  derivative_builder(std::pmr::memory_resource& scratch, matrix_view block,
                     const linear_loss_link& loss_link, const regularizer& regularizer,
                     const aloocv_derivative_inputs& in, aloocv_derivative_terms& terms)
      : scratch_{scratch},
        block_{block},
        loss_link_{loss_link},
        regularizer_{regularizer},
        in_{in},
        terms_{terms},
        n_{in.feature_matrix.rows()},
        p_{in.feature_matrix.cols()},
        count_{regularizer.num_hyperparameters()},
        pairs_{packed_pair_count(count_)} {}

  // The per-point loss terms; false when one is not defined.
  bool compute_loss_terms() {
    allocate_terms();
    return linear_linked_regression_detail::compute_loss_terms(
        loss_link_, in_.target_vector, in_.linear_predictor, in_.loo_linear_predictor, terms_);
  }

  // The derivatives of the weights, of eta and of the leverages, and of the
  // leverages' second derivatives only the weighted sums sum over i of
  // u_i d2h_kl,i, which is all the assembly needs; false when a regularizer
  // derivative is not defined or a weight of the products is not finite.
  // With z_i = L^-1 x_i, M_k = L^-1 dH_k L^-T, S = L^-1 X^T diag(u) X L^-T and
  // N_kl = L^-1 d2H_kl L^-T:
  //   dh_k,i = -z_i^T M_k z_i = -x_i^T (L^-T M_k L^-1) x_i,
  //   sum_i u_i d2h_kl,i = 2 tr(M_k M_l S) - tr(N_kl S)
  // and, with d2H_kl = X^T diag(omega_kl) X + diag(c_kl) and T = L^-T S L^-1,
  //   tr(N_kl S) = sum_i omega_kl,i x_i^T T x_i + sum_v c_kl,v T_vv.
  // So d2H_kl is never formed: beyond the products dH_k, the cost is one
  // weighted product (S) and K + 1 sets of quadratic forms over the rows,
  // whatever the number of pairs.
  bool compute_fit_derivatives(n_array_view<const double, 1> u, vector_view weighted_curvature) {
    compute_inverse_hessian();
    if (!compute_regularizer_terms(scratch_, regularizer_, in_, regularizer_terms_)) {
      return false;
    }
    if (count_ == 0) return true;
    compute_weight_jacobian();
    if (!weigh_the_rows(u)) return false;
    compute_weight_hessian();
    compute_hessian_jacobian();
    form_leverage_derivatives();
    const auto weights = scratch_vector<double>(scratch_, n_);
    const auto diagonal = scratch_vector<double>(scratch_, p_);
    const auto products = scratch_matrix<double>(scratch_, p_, p_ * count_);  // M_k S
    for (std::int64_t k = 0; k < count_; ++k) {
      multiply_square(block(whitened_jacobian_, k), whitened_curvature_, block(products, k));
    }
    for_each_pair([&](std::int64_t k, std::int64_t l, std::int64_t kl) {
      hessian_hessian_weights(k, l, kl, weights);
      hessian_hessian_diagonal(k, l, kl, diagonal);
      double curvature = dot(weights, curvature_forms_);
      for (std::int64_t v = 0; v < p_; ++v) curvature += diagonal[v] * curvature_sandwich_(v, v);
      weighted_curvature[kl] =
          2.0 * frobenius_product(block(whitened_jacobian_, l), block(products, k)) - curvature;
    });
    return true;
  }

 private:
  void allocate_terms() {
    terms_.loss_derivative = in_.loss_derivative;
    terms_.loss_second_derivative = in_.loss_second_derivative;
    terms_.leverages = in_.leverages;
    terms_.loss_third_derivative = zeroed_vector(scratch_, n_);
    terms_.loss_fourth_derivative = zeroed_vector(scratch_, n_);
    terms_.loo_loss_derivative = zeroed_vector(scratch_, n_);
    terms_.loo_loss_second_derivative = zeroed_vector(scratch_, n_);
    terms_.leverage_jacobian = zeroed_matrix(scratch_, n_, count_);
    terms_.predictor_jacobian = zeroed_matrix(scratch_, n_, count_);
    terms_.predictor_hessian = zeroed_matrix(scratch_, n_, pairs_);
  }

  // The explicit inverse H^-1, both triangles.
  void compute_inverse_hessian() {
    inverse_hessian_ = zeroed_matrix(scratch_, p_, p_);
    if (p_ == 0) return;
    copy_lower_triangle(p_, in_.cholesky_factor.data(), inverse_hessian_.data());
    lapack::potri(fill_mode::lower, inverse_hessian_);
    mirror_lower_triangle(inverse_hessian_);
  }

  // b := L^-1 b or L^-T b, in place, for a p-row matrix b.
  void solve_factor(transpose trans, matrix_view b) const {
    if (p_ == 0 || b.cols() == 0) return;
    blas::trsm(side::left, fill_mode::lower, trans, diagonal_fill::non_unit, 1.0,
               in_.cholesky_factor, b);
  }

  // b := b L^-1 or b L^-T, in place, for a p-column matrix b.
  void solve_factor_from_right(transpose trans, matrix_view b) const {
    if (p_ == 0 || b.rows() == 0) return;
    blas::trsm(side::right, fill_mode::lower, trans, diagonal_fill::non_unit, 1.0,
               in_.cholesky_factor, b);
  }

  // m := L^-1 m L^-T (inverse false) or L^-T m L^-1, both triangles, from the
  // lower triangle of a symmetric p x p matrix.
  void sandwich(matrix_view m, bool inverse) const {
    const transpose left = inverse ? transpose::transpose : transpose::none;
    const transpose right = inverse ? transpose::none : transpose::transpose;
    mirror_lower_triangle(m);
    solve_factor(left, m);
    solve_factor_from_right(right, m);
    mirror_lower_triangle(m);
  }

  // W = dw/dtheta = -H^-1 G^T (p x K), formed as -(G H^-1) and transposed.
  void compute_weight_jacobian() {
    weight_jacobian_ = zeroed_matrix(scratch_, p_, count_);
    const sparse_term& g = regularizer_terms_.gradient_jacobian;
    if (g.zero || p_ == 0) return;
    sparse_matrix_matrix_multiply(transpose::none, g.matrix.handle(), matrix_type::general,
                                  fill_mode::lower, diagonal_fill::non_unit,
                                  inverse_hessian_.data(), -1.0, 0.0, p_, p_,
                                  weight_jacobian_.data(), count_);
    blas::transpose_in_place(1.0, {weight_jacobian_.data(), count_, p_});
  }

  // out := a b for p x p matrices.
  void multiply_square(const_matrix_view a, const_matrix_view b, matrix_view out) const {
    if (p_ == 0) return;
    blas::gemm(transpose::none, transpose::none, 1.0, a, b, 0.0, out);
  }

  // The first pass: E = X W; the loss parts X^T diag(l3 o E_k) X of dH_k;
  // X^T diag(u) X; and -X^T (l3 o E_k o E_l), the loss part of the
  // right-hand side of d2w. Each range of rows has its own partials, added in
  // range order. False where a weight of the products is not finite (the
  // assembly would then be neither).
  bool weigh_the_rows(n_array_view<const double, 1> u) {
    if (!all_finite(u)) return false;
    const auto e = terms_.predictor_jacobian;
    const auto l3 = terms_.loss_third_derivative;
    const auto hessian_weights = scratch_matrix<double>(scratch_, n_, count_);  // l3 o E_k
    const auto curvature = scratch_matrix<double>(scratch_, n_, pairs_);
    const std::int64_t square = p_ * p_;
    // A range's partials: the p x P right-hand side, then K + 1 Gram products.
    const std::int64_t per_range = p_ * pairs_ + (count_ + 1) * square;
    const std::int64_t ranges =
        std::clamp<std::int64_t>(most_partial_doubles / per_range, 1, row_range_count(n_, p_));
    const auto partials = scratch_vector<double>(scratch_, ranges * per_range);
    std::atomic<bool> finite{true};
    for_each_row_range(n_, p_, ranges, block_, [&](const row_range& range, matrix_view piece) {
      multiply_rows_of(in_.feature_matrix, range, weight_jacobian_, e);
      const std::int64_t end = range.first + range.count;
      for (std::int64_t k = 0; k < count_; ++k) {
        for (std::int64_t i = range.first; i < end; ++i) hessian_weights(i, k) = l3[i] * e(i, k);
        if (!all_finite(hessian_weights.column(k).subview(range.first, range.count))) {
          finite = false;
          return;
        }
      }
      for_each_pair([&](std::int64_t k, std::int64_t l, std::int64_t kl) {
        for (std::int64_t i = range.first; i < end; ++i) {
          curvature(i, kl) = -l3[i] * e(i, k) * e(i, l);
        }
      });
      double* own = partials.data() + range.index * per_range;
      multiply_transposed_rows_of(in_.feature_matrix, range, curvature, {own, p_, pairs_});
      for (std::int64_t k = 0; k <= count_; ++k) {
        add_gram_of_rows(in_.feature_matrix, k < count_ ? hessian_weights.column(k) : u, range,
                         piece, 0.0, {own + p_ * pairs_ + k * square, p_, p_});
      }
    });
    if (!finite) return false;
    weight_hessian_ = scratch_matrix<double>(scratch_, p_, pairs_);
    add_partial_products(partials.data(), ranges, per_range, 0.0, weight_hessian_);
    hessian_jacobian_ = scratch_matrix<double>(scratch_, p_, p_ * count_);
    whitened_curvature_ = scratch_matrix<double>(scratch_, p_, p_);
    for (std::int64_t k = 0; k <= count_; ++k) {
      add_partial_grams(partials.data() + p_ * pairs_ + k * square, ranges, per_range, 0.0,
                        k < count_ ? block(hessian_jacobian_, k) : whitened_curvature_);
    }
    return true;
  }

  // d2w (p x P) from H d2w_kl = -(X^T (l3 o E_k o E_l) + D_k o W_l + D_l o W_k
  // + G2_kl + r3 o W_k o W_l), whose first term the first pass formed.
  void compute_weight_hessian() {
    const regularizer_terms& r = regularizer_terms_;
    if (!r.hessian_jacobian.zero) {
      subtract_symmetrized_products(r.hessian_jacobian.matrix, weight_jacobian_, weight_hessian_);
    }
    if (!r.gradient_hessian.zero) {
      for (std::int64_t kl = 0; kl < pairs_; ++kl) {
        add_row(r.gradient_hessian.matrix, kl, -1.0, weight_hessian_.column(kl));
      }
    }
    if (!r.third_derivative.zero) {
      for_each_pair([&](std::int64_t k, std::int64_t l, std::int64_t kl) {
        for (std::int64_t v = 0; v < p_; ++v) {
          weight_hessian_(v, kl) -=
              r.third_derivative.values[v] * weight_jacobian_(v, k) * weight_jacobian_(v, l);
        }
      });
    }
    solve_factor(transpose::none, weight_hessian_);
    solve_factor(transpose::transpose, weight_hessian_);
  }

  // dH_k = X^T diag(l3 o E_k) X + diag(D_k + r3 o W_k), lower triangles: the
  // regularizer's diagonal added to the first pass's products.
  void compute_hessian_jacobian() {
    const auto diagonal = scratch_vector<double>(scratch_, p_);
    const regularizer_terms& r = regularizer_terms_;
    for (std::int64_t k = 0; k < count_; ++k) {
      std::fill(diagonal.begin(), diagonal.end(), 0.0);
      if (!r.hessian_jacobian.zero) add_row(r.hessian_jacobian.matrix, k, 1.0, diagonal);
      if (!r.third_derivative.zero) {
        for (std::int64_t v = 0; v < p_; ++v) {
          diagonal[v] += r.third_derivative.values[v] * weight_jacobian_(v, k);
        }
      }
      add_to_diagonal(diagonal, block(hessian_jacobian_, k));
    }
  }

  // M_k, S and T from dH_k and X^T diag(u) X, then the second pass: dh_k from
  // the forms of L^-T M_k L^-1, the forms x_i^T T x_i, and d2eta = X d2w.
  void form_leverage_derivatives() {
    whitened_jacobian_ = scratch_matrix<double>(scratch_, p_, p_ * count_);
    // The halved triangles of L^-T M_k L^-1 and of T, for the forms.
    const auto halved = scratch_matrix<double>(scratch_, p_, p_ * (count_ + 1));
    const auto sandwiched = scratch_matrix<double>(scratch_, p_, p_);
    for (std::int64_t k = 0; k < count_; ++k) {
      const matrix_view m = block(whitened_jacobian_, k);
      std::copy(block(hessian_jacobian_, k).data(), block(hessian_jacobian_, k).data() + p_ * p_,
                m.data());
      sandwich(m, false);
      std::copy(m.data(), m.data() + p_ * p_, sandwiched.data());
      sandwich(sandwiched, true);
      halve_lower_triangle(sandwiched, block(halved, k));
    }
    sandwich(whitened_curvature_, false);  // S
    curvature_sandwich_ = scratch_matrix<double>(scratch_, p_, p_);
    std::copy(whitened_curvature_.data(), whitened_curvature_.data() + p_ * p_,
              curvature_sandwich_.data());
    sandwich(curvature_sandwich_, true);  // T
    halve_lower_triangle(curvature_sandwich_, block(halved, count_));

    curvature_forms_ = scratch_vector<double>(scratch_, n_);  // x_i^T T x_i
    for_each_row_range(
        n_, p_, row_range_count(n_, p_), block_, [&](const row_range& range, matrix_view piece) {
          for (std::int64_t k = 0; k < count_; ++k) {
            forms_of_rows(in_.feature_matrix, block(halved, k), -1.0, range, piece,
                          terms_.leverage_jacobian.column(k));
          }
          forms_of_rows(in_.feature_matrix, block(halved, count_), 1.0, range, piece,
                        curvature_forms_);
          multiply_rows_of(in_.feature_matrix, range, weight_hessian_, terms_.predictor_hessian);
        });
  }

  void hessian_hessian_weights(std::int64_t k, std::int64_t l, std::int64_t kl,
                               vector_view omega) const {
    const auto e = terms_.predictor_jacobian;
    for (std::int64_t i = 0; i < n_; ++i) {
      omega[i] = terms_.loss_fourth_derivative[i] * e(i, k) * e(i, l) +
                 terms_.loss_third_derivative[i] * terms_.predictor_hessian(i, kl);
    }
  }

  void hessian_hessian_diagonal(std::int64_t k, std::int64_t l, std::int64_t kl,
                                vector_view diagonal) const {
    const regularizer_terms& r = regularizer_terms_;
    const auto w = weight_jacobian_;
    std::fill(diagonal.begin(), diagonal.end(), 0.0);
    if (!r.hessian_hessian.zero) add_row(r.hessian_hessian.matrix, kl, 1.0, diagonal);
    if (!r.third_derivative_jacobian.zero) {
      add_pair_products(r.third_derivative_jacobian.matrix, w, k, l, diagonal);
    }
    for (std::int64_t v = 0; v < p_; ++v) {
      if (!r.third_derivative.zero) {
        diagonal[v] += r.third_derivative.values[v] * weight_hessian_(v, kl);
      }
      if (!r.fourth_derivative.zero) {
        diagonal[v] += r.fourth_derivative.values[v] * w(v, k) * w(v, l);
      }
    }
  }

  template <class Visit>
  void for_each_pair(Visit&& visit) const {
    for (std::int64_t k = 0; k < count_; ++k) {
      for (std::int64_t l = k; l < count_; ++l) visit(k, l, packed_pair_index(k, l, count_));
    }
  }

  std::pmr::memory_resource& scratch_;
  matrix_view block_;
  const linear_loss_link& loss_link_;
  const regularizer& regularizer_;
  const aloocv_derivative_inputs& in_;
  aloocv_derivative_terms& terms_;
  std::int64_t n_;
  std::int64_t p_;
  std::int64_t count_;
  std::int64_t pairs_;
  regularizer_terms regularizer_terms_;
  matrix_view inverse_hessian_;     // H^-1, p x p
  matrix_view weight_jacobian_;     // W, p x K
  matrix_view weight_hessian_;      // d2w, p x P
  matrix_view hessian_jacobian_;    // dH_k, K blocks of p x p
  matrix_view whitened_jacobian_;   // M_k, K blocks of p x p
  matrix_view whitened_curvature_;  // X^T diag(u) X, then S
  matrix_view curvature_sandwich_;  // T = L^-T S L^-1
  vector_view curvature_forms_;     // x_i^T T x_i
};

}  // namespace

bool compute_aloocv_gradient_and_hessian(reusable_scratch& scratch,
                                         const linear_loss_link& loss_link,
                                         const regularizer& regularizer,
                                         const aloocv_derivative_inputs& inputs,
                                         gradient_view gradient, hessian_view hessian) {
  scratch.rewind();
  const std::int64_t n = inputs.feature_matrix.rows();
  const std::int64_t p = inputs.feature_matrix.cols();
  const auto block = scratch_matrix<double>(scratch, row_block_size(n, p), p);
  aloocv_derivative_terms terms{};
  derivative_builder builder{scratch, block, loss_link, regularizer, inputs, terms};
  if (!builder.compute_loss_terms()) return false;
  const assembly_coefficients c = compute_assembly_coefficients(scratch, terms);
  const auto leverage_curvature =
      scratch_vector<double>(scratch, packed_pair_count(gradient.size()));
  if (!builder.compute_fit_derivatives(c.along_leverage, leverage_curvature)) return false;
  return assemble(scratch, terms, c, leverage_curvature, gradient, hessian);
}

}  // namespace quarn::model::linear_linked_regression_detail
