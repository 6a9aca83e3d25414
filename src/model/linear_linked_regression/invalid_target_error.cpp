/*
 * Gives invalid_target_error a fixed message, the type's name.
 */
#include "model/linear_linked_regression/invalid_target_error.h"

namespace quarn::model {

const char* invalid_target_error::what() const noexcept { return "invalid_target_error"; }

}  // namespace quarn::model
