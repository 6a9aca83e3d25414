#pragma once

// The regularized training loss of a linear-linked model as a function of
// its weights, for fixed hyperparameters:
//   F(w) = sum over i of l(y_i, x_i . w) + R(w; theta),
// with gradient X^T l' + dR/dw and Hessian X^T diag(l'') X + diag(d2R/dw2).
// The linear predictor X w and the loss part of the Hessian are cached under
// an exact comparison of the weights, and the loss derivatives of the last
// gradient-and-Hessian evaluation stay readable for the leave-one-out
// objective.

#include <cstdint>
#include <memory>

#include "model/linear_linked_regression/linear_loss_link.h"
#include "model/regularizer.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"
#include "optimization/point_cache_key.h"

namespace quarn::model::linear_linked_regression_detail {

using loss_operation = bool (linear_loss_link::*)(linear_loss_link::vector_view,
                                                  linear_loss_link::vector_view,
                                                  linear_loss_link::output_view) const;

// (link.*operation)(y, eta, out) over ranges of the points, worked on side
// by side by the BLAS's threads where there are many points: each value
// depends on its own point alone, so the ranges change no result. False when
// the operation is undefined on any range.
bool compute_pointwise(const linear_loss_link& link, loss_operation operation,
                       linear_loss_link::vector_view y, linear_loss_link::vector_view eta,
                       linear_loss_link::output_view out);

class loss_objective final : public optimization_objective_helper {
 public:
  // Reads X (n x p) and the targets coded -1/+1 through views of data that
  // the caller keeps alive and unchanged for the objective's lifetime.
  loss_objective(std::shared_ptr<linear_loss_link> loss_link,
                 std::shared_ptr<const regularizer> regularizer,
                 n_array_view<const double, 2> feature_matrix,
                 n_array_view<const double, 1> target_vector);
  // Takes the data over: the buffers move when they live on the default
  // memory resource, otherwise they are copied.
  loss_objective(std::shared_ptr<linear_loss_link> loss_link,
                 std::shared_ptr<const regularizer> regularizer,
                 n_array<double, 2>&& feature_matrix, n_array<double, 1>&& target_vector);
  // The views may point into the object itself.
  loss_objective(const loss_objective&) = delete;
  loss_objective& operator=(const loss_objective&) = delete;

  // Forgets the cached point, then copies theta (num_hyperparameters
  // entries); the values are not checked.
  void set_hyperparameters(n_array_view<const double, 1> theta);

  bool compute_value(point_view w, double* value) override;
  // Writes the gradient and the lower triangle of the p x p Hessian.
  bool compute_gradient_and_hessian(point_view w, gradient_view gradient,
                                    hessian_view hessian) override;

  // Whether the last evaluation was at exactly w.
  bool weights_match(n_array_view<const double, 1> w) const { return weights_.matches(w); }
  // X w at the weights of the last evaluation.
  n_array_view<const double, 1> linear_predictor() const noexcept { return linear_predictor_; }
  // l' and l'' at the last gradient-and-Hessian evaluation.
  n_array_view<const double, 1> loss_derivative() const noexcept { return loss_derivative_; }
  n_array_view<const double, 1> loss_second_derivative() const noexcept {
    return loss_second_derivative_;
  }

 private:
  void update_linear_predictor(point_view w);

  // What depends on the weights alone, kept for a point across changes of
  // theta: X w, the loss part X^T l' of the gradient, and the lower triangle
  // of X^T diag(l'') X.
  struct cached_point {
    cached_point(std::int64_t n, std::int64_t p)
        : weights{p}, linear_predictor{n}, loss_gradient{p}, gram{p, p} {}
    point_cache_key weights;  // the key of what follows
    n_array<double, 1> linear_predictor;
    n_array<double, 1> loss_gradient;
    n_array<double, 2> gram;
  };
  // The kept point at w, if any.
  const cached_point* kept_point(point_view w) const;
  // The point w kept, its loss gradient and Gram computed in one pass over
  // the rows unless it is kept already; needs the linear predictor and the
  // loss derivatives at w.
  const cached_point& keep_point(point_view w);

  std::shared_ptr<linear_loss_link> loss_link_;
  std::shared_ptr<const regularizer> regularizer_;
  n_array_view<const double, 2> feature_matrix_;
  n_array<double, 2> owned_feature_matrix_;
  n_array_view<const double, 1> target_vector_;
  n_array<double, 1> owned_target_vector_;
  n_array<double, 1> hyperparameters_;
  point_cache_key weights_;  // the key of the cached linear predictor
  n_array<double, 1> linear_predictor_;
  n_array<double, 1> loss_derivative_;
  n_array<double, 1> loss_second_derivative_;
  // The points are kept across changes of theta at the first point whose
  // gradient and Hessian are asked for after each change (where every inner
  // fit of one step of the hyperparameter search starts: the weights at the
  // search's current point) and at the latest one.
  cached_point start_point_;
  cached_point latest_point_;
  bool fit_starting_ = true;       // no gradient and Hessian since the last change of theta
  n_array<double, 2> gram_block_;  // rows of X scaled for the loss Gram product, or its partials
};

}  // namespace quarn::model::linear_linked_regression_detail
