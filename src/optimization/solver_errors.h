#pragma once

// The failures of the root solver. They carry no data; what() names the
// class.

#include <exception>

namespace quarn {

class solver_error : public virtual std::exception {
 public:
  const char* what() const noexcept override;
};

class solver_undefined_error : public virtual solver_error {
 public:
  const char* what() const noexcept override;
};

// The derivative vanished at an iterate.
class solver_zero_derivative_error : public virtual solver_error {
 public:
  const char* what() const noexcept override;
};

// No acceptable residual within the iteration limit.
class solver_max_iterations_exceeded_error : public virtual solver_error {
 public:
  const char* what() const noexcept override;
};

}  // namespace quarn
