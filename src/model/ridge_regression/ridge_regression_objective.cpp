/*
 * Gives every ridge criterion the default answers: no evaluation along one shared penalty, so the
 * grouped criterion serves, and no lost-digit diagnosis.
 */
#include "model/ridge_regression/ridge_regression_objective.h"

#include "model/ridge_regression/shared_penalty_objective.h"

namespace quarn::model::ridge_regression_detail {

std::unique_ptr<shared_penalty_evaluation>
ridge_regression_objective::make_shared_penalty_evaluation(std::int64_t /*k*/) const {
  return nullptr;
}

bool ridge_regression_objective::loses_digits_at(point_view /*x*/) { return false; }

}  // namespace quarn::model::ridge_regression_detail
