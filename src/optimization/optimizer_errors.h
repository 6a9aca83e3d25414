#pragma once

// The failures that end a trust-region search. They carry no data; what()
// names the class.

#include <exception>

namespace quarn {

class optimizer_error : public virtual std::exception {
 public:
  const char* what() const noexcept override;
};

// The gradient and the Hessian diagonal vanish at the start of a step.
class optimizer_degenerate_error : public virtual optimizer_error {
 public:
  const char* what() const noexcept override;
};

// The objective is not defined (or not finite) where the search needs it.
class optimizer_undefined_error : public virtual optimizer_error {
 public:
  const char* what() const noexcept override;
};

// A trial was rejected although its predicted change was negligible.
class optimizer_trust_region_collapse_error : public virtual optimizer_error {
 public:
  const char* what() const noexcept override;
};

}  // namespace quarn
