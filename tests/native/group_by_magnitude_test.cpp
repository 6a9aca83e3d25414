/*
 * Checks quarn::group_by_magnitude, which takes a span of values, a group count K and an output
 * span of ids, writes one id per value and returns how many groups it used. The helper group wraps
 * each call, and expect_valid_ids checks the shape of any answer: ids rise with the value, equal
 * values share an id, and every id from 0 to the returned count minus one appears. Optimality is
 * checked against a brute force over every contiguous split of the sorted distinct values, or
 * against a plain dynamic programme for larger inputs. Fixed cases pin down ties, empty input,
 * input order and NaN.
 */
#include "model/ridge_regression/group_by_magnitude.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The returned group count beside the id written for each input value, in input order.
struct grouping {
  std::int64_t num_groups;
  std::vector<std::int64_t> ids;
};

grouping group(const std::vector<double>& values, std::int64_t k) {
  grouping result;
  // Every id starts at -99, so a value the function leaves unwritten fails any exact comparison
  // with expected ids.
  result.ids.assign(values.size(), -99);
  result.num_groups =
      quarn::group_by_magnitude({values.data(), static_cast<std::int64_t>(values.size())}, k,
                                {result.ids.data(), static_cast<std::int64_t>(result.ids.size())});
  return result;
}

std::int64_t count_distinct(const std::vector<double>& values) {
  // std::set orders by <, so 0.0 and -0.0 count as one value; every caller passes NaN-free values.
  return static_cast<std::int64_t>(std::set<double>(values.begin(), values.end()).size());
}

// Ids rise with the value, equal values share one, and 0..K-1 are all used.
void expect_valid_ids(const std::vector<double>& values, const grouping& result) {
  // Collects every id seen so the count and the range can be checked below.
  std::set<std::int64_t> used;
  for (std::size_t i = 0; i < values.size(); ++i) {
    used.insert(result.ids[i]);
    // All ordered pairs are compared, n squared checks, which stays small even for the 400 values
    // of the largest test.
    for (std::size_t j = 0; j < values.size(); ++j) {
      if (values[i] < values[j]) {
        EXPECT_LE(result.ids[i], result.ids[j]) << values[i] << " and " << values[j];
      }
      if (values[i] == values[j]) {
        EXPECT_EQ(result.ids[i], result.ids[j]) << values[i];
      }
    }
  }
  // ASSERT stops here on a count mismatch; callers always pass at least one value, so used is not
  // empty when its ends are read.
  ASSERT_EQ(static_cast<std::size_t>(result.num_groups), used.size());
  EXPECT_EQ(0, *used.begin());
  // With exactly num_groups distinct ids, 0 at one end and num_groups - 1 at the other, the ids
  // are exactly 0 through num_groups - 1.
  EXPECT_EQ(result.num_groups - 1, *used.rbegin());
}

// Every way of cutting the sorted distinct values into exactly `groups`
// contiguous runs, as the group id of each distinct value.
std::vector<std::vector<std::int64_t>> contiguous_partitions(std::int64_t distinct,
                                                             std::int64_t groups) {
  std::vector<std::vector<std::int64_t>> partitions;
  // A set bit t - 1 in cuts means distinct value t starts a new group, so each mask with groups -
  // 1 set bits is one partition; for 3 distinct values and 2 groups, cuts 1 gives {0, 1, 1} and
  // cuts 2 gives {0, 0, 1}. Callers have at most 11 distinct values, so at most 1024 masks.
  for (std::uint32_t cuts = 0; cuts < (1u << (distinct - 1)); ++cuts) {
    if (std::popcount(cuts) != groups - 1) continue;
    std::vector<std::int64_t> ids{0};
    for (std::int64_t t = 1; t < distinct; ++t) {
      ids.push_back(ids.back() + ((cuts >> (t - 1)) & 1u));
    }
    partitions.push_back(ids);
  }
  return partitions;
}

// The ids of the values under a partition of their distinct values.
std::vector<std::int64_t> ids_of_values(const std::vector<double>& values,
                                        const std::vector<std::int64_t>& distinct_ids) {
  // The set is sorted and deduplicated, so a value's position in it is its rank among distinct
  // values, which indexes distinct_ids.
  const std::set<double> distinct(values.begin(), values.end());
  std::vector<std::int64_t> ids;
  for (const double v : values) {
    ids.push_back(distinct_ids[std::distance(distinct.begin(), distinct.find(v))]);
  }
  return ids;
}

// Within-group sum of squares around each group's mean, in long double.
long double within_group_squares(const std::vector<double>& values,
                                 const std::vector<std::int64_t>& ids) {
  // Only ids that occur get an entry, so every group below has a member and the mean never divides
  // by zero.
  std::map<std::int64_t, std::vector<double>> members;
  for (std::size_t i = 0; i < values.size(); ++i) members[ids[i]].push_back(values[i]);
  long double total = 0;
  for (const auto& [id, group_values] : members) {
    long double mean = 0;
    for (const double v : group_values) mean += v;
    mean /= group_values.size();
    for (const double v : group_values) total += (v - mean) * (v - mean);
  }
  return total;
}

// For small integers the partition score sum_g S_g^2 / C_g, scaled by a
// common multiple of every possible count, is an exact integer; the best
// partition maximizes it.
std::int64_t exact_integer_score(const std::vector<double>& values,
                                 const std::vector<std::int64_t>& ids) {
  // The only caller gives at most nine values, so every count divides 2520 and the scaled score is
  // exact; with values up to 6 a group term is at most 54 squared times 2520, about 7.3 million.
  constexpr std::int64_t common_multiple = 2520;  // lcm(1, ..., 10)
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> sums_and_counts;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto& [sum, count] = sums_and_counts[ids[i]];
    // Callers pass small whole numbers, so the cast loses nothing.
    sum += static_cast<std::int64_t>(values[i]);
    ++count;
  }
  std::int64_t score = 0;
  for (const auto& [id, sum_and_count] : sums_and_counts) {
    const auto [sum, count] = sum_and_count;
    // The within-group squares equal the fixed total of v squared minus sum_g S_g^2 / C_g, so the
    // highest score is the least spread; a group {1, 2} has S = 3, C = 2 and adds 9 * 1260 =
    // 11340.
    score += sum * sum * (common_multiple / count);
  }
  return score;
}

// One named call: the input values and K, then the group count and ids expected back.
struct edge_case {
  std::string name;
  std::vector<double> values;
  std::int64_t k;
  std::int64_t num_groups;
  std::vector<std::int64_t> ids;
};

// Compares the count and the whole id vector exactly, so any id left at -99 or off by one fails.
void expect_groupings(const std::vector<edge_case>& cases) {
  for (const edge_case& c : cases) {
    SCOPED_TRACE(c.name);
    const grouping result = group(c.values, c.k);
    EXPECT_EQ(c.num_groups, result.num_groups);
    EXPECT_EQ(c.ids, result.ids);
  }
}

// In the ranking case the distinct values -1, 0, 3 and 5 get their own groups, so 5 gets 3 and -1
// gets 0. In the last case, putting 1 with the six zeros leaves squares of 6/7 about the mean 1/7,
// while putting 1 with 10 costs 40.5, so the repeats pull 1 into the lower group.
TEST(GroupByMagnitude, EdgeCases) {
  const std::vector<edge_case> cases = {
      {"all values equal", {4, 4, 4}, 3, 1, {0, 0, 0}},
      {"one group asked for", {3, -1, 8, 2}, 1, 1, {0, 0, 0, 0}},
      {"k above the distinct count ranks them", {5, -1, 3, 5, 0}, 9, 4, {3, 0, 2, 3, 1}},
      {"two clear clusters", {1, 2, 10, 11}, 2, 2, {0, 0, 1, 1}},
      {"fewer distinct values than k", {0, 0, 5}, 3, 2, {0, 0, 1}},
      {"negative and positive zero are equal", {0.0, 1.0, -0.0}, 3, 2, {0, 1, 0}},
      {"a single value", {2.5}, 4, 1, {0}},
      {"repeated values weigh their group",
       {0, 0, 0, 0, 0, 0, 1, 10},
       2,
       2,
       {0, 0, 0, 0, 0, 0, 0, 1}},
  };
  expect_groupings(cases);
}

TEST(GroupByMagnitude, NoValuesWritesNothing) {
  std::int64_t untouched = -5;
  // An empty input must return zero groups and leave the memory behind the zero-length output span
  // as it was.
  EXPECT_EQ(0, quarn::group_by_magnitude({nullptr, 0}, 3, {&untouched, 0}));
  EXPECT_EQ(-5, untouched);
}

// For {2, 0, 1} with K = 2, splitting 0 | 1 2 scores 0 + 9/2 and 0 1 | 2 scores 1/2 + 4, both 4.5,
// and the expected ids {1, 0, 1} pick the earlier break. Likewise each three-group split of 0, 2,
// 4, 6 leaves squares of 2, and 0 | 2 | 4 6 is expected.
TEST(GroupByMagnitude, TiesGoToTheEarliestBreaks) {
  // Every partition listed has the same score, computed exactly in doubles.
  const std::vector<edge_case> cases = {
      {"0 | 1 2 against 0 1 | 2", {2, 0, 1}, 2, 2, {1, 0, 1}},
      {"three equal three-group splits of four", {6, 4, 2, 0}, 3, 3, {2, 2, 1, 0}},
      {"a tie inside the programme: 0 | 1 2 | 8 against 0 1 | 2 | 8",
       {8, 1, 0, 2},
       3,
       3,
       {2, 1, 0, 1}},
  };
  expect_groupings(cases);
}

TEST(GroupByMagnitude, IdsDoNotDependOnTheInputOrder) {
  // std::next_permutation starts from this sorted order, so the loop visits all 24 orders before
  // it returns false.
  std::vector<double> values = {1, 2, 10, 11};
  do {
    const grouping result = group(values, 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i] < 5 ? 0 : 1, result.ids[i]) << ::testing::PrintToString(values);
    }
  } while (std::next_permutation(values.begin(), values.end()));

  std::mt19937 generator{11};
  std::vector<double> random_values(40);
  // Rounded exponential draws give small whole numbers with many repeats, so equal values are
  // shuffled apart too.
  for (double& v : random_values) v = std::round(std::exponential_distribution<>{0.3}(generator));
  const grouping reference = group(random_values, 5);
  std::vector<std::size_t> order(random_values.size());
  std::iota(order.begin(), order.end(), 0);
  for (int trial = 0; trial < 10; ++trial) {
    std::shuffle(order.begin(), order.end(), generator);
    std::vector<double> shuffled;
    for (const std::size_t i : order) shuffled.push_back(random_values[i]);
    const grouping result = group(shuffled, 5);
    EXPECT_EQ(reference.num_groups, result.num_groups);
    for (std::size_t i = 0; i < order.size(); ++i) {
      // shuffled[i] is random_values[order[i]], so its id must match the reference id at that
      // original position.
      EXPECT_EQ(reference.ids[order[i]], result.ids[i]);
    }
  }
}

TEST(GroupByMagnitude, MatchesExhaustiveSearchOnSmallIntegersWithTiesAndRepeats) {
  std::mt19937 generator{5};
  // Values from 0 to 6 in up to nine slots repeat often, and K up to 6 can exceed the distinct
  // count; the integer score makes the comparison exact, with no tolerance.
  for (int trial = 0; trial < 600; ++trial) {
    const auto n = std::uniform_int_distribution<std::size_t>{1, 9}(generator);
    const std::int64_t k = std::uniform_int_distribution<std::int64_t>{1, 6}(generator);
    std::vector<double> values(n);
    for (double& v : values) v = std::uniform_int_distribution<int>{0, 6}(generator);
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(values) << " k " << k);

    const grouping result = group(values, k);
    const std::int64_t distinct = count_distinct(values);
    // The function uses K groups unless there are fewer distinct values, in which case each
    // distinct value gets its own group.
    ASSERT_EQ(std::min(k, distinct), result.num_groups);
    expect_valid_ids(values, result);

    std::int64_t best = std::numeric_limits<std::int64_t>::min();
    // Only contiguous splits of the sorted distinct values are searched, since expect_valid_ids
    // already showed the result is one of them.
    for (const auto& partition : contiguous_partitions(distinct, result.num_groups)) {
      best = std::max(best, exact_integer_score(values, ids_of_values(values, partition)));
    }
    EXPECT_EQ(best, exact_integer_score(values, result.ids));
  }
}

TEST(GroupByMagnitude, MatchesExhaustiveSearchOnSmallRealInputs) {
  std::mt19937 generator{9};
  // Log-normal draws span a wide range of magnitudes, so values are unequal and not on a grid.
  std::lognormal_distribution<double> magnitude{0.0, 1.5};
  for (int trial = 0; trial < 300; ++trial) {
    const auto n = std::uniform_int_distribution<std::size_t>{1, 11}(generator);
    const std::int64_t k = std::uniform_int_distribution<std::int64_t>{1, 7}(generator);
    std::vector<double> values;
    while (values.size() < n) {
      // Now and then repeat an earlier value.
      const bool repeat = !values.empty() && std::bernoulli_distribution{0.25}(generator);
      values.push_back(repeat ? values[generator() % values.size()] : magnitude(generator));
    }
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(values) << " k " << k);

    const grouping result = group(values, k);
    const std::int64_t distinct = count_distinct(values);
    ASSERT_EQ(std::min(k, distinct), result.num_groups);
    expect_valid_ids(values, result);

    long double best = std::numeric_limits<long double>::infinity();
    for (const auto& partition : contiguous_partitions(distinct, result.num_groups)) {
      best = std::min(best, within_group_squares(values, ids_of_values(values, partition)));
    }
    const long double found = within_group_squares(values, result.ids);
    // The result may exceed the exhaustive minimum only by rounding, bounded relative to 1 + best
    // so that a best of zero still allows 1e-12.
    EXPECT_LE(static_cast<double>(found - best), 1e-12 * static_cast<double>(1 + best));
  }
}

// The textbook O(K u^2) programme over the distinct values, minimizing the
// within-group sum of squares directly.
long double least_within_group_squares(const std::vector<double>& values, std::int64_t groups) {
  std::map<double, std::int64_t> counts;
  for (const double v : values) ++counts[v];
  // Each prefix vector starts with 0, so the run from first to last reads index last + 1 minus
  // index first.
  std::vector<long double> sums{0}, squares{0}, sizes{0};
  for (const auto& [v, c] : counts) {
    sums.push_back(sums.back() + static_cast<long double>(c) * v);
    squares.push_back(squares.back() + static_cast<long double>(c) * v * v);
    sizes.push_back(sizes.back() + c);
  }
  const auto u = static_cast<std::int64_t>(counts.size());
  const auto cost = [&](std::int64_t first, std::int64_t last) {
    const long double s = sums[last + 1] - sums[first];
    // For a run with weighted sum s and count C this is the sum of c v^2 minus s^2 / C, the run's
    // squares about its mean.
    return squares[last + 1] - squares[first] - s * s / (sizes[last + 1] - sizes[first]);
  };
  const long double infinity = std::numeric_limits<long double>::infinity();
  std::vector<long double> best(u);
  for (std::int64_t last = 0; last < u; ++last) best[last] = cost(0, last);
  for (std::int64_t g = 1; g < groups; ++g) {
    std::vector<long double> next(u, infinity);
    // A split into g + 1 groups needs at least g + 1 distinct values, so last starts at g, and
    // first from g leaves at least g values for the earlier g groups.
    for (std::int64_t last = g; last < u; ++last) {
      for (std::int64_t first = g; first <= last; ++first) {
        next[last] = std::min(next[last], best[first - 1] + cost(first, last));
      }
    }
    best = next;
  }
  // Callers pass groups no larger than the distinct count, so best[u - 1] is finite.
  return best[u - 1];
}

TEST(GroupByMagnitude, MatchesPlainDynamicProgrammeOnLargerInputs) {
  std::mt19937 generator{13};
  std::normal_distribution<double> normal;
  std::vector<double> values;
  // Squared weights of a few magnitudes, some of them repeated.
  const double centres[] = {0.0, 0.2, 1.0, 3.0, 9.0};
  // Every seventeenth value is replaced by exactly 1.0, which gives 24 exact repeats among
  // otherwise distinct draws.
  for (int i = 0; i < 400; ++i) {
    const double w = centres[i % 5] + 0.3 * normal(generator);
    values.push_back(i % 17 == 0 ? 1.0 : w * w);
  }
  // The reference's sums of squares cancel, so compare on the scale of the
  // values' own squares.
  long double total_squares = 0;
  for (const double v : values) total_squares += static_cast<long double>(v) * v;
  // K = 390 is above the number of distinct values, at most 377 here, so it also checks that
  // num_groups falls back to that count.
  for (const std::int64_t k : {2, 3, 5, 8, 20, 120, 390}) {
    SCOPED_TRACE(::testing::Message() << "k " << k);
    const grouping result = group(values, k);
    expect_valid_ids(values, result);
    ASSERT_EQ(std::min(k, count_distinct(values)), result.num_groups);
    const long double best = least_within_group_squares(values, result.num_groups);
    const long double found = within_group_squares(values, result.ids);
    EXPECT_NEAR(static_cast<double>(best), static_cast<double>(found),
                1e-13 * static_cast<double>(total_squares));
  }
}

// For {1, NaN, 2} the NaN gets the top id 2 after both finite values; three NaNs compare unequal,
// so they form three groups in some order.
TEST(GroupByMagnitude, EveryNotANumberIsADistinctValueSortedLast) {
  {
    const grouping result = group({1.0, nan, 2.0}, 3);
    EXPECT_EQ(3, result.num_groups);
    EXPECT_EQ((std::vector<std::int64_t>{0, 2, 1}), result.ids);
  }
  {
    const grouping result = group({nan, nan, nan}, 5);
    EXPECT_EQ(3, result.num_groups);
    EXPECT_EQ((std::set<std::int64_t>(result.ids.begin(), result.ids.end())),
              (std::set<std::int64_t>{0, 1, 2}));
  }
  {
    const grouping result = group({nan, 4.0, nan}, 1);
    EXPECT_EQ(1, result.num_groups);
    EXPECT_EQ((std::vector<std::int64_t>{0, 0, 0}), result.ids);
  }
  {
    // Whatever the scores, finite values keep their order ahead of NaN.
    std::vector<double> values = {3.0, nan, 1.0, 7.0, nan, 2.0, 9.0, 5.0};
    // Eight distinct values share four groups here: both NaNs must land in the top group 3, and
    // the finite ids need only rise with the value.
    const grouping result = group(values, 4);
    EXPECT_EQ(4, result.num_groups);
    std::vector<std::pair<double, std::int64_t>> finite;
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_GE(result.ids[i], 0);
      ASSERT_LT(result.ids[i], 4);
      if (std::isnan(values[i])) {
        EXPECT_EQ(3, result.ids[i]);
      } else {
        finite.emplace_back(values[i], result.ids[i]);
      }
    }
    std::sort(finite.begin(), finite.end());
    for (std::size_t i = 1; i < finite.size(); ++i) {
      EXPECT_LE(finite[i - 1].second, finite[i].second);
    }
  }
}

}  // namespace
