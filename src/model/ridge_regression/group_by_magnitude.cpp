#include "model/ridge_regression/group_by_magnitude.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory_resource>
#include <utility>
#include <vector>

#include "common/scoped_allocator.h"

namespace quarn {
namespace {

using index_vector = std::pmr::vector<std::int64_t>;
using value_vector = std::pmr::vector<double>;

struct distinct_values {
  explicit distinct_values(std::pmr::memory_resource& scratch)
      : values{&scratch}, counts{&scratch}, positions{&scratch} {}

  std::int64_t size() const noexcept { return static_cast<std::int64_t>(values.size()); }

  value_vector values;     // ascending, no two equal
  index_vector counts;     // multiplicity of each distinct value
  index_vector positions;  // input positions in sorted order
};

// NaN goes after every number so that the sort sees a strict weak order; as a
// NaN equals nothing, each one stays a distinct value of its own.
bool sorts_before(double a, double b) noexcept {
  return a < b || (!std::isnan(a) && std::isnan(b));
}

distinct_values sort_and_count_unique(n_array_view<const double, 1> values,
                                      std::pmr::memory_resource& scratch) {
  std::pmr::vector<std::pair<double, std::int64_t>> sorted{&scratch};
  sorted.reserve(static_cast<std::size_t>(values.size()));
  for (std::int64_t i = 0; i < values.size(); ++i) sorted.emplace_back(values[i], i);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return sorts_before(a.first, b.first); });

  distinct_values distinct{scratch};
  distinct.positions.reserve(sorted.size());
  for (const auto& [value, position] : sorted) {
    if (!distinct.values.empty() && distinct.values.back() == value) {
      ++distinct.counts.back();
    } else {
      distinct.values.push_back(value);
      distinct.counts.push_back(1);
    }
    distinct.positions.push_back(position);
  }
  return distinct;
}

// Scores of contiguous runs of distinct values from prefix sums of the values
// and of their multiplicities: the squared run total over its count. A
// partition with the largest total score has the smallest within-group sum
// of squares.
class segment_scores {
 public:
  segment_scores(const distinct_values& distinct, std::pmr::memory_resource& scratch)
      : sums_(static_cast<std::size_t>(distinct.size()) + 1, 0.0, &scratch),
        counts_(static_cast<std::size_t>(distinct.size()) + 1, 0.0, &scratch) {
    for (std::size_t t = 0; t < distinct.values.size(); ++t) {
      const auto count = static_cast<double>(distinct.counts[t]);
      sums_[t + 1] = sums_[t] + count * distinct.values[t];
      counts_[t + 1] = counts_[t] + count;
    }
  }

  // The run of distinct values first..last.
  double operator()(std::int64_t first, std::int64_t last) const noexcept {
    const double sum = sums_[last + 1] - sums_[first];
    return sum * sum / (counts_[last + 1] - counts_[first]);
  }

 private:
  value_vector sums_;
  value_vector counts_;
};

// One level l of the dynamic programme: next[p] = max over i <= p of
// previous[i] + score(l + i, l + p), with the first maximizing i in arg[p].
// The maximizing i does not decrease with p, so each middle position bounds
// the search of both halves.
class level_solver {
 public:
  level_solver(const segment_scores& score, std::int64_t level, const value_vector& previous,
               value_vector& next, std::int64_t* arg)
      : score_{score}, level_{level}, previous_{previous}, next_{next}, arg_{arg} {}

  void solve(std::int64_t first_position, std::int64_t end_position, std::int64_t first_i,
             std::int64_t end_i) {
    if (first_position >= end_position) return;
    const std::int64_t mid = first_position + (end_position - first_position) / 2;
    double best = -std::numeric_limits<double>::infinity();
    std::int64_t best_i = first_i;
    for (std::int64_t i = first_i; i < std::min(end_i, mid + 1); ++i) {
      const double candidate = previous_[i] + score_(level_ + i, level_ + mid);
      if (candidate > best) {
        best = candidate;
        best_i = i;
      }
    }
    next_[mid] = best;
    arg_[mid] = best_i;
    solve(first_position, mid, first_i, std::min(best_i + 1, mid));
    solve(mid + 1, end_position, best_i, end_i);
  }

 private:
  const segment_scores& score_;
  std::int64_t level_;
  const value_vector& previous_;
  value_vector& next_;
  std::int64_t* arg_;
};

// breaks[g] is the first distinct value of group g + 1, for g < groups - 1,
// with 2 <= groups <= the number of distinct values u.
void optimal_breaks(const segment_scores& score, std::int64_t u, std::int64_t groups,
                    index_vector& breaks, std::pmr::memory_resource& scratch) {
  // Group l may end at distinct values l .. l + positions - 1 only.
  const std::int64_t positions = u - groups + 1;
  value_vector previous(static_cast<std::size_t>(positions), &scratch);
  value_vector next(static_cast<std::size_t>(positions), &scratch);
  index_vector args(static_cast<std::size_t>(positions * (groups - 2)), &scratch);
  for (std::int64_t p = 0; p < positions; ++p) previous[p] = score(0, p);
  for (std::int64_t level = 1; level <= groups - 2; ++level) {
    std::int64_t* const level_args = args.data() + (level - 1) * positions;
    level_solver{score, level, previous, next, level_args}.solve(0, positions, 0, positions);
    std::swap(previous, next);
  }

  double best = -std::numeric_limits<double>::infinity();
  std::int64_t i = 0;
  for (std::int64_t candidate = 0; candidate < positions; ++candidate) {
    const double total = previous[candidate] + score(groups - 1 + candidate, u - 1);
    if (total > best) {
      best = total;
      i = candidate;
    }
  }
  breaks[groups - 2] = groups - 1 + i;
  for (std::int64_t level = groups - 2; level >= 1; --level) {
    i = args[(level - 1) * positions + i];
    breaks[level - 1] = level + i;
  }
}

}  // namespace

std::int64_t group_by_magnitude(n_array_view<const double, 1> values, std::int64_t k,
                                n_array_view<std::int64_t, 1> ids) {
  if (values.empty()) return 0;
  scoped_allocator scratch;
  const distinct_values distinct = sort_and_count_unique(values, scratch);
  const std::int64_t u = distinct.size();
  const std::int64_t groups = std::min(k, u);
  if (groups == 1) {
    std::fill(ids.begin(), ids.end(), 0);
    return 1;
  }

  index_vector breaks(static_cast<std::size_t>(groups - 1), &scratch);
  optimal_breaks(segment_scores{distinct, scratch}, u, groups, breaks, scratch);

  std::int64_t group = 0;
  std::size_t sorted_position = 0;
  for (std::int64_t t = 0; t < u; ++t) {
    if (group < groups - 1 && t >= breaks[group]) ++group;
    for (std::int64_t c = 0; c < distinct.counts[t]; ++c) {
      ids[distinct.positions[sorted_position++]] = group;
    }
  }
  return groups;
}

}  // namespace quarn
