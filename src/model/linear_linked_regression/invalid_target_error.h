#pragma once

#include <exception>

namespace quarn::model {

// A target vector that a two-class fit cannot use: a value that is not
// finite, or a number of distinct values other than the number of classes.
struct invalid_target_error : virtual std::exception {
  const char* what() const noexcept override;
};

}  // namespace quarn::model
