/*
 * Gives each root-solver error a what() text equal to its class name, which tells the failures
 * apart when they are caught as solver_error.
 */
#include "optimization/solver_errors.h"

namespace quarn {

const char* solver_error::what() const noexcept { return "solver_error"; }

const char* solver_undefined_error::what() const noexcept { return "solver_undefined_error"; }

const char* solver_zero_derivative_error::what() const noexcept {
  return "solver_zero_derivative_error";
}

const char* solver_max_iterations_exceeded_error::what() const noexcept {
  return "solver_max_iterations_exceeded_error";
}

}  // namespace quarn
