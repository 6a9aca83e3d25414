#pragma once

#include "optimization/optimizer_errors.h"

namespace quarn::model {

inline constexpr const char* saturated_start_message =
    "the fit's criterion is not defined at its start point: the design is nearly saturated at the "
    "start penalty, so its leave-one-out sum has lost its digits there; an init0 with a larger "
    "penalty helps";

// The search's start point is undefined only because some leverages there
// are so near 1 that the leave-one-out sum has lost its digits. It is the
// optimizer's undefined-point error, so whoever catches that still does;
// what() says what helps.
class saturated_start_error final : public optimizer_undefined_error {
 public:
  const char* what() const noexcept override { return saturated_start_message; }
};

}  // namespace quarn::model
