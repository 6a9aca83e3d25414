#pragma once

// The logistic objectives' caches use the shared exact-match key.

#include "optimization/point_cache_key.h"

namespace quarn::model::linear_linked_regression_detail {

using quarn::point_cache_key;

}  // namespace quarn::model::linear_linked_regression_detail
