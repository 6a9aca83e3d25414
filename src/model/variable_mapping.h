#pragma once

// Sharing of hyperparameters between model variables: each variable either
// belongs to a numbered group, whose hyperparameter is searched, or carries a
// fixed hyperparameter value that never changes.

#include <cstdint>
#include <exception>
#include <variant>
#include <vector>

#include "n_array/n_array.h"

namespace quarn::model {

// A group index (long) or a fixed hyperparameter value (double).
using variable_assignment = std::variant<long, double>;

// The group ids of a mapping were not exactly 0, 1, ..., k-1.
struct invalid_variable_mapping : virtual std::exception {
  const char* what() const noexcept override;
};

struct variable_mapping {
  struct fixed_group {
    double value;
    std::vector<long> variables;  // ascending
  };

  // assignments[i] is the assignment of variable i, for i < num_variables.
  // Throws invalid_variable_mapping unless the group ids used are exactly
  // 0..k-1.
  variable_mapping(std::int64_t num_variables, const variable_assignment* assignments);

  // The first num_variables - num_fixed variables in group 0, the others
  // fixed at 0.0.
  variable_mapping(std::int64_t num_variables, std::int64_t num_fixed);

  // The member indices of group g < groups.size(), ascending.
  n_array_view<const long, 1> group(std::int64_t g) const noexcept;

  // Writes group_values[g] to every member of group g, for every g below
  // group_values.size() (which must not exceed groups.size()), then each
  // fixed value to its variables. `out` has num_variables entries.
  void expand(n_array_view<const double, 1> group_values, n_array_view<double, 1> out) const;

  std::int64_t num_variables;
  std::int64_t num_fixed = 0;
  std::vector<std::vector<long>> groups;  // one entry per group id, members ascending
  std::vector<fixed_group> fixed;         // one entry per distinct value, ascending by value
};

}  // namespace quarn::model
