/*
 * Evaluates the regularized loss of a linear model, and its gradient and Hessian in the weights,
 * at hyperparameters set beforehand. Each evaluation first brings the linear predictor X w up to
 * date, reusing it when w is unchanged or matches a cached point. Pointwise losses and their
 * derivatives are computed over ranges in parallel. The loss part of the gradient and Hessian
 * depends on w alone, so it is cached in two slots that survive a change of theta: one holds the
 * first point whose Hessian is asked for after set_hyperparameters, the other the latest.
 */
#include "model/linear_linked_regression/detail/loss_objective.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/blas.h"
#include "common/large_matrix.h"
#include "common/numerics.h"
#include "common/parallel_for.h"
#include "common/platform/blas_threads.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/linear_linked_regression/detail/dense_products.h"
#include "model/linear_linked_regression/detail/finiteness.h"

namespace quarn::model::linear_linked_regression_detail {

bool compute_pointwise(const linear_loss_link& link, loss_operation operation,
                       linear_loss_link::vector_view y, linear_loss_link::vector_view eta,
                       linear_loss_link::output_view out) {
  // Ranges of at least this many points: below, a range takes less time than
  // waking a thread.
  constexpr std::int64_t least_range_points = 8192;
  constexpr std::int64_t most_ranges = 16;
  const std::int64_t n = out.size();
  // For n = 50000 this gives 6 ranges; below 16384 points there is one range, run directly on the
  // calling thread, and the cap of 16 is reached at 131072 points.
  const std::int64_t ranges = std::clamp<std::int64_t>(n / least_range_points, 1, most_ranges);
  if (ranges == 1) return (link.*operation)(y, eta, out);
  // The flag is atomic because ranges finish concurrently; every range runs even after another
  // fails, and any failure makes the result false.
  std::atomic<bool> defined{true};
  parallel_for(ranges, platform::blas_thread_count(), [&](std::int64_t index) {
    // Both ends come from the integer boundaries n * index / ranges, so the ranges tile all n
    // points with no gap or overlap: for n = 50000 in 6 ranges they start at 0, 8333, 16666 and so
    // on.
    const std::int64_t first = n * index / ranges;
    const std::int64_t count = n * (index + 1) / ranges - first;
    if (!(link.*operation)(y.subview(first, count), eta.subview(first, count),
                           out.subview(first, count))) {
      defined = false;
    }
  });
  return defined;
}

loss_objective::loss_objective(std::shared_ptr<linear_loss_link> loss_link,
                               std::shared_ptr<const regularizer> regularizer,
                               n_array_view<const double, 2> feature_matrix,
                               n_array_view<const double, 1> target_vector)
    : loss_link_{std::move(loss_link)},
      regularizer_{std::move(regularizer)},
      feature_matrix_{feature_matrix},
      target_vector_{target_vector},
      hyperparameters_{regularizer_->num_hyperparameters()},
      weights_{feature_matrix.cols()},
      linear_predictor_{feature_matrix.rows()},
      loss_derivative_{feature_matrix.rows()},
      loss_second_derivative_{feature_matrix.rows()},
      start_point_{feature_matrix.rows(), feature_matrix.cols()},
      latest_point_{feature_matrix.rows(), feature_matrix.cols()},
      gram_block_{make_large_matrix(row_block_size(feature_matrix.rows(), feature_matrix.cols()),
                                    feature_matrix.cols())} {
  // NaN marks the hyperparameters as not yet set.
  std::fill(hyperparameters_.begin(), hyperparameters_.end(),
            std::numeric_limits<double>::quiet_NaN());
}

loss_objective::loss_objective(std::shared_ptr<linear_loss_link> loss_link,
                               std::shared_ptr<const regularizer> regularizer,
                               n_array<double, 2>&& feature_matrix,
                               n_array<double, 1>&& target_vector)
    : loss_objective(std::move(loss_link), std::move(regularizer), n_array_view<const double, 2>{},
                     n_array_view<const double, 1>{}) {
  owned_feature_matrix_ = std::move(feature_matrix);
  owned_target_vector_ = std::move(target_vector);
  feature_matrix_ = owned_feature_matrix_;
  target_vector_ = owned_target_vector_;
  weights_ = point_cache_key{feature_matrix_.cols()};
  linear_predictor_ = n_array<double, 1>{feature_matrix_.rows()};
  loss_derivative_ = n_array<double, 1>{feature_matrix_.rows()};
  loss_second_derivative_ = n_array<double, 1>{feature_matrix_.rows()};
  start_point_ = cached_point{feature_matrix_.rows(), feature_matrix_.cols()};
  latest_point_ = cached_point{feature_matrix_.rows(), feature_matrix_.cols()};
  gram_block_ = make_large_matrix(row_block_size(feature_matrix_.rows(), feature_matrix_.cols()),
                                  feature_matrix_.cols());
}

void loss_objective::set_hyperparameters(n_array_view<const double, 1> theta) {
  // Clearing the key makes the next update_linear_predictor rebuild the predictor, from a cached
  // point when one matches; fit_starting_ lets the next keep_point fill or promote the start slot.
  // The cached points stay, as their Gram and loss gradient do not depend on theta.
  weights_.clear();
  fit_starting_ = true;
  std::copy(theta.begin(), theta.end(), hyperparameters_.begin());
}

void loss_objective::update_linear_predictor(point_view w) {
  if (weights_.matches(w)) return;
  weights_.store(w);
  if (const cached_point* kept = kept_point(w)) {
    std::copy(kept->linear_predictor.begin(), kept->linear_predictor.end(),
              linear_predictor_.begin());
    return;
  }
  multiply_rows(feature_matrix_, w, linear_predictor_);
}

const loss_objective::cached_point* loss_objective::kept_point(point_view w) const {
  if (start_point_.weights.matches(w)) return &start_point_;
  if (latest_point_.weights.matches(w)) return &latest_point_;
  return nullptr;
}

const loss_objective::cached_point& loss_objective::keep_point(point_view w) {
  // Every call consumes the flag, so only the first call after set_hyperparameters can write or
  // promote the start slot.
  const bool starting = std::exchange(fit_starting_, false);
  if (start_point_.weights.matches(w)) return start_point_;
  if (latest_point_.weights.matches(w)) {
    if (!starting) return latest_point_;
    // Swapping moves this point into the start slot, where later points, which go to the latest
    // slot, cannot overwrite it.
    std::swap(start_point_, latest_point_);
    return start_point_;
  }
  cached_point& target = starting ? start_point_ : latest_point_;
  // The key is stored only once the products are complete: a product that
  // throws (its scratch) leaves no key for half-written ones.
  target.weights.clear();
  std::copy(linear_predictor_.begin(), linear_predictor_.end(), target.linear_predictor.begin());
  // Reads loss_derivative_ and loss_second_derivative_, so they must already hold their values at
  // w; compute_gradient_and_hessian computes them before calling here.
  weighted_gram_and_product(feature_matrix_, loss_second_derivative_, loss_derivative_, gram_block_,
                            0.0, target.gram, target.loss_gradient);
  target.weights.store(w);
  return target;
}

bool loss_objective::compute_value(point_view w, double* value) {
  update_linear_predictor(w);
  scoped_allocator allocator;
  const auto losses = scratch_vector<double>(allocator, feature_matrix_.rows());
  if (!compute_pointwise(*loss_link_, &linear_loss_link::compute_loss, target_vector_,
                         linear_predictor_, losses)) {
    return false;
  }
  const double loss_sum = compensated_sum(losses);
  *value = loss_sum;
  double penalty = 0.0;
  if (!regularizer_->compute_value(hyperparameters_, w, penalty)) return false;
  *value = loss_sum + penalty;
  // Checking the total also catches an infinite loss sum and an overflowing addition.
  return is_finite(*value);
}

bool loss_objective::compute_gradient_and_hessian(point_view w, gradient_view gradient,
                                                  hessian_view hessian) {
  update_linear_predictor(w);
  if (!compute_pointwise(*loss_link_, &linear_loss_link::compute_loss_derivative, target_vector_,
                         linear_predictor_, loss_derivative_) ||
      !compute_pointwise(*loss_link_, &linear_loss_link::compute_loss_second_derivative,
                         target_vector_, linear_predictor_, loss_second_derivative_)) {
    return false;
  }
  const std::int64_t p = feature_matrix_.cols();
  scoped_allocator allocator;
  if (p > 0) {
    const cached_point& point = keep_point(w);
    std::copy(point.loss_gradient.begin(), point.loss_gradient.end(), gradient.begin());
    // Only the lower triangle of the Hessian is written, and only it is checked at the end.
    copy_lower_triangle(p, point.gram.data(), hessian.data());
  }

  const auto penalty_terms = scratch_vector<double>(allocator, p);
  switch (regularizer_->compute_gradient(hyperparameters_, w, penalty_terms)) {
    case regularizer_status::undefined:
      return false;
    // Status zero means the penalty adds nothing, so penalty_terms is not read.
    case regularizer_status::zero:
      break;
    case regularizer_status::ok:
      for (std::int64_t j = 0; j < p; ++j) gradient[j] += penalty_terms[j];
      break;
  }
  // A non-finite gradient returns false before any Hessian term of the penalty is computed.
  if (!all_finite(gradient)) return false;

  // penalty_terms is reused for the Hessian terms, which are added to the diagonal only.
  switch (regularizer_->compute_hessian(hyperparameters_, w, penalty_terms)) {
    case regularizer_status::undefined:
      return false;
    case regularizer_status::zero:
      break;
    case regularizer_status::ok: {
      const std::int64_t diagonal = std::min(hessian.rows(), hessian.cols());
      for (std::int64_t j = 0; j < diagonal; ++j) hessian(j, j) += penalty_terms[j];
      break;
    }
  }
  return lower_triangle_finite(hessian);
}

}  // namespace quarn::model::linear_linked_regression_detail
