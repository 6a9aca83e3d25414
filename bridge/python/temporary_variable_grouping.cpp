// TEMPORARY: see temporary_variable_grouping.h.

#include "bridge/python/temporary_variable_grouping.h"

#include <algorithm>
#include <vector>

namespace quarn::model {

bool are_group_ids_consecutive(const long* ids, std::int64_t count, bool allow_fixed) {
  std::vector<long> distinct(ids, ids + count);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Example: ids {2,0,0,1} give distinct {0,1,2}, so true; {0,2} fails at 2. With allow_fixed, -1
  // sorts first and is skipped. A count of 0 gives true.
  long expected = 0;
  for (const long id : distinct) {
    if (allow_fixed && id == -1) continue;
    if (id != expected) return false;
    ++expected;
  }
  return true;
}

}  // namespace quarn::model
