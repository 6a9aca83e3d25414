/*
 * Turns a per-variable assignment array into numbered groups of variable indices and into lists of
 * variables sharing each fixed value. expand then maps one value per group, together with the
 * fixed values, back onto a full per-variable vector. Group ids must be dense from 0, and the
 * constructor enforces that.
 */
#include "model/variable_mapping.h"

#include <map>
#include <utility>

namespace quarn::model {
namespace {

// If num_fixed >= num_variables, every variable is fixed and no group is created.
std::vector<variable_assignment> leading_group_then_fixed(std::int64_t num_variables,
                                                          std::int64_t num_fixed) {
  std::vector<variable_assignment> assignments;
  assignments.reserve(static_cast<std::size_t>(num_variables));
  for (std::int64_t i = 0; i < num_variables; ++i) {
    if (i < num_variables - num_fixed) {
      assignments.emplace_back(std::in_place_index<0>, 0L);
    } else {
      assignments.emplace_back(std::in_place_index<1>, 0.0);
    }
  }
  return assignments;
}

}  // namespace

const char* invalid_variable_mapping::what() const noexcept { return "invalid_variable_mapping"; }

variable_mapping::variable_mapping(std::int64_t num_variables,
                                   const variable_assignment* assignments)
    : num_variables{num_variables} {
  // Ordered maps give ascending ids and values; walking the variables in
  // order keeps every member list ascending.
  std::map<long, std::vector<long>> members_by_id;
  std::map<double, std::vector<long>> members_by_value;
  for (long v = 0; v < num_variables; ++v) {
    // Index 0 of the variant is the long group id.
    if (const long* id = std::get_if<0>(&assignments[v])) {
      members_by_id[*id].push_back(v);
    } else {
      ++num_fixed;
      // Fixed values that compare equal as doubles share one map key, so two variables fixed at
      // 0.5 end up in one fixed_group.
      members_by_value[std::get<1>(assignments[v])].push_back(v);
    }
  }

  groups.reserve(members_by_id.size());
  long expected_id = 0;
  for (auto& [id, members] : members_by_id) {
    // Because the map iterates in ascending order, any gap or negative id shows up as a mismatch.
    // Ids {0, 2} throw at 2, and an id of -1 throws at once.
    if (id != expected_id) throw invalid_variable_mapping{};
    groups.push_back(std::move(members));
    ++expected_id;
  }

  fixed.reserve(members_by_value.size());
  for (auto& [value, members] : members_by_value) {
    fixed.push_back({value, std::move(members)});
  }
}

// The temporary vector lives until the end of this full-expression, so its data() stays valid
// through the delegated constructor.
variable_mapping::variable_mapping(std::int64_t num_variables, std::int64_t num_fixed)
    : variable_mapping{num_variables, leading_group_then_fixed(num_variables, num_fixed).data()} {}

n_array_view<const long, 1> variable_mapping::group(std::int64_t g) const noexcept {
  const std::vector<long>& members = groups[static_cast<std::size_t>(g)];
  return {members.data(), static_cast<std::int64_t>(members.size())};
}

void variable_mapping::expand(n_array_view<const double, 1> group_values,
                              n_array_view<double, 1> out) const {
  for (std::int64_t g = 0; g < group_values.size(); ++g) {
    // Groups at or beyond group_values.size() keep whatever out already held.
    for (const long v : groups[static_cast<std::size_t>(g)]) out[v] = group_values[g];
  }
  // A variable is either grouped or fixed, never both, so this pass overwrites nothing written
  // above.
  for (const fixed_group& entry : fixed) {
    for (const long v : entry.variables) out[v] = entry.value;
  }
}

}  // namespace quarn::model
