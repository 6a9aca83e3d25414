#pragma once

// TEMPORARY stand-in for the model library's variable grouping, which is
// being written in src/model/ at the same time: it declares only the two
// pieces the grouper bridge needs, with their final signatures. When the
// model library's header lands, include it in grouper_bridge.h instead and
// delete this file and temporary_variable_grouping.cpp.

#include <cstdint>
#include <variant>

namespace quarn::model {

// A group index, or a fixed hyperparameter value.
using variable_assignment = std::variant<long, double>;

// True when the distinct ids, leaving out -1 when allow_fixed is set, are
// exactly 0, 1, ..., k-1 for some k >= 0.
bool are_group_ids_consecutive(const long* ids, std::int64_t count, bool allow_fixed);

}  // namespace quarn::model
