/*
 * Tests variable_mapping, which sorts per-variable assignments (a group id or a fixed value) into
 * group member lists indexed by id and fixed-value entries. Lists come out in ascending variable
 * order, and equal fixed values merge into one entry, sorted by value. Group ids must form exactly
 * 0..k-1 or construction throws invalid_variable_mapping. It also covers the counts-form
 * constructor, the group() view over a member list, and expand(), which scatters one value per
 * group plus the fixed values into a full vector.
 */
#include "model/variable_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "n_array/n_array.h"

namespace {

using quarn::model::invalid_variable_mapping;
using quarn::model::variable_assignment;
using quarn::model::variable_mapping;

// Alternative 0 of the variant carries a group id and alternative 1 a fixed value; the tests read
// them back with std::get<0> and std::get<1>.
variable_assignment group(long id) { return variable_assignment{std::in_place_index<0>, id}; }
variable_assignment fixed(double value) {
  return variable_assignment{std::in_place_index<1>, value};
}

// The mapping reads size() entries starting at data(); an empty vector passes a count of 0.
variable_mapping make_mapping(const std::vector<variable_assignment>& assignments) {
  return variable_mapping{static_cast<std::int64_t>(assignments.size()), assignments.data()};
}

struct expected_fixed {
  double value;
  std::vector<long> variables;
};

struct mapping_case {
  std::string name;
  std::vector<variable_assignment> assignments;
  std::vector<std::vector<long>> groups;
  std::vector<expected_fixed> fixed;
};

// Checks groups as a whole and fixed entries field by field; the expected num_fixed is the total
// length of the fixed lists, e.g. 1 + 2 = 3 for "fixed entries by ascending value".
void expect_mapping(const mapping_case& c, const variable_mapping& mapping) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(static_cast<std::int64_t>(c.assignments.size()), mapping.num_variables);
  EXPECT_EQ(c.groups, mapping.groups);
  std::int64_t num_fixed = 0;
  // ASSERT rather than EXPECT, so the indexed loop below never reads past mapping.fixed.
  ASSERT_EQ(c.fixed.size(), mapping.fixed.size());
  for (std::size_t f = 0; f < c.fixed.size(); ++f) {
    EXPECT_EQ(c.fixed[f].value, mapping.fixed[f].value);
    EXPECT_EQ(c.fixed[f].variables, mapping.fixed[f].variables);
    num_fixed += static_cast<std::int64_t>(c.fixed[f].variables.size());
  }
  EXPECT_EQ(num_fixed, mapping.num_fixed);
}

// Example trace for "ids in any order" {2, 0, 1, 1}: variable 1 holds id 0, variables 2 and 3 hold
// id 1, variable 0 holds id 2, giving {{1}, {2, 3}, {0}}.
TEST(VariableMapping, GroupsAndFixedEntriesAreAscending) {
  const std::vector<mapping_case> cases = {
      {"empty", {}, {}, {}},
      {"members listed in variable order", {group(1), group(0), group(1)}, {{1}, {0, 2}}, {}},
      {"ids in any order", {group(2), group(0), group(1), group(1)}, {{1}, {2, 3}, {0}}, {}},
      {"equal fixed values share one entry",
       {group(0), fixed(0.0), group(0), fixed(0.0)},
       {{0, 2}},
       {{0.0, {1, 3}}}},
      {"fixed entries by ascending value",
       {fixed(1.0), group(0), fixed(0.5), fixed(1.0)},
       {{1}},
       {{0.5, {2}}, {1.0, {0, 3}}}},
      {"everything fixed", {fixed(0.0), fixed(0.0), fixed(-2.0)}, {}, {{-2.0, {2}}, {0.0, {0, 1}}}},
  };
  for (const mapping_case& c : cases) expect_mapping(c, make_mapping(c.assignments));
}

TEST(VariableMapping, EveryVariableAppearsExactlyOnce) {
  // A fixed seed makes all 50 random trials repeat identically.
  std::mt19937 generator{3};
  for (int trial = 0; trial < 50; ++trial) {
    const long num_groups = std::uniform_int_distribution<long>{0, 5}(generator);
    // num_variables is at least num_groups, so each id 0..num_groups-1 fits once.
    const long num_variables = num_groups + std::uniform_int_distribution<long>{0, 12}(generator);
    // Every id 0..num_groups-1 is used once, then random ids or fixed values.
    std::vector<variable_assignment> assignments;
    for (long g = 0; g < num_groups; ++g) assignments.push_back(group(g));
    const double fixed_values[] = {0.0, 0.5, 3.0};
    while (static_cast<long>(assignments.size()) < num_variables) {
      // Negative picks choose a fixed value (-1 gives index 0, -3 gives index 2); non-negative
      // picks reuse an id that is already present. With num_groups 0 only fixed values are drawn.
      const long pick = std::uniform_int_distribution<long>{-3, num_groups - 1}(generator);
      assignments.push_back(pick < 0 ? fixed(fixed_values[-pick - 1]) : group(pick));
    }
    // Shuffling moves ids out of their ascending positions, so the mapping must sort by variable
    // index itself.
    std::shuffle(assignments.begin(), assignments.end(), generator);

    const variable_mapping mapping = make_mapping(assignments);
    ASSERT_EQ(static_cast<std::size_t>(num_groups), mapping.groups.size());
    // Counts how often each variable appears across all lists; the final check requires exactly
    // one appearance each.
    std::vector<int> seen(static_cast<std::size_t>(num_variables), 0);
    std::int64_t grouped = 0;
    for (std::size_t g = 0; g < mapping.groups.size(); ++g) {
      const std::vector<long>& members = mapping.groups[g];
      EXPECT_FALSE(members.empty());
      EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));
      for (const long v : members) {
        ++seen[static_cast<std::size_t>(v)];
        // Each member's own assignment must hold this group's id.
        EXPECT_EQ(static_cast<long>(g), std::get<0>(assignments[static_cast<std::size_t>(v)]));
      }
      grouped += static_cast<std::int64_t>(members.size());
    }
    for (std::size_t f = 0; f < mapping.fixed.size(); ++f) {
      if (f > 0) {
        // Strictly increasing values show that equal fixed values were merged into one entry.
        EXPECT_LT(mapping.fixed[f - 1].value, mapping.fixed[f].value);
      }
      const std::vector<long>& members = mapping.fixed[f].variables;
      EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));
      for (const long v : members) {
        ++seen[static_cast<std::size_t>(v)];
        EXPECT_EQ(mapping.fixed[f].value, std::get<1>(assignments[static_cast<std::size_t>(v)]));
      }
    }
    EXPECT_EQ(std::vector<int>(static_cast<std::size_t>(num_variables), 1), seen);
    // Grouped and fixed variables together must account for every variable.
    EXPECT_EQ(num_variables - mapping.num_fixed, grouped);
  }
}

// Every list below breaks the 0..k-1 rule; the last one has id 3 with ids 1 and 2 absent.
TEST(VariableMapping, GroupIdsOtherThanZeroToKMinusOneAreRefused) {
  const std::vector<std::vector<variable_assignment>> invalid = {
      {group(0), group(2)},     // gap
      {group(1), group(2)},     // does not start at 0
      {group(1)},               // does not start at 0
      {group(-1), group(0)},    // negative
      {group(-2), fixed(0.0)},  // negative
      {fixed(0.0), group(0), group(3)},
  };
  for (const auto& assignments : invalid) {
    EXPECT_THROW(make_mapping(assignments), invalid_variable_mapping);
  }
  // The exception's what() text is checked separately from its type.
  try {
    make_mapping({group(0), group(2)});
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ("invalid_variable_mapping", e.what());
  }
}

// The counts constructor {n, num_fixed} puts the first n - num_fixed variables in group 0 and
// fixes the rest at 0.0. For example, 4 with 1 fixed gives group {0, 1, 2} and fixed {3}. With no
// grouped variables there is no group at all.
TEST(VariableMapping, CountsFormPutsLeadingVariablesInGroupZeroAndFixesTheRestAtZero) {
  const std::vector<mapping_case> cases = {
      {"4 with 1 fixed", {group(0), group(0), group(0), fixed(0.0)}, {{0, 1, 2}}, {{0.0, {3}}}},
      {"all fixed", {fixed(0.0), fixed(0.0)}, {}, {{0.0, {0, 1}}}},
      {"none fixed", {group(0), group(0)}, {{0, 1}}, {}},
      {"empty", {}, {}, {}},
  };
  for (const mapping_case& c : cases) {
    const auto num_variables = static_cast<std::int64_t>(c.assignments.size());
    // The number of fixed variables is the length of the single fixed entry, or 0 when there is
    // none.
    const std::int64_t num_fixed = c.fixed.empty() ? 0 : c.fixed[0].variables.size();
    expect_mapping(c, variable_mapping{num_variables, num_fixed});
  }
}

// A count of int64 max must surface std::vector's length_error from reserve, not a failed
// allocation.
TEST(VariableMapping, CountsFormRefusesMoreVariablesThanAVectorHolds) {
  try {
    variable_mapping{std::numeric_limits<std::int64_t>::max(), std::int64_t{0}};
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ("vector::reserve", e.what());
  }
}

// The view must share storage with groups[g] (same data pointer), not copy it.
TEST(VariableMapping, GroupViewsTheMemberList) {
  const variable_mapping mapping = make_mapping({group(1), group(0), group(1), fixed(0.0)});
  for (std::int64_t g = 0; g < 2; ++g) {
    const quarn::n_array_view<const long, 1> members = mapping.group(g);
    ASSERT_EQ(static_cast<std::int64_t>(mapping.groups[g].size()), members.size());
    EXPECT_EQ(mapping.groups[g].data(), members.data());
  }
}

// Trace: groups are {{1}, {0, 2}} with values {5, 7}, so variable 1 gets 5, variables 0 and 2 get
// 7, and fixed variable 3 gets 0, giving {7, 5, 7, 0}.
TEST(VariableMapping, ExpandWritesGroupValuesThenFixedValues) {
  const variable_mapping mapping = make_mapping({group(1), group(0), group(1), fixed(0.0)});
  const double values[] = {5, 7};
  double out[] = {-1, -1, -1, -1};
  mapping.expand({values, 2}, {out, 4});
  EXPECT_EQ((std::vector<double>{7, 5, 7, 0}), std::vector<double>(out, out + 4));

  // Groups beyond the given values are left as they were.
  double partial[] = {-1, -1, -1, -1};
  // With one value only group 0 (variable 1) is written, while the fixed variable 3 is still set
  // to 0.
  mapping.expand({values, 1}, {partial, 4});
  EXPECT_EQ((std::vector<double>{-1, 5, -1, 0}), std::vector<double>(partial, partial + 4));
}

}  // namespace
