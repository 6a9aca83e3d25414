#pragma once

// The two forms of the approximate leave-one-out objective and the choice
// between them. The primal form works with p x p matrices (the inner Hessian
// X^T W X + D, its factor and its derivatives); the kernel form, which serves
// ridge penalties, works with n x n ones (K = X D^-1 X^T and its companions,
// kernel_aloocv_form.h). Both give the same criterion, derivatives and
// weights, so the cheaper one is taken.

#include <cstdint>
#include <optional>

namespace quarn::model::linear_linked_regression_detail {

enum class aloocv_form { primal, kernel };

// What the cost of an evaluation depends on: n points, p variables, K
// hyperparameter groups and m unpenalized variables.
struct aloocv_form_sizes {
  std::int64_t points;
  std::int64_t variables;
  std::int64_t groups;
  std::int64_t unpenalized;
};

// The form whose evaluations take fewer operations, to leading order in the
// sizes. A primal evaluation (inner Newton steps, the factor, the inverse,
// one weighted product and one p x p product per hyperparameter) costs about
// (K + 2) (n p^2 + p^3); a kernel one about n^2 (p + 4 m) + m^3 + (4 K + 6)
// n^3 (the Grams of a fit counted in full, one n x n factor and a few
// products, two products per hyperparameter). Their memory follows the same
// ratio: about (3 K + 8) n^2 doubles against (3 K + 9) p^2.
aloocv_form cheaper_aloocv_form(const aloocv_form_sizes& sizes) noexcept;

// For tests: objectives made on this thread while an instance lives use the
// given form wherever it serves their penalty (the kernel form serves only
// ridge penalties), whatever the cost says. Instances nest.
class forced_aloocv_form {
 public:
  explicit forced_aloocv_form(aloocv_form form) noexcept;
  ~forced_aloocv_form();
  forced_aloocv_form(const forced_aloocv_form&) = delete;
  forced_aloocv_form& operator=(const forced_aloocv_form&) = delete;

  // The form forced on this thread, if any.
  static std::optional<aloocv_form> current() noexcept;

 private:
  std::optional<aloocv_form> previous_;
};

}  // namespace quarn::model::linear_linked_regression_detail
