/*
 * Chooses the primal or kernel form by comparing leading-order operation counts, and holds a
 * per-thread override that forced_aloocv_form instances set and, on destruction, restore to what
 * they found, so nested instances unwind in stack order.
 */
#include "model/linear_linked_regression/detail/aloocv_form.h"

namespace quarn::model::linear_linked_regression_detail {

namespace {

thread_local std::optional<aloocv_form> forced_form;

}  // namespace

aloocv_form cheaper_aloocv_form(const aloocv_form_sizes& sizes) noexcept {
  // In doubles: the products overflow no 64-bit integer this way.
  const auto n = static_cast<double>(sizes.points);
  const auto p = static_cast<double>(sizes.variables);
  const auto k = static_cast<double>(sizes.groups);
  const auto m = static_cast<double>(sizes.unpenalized);
  const double primal = (k + 2.0) * (n * p * p + p * p * p);
  const double kernel = n * n * (p + 4.0 * m) + m * m * m + (4.0 * k + 6.0) * n * n * n;
  // Ties go to primal; e.g. n=100, p=1000, K=1, m=0 gives kernel 2e7 against primal 3.3e9, so
  // kernel.
  return kernel < primal ? aloocv_form::kernel : aloocv_form::primal;
}

forced_aloocv_form::forced_aloocv_form(aloocv_form form) noexcept : previous_{forced_form} {
  forced_form = form;
}

forced_aloocv_form::~forced_aloocv_form() { forced_form = previous_; }

std::optional<aloocv_form> forced_aloocv_form::current() noexcept { return forced_form; }

}  // namespace quarn::model::linear_linked_regression_detail
